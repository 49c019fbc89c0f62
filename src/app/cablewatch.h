// Following the station's ports as devices come and go: a watch on the
// backend's hot-plug descriptor on the Qt event loop (no thread of its own),
// the start of a run when a cable is plugged in, and the headless wait for a
// cable.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "backend.h"
#include "frmMain.h"
#include "runrecord.h"

class QSocketNotifier;

// Tells when the set of devices may have changed. Where the backend has no
// hot-plug descriptor, the device list is compared every PollMs instead.
class CableWatch : public QObject {
    Q_OBJECT
  public:
    explicit CableWatch(std::shared_ptr<plat::Backend> backend, QObject *parent = nullptr);
    ~CableWatch() override;

    plat::Backend &Backend() const { return *Ports; }
    std::shared_ptr<plat::Backend> SharedBackend() const { return Ports; }
    // Watches another backend from now on (after the bindings changed).
    void SetBackend(std::shared_ptr<plat::Backend> backend);
    // The device `com` resolves to now.
    std::optional<plat::PortInfo> Find(const QString &com) const;
    // When the last change was seen (for the time from a plug to a run).
    const QElapsedTimer &LastChange() const { return ChangeClock; }

    static constexpr int PollMs = 250;

  signals:
    void PortsChanged();

  private:
    void Watch();
    void Activated();
    void Poll();
    std::shared_ptr<plat::Backend> Ports;
    QSocketNotifier *Notifier = nullptr;
    QTimer PollTimer;
    std::vector<plat::PortInfo> LastList;
    QElapsedTimer ChangeClock;
};

// "Start When Cable Is Plugged In": while enabled, a device port whose
// binding becomes present starts a run after the settle time, as Start
// would; after the run the status bar asks for the cable to be removed, then
// waits for the next one. A run never starts while another runs or while a
// modal box is open.
class AutoStarter : public QObject, public TRunObserver {
    Q_OBJECT
  public:
    enum class Phase { Off, Waiting, Settling, Running, Removing };

    AutoStarter(TForm1 &form, CableWatch &watch, int settleMs, QObject *parent = nullptr);
    ~AutoStarter() override;

    void SetEnabled(bool on);
    bool Enabled() const { return State != Phase::Off; }
    Phase State = Phase::Off;
    // Milliseconds from the change that showed the cable to the start of the
    // run, less the settle time; -1 before the first automatic start.
    qint64 LastStartDelayMs = -1;

    static const char *const WaitingText;   // "Waiting for cable ..."
    static const char *const RemovingText;  // "Remove the cable"

    void RunStarted() override;
    void RunEnded(bool pass, bool cancelled) override;

  private:
    void Update();
    void SettleEnded();
    void Show(const char *text);
    bool Present() const;
    TForm1 &Form;
    CableWatch &Watch;
    int SettleMs;
    QTimer SettleTimer;
    QElapsedTimer ArrivedClock;
};

// The tool tips of the "Device Port:" and "Connect With:" items: what each
// COM name maps to and whether that device is present now, kept current as
// devices come and go.
void FollowPortToolTips(TForm1 &form, CableWatch &watch);

// What --wait-for-cable saw.
enum class CableWait { Present, TimedOut, Stopped };
// Runs the event loop until `com` resolves to a device (then waits settleMs
// more when it was not there at once), `seconds` pass (negative: no limit),
// or `stopRequested` turns true (looked at every StopPollMs; a Stop - the
// button's handler, as a signal takes it - ends the wait as it ends a run).
CableWait WaitForCable(CableWatch &watch, const QString &com, int seconds, int settleMs,
                       const std::function<bool()> &stopRequested);
inline constexpr int StopPollMs = 50;

// The cable identity the run records when item 0 opened the device port.
core::CableIdentity CableOf(const plat::PortInfo &info);

// Takes the cable's identity when item 0 has opened the device port, and
// hands it to `known` (once per run).
class CableRecorder : public TRunObserver {
  public:
    CableRecorder(TForm1 &form, CableWatch &watch,
                  std::function<void(const core::CableIdentity &)> known)
        : Form(form), Watch(watch), Known(std::move(known)) {}
    void RunStarted() override { Cable.reset(); }
    void ItemState(int k, std::int32_t state) override;
    const std::optional<core::CableIdentity> &Identity() const { return Cable; }

  private:
    TForm1 &Form;
    CableWatch &Watch;
    std::function<void(const core::CableIdentity &)> Known;
    std::optional<core::CableIdentity> Cable;
};
