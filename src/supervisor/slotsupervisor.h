// A station with several test slots, without a window. Each slot's run is
// carried out by a child process of its own (the headless program with the
// slot's bindings, reporting on its --trace stream), so that a run that
// crashes, hangs or is killed takes no other slot down. A slot starts on its
// own when a cable is plugged into its device socket. The supervisor owns
// the bookkeeping: one line per slot event, one trace for the whole station,
// and a record with verdict "error" for a run that ended without a verdict.
#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "certificates.h"
#include "recorder.h"
#include "runrecord.h"
#include "slots.h"

class QProcess;
class QSocketNotifier;
class QTimer;

namespace supervisor {

struct StationConfig {
    QString program;        // the program each run is carried out by
    QStringList childArgs;  // given to every child after its slot's own
    // The test profile each child gets: the one chosen (--profile, or the
    // operator's pick) for every slot; else the slot's own profile=; else
    // the station's profile=. None: the children run without one.
    QString chosenProfile;
    QString profile;
    // The folder of the profiles, where a slot's cable is checked against
    // its profile's match= before a run starts (empty: not checked here).
    QString profilesFolder;
    StationSlots testSlots;
    QString stationPath;    // the station file the slots come from, for messages
    bool simulate = false;
    std::string switches;   // --simulate's switches, over each slot's simulate=
    int settleMs = 500;     // from a cable's arrival to its run
    int runs = -1;          // end after this many runs (-1: no limit)
    int seconds = -1;       // start no run after this many seconds (-1: no limit)
    int silenceMs = 30000;  // a child that reports nothing this long is killed ([station] silence_s)
    // A child that waits this long for the EEPROM programmer is killed
    // ([eeprom] wait_s); while it waits, the silence bound does not run.
    int waitMs = 300000;
    std::FILE *out = stdout;       // the event lines
    std::FILE *trace = nullptr;    // JSON Lines of the whole station, or none
    results::RecorderConfig results;
    // Where each run's certificate goes (empty: none are made), made from
    // its stored record once its child has ended: by `makeCertificate` (a
    // window's process, which has the fonts) when set, else by a short
    // `results --certificate` run.
    QString certificateDir;
    std::function<void(const QString &runId)> makeCertificate;
    core::RunRecord recordBase;    // version, station and operator of the records it makes
    // Each run needs its cable's label scanned first ([station]
    // scan=required): a slot without one waits (SlotHeld) for a scan.
    bool labelRequired = false;
};

// What a slot waiting for its label says.
inline constexpr const char *kScanLabelText = "Scan the cable's label";

class StationSupervisor : public QObject {
    Q_OBJECT
  public:
    explicit StationSupervisor(StationConfig config, QObject *parent = nullptr);
    ~StationSupervisor() override;

    // Makes each slot's cable watch and starts watching. False with the
    // reason in *error.
    bool Start(std::string *error);
    // The first stop: no run starts any more; running ones finish. The
    // second: running ones are cut at once (their children get two stop
    // signals, as a person's second Ctrl-C would give them).
    void Stop();
    // 0 when every run that started could finish, 3 when runs were cut,
    // 2 when a record or the trace could not be written.
    int ExitCode() const;
    bool TraceGood() const { return traceGood_; }
    // Writes out the trace's lines held back (see Trace) now.
    void FlushTrace();

    // For a window of the station. StartSlot starts slot `number`'s run now,
    // on the cable in its socket, unless it runs or the station stops.
    // StopSlot stops its run as Stop does (one stop signal to its child);
    // further calls while that run winds down do nothing, so that the run
    // ends cancelled rather than cut. A slot about to start waits for the
    // next cable instead. Unknown numbers do nothing.
    void StartSlot(int number);
    void StopSlot(int number);
    void StartAll();
    void StopAll();
    // Exit: no run starts any more and the running ones are stopped as
    // StopSlot does; Finished follows once every child has ended. A second
    // call is a second Stop(): the runs are cut.
    void Shutdown();
    bool Running(int number) const;
    int RunningCount() const;
    // Whether the slots test simulated cables (--simulate).
    bool Simulated() const { return config_.simulate; }
    // The options of the children started from now on, after the slot's own.
    void SetChildArgs(const QStringList &args) { config_.childArgs = args; }
    // The profile the next runs of every slot use (see StationConfig).
    void SetChosenProfile(const QString &name) { config_.chosenProfile = name; }
    // Slot `number`'s ports from now on (the station file was changed): its
    // cable is watched there, and its fixture looked at again. A run going
    // on keeps the ports its child has open.
    void SetSlotPorts(int number, const core::PortBinding &device, const core::PortBinding &connect);
    // Writes a line of a window's own to the station's trace (with the
    // station's "t" and "slot", as its own lines have them).
    void TraceLine(int number, const QJsonObject &event);

