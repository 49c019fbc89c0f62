#include "cablewatch.h"

#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QWidget>

#include "portlist.h"

CableWatch::CableWatch(std::shared_ptr<plat::Backend> backend, QObject *parent)
    : QObject(parent), Ports(std::move(backend)) {
    PollTimer.setInterval(PollMs);
    connect(&PollTimer, &QTimer::timeout, this, &CableWatch::Poll);
    ChangeClock.start();
    Watch();
}

CableWatch::~CableWatch() = default;

void CableWatch::SetBackend(std::shared_ptr<plat::Backend> backend) {
    Ports = std::move(backend);
    Watch();
    emit PortsChanged();
}

void CableWatch::Watch() {
    delete Notifier;
    Notifier = nullptr;
    PollTimer.stop();
    const int fd = Ports->hotplugFd();
    if (fd >= 0) {
        Notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(Notifier, &QSocketNotifier::activated, this, &CableWatch::Activated);
    } else {
        LastList = Ports->listPorts();
        PollTimer.start();
    }
}

void CableWatch::Activated() {
    if (!Ports->takeHotplugEvents()) return;
    ChangeClock.restart();
    emit PortsChanged();
}

void CableWatch::Poll() {
    std::vector<plat::PortInfo> now = Ports->listPorts();
    if (now == LastList) return;
    LastList = std::move(now);
    ChangeClock.restart();
    emit PortsChanged();
}

std::optional<plat::PortInfo> CableWatch::Find(const QString &com) const {
    return Ports->findPort(com.toStdString());
}

// ---------------------------------------------------------------------------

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

void AutoStarter::Show(const char *text) {
    if (!Form.Running()) Form.sbResult->showMessage(text);
}

void AutoStarter::SetEnabled(bool on) {
    if (on == Enabled()) return;
    SettleTimer.stop();
    if (!on) {
        State = Phase::Off;
        Show("Press START to go!");
        return;
    }
    // A cable that sits in the socket when the option is turned on counts as
    // just arrived, as it would for --wait-for-cable.
    State = Form.Running() ? Phase::Running : Phase::Waiting;
    if (State == Phase::Waiting) Show(WaitingText);
    Update();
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
        case Phase::Settling:
            if (present) return;
            SettleTimer.stop();
            State = Phase::Waiting;
            Show(WaitingText);
            return;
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
        SettleTimer.start(100);
        return;
    }
    LastStartDelayMs = ArrivedClock.elapsed() - SettleMs;
    Form.btnStart->click();  // the run goes on inside; RunEnded follows
}

void AutoStarter::RunStarted() {
    SettleTimer.stop();
    if (State != Phase::Off) State = Phase::Running;
}

void AutoStarter::RunEnded(bool, bool) {
    if (State == Phase::Off) return;
    // After the run's own last texts, which the sequencer writes after this.
    QTimer::singleShot(0, this, [this] {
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

// ---------------------------------------------------------------------------

CableWait WaitForCable(CableWatch &watch, const QString &com, int seconds, int settleMs,
                       const std::function<bool()> &stopRequested) {
    if (watch.Find(com)) return CableWait::Present;
    if (stopRequested && stopRequested()) return CableWait::Stopped;
    QEventLoop loop;
    CableWait result = CableWait::Stopped;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        result = CableWait::TimedOut;
        loop.quit();
    });
    if (seconds >= 0) limit.start(seconds * 1000);
    QTimer settle;
    settle.setSingleShot(true);
    QObject::connect(&settle, &QTimer::timeout, &loop, [&] {
        if (watch.Find(com)) {
            result = CableWait::Present;
            loop.quit();
        }
    });
    QObject::connect(&watch, &CableWatch::PortsChanged, &loop, [&] {
        if (watch.Find(com))
            settle.start(settleMs);
        else
            settle.stop();
    });
    QTimer stop;
    QObject::connect(&stop, &QTimer::timeout, &loop, [&] {
        if (!stopRequested || !stopRequested()) return;
        result = CableWait::Stopped;
        loop.quit();
    });
    stop.start(StopPollMs);
    loop.exec();
    return result;
}

// ---------------------------------------------------------------------------

core::CableIdentity CableOf(const plat::PortInfo &info) {
    core::CableIdentity c;
    c.node = info.node;
    c.idPath = info.idPath;
    if (info.usb) {
        c.vid = info.usb->vid;
        c.pid = info.usb->pid;
        c.serial = info.usb->serial;
    }
    return c;
}

void CableRecorder::ItemState(int k, std::int32_t state) {
    if (k != 0 || Cable || (state != tsPassed && state != tsFailed) || Form.hDevicePort == 0)
        return;
    // The port is open, so the binding resolves to the very device in use.
    if (const auto found = Watch.Find(Form.DevicePortName)) {
        Cable = CableOf(*found);
        if (Known) Known(*Cable);
    }
}
