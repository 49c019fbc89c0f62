#include "slotsupervisor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <tuple>

#include "auditlog.h"
#include "deviceidentity.h"
#include "exitcodes.h"
#include "profilefile.h"
#include "recordbuilder.h"
#include "resultsformat.h"
#include "retestlimit.h"
#include "runevents.h"
#include "scanner.h"
#include "testplan.h"
#include "timetext.h"

namespace supervisor {

namespace {

// The COM names a slot's ports get in its child (and in its cable watch):
// the default device and connect ports of the one-pair program.
constexpr const char *kDevicePort = core::kDefaultDevicePort, *kConnectPort = core::kDefaultConnectPort;
constexpr int kDeviceNumber = core::ComPortNumber(kDevicePort),
              kConnectNumber = core::ComPortNumber(kConnectPort);

std::vector<std::string> SplitSwitches(const std::string &list) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (!list.empty()) {
        const std::size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

std::string SwitchName(const std::string &item) {
    return item.substr(0, item.find('='));
}

std::string JoinSwitches(const std::vector<std::string> &items) {
    std::string list;
    for (const std::string &item : items) list += (list.empty() ? "" : ",") + item;
    return list;
}

}  // namespace

std::string MergeSwitches(const std::string &slotSwitches, const std::string &common) {
    const std::vector<std::string> over = SplitSwitches(common);
    std::set<std::string> named;
    for (const std::string &item : over) named.insert(SwitchName(item));
    std::vector<std::string> items;
    for (const std::string &item : SplitSwitches(slotSwitches))
        if (!named.count(SwitchName(item))) items.push_back(item);
    items.insert(items.end(), over.begin(), over.end());
    return JoinSwitches(items);
}

std::string ChildSwitches(const std::string &cableSwitches, const std::string &serial) {
    std::vector<std::string> items;
    for (const std::string &item : SplitSwitches(cableSwitches)) {
        const std::string name = SwitchName(item);
        if (name != "cycle" && name != "plug-after" && name != "usb-serial") items.push_back(item);
    }
    items.push_back("usb-serial=" + serial);
    return JoinSwitches(items);
}

// The switches of the cable a slot's watch models: the slot's cable without
// what belongs to a run alone. The watch opens the ports only to see whether
// they open: that starts no unplug-after clock, and writes no capture.
std::string WatchSwitches(const std::string &cableSwitches) {
    std::vector<std::string> items;
    for (const std::string &item : SplitSwitches(cableSwitches)) {
        const std::string name = SwitchName(item);
        if (name != "unplug-after" && name != "capture") items.push_back(item);
    }
    return JoinSwitches(items);
}

QString WithoutVerdictReason(int exitCode, bool crashed, const QString &lastError) {
    QString how;
    if (crashed)
        how = QString("killed by signal %1").arg(exitCode);
    else
        how = QString("exit status %1").arg(exitCode) +
              (lastError.isEmpty() ? QString() : ": " + lastError);
    return "the run ended without a verdict (" + how + ")";
}

// The device behind each end of a slot's ports now (empty: not present).
struct Devices {
    std::string device, connect, deviceNode, connectNode;
};

Devices DevicesOf(plat::Backend &ports) {
    Devices d;
    if (const auto port = ports.findPort(kDevicePort)) {
        d.deviceNode = port->node;
        d.device = plat::DeviceIdentity(port->node);
    }
    if (const auto port = ports.findPort(kConnectPort)) {
        d.connectNode = port->node;
        d.connect = plat::DeviceIdentity(port->node);
    }
    return d;
}

struct StationSupervisor::Slot {
    SlotSettings settings;
    Devices claimed;  // a running slot: the devices its run was started on
    std::string cableSwitches;  // simulated: the slot's cable
    std::shared_ptr<plat::Backend> watch;
    QSocketNotifier *notifier = nullptr;
    QTimer *settle = nullptr;
    QTimer *silence = nullptr;
    QTimer *wait = nullptr;  // the bound of a wait for the EEPROM programmer
    QProcess *child = nullptr;
    // Fault: the fixture is wrong (see `fault`); looked at again when devices
    // come or go, or on a Start by hand.
    enum class State { Waiting, Settling, Running, Remove, Fault } state = State::Waiting;
    QString fault;
    std::string present;  // the cable in the socket now ("" when none): node and serial
    std::string tested;   // the cable the last run tested
    QString serial;       // its USB serial number
    QString runId;
    QElapsedTimer runClock;
    run::RecordBuilder record;  // stored only when the child leaves no verdict
    std::optional<core::Verdict> verdict;  // the verdict the child's run events gave
    bool silent = false;
    // The child waits for what its last run.waiting event said (empty: it
    // does not wait), held by `holder`; `waitedOut` once the wait's bound
    // ended it.
    QString waitingFor, holder;
    bool waitedOut = false;
    bool reported = false;   // the child's run has started: a stop signal now stops the run
    bool stopWaits = false;  // a stop asked for before that, sent as the run starts
    bool stopAsked = false;  // the run winds down after a stop
    QString lastError;       // the last error its run events gave
    QString lastLine;        // its last line on standard error (an error before its events)
    QString unstored;        // why its record could not be stored, when it said so
    QByteArray pending;
    run::FailureNotes failure;  // what its NG line says
    QString label;              // scanned for the slot's next run
    bool held = false;          // would have started, but was held (HoldRuns, no label)
    std::unique_ptr<plat::BoundScanner> scanner;
    QSocketNotifier *scanNotifier = nullptr;
    // The retest limit of the cable `retestFor` (a `present`), counted on the
    // results server while the other slots go on; `retestDone` once it
    // answered with `retestVerdict`, which holds until the cable's next run.
    results::RetestCheck *retest = nullptr;
    std::string retestFor;
    bool retestDone = false;
    QString retestVerdict;
};

StationSupervisor::StationSupervisor(StationConfig config, QObject *parent)
    : QObject(parent), config_(std::move(config)), flushTimer_(new QTimer(this)) {
    flushTimer_->setSingleShot(true);
    flushTimer_->setInterval(kTraceFlushMs);
    connect(flushTimer_, &QTimer::timeout, this, &StationSupervisor::FlushTrace);
}

StationSupervisor::~StationSupervisor() {
    FlushTrace();
    // No child outlives the station: whatever still runs is ended now.
    for (auto &slot : slots_)
        if (slot->child && slot->child->state() != QProcess::NotRunning) {
            slot->child->kill();
            slot->child->waitForFinished(5000);
        }
}

bool StationSupervisor::Start(std::string *error) {
    clock_.start();
    if (config_.results.target.kind != results::Location::None)
        recorder_ = std::make_unique<results::ResultsRecorder>(config_.results);
    if (!config_.certificateDir.isEmpty() && !config_.makeCertificate)
        certificates_ = std::make_unique<run::CertificateMaker>(
            config_.program, config_.certificateDir, "sqlite:" + config_.results.localPath,
            [](const QString &text) {
                std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix,
                             results::TerminalText(text).toLocal8Bit().constData());
            });
    for (const auto &[n, settings] : config_.testSlots) {
        auto slot = std::make_unique<Slot>();
        slot->settings = settings;
        if (config_.simulate) slot->cableSwitches = MergeSwitches(settings.simulate, config_.switches);
        if (!Watch(*slot, error)) return false;
        Slot &s = *slot;
        s.settle = new QTimer(this);
        s.settle->setSingleShot(true);
        connect(s.settle, &QTimer::timeout, this, [this, &s] {
            if (s.state == Slot::State::Settling) StartRun(s);
        });
        s.silence = new QTimer(this);
        s.silence->setSingleShot(true);
        connect(s.silence, &QTimer::timeout, this, [this, &s] { Silent(s); });
        s.wait = new QTimer(this);
        s.wait->setSingleShot(true);
        connect(s.wait, &QTimer::timeout, this, [this, &s] { WaitedTooLong(s); });
        if (!settings.scanner.isEmpty() && !OpenScanner(s, error)) return false;
        slots_.push_back(std::move(slot));
    }
    if (!config_.simulate) {
        // Two slots on one device by two names: the loader's refusal, with
        // the device both names found.
        struct Use {
            int line;
            const SlotSettings *slot;
            SlotEnd end;
            std::string identity, node;
        };
        std::vector<Use> used;
        for (auto &slot : slots_) {
            const Devices d = DevicesOf(*slot->watch);
            const SlotSettings &s = slot->settings;
            if (!d.device.empty()) used.push_back({s.deviceLine, &s, SlotEnd::Device, d.device, d.deviceNode});
            if (!d.connect.empty()) used.push_back({s.connectLine, &s, SlotEnd::Connect, d.connect, d.connectNode});
        }
        std::sort(used.begin(), used.end(), [](const Use &a, const Use &b) { return a.line < b.line; });
        for (std::size_t i = 0; i < used.size(); ++i)
            for (std::size_t j = 0; j < i; ++j) {
                if (used[i].identity != used[j].identity) continue;
                const core::PortBinding &b = used[i].end == SlotEnd::Device ? used[i].slot->device
                                                                            : used[i].slot->connect;
                *error = QString("%1:%2: [slot%3] %4: %5 is already the %6 port of [slot%7] "
                                 "(line %8), both %9; a port serves one slot")
                             .arg(config_.stationPath)
                             .arg(used[i].line)
                             .arg(used[i].slot->number)
                             .arg(SlotEndName(used[i].end))
                             .arg(QString::fromStdString(core::DescribePortBinding(b)))
                             .arg(SlotEndName(used[j].end))
                             .arg(used[j].slot->number)
                             .arg(used[j].line)
                             .arg(QString::fromStdString(used[j].node))
                             .toStdString();
                return false;
            }
    }
    if (config_.seconds >= 0)
        QTimer::singleShot(std::chrono::seconds(config_.seconds), this, [this] {
            timeUp_ = true;
            FinishIfDone();
        });
    for (auto &slot : slots_) {
        Line(*slot, "waiting for cable", false);
        emit SlotWaiting(slot->settings.number);
        // A wrong fixture shows at once, not only when a cable comes.
        if (const QString fault = FixtureFault(*slot); !fault.isEmpty())
            SetFault(*slot, fault, true);
        else
            CheckCable(*slot);
    }
    QTimer::singleShot(0, this, [this] { FinishIfDone(); });
    return true;
}

bool StationSupervisor::Watch(Slot &slot, std::string *error) {
    const int n = slot.settings.number;
    if (config_.simulate) {
        if (slot.watch) return true;  // the slot's cable stays its cable
        slot.watch = plat::MakeSimulatedCable(WatchSwitches(slot.cableSwitches), error);
        if (!slot.watch) {
            *error = QString("[slot%1] simulate: ").arg(n).toStdString() + *error;
            return false;
        }
    } else {
        plat::RealBackendConfig real;
        real.bindings = {{kDeviceNumber, slot.settings.device}, {kConnectNumber, slot.settings.connect}};
        slot.watch = plat::MakeRealBackend(real);
    }
    if (slot.notifier) slot.notifier->deleteLater();
    slot.notifier = nullptr;
    if (const int fd = slot.watch->hotplugFd(); fd >= 0) {
        slot.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(slot.notifier, &QSocketNotifier::activated, this, [this, &slot] {
            slot.watch->takeHotplugEvents();
            CheckCable(slot);
        });
    }
    return true;
}

QString StationSupervisor::FixtureFault(Slot &slot) {
    plat::Backend &ports = *slot.watch;
    auto said = [&ports](const char *end, const char *name, const QString &what) {
        const std::string why = plat::GetLastErrorText();
        return QString("%1 port (%2): %3")
                   .arg(end, QString::fromStdString(ports.describePort(name)), what) +
               (why.empty() ? QString() : ": " + QString::fromStdString(why));
    };
    if (!ports.findPort(kConnectPort)) return said("connect", kConnectPort, "not present");
    if (const QString shared = SharedDevice(slot); !shared.isEmpty()) return shared;
    // Held by another program: a port opens as the run would open it (the
    // lock file, then exclusively), and is closed again at once.
    for (const auto &[end, name] : {std::pair{"connect", kConnectPort}, {"device", kDevicePort}}) {
        if (name == kDevicePort && !ports.findPort(kDevicePort)) continue;  // no cable in it
        const std::unique_ptr<plat::SerialLine> line = ports.openPort(name);
        if (!line)
            return said(end, name,
                        plat::GetLastError() == plat::ERROR_SHARING_VIOLATION ? "busy"
                                                                               : "open failed");
        line->close();
    }
    return WrongProduct(slot);
}

QString StationSupervisor::ProfileOf(const Slot &slot) const {
    if (!config_.chosenProfile.isEmpty()) return config_.chosenProfile;
    if (!slot.settings.profile.isEmpty()) return slot.settings.profile;
    return config_.profile;
}

QString StationSupervisor::WrongProduct(Slot &slot) {
    const QString name = ProfileOf(slot);
    if (name.isEmpty() || config_.profilesFolder.isEmpty()) return QString();
    const auto port = slot.watch->findPort(kDevicePort);
    if (!port) return QString();  // no cable in it
    core::Profile profile;
    QString why;
    // A profile that does not load is the child's to refuse, on its record.
    if (!LoadProfileNamed(config_.profilesFolder, name, &profile, &why)) return QString();
    const plat::UsbIdentity usb = port->usb.value_or(plat::UsbIdentity{});
    if (profile.match) {
        const QString wrong = QString::fromStdString(
            core::WrongProductText(profile.name, *profile.match, usb.vid, usb.pid, usb.product));
        // On the trail once for each time the slot comes to refuse it.
        if (!wrong.isEmpty() && wrong != slot.fault) {
            core::AuditEvent e;
            e.slot = slot.settings.number;
            e.kind = core::AuditKind::WrongProduct;
            e.oldValue = core::UsbMatchText(*profile.match);
            e.newValue = usb.vid.empty() ? std::string() : usb.vid + ":" + usb.pid;
            if (!usb.vid.empty() && !profile.match->product.empty())
                e.newValue += ":" + usb.product;
            e.detail = wrong.toStdString();
            ::run::LogAuditEvent(std::move(e));
        }
        if (!wrong.isEmpty()) return wrong;
    }
    if (!port->usb) return QString();
    // A cable sent to repair is not tested again, on any slot.
    const QString serial = QString::fromStdString(usb.serial);
    if (!results::RetestCheck::Needed(profile, serial, config_.results))
        return results::RetestRefusal(profile, serial, config_.results);
    if (slot.retestFor == slot.present && slot.retestDone) return slot.retestVerdict;
    if (!slot.retest)
        slot.retest =
            new results::RetestCheck(config_.program, results::RetestCheck::kBoundMs, this);
    if (slot.retestFor != slot.present || !slot.retest->Running()) {
        slot.retestFor = slot.present;
        slot.retestDone = false;
        // The slot is looked at again with the verdict; a refusal is said
        // also when the station starts no more runs.
        slot.retest->Start(profile, serial, config_.results, [this, &slot](const QString &refusal) {
            slot.retestDone = true;
            slot.retestVerdict = refusal;
            if (!refusal.isEmpty() && slot.state == Slot::State::Fault && !MayStart())
                SetFault(slot, refusal, false);
            else
                CheckCable(slot);
        });
    }
    return "checking the retest limit of cable " + serial + " ...";
}

QString StationSupervisor::SharedDevice(Slot &slot) {
    if (config_.simulate) return QString();  // each slot has a cable of its own
    const Devices mine = DevicesOf(*slot.watch);
    for (const auto &other : slots_) {
        if (other.get() == &slot) continue;
        // A running slot keeps the devices its run opened, whatever its
        // bindings find now.
        std::vector<Devices> theirs{DevicesOf(*other->watch)};
        if (other->state == Slot::State::Running) theirs.push_back(other->claimed);
        for (const auto &[end, identity, node] :
             {std::tuple{"device", mine.device, mine.deviceNode},
              std::tuple{"connect", mine.connect, mine.connectNode}}) {
            if (identity.empty()) continue;
            for (const Devices &d : theirs)
                for (const auto &[otherEnd, otherIdentity] :
                     {std::pair{"device", d.device}, std::pair{"connect", d.connect}})
                    if (identity == otherIdentity)
                        return QString("%1 port (%2): %3 is also the %4 port of slot %5")
                            .arg(end,
                                 QString::fromStdString(slot.watch->describePort(
                                     std::string(end) == "device" ? kDevicePort : kConnectPort)),
                                 QString::fromStdString(node), otherEnd)
                            .arg(other->settings.number);
        }
    }
    return QString();
}

void StationSupervisor::SetFault(Slot &slot, const QString &fault, bool announce) {
    const bool known = slot.state == Slot::State::Fault && slot.fault == fault;
    slot.settle->stop();
    slot.state = Slot::State::Fault;
    slot.fault = fault;
    if (known && !announce) return;
    Line(slot, "not started: " + fault, false);
    Trace(&slot, {{"ev", "slot"}, {"state", "fault"}, {"reason", fault}});
    emit SlotFault(slot.settings.number, fault);
}

void StationSupervisor::SetSlotPorts(int number, const core::PortBinding &device,
                                     const core::PortBinding &connect) {
    Slot *slot = Find(number);
    if (!slot) return;
    slot->settings.device = device;
    slot->settings.connect = connect;
    config_.testSlots[number] = slot->settings;
    std::string error;
    Watch(*slot, &error);  // real ports: a new watch; a simulated cable stays
    if (slot->state == Slot::State::Fault || slot->state == Slot::State::Waiting ||
        slot->state == Slot::State::Settling) {
        // Another fixture: a fault it had may be gone, or one may be new.
        if (const QString fault = FixtureFault(*slot); !fault.isEmpty()) {
            SetFault(*slot, fault, false);
            return;
        }
        if (slot->state == Slot::State::Fault) {
            slot->state = Slot::State::Waiting;
            slot->fault.clear();
            Line(*slot, "waiting for cable", false);
            Trace(slot, {{"ev", "slot"}, {"state", "waiting"}});
            emit SlotWaiting(number);
        }
    }
    CheckCable(*slot);
    // Its new ports may now share a device with a sibling's, or no longer.
    for (auto &other : slots_)
        if (other.get() != slot && other->state == Slot::State::Fault) CheckCable(*other);
}

bool StationSupervisor::MayStart() const {
    return stops_ == 0 && !timeUp_ && (config_.runs < 0 || started_ < config_.runs);
}

void StationSupervisor::CheckCable(Slot &slot) {
    const auto port = slot.watch->findPort(kDevicePort);
    const std::string now =
        port ? port->node + "\n" + (port->usb ? port->usb->serial : std::string()) : std::string();
    const bool changed = now != slot.present;
    slot.present = now;
    if (slot.state == Slot::State::Running) return;
    if (slot.state == Slot::State::Fault) {
        // Devices came or went: the fixture may be right now. Until it is,
        // nothing starts and the same fault is not said again.
        if (!MayStart()) return;
        if (const QString fault = FixtureFault(slot); !fault.isEmpty()) {
            SetFault(slot, fault, false);
            return;
        }
        slot.state = Slot::State::Waiting;
        slot.fault.clear();
        Line(slot, "waiting for cable", false);
        Trace(&slot, {{"ev", "slot"}, {"state", "waiting"}});
        emit SlotWaiting(slot.settings.number);
    }
    if (slot.state == Slot::State::Remove) {
        // The tested cable is gone, or another one is in its place.
        if (now == slot.tested) return;
        slot.state = Slot::State::Waiting;
        Trace(&slot, {{"ev", "slot"}, {"state", "waiting"}});
        emit SlotWaiting(slot.settings.number);
    }
    if (now.empty()) {
        if (slot.state == Slot::State::Settling) slot.settle->stop();
        slot.state = Slot::State::Waiting;
        return;
    }
    if (slot.state == Slot::State::Waiting || (changed && slot.state == Slot::State::Settling)) {
        if (!MayStart()) return;
        slot.serial = port->usb ? QString::fromStdString(port->usb->serial) : QString();
        slot.state = Slot::State::Settling;
        slot.settle->start(config_.settleMs);
    }
}

void StationSupervisor::StartRun(Slot &slot, bool byHand) {
    if (!MayStart()) {
        if (slot.state != Slot::State::Fault) slot.state = Slot::State::Waiting;
        FinishIfDone();
        return;
    }
    // A Start by hand counts the retest limit again (it may have been lifted).
    if (byHand && slot.retestDone) slot.retestFor.clear();
    // A run on a wrong fixture would only end NG: it does not start.
    if (const QString fault = FixtureFault(slot); !fault.isEmpty()) {
        SetFault(slot, fault, byHand);
        return;
    }
    slot.fault.clear();
    // A run waits for its operator and, where the station scans, its label.
    const QString held = !hold_.isEmpty()                                ? hold_
                         : config_.labelRequired && slot.label.isEmpty() ? QString(kScanLabelText)
                                                                         : QString();
    slot.held = !held.isEmpty();
    if (!held.isEmpty()) {
        slot.settle->stop();
        slot.state = Slot::State::Waiting;
        Line(slot, "not started: " + held, false);
        emit SlotHeld(slot.settings.number, held);
        FinishIfDone();
        return;
    }
    // The run changes the count.
    slot.retestFor.clear();
    slot.retestDone = false;
    ++started_;
    slot.state = Slot::State::Running;
    slot.claimed = DevicesOf(*slot.watch);
    slot.tested = slot.present;
    slot.verdict.reset();
    slot.silent = slot.waitedOut = false;
    slot.waitingFor.clear();
    slot.holder.clear();
    slot.reported = slot.stopWaits = slot.stopAsked = false;
    slot.lastError.clear();
    slot.lastLine.clear();
    slot.unstored.clear();
    slot.pending.clear();
    slot.failure = {};
    slot.runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    slot.runClock.start();
    BeginRecord(slot);

    QStringList args{"--headless", "--slot", QString::number(slot.settings.number), "--run-id",
                     slot.runId, "--trace", "-"};
    // The slot as loaded and checked here, not as the station file may say
    // by now.
    args << "--slot-name" << slot.settings.name;
    if (config_.simulate)
        args << "--simulate=" + QString::fromStdString(
                                    ChildSwitches(slot.cableSwitches, slot.serial.toStdString()));
    else
        args << "--port" << QString("COM%1=").arg(kDeviceNumber) + QString::fromStdString(core::FormatPortBinding(slot.settings.device))
             << "--port" << QString("COM%1=").arg(kConnectNumber) + QString::fromStdString(core::FormatPortBinding(slot.settings.connect));
    if (const QString profile = ProfileOf(slot); !profile.isEmpty()) args << "--profile" << profile;
    // A scan counts for one run.
    if (!slot.label.isEmpty()) args << "--label" << slot.label;
    slot.label.clear();
    args << config_.childArgs;

    auto *child = new QProcess(this);
    slot.child = child;
    // A port lock held by a sibling slot's run is told apart from another
    // program's by the station's PID.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CABLETEST_STATION_PID", QString::number(QCoreApplication::applicationPid()));
    child->setProcessEnvironment(env);
    // The child keeps out of the terminal's process group, so that a Ctrl-C
    // meant for the station reaches it only through the station; and it gets
    // a stop signal should the station die without ending it.
    child->setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    });
    connect(child, &QProcess::readyReadStandardOutput, this, [this, &slot] { ChildOutput(slot); });
    // The reason of a run without a verdict comes from its run events; the
    // last line on standard error stands in only for an error the child met
    // before it could write any (a station file it cannot read).
    connect(child, &QProcess::readyReadStandardError, this, [&slot, child] {
        for (const QByteArray &line : child->readAllStandardError().split('\n')) {
            const QString text = QString::fromUtf8(line.trimmed());
            if (!text.isEmpty()) slot.lastLine = text;
        }
    });
    connect(child, &QProcess::finished, this, [this, &slot](int code, QProcess::ExitStatus status) {
        ChildEnded(slot, code, status == QProcess::CrashExit);
    });
    connect(child, &QProcess::errorOccurred, this, [this, &slot](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) ChildEnded(slot, 127, false);
    });
    child->start(config_.program, args);
    slot.silence->start(config_.silenceMs);
    Line(slot, "started");
    Trace(&slot, {{"ev", "slot"},
                  {"state", "started"},
                  {"pid", qint64(child->processId())},
                  {"run_id", slot.runId},
                  {"serial", slot.serial}});
    emit SlotStarted(slot.settings.number, slot.serial);
}

