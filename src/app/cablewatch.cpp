#include "cablewatch.h"

#include <QEventLoop>
#include <QSocketNotifier>

CableWatch::CableWatch(std::shared_ptr<plat::Backend> backend, QObject *parent)
    : QObject(parent), Ports(std::move(backend)) {
    PollTimer.setInterval(PollMs);
    connect(&PollTimer, &QTimer::timeout, this, &CableWatch::Poll);
    // Started here so that LastChange can be read before any change was seen.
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
        // The list of now is the baseline; without it the first poll would report the devices
        // already present as a change.
        LastList = Ports->listPorts();
        PollTimer.start();
    }
}

void CableWatch::Activated() {
    // Readiness of the descriptor alone is not a change; the backend decides whether the events
    // matter.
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

#include "moc_cablewatch.cpp"  // moc's code for the classes here, compiled with them
