// The window following the station's ports: the start of a run when a cable
// is plugged in, and the port items' tool tips.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include "cablewatch.h"
#include "runobserver.h"

class TForm1;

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