void StationSupervisor::ChildOutput(Slot &slot) {
    if (!slot.child) return;  // output after the end is the end's
    slot.pending += slot.child->readAllStandardOutput();
    qsizetype newline;
    const bool line = slot.pending.contains('\n');
    while ((newline = slot.pending.indexOf('\n')) >= 0) {
        const QByteArray line = slot.pending.left(newline);
        slot.pending.remove(0, newline + 1);
        QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.isEmpty()) continue;
        if (const std::optional<run::RunEvent> e = run::ParseRunEvent(event)) {
            // A stop that came earlier would be cleared by the run's start:
            // it is sent once the run says it has started.
            if (e->kind == run::RunEventKind::RunStarted && !slot.reported) {
                slot.reported = true;
                if (slot.stopWaits) ::kill(static_cast<pid_t>(slot.child->processId()), SIGTERM);
            }
            switch (e->kind) {
                case run::RunEventKind::Verdict:
                    slot.verdict = e->verdict;
                    break;
                case run::RunEventKind::Cable:
                    if (!e->text.isEmpty()) slot.serial = e->text;
                    break;
                case run::RunEventKind::Error:
                    slot.lastError = e->text;
                    break;
                case run::RunEventKind::Unstored:
                    slot.unstored = e->text;
                    break;
                case run::RunEventKind::Waiting:
                    // A child waiting its turn is silent by right; the wait
                    // has its own bound, from its start to its end.
                    if (slot.waitingFor.isEmpty()) slot.wait->start(config_.waitMs);
                    slot.waitingFor = e->waitFor;
                    slot.holder = e->holder;
                    break;
                case run::RunEventKind::WaitEnded:
                    slot.wait->stop();
                    slot.waitingFor.clear();
                    slot.holder.clear();
                    break;
                default:
                    break;
            }
            slot.failure.Take(*e);
        }
        emit SlotEvent(slot.settings.number, event);
        Trace(&slot, std::move(event), TraceFlush::Soon);  // with the station's "t"
    }
    if (!slot.waitingFor.isEmpty())
        slot.silence->stop();
    else if (line)
        slot.silence->start(config_.silenceMs);
}

