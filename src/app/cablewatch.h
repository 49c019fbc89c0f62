// Following the station's ports as devices come and go: a watch on the
// backend's hot-plug descriptor on the Qt event loop (no thread of its own),
// and the headless wait for a cable.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "backend.h"

class QSocketNotifier;

// Tells when the set of devices may have changed. Where the backend has no
// hot-plug descriptor, the device list is compared every PollMs instead.
class CableWatch : public QObject {
    Q_OBJECT
  public:
    explicit CableWatch(std::shared_ptr<plat::Backend> backend, QObject *parent = nullptr);
    ~CableWatch() override;

    plat::Backend &Backend() const { return *Ports; }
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

// What --wait-for-cable saw.
enum class CableWait { Present, TimedOut, Stopped };
// Runs the event loop until `com` resolves to a device (then waits settleMs
// more when it was not there at once), `seconds` pass (negative: no limit),
// or `stopRequested` turns true (looked at every StopPollMs; a Stop - the
// button's handler, as a signal takes it - ends the wait as it ends a run).
CableWait WaitForCable(CableWatch &watch, const QString &com, int seconds, int settleMs,
                       const std::function<bool()> &stopRequested);
inline constexpr int StopPollMs = 50;