    // A label scanned for slot `number` (its tile's scan field, or its bound
    // scanner): read with the slot's profile, it goes with the slot's next
    // run, which starts now where a cable is present. A text the pattern
    // does not read is said (SlotHeld) and nothing else happens.
    void Scanned(int number, const QString &text);
    // While `why` is not empty no run starts (nobody signed in); the slots
    // that would have started say so (SlotHeld), and start once it is
    // empty again.
    void HoldRuns(const QString &why);
    // The operator signed in (empty: none), on the records the station
    // makes itself.
    void SetOperator(const std::string &id, const std::string &name);

  signals:
    void Finished();
    // One signal per slot event, for a window: the slot waits for a cable;
    // its run started (the cable's serial number when known); its child
    // reported `event` (a line of its trace, with the child's "t"; its run
    // events are read with run::ParseRunEvent); the run ended with `verdict`
    // (Error: `reason` says why), `seconds` after it started.
    void SlotWaiting(int number);
    void SlotStarted(int number, const QString &serial);
    void SlotEvent(int number, const QJsonObject &event);
    // The slot's run was asked to stop and winds down; SlotEnded follows.
    void SlotStopping(int number);
    void SlotEnded(int number, core::Verdict verdict, const QString &reason, double seconds);
    // The slot's fixture is wrong, so no run starts: `reason` says why
    // ("connect port (/dev/ttyS1): not present: No such file or directory",
    // "... busy: locked by PID 4711 (minicom)"). The slot looks again when
    // devices come or go, or when it is started by hand; SlotWaiting follows
    // once the fixture is right.
    void SlotFault(int number, const QString &reason);
    // The slot's run does not start yet, or a scan was not taken: `why`
    // ("Scan the cable's label", "the label ... does not match ...").
    void SlotHeld(int number, const QString &why);

  private:
    struct Slot;
    // The slot's cable watch on its ports (for the simulated cable: on its
    // cable), with its hot-plug events followed. False with the reason.
    bool Watch(Slot &slot, std::string *error);
    void CheckCable(Slot &slot);
    // Why the slot's fixture cannot take a run now, or empty: its connect
    // port is missing, or a port (the device port only with a cable in it)
    // does not open because another program holds it or for another reason,
    // or the cable in it is of another product than its profile's.
    QString FixtureFault(Slot &slot);
    // The profile the slot's runs use (see StationConfig), or empty.
    QString ProfileOf(const Slot &slot) const;
    // "Wrong product: ..." when the slot's cable has another USB id than its
    // profile's match=, "Retest limit reached: ..." when it has failed its
    // profile's retests= runs, "checking the retest limit of cable ..."
    // while a results server counts them (the slot is looked at again with
    // the answer), else empty.
    QString WrongProduct(Slot &slot);
    // Whether one of the slot's ports is the same device as a port of
    // another slot (by another name, or found by two bindings): the reason,
    // or empty.
    QString SharedDevice(Slot &slot);
    // The slot does not start because of `fault`. Said (line, trace, window)
    // when it is new or `announce` asks for it (a Start by hand).
    void SetFault(Slot &slot, const QString &fault, bool announce);
    void StartRun(Slot &slot, bool byHand = false);
    // Opens the slot's bound scanner, its scans to Scanned. False with the
    // reason in *error.
    bool OpenScanner(Slot &slot, std::string *error);
    void ChildOutput(Slot &slot);
    void ChildEnded(Slot &slot, int exitCode, bool crashed);
    void Silent(Slot &slot);
    void WaitedTooLong(Slot &slot);
    void BeginRecord(Slot &slot);
    void StoreError(Slot &slot, const QString &reason);
    // "[slot N] SERIAL TEXT"; without the serial number where `cable` is false.
    void Line(const Slot &slot, const QString &text, bool cable = true);
    // A line of the station's trace. The station's own lines go out at once;
    // a child's events and a window's lines about them within kTraceFlushMs.
    enum class TraceFlush { Now, Soon };
    static constexpr int kTraceFlushMs = 100;
    void Trace(const Slot *slot, QJsonObject event, TraceFlush flush = TraceFlush::Now);
    bool MayStart() const;
    void FinishIfDone();
    Slot *Find(int number) const;

    StationConfig config_;
    std::vector<std::unique_ptr<Slot>> slots_;
    QString hold_;  // why no run starts now; empty: they may
    std::unique_ptr<results::ResultsRecorder> recorder_;
    std::unique_ptr<run::CertificateMaker> certificates_;
    QElapsedTimer clock_;
    int started_ = 0;
    int stops_ = 0;
    bool timeUp_ = false;
    bool cut_ = false;
    bool storeFailed_ = false;
    bool traceGood_ = true;
    QTimer *flushTimer_;
    bool finished_ = false;
};

// The switches of a slot's simulated cable: the slot's own, with those the
// command line names replacing the slot's of the same name.
std::string MergeSwitches(const std::string &slotSwitches, const std::string &common);

// The switches of the child that tests the cable plugged in now: the cable's
// (without the plugging ones, which the supervisor's own cable models) and
// that cable's serial number.
std::string ChildSwitches(const std::string &cableSwitches, const std::string &serial);

// "the run ended without a verdict (killed by signal 9)", "... (exit status
// 2: REASON)".
QString WithoutVerdictReason(int exitCode, bool crashed, const QString &lastError);

}  // namespace supervisor