void StationSupervisor::Silent(Slot &slot) {
    if (!slot.child || slot.child->state() == QProcess::NotRunning) return;
    slot.silent = true;
    slot.child->kill();
}

void StationSupervisor::WaitedTooLong(Slot &slot) {
    if (!slot.child || slot.child->state() == QProcess::NotRunning) return;
    slot.waitedOut = true;
    slot.child->kill();
}

void StationSupervisor::ChildEnded(Slot &slot, int exitCode, bool crashed) {
    if (slot.state != Slot::State::Running) return;  // an error after the end
    ChildOutput(slot);
    slot.silence->stop();
    slot.wait->stop();
    const qint64 ms = slot.runClock.elapsed();
    const double seconds = ms / 1000.0;
    const QString took = results::DurationText(ms);
    // A verdict counts when the run's events gave it and the exit status
    // agrees; a child that said OK and then failed to store its record ended
    // with an error.
    core::Verdict verdict = core::Verdict::Error;
    core::Verdict exited;
    if (slot.verdict && !crashed && core::VerdictOfExitCode(exitCode, &exited) &&
        exited == *slot.verdict)
        verdict = exited;
    QString reason;
    // A run with a verdict whose record could not be stored keeps its
    // verdict; the record itself is in the child's run.unstored line, which
    // the station's trace holds.
    if (slot.verdict && !crashed && exitCode == kExitError && !slot.unstored.isEmpty() &&
        *slot.verdict != core::Verdict::Error) {
        verdict = *slot.verdict;
        reason = "not stored: " + slot.unstored;
        storeFailed_ = true;
    }
    if (verdict != core::Verdict::Error) {
        const QString name = core::VerdictName(verdict);
        const QString failure = verdict == core::Verdict::NG ? slot.failure.Text() : QString();
        Line(slot, name + " " + took + (failure.isEmpty() ? QString() : ": " + failure) +
                       (reason.isEmpty() ? QString() : ", " + reason));
        QJsonObject ended{
            {"ev", "slot"}, {"state", "ended"}, {"verdict", name}, {"seconds", seconds}};
        if (!reason.isEmpty()) ended.insert("reason", reason);
        Trace(&slot, ended);
        // Made from the record the child stored.
        if (!config_.certificateDir.isEmpty() && reason.isEmpty()) {
            if (config_.makeCertificate)
                config_.makeCertificate(slot.runId);
            else
                certificates_->Make(slot.runId);
        }
    } else {
        reason = WithoutVerdictReason(exitCode, crashed,
                                      slot.lastError.isEmpty() ? slot.lastLine : slot.lastError);
        if (slot.silent)
            reason = QString("the run ended without a verdict (nothing reported for %1 s; "
                             "killed)")
                         .arg(config_.silenceMs / 1000.0);
        if (slot.waitedOut)
            reason = QString("the run ended without a verdict (waited %1 s for %2%3; killed)")
                         .arg(config_.waitMs / 1000.0)
                         .arg(run::WaitedForName(slot.waitingFor),
                              slot.holder.isEmpty() ? QString()
                                                    : ", which " + slot.holder + " held");
        StoreError(slot, reason);
        Line(slot, "error " + took + ": " + reason);
        Trace(&slot, {{"ev", "slot"},
                      {"state", "ended"},
                      {"verdict", "error"},
                      {"reason", reason},
                      {"seconds", seconds}});
    }
    slot.child->deleteLater();
    slot.child = nullptr;
    if (config_.simulate) slot.watch->runEnded();
    slot.state = Slot::State::Remove;
    emit SlotEnded(slot.settings.number, verdict, reason, seconds);
    CheckCable(slot);
    // A sibling held back by the devices this run had may start now.
    for (auto &other : slots_)
        if (other.get() != &slot && other->state == Slot::State::Fault) CheckCable(*other);
    FinishIfDone();
}

