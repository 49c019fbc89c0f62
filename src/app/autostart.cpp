#include "autostart.h"

#include <QApplication>
#include <QComboBox>
#include <QStatusBar>
#include <QWidget>

#include "frmMain.h"
#include "portlist.h"
#include "testplan.h"

const char *const AutoStarter::WaitingText = "Waiting for cable ...";
const char *const AutoStarter::RemovingText = "Remove the cable";

AutoStarter::AutoStarter(TForm1 &form, CableWatch &watch, int settleMs, QObject *parent)
    : QObject(parent), Form(form), Watch(watch), SettleMs(settleMs) {
    SettleTimer.setSingleShot(true);
    SettleTimer.setTimerType(Qt::PreciseTimer);
    connect(&SettleTimer, &QTimer::timeout, this, &AutoStarter::SettleEnded);
    connect(&Watch, &CableWatch::PortsChanged, this, &AutoStarter::Update);
    // The form's own handler has set DevicePortName by the time this runs.
    connect(Form.cbDevicePort, &QComboBox::currentIndexChanged, this, &AutoStarter::Update);
    Form.AddObserver(this);
}

AutoStarter::~AutoStarter() { Form.RemoveObserver(this); }

bool AutoStarter::Present() const { return Watch.Find(Form.DevicePortName).has_value(); }

// Writes to the status bar directly, so run observers are not told; while a run is on, the bar
// belongs to the run.
void AutoStarter::Show(const char *text) {
    if (!Form.Running()) Form.sbResult->showMessage(text);
}

void AutoStarter::SetEnabled(bool on) {
    if (on == Enabled()) return;
    SettleTimer.stop();
    if (!on) {
        State = Phase::Off;
        Show(core::kPressStartText);
        return;
    }
    // A cable that sits in the socket when the option is turned on counts as
    // just arrived, as it would for --wait-for-cable.
    State = Form.Running() ? Phase::Running : Phase::Waiting;
    if (State == Phase::Waiting) Show(WaitingText);
    Update();
    // Update has just copied the watch's last change, which may be hours old for a cable already
    // in the socket; the delay must count from now.
    if (State == Phase::Settling) ArrivedClock.start();
}

void AutoStarter::Update() {
    const bool present = Present();
    switch (State) {
        case Phase::Off:
        case Phase::Running:
            return;
        case Phase::Waiting:
            if (!present) return;
            State = Phase::Settling;
            ArrivedClock = Watch.LastChange();
            SettleTimer.start(SettleMs);
            return;
        // Further changes while the port is still present do not restart the settle time; a loss
        // cancels it.
        case Phase::Settling:
            if (present) return;
            SettleTimer.stop();
            State = Phase::Waiting;
            Show(WaitingText);
            return;
        // The tested cable must be seen to go before the next start, or one cable left in place
        // would be run again and again.
        case Phase::Removing:
            if (present) return;
            State = Phase::Waiting;
            Show(WaitingText);
            return;
    }
}

void AutoStarter::SettleEnded() {
    if (State != Phase::Settling) return;
    if (!Present()) {
        State = Phase::Waiting;
        Show(WaitingText);
        return;
    }
    // A run of the operator's, or a message box, comes first: look again soon.
    if (Form.Running() || QApplication::activeModalWidget() || !Form.btnStart->isEnabled()) {
        // The phase stays Settling, so unplugging during these 100 ms retries still cancels the
        // start.
        SettleTimer.start(100);
        return;
    }
    // Retries count as delay: with a settle time of 500 ms and a click 712 ms after the arrival,
    // this gives 212.
    LastStartDelayMs = ArrivedClock.elapsed() - SettleMs;
    Form.btnStart->click();  // the run goes on inside; RunEnded follows
}

void AutoStarter::RunStarted() {
    // A run started by hand while the cable was settling also lands here, and the pending start
    // must not follow it.
    SettleTimer.stop();
    if (State != Phase::Off) State = Phase::Running;
}

void AutoStarter::RunEnded(bool, bool) {
    if (State == Phase::Off) return;
    // After the run's own last texts, which the sequencer writes after this.
    QTimer::singleShot(0, this, [this] {
        // The option may have been turned off, or another run begun, before this queued call was
        // reached.
        if (State != Phase::Running || Form.Running()) return;
        if (Present()) {
            State = Phase::Removing;
            Show(RemovingText);
        } else {
            State = Phase::Waiting;
            Show(WaitingText);
        }
    });
}

// ---------------------------------------------------------------------------

void FollowPortToolTips(TForm1 &form, CableWatch &watch) {
    auto update = [&form, &watch] {
        for (QComboBox *box : {form.cbDevicePort, form.cbComPort}) {
            for (int i = 0; i < box->count(); ++i)
                box->setItemData(i, PortStateText(watch.Backend(), box->itemText(i)),
                                 Qt::ToolTipRole);
            box->setToolTip(box->currentData(Qt::ToolTipRole).toString());
        }
    };
    QObject::connect(&watch, &CableWatch::PortsChanged, &form, update);
    for (QComboBox *box : {form.cbDevicePort, form.cbComPort})
        QObject::connect(box, &QComboBox::currentIndexChanged, box, [box] {
            box->setToolTip(box->currentData(Qt::ToolTipRole).toString());
        });
    update();
}

#include "moc_autostart.cpp"  // moc's code for the classes here, compiled with them