void StationSupervisor::BeginRecord(Slot &slot) {
    core::RunRecord setup = config_.recordBase;
    setup.runId = slot.runId.toStdString();  // the child's: a record it stored is kept
    setup.slot = slot.settings.number;
    setup.slotName = slot.settings.name.toStdString();
    setup.simulated = config_.simulate;
    // A run that ends without a verdict of its own still says which
    // profile it was to be tested with (one that does not load: none).
    if (const QString name = ProfileOf(slot);
        !name.isEmpty() && !config_.profilesFolder.isEmpty()) {
        core::Profile profile;
        QString why;
        if (LoadProfileNamed(config_.profilesFolder, name, &profile, &why))
            setup.profile = ProfileRecordOf(profile);
    }
    core::PortRecord device{kDevicePort, "simulated cable"}, connect{kConnectPort, "simulated cable"};
    if (config_.simulate) {
        setup.faultSwitches = slot.cableSwitches;
    } else {
        device.mapsTo = core::DescribePortBinding(slot.settings.device);
        connect.mapsTo = core::DescribePortBinding(slot.settings.connect);
    }
    // No step of the child's is known here: the items keep no last caption.
    slot.record.Begin(setup, std::move(device), std::move(connect), setup.options, {});
}

void StationSupervisor::StoreError(Slot &slot, const QString &reason) {
    if (!recorder_) return;
    if (!slot.serial.isEmpty()) {
        core::CableIdentity cable;
        cable.serial = slot.serial.toStdString();
        slot.record.SetCable(cable);
    }
    const core::RunRecord &record = slot.record.Finish(core::Verdict::Error, reason.toStdString());
    slot.record.End();
    QString why;
    if (!recorder_->Store(record, QByteArray(), &why)) {
        storeFailed_ = true;
        std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix,
                     results::TerminalText(why).toLocal8Bit().constData());
    }
}

void StationSupervisor::Line(const Slot &slot, const QString &text, bool cable) {
    const QString serial = slot.serial.isEmpty() ? QString() : slot.serial + " ";
    const QByteArray line = QString("[slot %1] %2%3\n")
                                .arg(slot.settings.number)
                                .arg(cable ? serial : QString(), text)
                                .toLocal8Bit();
    std::fwrite(line.constData(), 1, line.size(), config_.out);
    std::fflush(config_.out);
}

void StationSupervisor::Trace(const Slot *slot, QJsonObject event, TraceFlush flush) {
    if (!config_.trace) return;
    // The keys go out in their order by name: "t" and "slot" are the
    // station's own, in place of any the event had.
    event.insert("t", clock_.elapsed());
    if (slot) event.insert("slot", slot->settings.number);
    const QByteArray bytes = QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
    if (std::fwrite(bytes.constData(), 1, bytes.size(), config_.trace) != size_t(bytes.size()))
        traceGood_ = false;
    if (flush == TraceFlush::Now) {
        FlushTrace();
    } else if (!flushTimer_->isActive()) {
        // A child's events, and a window's lines about them, go out together
        // a moment later: a write for each line cost the station more than
        // the events themselves.
        flushTimer_->start();
    }
}

void StationSupervisor::FlushTrace() {
    flushTimer_->stop();
    if (config_.trace && std::fflush(config_.trace) != 0) traceGood_ = false;
}

void StationSupervisor::Stop() {
    ++stops_;
    for (auto &slot : slots_) {
        if (slot->state == Slot::State::Settling) {
            slot->settle->stop();
            slot->state = Slot::State::Waiting;
        }
        if (stops_ >= 2 && slot->child && slot->child->state() != QProcess::NotRunning) {
            // Two stop signals end a run at once, its ports released. Two
            // different ones: a second SIGTERM sent before the first is
            // taken would merge with it.
            cut_ = true;
            const pid_t pid = static_cast<pid_t>(slot->child->processId());
            ::kill(pid, SIGTERM);
            ::kill(pid, SIGINT);
        }
    }
    FinishIfDone();
}

StationSupervisor::Slot *StationSupervisor::Find(int number) const {
    for (const auto &slot : slots_)
        if (slot->settings.number == number) return slot.get();
    return nullptr;
}

void StationSupervisor::StartSlot(int number) {
    Slot *slot = Find(number);
    if (!slot || slot->state == Slot::State::Running || !MayStart()) return;
    slot->settle->stop();
    const auto port = slot->watch->findPort(kDevicePort);
    if (port && port->usb) slot->serial = QString::fromStdString(port->usb->serial);
    StartRun(*slot, true);
}

bool StationSupervisor::OpenScanner(Slot &slot, std::string *error) {
    std::string why;
    slot.scanner = plat::BoundScanner::Open(slot.settings.scanner.toStdString(), &why);
    if (!slot.scanner) {
        *error = QString("[slot%1] scanner: %2")
                     .arg(slot.settings.number)
                     .arg(QString::fromStdString(why))
                     .toStdString();
        return false;
    }
    slot.scanNotifier = new QSocketNotifier(slot.scanner->Fd(), QSocketNotifier::Read, this);
    connect(slot.scanNotifier, &QSocketNotifier::activated, this, [this, &slot] {
        std::vector<std::string> scans;
        std::string why;
        const bool good = slot.scanner->Take(&scans, &why);
        for (const std::string &scan : scans)
            Scanned(slot.settings.number, QString::fromStdString(scan));
        if (good) return;
        // A scanner unplugged: said once, and the slot goes on without it
        // (its tile's scan field still takes a scan).
        slot.scanNotifier->setEnabled(false);
        const QString reason =
            QString("the scanner %1: %2").arg(slot.settings.scanner, QString::fromStdString(why));
        Line(slot, reason, false);
        emit SlotHeld(slot.settings.number, reason);
    });
    return true;
}

void StationSupervisor::Scanned(int number, const QString &text) {
    Slot *slot = Find(number);
    if (!slot) return;
    auto held = [&](const QString &why) {
        Line(*slot, why, false);
        Trace(slot, {{"ev", "slot"}, {"state", "scan"}, {"label", text}, {"reason", why}});
        emit SlotHeld(number, why);
    };
    if (slot->state == Slot::State::Running) {
        held("label " + text + " not taken: the slot is testing");
        return;
    }
    // The slot's profile reads the label; one it does not read is scanned
    // again and leaves nothing behind.
    const QString name = ProfileOf(*slot);
    core::Profile profile;
    QString why;
    if (name.isEmpty() || config_.profilesFolder.isEmpty()) {
        held("label " + text + " not taken: the slot's runs have no profile with label=");
        return;
    }
    if (!LoadProfileNamed(config_.profilesFolder, name, &profile, &why)) {
        held("label " + text + " not taken: " + why);
        return;
    }
    std::string serial, reason;
    if (profile.labelPattern.empty()) {
        held("label " + text + " not taken: profile " + name + " has no label= pattern");
        return;
    }
    if (!core::ReadLabel(profile.labelPattern, text.toStdString(), &serial, &reason)) {
        held(QString::fromStdString(reason));
        return;
    }
    slot->label = text;
    Trace(slot, {{"ev", "slot"}, {"state", "scan"}, {"label", text}});
    // Scan to start: with its cable in the socket the slot runs now, else
    // the label waits for the cable.
    if (!slot->present.empty() && slot->state != Slot::State::Settling)
        StartSlot(number);
    else
        emit SlotHeld(number, "label " + text + ": waiting for the cable");
}

void StationSupervisor::HoldRuns(const QString &why) {
    const bool released = !hold_.isEmpty() && why.isEmpty();
    hold_ = why;
    if (!released) return;
    for (const auto &slot : slots_)
        if (slot->held && slot->state == Slot::State::Waiting && !slot->present.empty())
            StartRun(*slot);
}

void StationSupervisor::SetOperator(const std::string &id, const std::string &name) {
    config_.recordBase.operatorId = id;
    config_.recordBase.operatorName = name;
}

void StationSupervisor::StopSlot(int number) {
    Slot *slot = Find(number);
    if (!slot) return;
    if (slot->state == Slot::State::Settling) {
        // The cable in the socket is not tested: the slot waits for another.
        slot->settle->stop();
        slot->state = Slot::State::Remove;
        slot->tested = slot->present;
        emit SlotWaiting(number);
    } else if (slot->child && slot->child->state() != QProcess::NotRunning) {
        // The child takes a second stop signal as the order to quit at once,
        // without its verdict: a second press while it winds down is not one.
        if (slot->stopAsked) return;
        slot->stopAsked = true;
        emit SlotStopping(number);
        // A child whose run has not started yet may not have its stop
        // handling set up, and its run would clear the stop as it starts.
        if (slot->reported)
            ::kill(static_cast<pid_t>(slot->child->processId()), SIGTERM);
        else
            slot->stopWaits = true;
    }
}

void StationSupervisor::StartAll() {
    for (auto &slot : slots_) StartSlot(slot->settings.number);
}

void StationSupervisor::StopAll() {
    for (auto &slot : slots_) StopSlot(slot->settings.number);
}

void StationSupervisor::Shutdown() {
    if (stops_ == 0)
        for (auto &slot : slots_)
            if (slot->state == Slot::State::Running) StopSlot(slot->settings.number);
    Stop();
}

bool StationSupervisor::Running(int number) const {
    const Slot *slot = Find(number);
    return slot && slot->state == Slot::State::Running;
}

int StationSupervisor::RunningCount() const {
    int n = 0;
    for (const auto &slot : slots_) n += slot->state == Slot::State::Running;
    return n;
}

void StationSupervisor::TraceLine(int number, const QJsonObject &event) {
    Trace(Find(number), event, TraceFlush::Soon);
}

void StationSupervisor::FinishIfDone() {
    if (finished_ || MayStart()) return;
    for (auto &slot : slots_)
        if (slot->state == Slot::State::Running) return;
    finished_ = true;
    if (certificates_) certificates_->Finish(run::CertificateMaker::kBoundMs);
    FlushTrace();
    emit Finished();
}

int StationSupervisor::ExitCode() const {
    if (storeFailed_ || !traceGood_) return kExitError;
    return cut_ ? kExitCancelled : kExitOk;
}

}  // namespace supervisor

#include "moc_slotsupervisor.cpp"  // moc's code for the classes here, compiled with them
