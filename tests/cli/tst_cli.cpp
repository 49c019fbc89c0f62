// The program as a line station or a script starts it: one run without a
// window on the simulated cable, judged by what it leaves behind - the exit
// code, the progress lines, the trace (JSON Lines) and the report (JSON).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>
#include <memory>

#include "eepromimage.h"
#include "program.h"
#include "ptypair.h"
#include "testmain.h"

namespace {

// Starts the built program as a child process for test after test and judges it from outside. A
// test builds an argument list, run() or runRaw() carries it out in a fresh temporary folder, and
// the exit code and output streams are compared with the trace and report left there. Tests that
// must act during a run use start() and finish() instead. The helpers up to Ramp() pick values out
// of JSON and build EEPROM contents; PtyLoopback stands in for a real cable. An item's number is
// its index in kCaptions, in the progress lines, in trace events and in the report's item array.
const char *const kCaptions[6] = {
    "Check Port Open Status",
    "Check All BaudRate Settings",
    "Check All Size, Parity, Stop bits Settings",
    "Check Signal Events",
    "Check Port Close Status",
    "Check EEPROM Content",
};

// A run that does not end within this is taken for a hang; a full run takes
// about 6 s of line time.
constexpr int kRunLimitMs = 180000;

// A simulated cable for runs whose pace is not the point: bytes arrive at
// once, pauses and time-outs last a tenth.
QString QuickCable(const QString &switches) {
    // "cut=rx" becomes "line=instant,wait-scale=0.1,cut=rx". With no switches the comma is left
    // out as well, because the program refuses an empty switch after a trailing comma.
    // failingSwitch() expects this same string back in the report's fault_switches.
    return "line=instant,wait-scale=0.1" + (switches.isEmpty() ? "" : "," + switches);
}

using Result = testsupport::ProgramResult;

// Every line of `bytes` as a JSON object; *error names the first line that is
// none.
QList<QJsonObject> ParseJsonLines(const QByteArray &bytes, QString *error) {
    // On success *error is left untouched, so callers pass an empty string and look whether it is
    // still empty. On the first bad line the objects collected so far are dropped and an empty
    // list is returned.
    QList<QJsonObject> objects;
    const QList<QByteArray> lines = bytes.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // Splitting "{}\n{}\n" gives three pieces, the last one empty. An empty piece is accepted
        // in that last place alone; a blank line further up counts as an error. Empty input gives
        // one empty piece, so an empty list and no error, which is why callers also check that the
        // trace is not empty.
        if (i == lines.size() - 1 && lines[i].isEmpty()) break;  // after the last newline
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(lines[i], &parseError);
        // A line that does not parse gives a null document, and an array or a bare value gives one
        // that is no object, so this one test catches both. The number in the message counts from
        // 1.
        if (!doc.isObject()) {
            *error = QString("line %1 is no JSON object: %2").arg(i + 1).arg(lines[i]);
            return {};
        }
        objects.append(doc.object());
    }
    return objects;
}

// Picks the events of one kind, in trace order. A negative item switches the item filter off. An
// event without an "item" key reads as -1 and so cannot match a filter of 0 or more.
QList<QJsonObject> Events(const QList<QJsonObject> &trace, const QString &ev, int item = -1) {
    QList<QJsonObject> found;
    for (const QJsonObject &e : trace)
        if (e["ev"].toString() == ev && (item < 0 || e["item"].toInt(-1) == item)) found.append(e);
    return found;
}

// An absent or non-numeric value turns into -1 instead of being skipped, so the list keeps one
// entry per event and a lost key shows up in a comparison with the expected numbers.
QList<int> Ints(const QList<QJsonObject> &trace, const QString &ev, const QString &key) {
    QList<int> values;
    for (const QJsonObject &e : Events(trace, ev)) values.append(e[key].toInt(-1));
    return values;
}

// An absent key gives an empty string here, the same as a text that was set to empty. The item
// filter works as in Events().
QStringList Texts(const QList<QJsonObject> &trace, const QString &ev, const QString &key,
                  int item = -1) {
    QStringList values;
    for (const QJsonObject &e : Events(trace, ev, item)) values.append(e[key].toString());
    return values;
}

// A value that is no array, or is absent, gives an empty list, so an expected empty list does not
// prove that the key exists.
QStringList Strings(const QJsonValue &array) {
    QStringList values;
    for (const QJsonValue &v : array.toArray()) values.append(v.toString());
    return values;
}

// EEPROM text as the content window takes it: 16 pairs a line, each pair
// followed by a space, lines ended by CR LF.
using testsupport::HexText;

// Holds each byte value once, at the offset equal to the value, so a shifted or swapped byte is
// seen as a difference, which a constant image would hide.
QByteArray Ramp() {
    QByteArray bytes(256, 0);
    for (int i = 0; i < 256; ++i) bytes[i] = char(i);
    return bytes;
}

// Two pseudo-terminal pairs wired back to back: what the program writes to
// one slave comes out of the other. The forwarding starts only when
// Release() is called, so that a test can act while the first block is on
// its way.
class PtyLoopback {
  public:
    // Any early return leaves ok false and no thread running; the destructor copes with that
    // state. The masters are made non-blocking because Forward() reads both in each round,
    // whatever poll reported, and a read on the quiet pair would otherwise hold up the other.
    PtyLoopback() {
        for (int i = 0; i < 2; ++i) {
            if (!pty[i].ok()) return;
            path[i] = pty[i].path();
            pty[i].setNonBlocking();
        }
        if (pipe(stop) != 0) return;
        ok = true;
        // Started last, once the terminals and the stop pipe are in place, because Forward() uses
        // them from its first round on.
        worker = std::thread([this] { Forward(); });
    }
    ~PtyLoopback() {
        // Forward() leaves its loop when the stop pipe becomes readable. The thread has to be
        // joined before the descriptors below are closed and before the pty members are destroyed,
        // as it still polls and reads them. Destroying a std::thread that is still joinable would
        // end the process.
        if (worker.joinable()) {
            const char byte = 0;
            [[maybe_unused]] ssize_t n = write(stop[1], &byte, 1);
            worker.join();
        }
        for (int fd : stop)
            if (fd >= 0) close(fd);
    }
    // Lets `uid` open both slaves.
    bool GiveTo(uid_t uid) {
        // A group of -1 leaves the group as it is, and mode 0600 then admits the new owner alone.
        // It returns at the first failure, so one slave may already have been handed over when it
        // returns false.
        for (const testsupport::Pty &p : pty)
            if (fchown(p.slave, uid, gid_t(-1)) != 0 || fchmod(p.slave, 0600) != 0) return false;
        return true;
    }
    // One way: forwarding cannot be held back again. Bytes read before the call are kept in
    // Forward() and sent on afterwards, not lost.
    void Release() { released = true; }

    // To be checked before path[] is used: after a failed set-up the paths may be empty and
    // nothing is forwarded.
    bool ok = false;
    QString path[2];
    std::atomic<long> seen{0};  // bytes the program has written so far

  private:
    // held[i] keeps what was read from master i until master 1 - i has taken it. Reading goes on
    // before Release(), so `seen` already grows while nothing is passed on.
    void Forward() {
        QByteArray held[2];
        for (;;) {
            pollfd fds[3] = {
                {pty[0].master, POLLIN, 0}, {pty[1].master, POLLIN, 0}, {stop[0], POLLIN, 0}};
            // Release() sets a flag and touches no descriptor, so poll does not wake for it. The
            // 20 ms limit bounds how long held bytes wait after the release, and how soon a partly
            // finished write is tried again.
            poll(fds, 3, 20);
            if (fds[2].revents) return;
            for (int i = 0; i < 2; ++i) {
                char buffer[4096];
                const ssize_t n = read(pty[i].master, buffer, sizeof buffer);
                // With nothing to read the call returns -1, and control still falls through to the
                // write below, which may have bytes left over from an earlier round.
                if (n > 0) {
                    held[i].append(buffer, n);
                    seen += n;
                }
                if (released && !held[i].isEmpty()) {
                    const ssize_t w =
                        write(pty[1 - i].master, held[i].constData(), held[i].size());
                    // A non-blocking write may take just a part: if 200 of 512 held bytes go out,
                    // the other 312 stay in front for the next round. After an error, -1, nothing
                    // is removed.
                    if (w > 0) held[i].remove(0, w);
                }
            }
        }
    }
    // The slave ends stay open in the test process because GiveTo() changes owner and mode through
    // their descriptors. It also means a terminal still has an open slave between two runs of the
    // program, so its master does not report a hang-up there.
    testsupport::Pty pty[2] = {testsupport::Pty(testsupport::Pty::kKeepSlave),
                               testsupport::Pty(testsupport::Pty::kKeepSlave)};
    // Read end, then write end. -1 marks an end that was not opened, and the destructor skips it.
    int stop[2] = {-1, -1};
    std::thread worker;
    // Set by the test's thread and read by the worker, hence atomic.
    std::atomic<bool> released{false};
};

}  // namespace

class TestCommandLine : public QObject {
    Q_OBJECT

  private:
    // The program runs with this folder as its working directory. That is why tests pass plain
    // names such as "report.json" and read them back through path(). Resetting the pointer deletes
    // the folder with its contents.
    std::unique_ptr<QTemporaryDir> dir;

    QString path(const QString &name) const { return dir->filePath(name); }

    // True only if the whole content was accepted. The file is flushed and closed when `file` goes
    // out of scope, so a program started afterwards reads it complete. An existing file of that
    // name is overwritten.
    bool writeFile(const QString &name, const QByteArray &bytes) const {
        QFile file(path(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    // Returns a new copy per call, so a test can remove or add variables without changing what
    // later runs get.
    QProcessEnvironment environment() const { return testsupport::ProgramEnvironment(dir->path()); }

    // Returns without waiting for the program to end, for tests that send signals or change files
    // in the middle of a run. Such a test then calls finish() to collect the result.
    void start(QProcess &process, const QStringList &args, const QProcessEnvironment &env) const {
        testsupport::Start(process, CABLETEST_PROGRAM, {args, env, dir->path()});
    }

    // Output the test has already read from the process is not in the result; a test that needs
    // the whole text has to put its own part in front, as reportWriteFailureAfterRun() does.
    Result finish(QProcess &process) const { return testsupport::Finish(process, kRunLimitMs); }

    // Passes the arguments on as they are, without --headless, --drive-c or --no-sound, for tests
    // about the options themselves or about a start without a display.
    Result runRaw(const QStringList &args, const QProcessEnvironment &env) const {
        return testsupport::Run(CABLETEST_PROGRAM, {args, env, dir->path()}, kRunLimitMs);
    }

    // A run without a window, drive C inside the test's folder and, unless
    // sound is the point, no sound.
    QStringList headless(const QStringList &args, bool sound = false) const {
        // The test's own arguments come last, behind the common ones. The folder "c" named here is
        // created by init().
        QStringList all{"--headless", "--drive-c", path("c")};
        if (!sound) all << "--no-sound";
        return all + args;
    }

    Result run(const QStringList &args, bool sound = false) const {
        return runRaw(headless(args, sound), environment());
    }

    // Also reads the cable's capture file, which is JSON Lines too. qFail records the failure but
    // does not leave the calling test, which carries on with an empty list, or with whatever
    // ParseJsonLines() returned.
    QList<QJsonObject> readTrace(const QString &name) const {
        QFile file(path(name));
        if (!file.open(QIODevice::ReadOnly)) {
            QTest::qFail(qPrintable("no trace " + name), __FILE__, __LINE__);
            return {};
        }
        QString error;
        const QList<QJsonObject> trace = ParseJsonLines(file.readAll(), &error);
        if (!error.isEmpty()) QTest::qFail(qPrintable(error), __FILE__, __LINE__);
        return trace;
    }

    // After a failure the caller goes on with an empty object, in which each lookup yields a
    // default value. Checks that expect false, 0 or an empty string therefore name a different
    // default, so that an absent key cannot pass for the expected value.
    QJsonObject readReport(const QString &name) const {
        QFile file(path(name));
        if (!file.open(QIODevice::ReadOnly)) {
            QTest::qFail(qPrintable("no report " + name), __FILE__, __LINE__);
            return {};
        }
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (!doc.isObject())
            QTest::qFail(qPrintable("report is no JSON object: " + error.errorString()), __FILE__,
                         __LINE__);
        return doc.object();
    }

    // Absent, or left empty by a start-up check.
    bool nothingWritten(const QString &name) const {
        const QFileInfo info(path(name));
        return !info.exists() || info.size() == 0;
    }

  private slots:
    // "c" has to exist before the program starts, since headless() points --drive-c at it.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(QDir(dir->path()).mkdir("c"));
    }
    void cleanup() { dir.reset(); }

    void goodRunPassesEveryItem() {
        const Result r = run({"--simulate", "--trace", "trace.jsonl", "--report", "report.json"});
        EXPECT_EXIT(r, 0);

        // Progress: each item starts and passes, in order; the verdict last;
        // no colour on a pipe.
        const QStringList lines = r.outLines();
        QCOMPARE(r.lastOutLine(), QString("OK"));
        QVERIFY(!r.out.contains('\033'));
        int previous = -1;
        for (int k = 0; k < 6; ++k) {
            const int started = lines.indexOf(QString("[%1] %2 ...").arg(k).arg(kCaptions[k]));
            const int passed = lines.indexOf(QString("[%1] %2: passed").arg(k).arg(kCaptions[k]));
            QVERIFY2(started > previous && passed > started, qPrintable(lines.join('\n')));
            previous = passed;
        }
        QVERIFY(lines.contains("    BaudRate Test OK!"));
        QCOMPARE(lines.at(lines.size() - 2), QString("    Total Checked!"));
        QVERIFY2(!r.err.contains("cabletest:"), r.err.constData());

        const QJsonObject report = readReport("report.json");
        QCOMPARE(report["program"].toString(), QString("cabletest"));
        QVERIFY(!report["version"].toString().isEmpty());
        const QDateTime started =
            QDateTime::fromString(report["started"].toString(), Qt::ISODateWithMs);
        const QDateTime ended = QDateTime::fromString(report["ended"].toString(), Qt::ISODateWithMs);
        QVERIFY(started.isValid() && ended.isValid());
        QCOMPARE(started.timeSpec(), Qt::UTC);
        QVERIFY(qAbs(started.msecsTo(ended) - report["duration_ms"].toInteger()) < 1000);
        QVERIFY(!QUuid::fromString(report["run_id"].toString()).isNull());
        QCOMPARE(report["verdict"].toString(), QString("OK"));
        QCOMPARE(report["simulated"].toBool(), true);
        QCOMPARE(report["fault_switches"].toString(), QString());
        QCOMPARE(report["ports"]["device"]["name"].toString(), QString("COM3"));
        QCOMPARE(report["ports"]["connect"]["name"].toString(), QString("COM1"));
        QCOMPARE(report["ports"]["device"]["maps_to"].toString(), QString("simulated cable"));
        const QJsonObject options = report["options"].toObject();
        QCOMPARE(options["items"].toArray(), (QJsonArray{1, 2, 3, 5}));
        QCOMPARE(Strings(options["signals"]), (QStringList{"rts", "dtr", "cts", "dsr"}));
        QCOMPARE(options["write_eeprom"].toBool(true), false);
        QCOMPARE(options["sound"].toBool(true), false);
        const QJsonArray items = report["items"].toArray();
        QCOMPARE(items.size(), 6);
        qint64 itemTime = 0;
        for (int k = 0; k < 6; ++k) {
            const QJsonObject item = items[k].toObject();
            QCOMPARE(item["index"].toInt(-1), k);
            QCOMPARE(item["caption"].toString(), QString(kCaptions[k]));
            QCOMPARE(item["result"].toString(), QString("passed"));
            QCOMPARE(item["last_caption"].toString(), QString(kCaptions[k]));
            QVERIFY(!item.contains("transfer_faults"));
            QCOMPARE(item["reason"].toString("absent"), QString());
            QVERIFY(item["duration_ms"].toInteger(-1) >= 0);
            itemTime += item["duration_ms"].toInteger();
        }
        QVERIFY(itemTime > 0 && itemTime <= report["duration_ms"].toInteger());

        const QList<QJsonObject> trace = readTrace("trace.jsonl");
        QVERIFY(!trace.isEmpty());
        const QStringList kinds{"state",   "caption", "font",    "current", "total",  "status",
                                "verdict", "sound",   "message", "buttons", "tooltip", "cable"};
        qint64 t = 0;
        for (const QJsonObject &e : trace) {
            // The run's events come among the display events, each with its version.
            const bool runEvent = e["ev"].toString().startsWith("run.") && e["v"].toInt() == 1;
            QVERIFY2(runEvent || kinds.contains(e["ev"].toString()),
                     qPrintable(e["ev"].toString()));
            QVERIFY(e["t"].isDouble());
            QVERIFY2(e["t"].toInteger() >= t, "time runs backwards");
            t = e["t"].toInteger();
        }
        // The total bar: a step as each item of the group ends, then close,
        // EEPROM and the end of the run.
        QCOMPARE(Ints(trace, "total", "value"), (QList<int>{0, 16, 32, 48, 64, 80, 100, 100}));
        QCOMPARE(Texts(trace, "verdict", "text").last(), QString("OK"));
        QVERIFY(Events(trace, "sound").isEmpty());
        QVERIFY(Events(trace, "message").isEmpty());
        for (int k = 0; k < 6; ++k)
            QCOMPARE(Texts(trace, "state", "state", k), (QStringList{"idle", "testing", "passed"}));
        const QList<QJsonObject> buttons = Events(trace, "buttons");
        QVERIFY(buttons.size() >= 2);
        QCOMPARE(
            buttons.first(),
            (QJsonObject{
                {"ev", "buttons"}, {"t", buttons.first()["t"]}, {"start", false}, {"stop", true}}));
        QCOMPARE(
            buttons.last(),
            (QJsonObject{
                {"ev", "buttons"}, {"t", buttons.last()["t"]}, {"start", true}, {"stop", false}}));
    }

    // With "-" as the trace file, standard output carries the trace alone and the progress lines
    // move to standard error. One progress line on standard output would already fail the JSON
    // parser.
    void traceToStandardOutput() {
        const Result r = run({"--simulate", "--items", "none", "--trace", "-"});
        EXPECT_EXIT(r, 0);
        QString error;
        const QList<QJsonObject> trace = ParseJsonLines(r.out, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(!trace.isEmpty());
        QCOMPARE(Texts(trace, "verdict", "text").last(), QString("OK"));

        const QStringList progress = r.errLines();
        QVERIFY2(progress.contains("[0] Check Port Open Status ..."), r.err.constData());
        QVERIFY2(progress.contains("[4] Check Port Close Status: passed"), r.err.constData());
        QCOMPARE(progress.last(), QString("OK"));
        QVERIFY(!r.err.contains('\033'));
    }

    void stopAfterCancelsTheRun() {
        // Stop comes during the baud rate item, which takes seconds of line
        // time; the rest of the group is passed over.
        const Result r = run({"--simulate", "--stop-after", "500", "--trace", "trace.jsonl",
                              "--report", "report.json"});
        // Exit code 3 stands for a cancelled run, apart from 0 for OK, 1 for NG and 2 for errors
        // at start-up or in writing the results.
        EXPECT_EXIT(r, 3);
        QCOMPARE(r.lastOutLine(), QString("User Cancelled!"));
        QVERIFY(!r.outLines().contains("OK") && !r.outLines().contains("NG"));

        const QJsonObject report = readReport("report.json");
        QCOMPARE(report["verdict"].toString(), QString("cancelled"));
        const QJsonArray items = report["items"].toArray();
        QCOMPARE(items.size(), 6);
        QCOMPARE(items[2]["result"].toString(), QString("not run"));
        QCOMPARE(items[3]["result"].toString(), QString("not run"));

        const QList<QJsonObject> trace = readTrace("trace.jsonl");
        QCOMPARE(Texts(trace, "status", "text").last(), QString("User Cancelled!"));
        // The two outputs differ here: the report says "cancelled", while the verdict text in the
        // trace is cleared. The total bar likewise goes back to 0, where a run that ends in OK or
        // NG leaves it at 100.
        QCOMPARE(Texts(trace, "verdict", "text").last(), QString());
        QCOMPARE(Ints(trace, "total", "value").last(), 0);
        for (int k = 0; k < 6; ++k)
            QCOMPARE(Texts(trace, "state", "state", k).last(), QString("idle"));
    }

    // `message` is the start of the one line expected on standard error, and `usage` says whether
    // that line ends with the pointer to --help. Bad options get the pointer; bad fault switches
    // and files that cannot be used do not. The values streamed into a row must follow the order
    // of these columns.
    void startUpErrorStopsBeforeRun_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("headless");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("usage");

        // Adds a headless row. The rows that ask for a window are written out with newRow, because
        // they need false in the second column.
        auto row = [](const char *name, QStringList args, const char *message, bool usage) {
            QTest::newRow(name) << args << true << QString(message) << usage;
        };
        row("unknown option", {"--bogus"}, "unknown option '--bogus'", true);
        row("option without value", {"--items"}, "--items needs a value", true);
        row("items", {"--items", "1,4"},
            "--items takes 1, 2, 3 and 5 (comma-separated) or none, got '4'", true);
        // An empty value is an error and not another way to write "none".
        row("empty items", {"--items", ""},
            "--items takes 1, 2, 3 and 5 (comma-separated) or none, got ''", true);
        row("signals", {"--signals", "rts,foo"},
            "--signals takes rts, dtr, cts, dsr, ri, dcd, all or none, got 'foo'", true);
        row("device port", {"--device-port", "COM10"},
            "--device-port takes COM1 to COM9, got 'COM10'", true);
        // Port names are compared with their case, so "com1" is refused although COM1 is in the
        // range.
        row("connect port", {"--connect-port", "com1"},
            "--connect-port takes COM1 to COM9, got 'com1'", true);
        row("stop-after", {"--stop-after", "-5"}, "--stop-after takes milliseconds, got '-5'",
            true);
        row("port mapping", {"--port", "COM1"}, "--port takes COMn=BINDING", true);
        row("value on a switch", {"--no-sound=yes"}, "--no-sound takes no value", true);
        QTest::newRow("stop-after with a window")
            << QStringList{"--stop-after", "5"} << false << QString("--stop-after needs --headless")
            << true;
        row("unknown switch", {"--simulate=bogus"}, "unknown fault switch 'bogus'", false);
        row("malformed switch", {"--simulate=cut=up"}, "cut expects tx or rx, got 'up'", false);
        row("repeated switch", {"--simulate=cut=tx,cut=rx"}, "cut is given more than once", false);
        row("empty switch", {"--simulate=cut=tx,"}, "empty fault switch", false);
        // One switch is enough for the clash: the connect port keeps its default, COM1, and the
        // device port is moved onto it.
        row("one port twice", {"--simulate=device-port=COM1"},
            "device-port and connect-port both name COM1", false);
        row("seed without noise", {"--simulate=seed=3"}, "seed acts only together with noise",
            false);
        row("eeprom image missing", {"--simulate=eeprom=missing.bin"},
            "eeprom cannot read 'missing.bin'", false);
        row("eeprom text missing", {"--eeprom-text", "missing.txt"},
            "--eeprom-text: Cannot open file missing.txt", false);
        row("trace folder missing", {"--trace", "no/such/trace.jsonl"},
            "cannot write --trace no/such/trace.jsonl", false);
        row("report folder missing", {"--report", "no/such/report.json"},
            "cannot write --report no/such/report.json", false);
        row("report is a folder", {"--report", "c"}, "cannot write --report c", false);
        row("simulate twice", {"--simulate", "--simulate=cut=tx"},
            "--simulate is given more than once", true);
        row("port twice", {"--port", "COM1=/dev/null", "--port", "COM1=/dev/zero"},
            "--port names COM1 more than once", true);
        row("port with simulate", {"--simulate", "--port", "COM1=/dev/null"},
            "--port maps real ports; the simulated cable (--simulate) has its own", true);
        // Here a repeated option replaces the earlier one: the test passes --trace trace.jsonl
        // first, this row's --trace report.json takes its place and then collides with the default
        // --report report.json.
        row("report over trace", {"--trace", "report.json"},
            "--report report.json and --trace report.json name the same file", false);
        // The texts differ, but "./c/../trace.jsonl" leads to the same file as "trace.jsonl", so
        // comparing the names as strings would not be enough. It relies on the folder "c" from
        // init().
        row("trace over EEPROM text", {"--eeprom-text", "./c/../trace.jsonl"},
            "--trace trace.jsonl and --eeprom-text ./c/../trace.jsonl name the same file", false);
        row("capture over report", {"--simulate=capture=report.json"},
            "--report report.json and --simulate capture= report.json name the same file", false);
        // link.bin is a symbolic link to image.bin, made by the test. The clash is found only if
        // links are followed; otherwise writing the capture would overwrite the image.
        row("capture over EEPROM image", {"--simulate=eeprom=image.bin,capture=link.bin"},
            "--simulate capture= link.bin and --simulate eeprom= image.bin name the same file",
            false);
        // Opening a FIFO for reading blocks until someone opens it for writing, so the type has to
        // be checked first or the program would hang at start-up.
        row("EEPROM image is a FIFO", {"--simulate=eeprom=fifo"},
            "eeprom cannot read 'fifo': Cannot open file fifo: Not a regular file", false);
        // /dev/zero opens and reads without an error but has no end, so reading it whole would not
        // finish.
        row("EEPROM image is endless", {"--simulate=eeprom=/dev/zero"},
            "eeprom cannot read '/dev/zero': Cannot open file /dev/zero: Not a regular file",
            false);
        QTest::newRow("bad switch with a window")
            << QStringList{"--simulate=bogus"} << false << QString("unknown fault switch 'bogus'")
            << false;
    }

    void startUpErrorStopsBeforeRun() {
        QFETCH(QStringList, args);
        QFETCH(bool, headless);
        QFETCH(QString, message);
        QFETCH(bool, usage);

        // The FIFO, the image and the link are made for every row, though only some rows name
        // them; the "c" used as a report path comes from init().
        QVERIFY(mkfifo(qPrintable(path("fifo")), 0600) == 0);
        QVERIFY(writeFile("image.bin", QByteArray(256, 'x')));
        QVERIFY(QFile::link(path("image.bin"), path("link.bin")));
        // The outputs named first; a row that names its own replaces them.
        QStringList all{"--trace", "trace.jsonl", "--report", "report.json"};
        // Adds the plain simulated cable unless the row brings its own --simulate or --port. A
        // second --simulate would be refused as a repeat, and --simulate beside --port as a
        // conflict, and either would hide the error under test. The anchored pattern does not
        // match --device-port or --connect-port.
        if (args.filter(QRegularExpression("^--(simulate|port)")).isEmpty()) all << "--simulate";
        all += args;
        // `headless` is the fetched column here and hides the method of that name, hence this->.
        if (headless)
            all = this->headless(all);
        else
            all.prepend("--no-sound");
        const Result r = runRaw(all, environment());
        EXPECT_EXIT(r, 2);
        // One line naming the problem, before anything of Qt's; a usage
        // error points to the help rather than printing it.
        QVERIFY2(r.err.startsWith("cabletest: " + message.toLocal8Bit()), r.err.constData());
        QVERIFY2(r.errLines().size() == 1, r.err.constData());
        // Compared with the column instead of merely verified, so a help pointer after an error
        // that should have none fails too.
        QCOMPARE(r.err.endsWith(" (see cabletest --help)\n"), usage);
        QVERIFY2(r.out.isEmpty(), r.out.constData());  // no run, no progress
        QVERIFY(nothingWritten("trace.jsonl"));
        QVERIFY(nothingWritten("report.json"));
    }

    // An error line that quotes what the user gave (an option's value, a
    // file's line) shows its control characters replaced, as the tables do:
    // nothing typed or stored can drive the reader's terminal.
    void controlCharactersInErrorLines_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("station");  // a station file for --config, when not empty
        QTest::addColumn<QString>("shown");       // a part of the error line
        const QString esc = "\x1b]0;owned\x07\x1b[2J";
        const QString shown = QString(QChar(0xFFFD)) + "]0;owned" + QChar(0xFFFD) + QChar(0xFFFD) + "[2J";
        QTest::newRow("--run-id") << QStringList{"--slot", "1", "--run-id", esc} << QByteArray()
                                  << "--run-id takes a UUID, got '" + shown + "'";
        QTest::newRow("fault switch") << QStringList{"--simulate=" + esc} << QByteArray()
                                      << "unknown fault switch '" + shown + "'";
        QTest::newRow("--items") << QStringList{"--simulate", "--items", "1," + esc} << QByteArray()
                                 << shown;
        QTest::newRow("--port") << QStringList{"--port", "COM3=" + esc} << QByteArray() << shown;
        QTest::newRow("--results-db")
            << QStringList{"--simulate", "--results-db", esc} << QByteArray() << shown;
        QTest::newRow("--eeprom-text")
            << QStringList{"--simulate", "--eeprom-text", "x" + esc} << QByteArray() << "x" + shown;
        QTest::newRow("station file value")
            << QStringList{"--simulate"} << ("[ports]\nCOM3=" + esc.toUtf8() + "\n")
            << "COM3: holds a control character (U+001B)";
        QTest::newRow("station file key")
            << QStringList{"--simulate"} << ("[station]\nn" + esc.toUtf8() + "=1\n") << shown;
    }
    void controlCharactersInErrorLines() {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, station);
        QFETCH(QString, shown);
        if (!station.isEmpty()) {
            QVERIFY(writeFile("station.ini", station));
            args << "--config" << path("station.ini");
        }
        const Result r = run(args);
        EXPECT_EXIT(r, 2);
        const QByteArray line = r.err.chopped(r.err.endsWith('\n') ? 1 : 0);
        for (char c : line)
            QVERIFY2(uchar(c) >= 0x20 && uchar(c) != 0x7f, r.err.toPercentEncoding(" '/:").constData());
        QVERIFY2(QString::fromUtf8(line).contains(shown), r.err.toPercentEncoding(" '/:").constData());
    }

    void informationOnly_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("firstLine");
        QTest::newRow("version") << QStringList{"--version"}
                                 << QString("cabletest " CABLETEST_PROJECT_VERSION);
        QTest::newRow("version wins over a run")
            << QStringList{"--simulate", "--headless", "--version"}
            << QString("cabletest " CABLETEST_PROJECT_VERSION);
        QTest::newRow("help") << QStringList{"--help"} << QString("usage: cabletest [options]");
        QTest::newRow("-h") << QStringList{"-h"} << QString("usage: cabletest [options]");
    }

    // Printed on standard output with exit 0, where no display is too.
    void informationOnly() {
        QFETCH(QStringList, args);
        QFETCH(QString, firstLine);
        QProcessEnvironment env = environment();
        // QT_QPA_PLATFORM goes as well as the two display variables, because it could choose a
        // platform plugin that needs no display and so hide a dependence on one.
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(name);
        const Result r = runRaw(args, env);
        EXPECT_EXIT(r, 0);
        QCOMPARE(r.outLines().value(0), firstLine);
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        // The help text has to list these options each on a line of its own, indented by two
        // spaces and followed by a space. The version output must be a single line.
        if (firstLine.startsWith("usage"))
            for (const char *option : {"--simulate[=SWITCHES]", "--port COMn=BINDING", "--headless",
                                       "--report FILE", "--version"})
                QVERIFY2(r.out.contains(QByteArray("\n  ") + option + ' '), option);
        else
            QCOMPARE(r.outLines().size(), 1);
    }

    // SIGTERM during the baud sweep on real (pseudo-terminal) ports, as an
    // unprivileged user: the run ends as after a click on Stop, the report is
    // whole, and the ports are free for the next run at once.
    void signalCancelsRunAndFreesPorts() {
        PtyLoopback loop;
        QVERIFY(loop.ok);
        QStringList prefix;
        QProcessEnvironment env = environment();
        if (geteuid() == 0) {
            // Root passes the exclusive open; the check needs an ordinary user.
            const passwd *nobody = getpwnam("nobody");
            if (!nobody || QStandardPaths::findExecutable("setpriv").isEmpty())
                QSKIP("no user 'nobody' or no setpriv to run the program as one");
            QVERIFY(loop.GiveTo(nobody->pw_uid));
            // The temporary folder belongs to root and is closed to others. The unprivileged
            // program has to create its report in it and use "c" as its drive, so both are opened
            // up.
            QVERIFY(chmod(qPrintable(dir->path()), 0777) == 0);
            QVERIFY(chmod(qPrintable(path("c")), 0777) == 0);
            // A folder of the user's own, for what the program keeps in its runtime and data
            // directories. The inherited settings could point to places this user cannot write to.
            QVERIFY(QDir(dir->path()).mkdir("rt"));
            QVERIFY(chown(qPrintable(path("rt")), nobody->pw_uid, nobody->pw_gid) == 0);
            env.insert("XDG_RUNTIME_DIR", path("rt"));
            env.insert("XDG_DATA_HOME", path("rt") + "/data");  // the results database
            // setpriv changes the user and then replaces itself with the program, so the process
            // id stays the same and the signal sent below reaches the program itself. "--" ends
            // setpriv's own options.
            prefix << "setpriv" << QString("--reuid=%1").arg(nobody->pw_uid)
                   << QString("--regid=%1").arg(nobody->pw_gid) << "--clear-groups" << "--";
        }
        // The first terminal plays the device port and the second the connect port; the report
        // check on maps_to relies on this order.
        const QStringList ports{"--port", "COM3=" + loop.path[0], "--port",
                                "COM1=" + loop.path[1]};
        // Hides the member start() in order to add the port mapping, the changed environment and
        // the setpriv prefix to both runs.
        auto start = [&](QProcess &process, const QStringList &args) {
            testsupport::Start(process, CABLETEST_PROGRAM,
                               {headless(ports + args), env, dir->path(), prefix});
        };

        QProcess process;
        start(process, {"--items", "1", "--report", "report.json"});
        QVERIFY(process.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        // Waits for the first byte the program sends. Nothing is forwarded yet, so that block
        // cannot arrive and the baud item is still under way when the signal is sent. The loop
        // gives up after 20 s, or at once if the program has ended.
        while (loop.seen == 0 && clock.elapsed() < 20000 &&
               process.state() == QProcess::Running)
            QThread::msleep(5);
        const pid_t pid = pid_t(process.processId());
        // The held bytes are let go first so that the program can run on to its end; finish() can
        // then return a result that explains the failure.
        if (loop.seen == 0 || pid <= 0) {
            loop.Release();
            QFAIL(finish(process).describe().constData());
        }
        // Sent before Release(), so the signal is already on its way while the first transfer is
        // still held up.
        QCOMPARE(::kill(pid, SIGTERM), 0);
        loop.Release();
        const Result r = finish(process);
        EXPECT_EXIT(r, 3);
        QCOMPARE(r.lastOutLine(), QString("User Cancelled!"));
        QVERIFY2(r.outLines().contains("[1] Check All BaudRate Settings ..."), r.out.constData());
        const QJsonObject report = readReport("report.json");
        QCOMPARE(report["verdict"].toString(), QString("cancelled"));
        QCOMPARE(report["ports"]["device"]["maps_to"].toString(), loop.path[0]);
        // Item 4 closes the ports. It has to take place and pass in a cancelled run too, or the
        // second run below could not open them.
        QCOMPARE(report["items"][4]["result"].toString(), QString("passed"));
        QVERIFY(!report["ended"].toString().isEmpty());

        QProcess again;
        // Uses the same two terminals right after the first run. Item 0 runs even with "none"
        // selected, so both ports are opened again.
        start(again, {"--items", "none"});
        const Result second = finish(again);
        EXPECT_EXIT(second, 0);
        QVERIFY2(second.outLines().contains("[0] Check Port Open Status: passed"),
                 second.out.constData());
    }

    // A second signal does not wait for the run's next message pump.
    void secondSignalExitsAtOnce() {
        QProcess process;
        start(process, headless({"--simulate", "--items", "1"}), environment());
        QVERIFY(process.waitForStarted());
        QByteArray early;
        // Output may arrive in pieces that split a line, so it is collected until the marker of
        // item 1 is complete. waitForReadyRead returns false when the program ends or the time
        // limit passes, which ends the loop and lets the check below fail.
        while (!early.contains("[1] ") && process.waitForReadyRead(kRunLimitMs))
            early += process.readAllStandardOutput();
        QVERIFY2(early.contains("[1] "), early.constData());
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
        QThread::msleep(50);  // two signals pending at once are one
        QCOMPARE(::kill(pid_t(process.processId()), SIGINT), 0);
        const Result r = finish(process);
        // 128 plus the signal number, here 128 + 2 = 130, is the shell's convention for an end by
        // signal. A single signal gives the orderly cancel with exit code 3 instead.
        EXPECT_EXIT(r, 128 + SIGINT);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    }

    // A closed standard output does not end the run: the report is written.
    void closedStandardOutput() {
        QProcess process;
        start(process, headless({"--simulate", "--items", "none", "--report", "report.json"}),
              environment());
        QVERIFY(process.waitForStarted());
        // Done once the program is running, so the output is lost under a run already begun. What
        // counts afterwards is the exit code and the report, since the progress lines can no
        // longer be read.
        process.closeReadChannel(QProcess::StandardOutput);
        const Result r = finish(process);
        EXPECT_EXIT(r, 0);
        QCOMPARE(readReport("report.json")["verdict"].toString(), QString("OK"));
    }

    void usageErrorWithoutDisplay() {
        // A bad option is reported as such also where no display is, before
        // any window is thought of.
        QProcessEnvironment env = environment();
        for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) env.remove(name);
        const Result r = runRaw({"--bogus"}, env);
        QVERIFY2(r.ended(2) && r.err.contains("cabletest: unknown option '--bogus'"),
                 r.describe().constData());
        // So is a bad fault switch.
        const Result s = runRaw({"--simulate=cut=up"}, env);
        // Compared as a whole: a bad fault switch gives just this line, without the pointer to the
        // help that follows a usage error.
        QVERIFY2(s.ended(2) && s.err == "cabletest: cut expects tx or rx, got 'up'\n",
                 s.describe().constData());
        // A window asked for where none can be shown is a clear start-up error.
        const Result w = runRaw({"--simulate"}, env);
        QVERIFY2(w.ended(2) && w.err.contains("no display"), w.describe().constData());
    }

    void traceWriteFailureAfterRun() {
        struct stat st {};
        // Opening /dev/full succeeds and writing to it fails for lack of space, so the check at
        // start-up passes and the error comes up when the trace is written. The device type is
        // checked because an ordinary file of that name would take the writes.
        if (::stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode))
            QSKIP("no /dev/full device here");
        const Result r = run({"--simulate", "--items", "none", "--trace", "/dev/full"});
        // The failed output decides the exit code: 2, although the verdict printed is OK and would
        // give 0 by itself.
        EXPECT_EXIT(r, 2);
        QCOMPARE(r.lastOutLine(), QString("OK"));  // the run itself took place
        QVERIFY2(r.err.contains("cabletest: writing --trace /dev/full failed"), r.err.constData());
    }

    void reportWriteFailureAfterRun() {
        // The folder is there when the run starts and gone when it ends.
        QVERIFY(QDir(dir->path()).mkdir("out"));
        QProcess process;
        start(process, headless({"--simulate", "--items", "3", "--report", "out/report.json"}),
              environment());
        QVERIFY(process.waitForStarted());
        QByteArray early;
        // The first complete progress line shows that the start-up checks, which still saw the
        // folder, are over. Removing it earlier would test the start-up error "cannot write
        // --report" instead.
        while (!early.contains('\n') && process.waitForReadyRead(kRunLimitMs))
            early += process.readAllStandardOutput();
        QVERIFY2(early.startsWith("[0] "), early.constData());
        // The folder is replaced by a file: the report cannot be put there.
        QVERIFY(QDir(path("out")).removeRecursively());
        QVERIFY(writeFile("out", "not a folder"));
        Result r = finish(process);
        // The lines read while waiting are no longer in the process's buffer, so they are put back
        // in front to have the whole output in the result.
        r.out.prepend(early);
        EXPECT_EXIT(r, 2);
        QCOMPARE(r.lastOutLine(), QString("OK"));
        QVERIFY2(r.err.contains("cabletest: Cannot write report out/report.json"),
                 r.err.constData());
    }

    // Character k of `results` belongs to item k: "PF--P-" means that 0 and 4 passed, 1 failed,
    // and 2, 3 and 5 were not run. `failed` is the item whose caption and reason are examined,
    // even where the string holds more than one F.
    void failingSwitch_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("results");  // per item: P passed, F failed, - not run
        QTest::addColumn<int>("failed");
        QTest::addColumn<QString>("failedAt");  // the caption left on the failed item
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reason");  // how it begins; the system's text may follow

        const QString sim = " (simulated cable)";
        // One port that cannot be opened fails item 0 and then item 4 as well, the check of the
        // close, so the string has two failures although no item was selected.
        QTest::newRow("connect port busy") << "busy=COM1"
                                           << "none"
                                           << "F---F-" << 0 << kCaptions[0] << ""
                                           << "COM1" + sim + ": busy: Device or resource busy";
        QTest::newRow("device port busy") << "busy=COM3"
                                          << "none"
                                          << "F---F-" << 0 << kCaptions[0] << ""
                                          << "COM3" + sim + ": busy: Device or resource busy";
        // The sweep gets past 9600 bps and stops at the refused rate, so the caption left behind
        // names 19200.
        QTest::newRow("rate refused") << "refuse-baud=19200"
                                      << "1"
                                      << "PF--P-" << 1 << "BaudRate: 19200 bps testing..."
                                      << "BaudRate Test FAIL!"
                                      << "COM3" + sim + ": set 19200 bps 8N1 failed";
        // The group ends at its first failure: item 3 is checked but not run.
        QTest::newRow("parity refused")
            << "refuse-parity=odd"
            << "2,3"
            << "P-F-P-" << 2 << "ByteSize: 8 Parity: 1 StopBits: 0 testing..."
            << "Size, Parity, Stop bits Test FAIL!"
            << "COM3" + sim + ": set 115200 bps 8O1 failed";
        QTest::newRow("data wire cut")
            << "cut=rx"
            << "2"
            << "P-F-P-" << 2 << "ByteSize: 8 Parity: 0 StopBits: 0 testing..."
            << "Size, Parity, Stop bits Test FAIL!"
            << "received 0 of 512 bytes from COM1" + sim;
        // The noise decides which value the byte has, so the expected reason stops right after
        // "0x".
        QTest::newRow("noisy line") << "noise=0.5"
                                    << "1"
                                    << "PF--P-" << 1 << "BaudRate: 9600 bps testing..."
                                    << "BaudRate Test FAIL!"
                                    << "byte 0 differs: sent 0x";
        QTest::newRow("CTS path open")
            << "open=cts"
            << "3"
            << "P--FP-" << 3 << "CTS Signal testing..."
            << "Signal Events Test FAIL!"
            << "COM3" + sim + ": no CTS change while COM1" + sim + " toggled RTS";
        QTest::newRow("no control device") << "no-control-device"
                                           << "5"
                                           << "P---PF" << 5 << "EEPROM Content comparing..."
                                           << ""
                                           << "control device: open failed";
        // Item 5 does not need the ports for its own work but is failed when they did not open. It
        // gets no further than its own caption, so its progress line names no step.
        QTest::newRow("ports did not open") << "busy=COM3"
                                            << "5"
                                            << "F---FF" << 5 << "Check EEPROM Content"
                                            << ""
                                            << "the ports did not open in this run";
    }

    void failingSwitch() {
        QFETCH(QString, switches);
        QFETCH(QString, items);
        QFETCH(QString, results);
        QFETCH(int, failed);
        QFETCH(QString, failedAt);
        QFETCH(QString, status);
        QFETCH(QString, reason);

        const Result r = run({"--simulate=" + QuickCable(switches), "--items", items, "--trace",
                              "trace.jsonl", "--report", "report.json"});
        EXPECT_EXIT(r, 1);
        QCOMPARE(r.lastOutLine(), QString("NG"));
        const QStringList lines = r.outLines();
        // The step is printed only if it differs from the item's own caption. A refused rate
        // reads: [1] Check All BaudRate Settings: failed at "BaudRate: 19200 bps testing...": COM3
        // (simulated cable): set 19200 bps 8N1 failed. A busy port has no "at" part.
        const QString at = failedAt == kCaptions[failed] ? "" : " at \"" + failedAt + "\"";
        // The failed item's line names the step and the reason.
        const QString failedLine =
            QString("[%1] %2: failed%3: %4").arg(failed).arg(kCaptions[failed], at, reason);
        // Matches the start of a line, as the system's own text may follow the reason. The
        // escaping is needed because the line contains brackets, dots and parentheses.
        QVERIFY2(!lines.filter(QRegularExpression("^" + QRegularExpression::escape(failedLine)))
                      .isEmpty(),
                 r.out.constData());
        if (!status.isEmpty()) QVERIFY2(lines.contains("    " + status), r.out.constData());

        const QJsonObject report = readReport("report.json");
        QCOMPARE(report["verdict"].toString(), QString("NG"));
        QCOMPARE(report["fault_switches"].toString(), QuickCable(switches));
        const QJsonArray reported = report["items"].toArray();
        QCOMPARE(reported.size(), 6);
        QString got;
        for (const QJsonValue &item : reported) {
            const QString result = item["result"].toString();
            // Any other result text becomes '?', which cannot occur in the expected string and so
            // shows up in the comparison.
            got += result == "passed"    ? 'P'
                   : result == "failed"  ? 'F'
                   : result == "not run" ? '-'
                                         : '?';
        }
        QCOMPARE(got, results);
        QCOMPARE(reported[failed]["last_caption"].toString(), failedAt);
        const QString reportedReason = reported[failed]["reason"].toString();
        QVERIFY2(reportedReason.startsWith(reason), qPrintable(reportedReason));
        // The reason is also printed as part of one progress line, so it must not contain a line
        // break.
        QVERIFY(!reportedReason.contains('\n'));
        for (int k = 0; k < 6; ++k)
            if (results[k] != 'F') QCOMPARE(reported[k]["reason"].toString("absent"), QString());

        const QList<QJsonObject> trace = readTrace("trace.jsonl");
        QCOMPARE(Texts(trace, "verdict", "text").last(), QString("NG"));
        QCOMPARE(Ints(trace, "total", "value").last(), 100);
        QVERIFY(Events(trace, "sound").isEmpty());  // --no-sound
    }

    // `direction`, `received` and `offset` describe every failed attempt in the report, not just
    // the last one. With nothing received the first difference lies at offset 0 and there is no
    // received byte to show.
    void transferFault_data() {
        QTest::addColumn<int>("item");
        QTest::addColumn<QString>("switches");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("attempts");  // failed attempts in the report
        QTest::addColumn<QString>("direction");
        QTest::addColumn<int>("received");  // bytes the read got
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("dropped");  // a byte lost: the next sent one came in its place

        for (int item : {1, 2}) {
            // Starts a row whose first column, the item, is already filled; the caller streams the
            // remaining seven. The item number in the name keeps the rows of the two items apart.
            auto row = [item](const char *name) -> QTestData & {
                return QTest::addRow("item %d, %s", item, name) << item;
            };
            row("connect to device cut")
                << "cut=tx" << 1 << 2 << "connect to device" << 0 << 0 << false;
            row("device to connect cut")
                << "cut=rx" << 1 << 2 << "device to connect" << 0 << 0 << false;
            // The byte at offset 256 of 512 is lost: 511 arrive, and the first difference is at
            // 256, where byte 257 has moved up. Both attempts are spoiled, so the item fails.
            row("both attempts lose a byte")
                << "flaky=2" << 1 << 2 << "connect to device" << 511 << 256 << true;
            // The second attempt passes: the item passes, the first is on record.
            row("first attempt loses a byte")
                << "flaky=1" << 0 << 1 << "connect to device" << 511 << 256 << true;
        }
    }

    void transferFault() {
        QFETCH(int, item);
        QFETCH(QString, switches);
        QFETCH(int, exitCode);
        QFETCH(int, attempts);
        QFETCH(QString, direction);
        QFETCH(int, received);
        QFETCH(int, offset);
        QFETCH(bool, dropped);

        // The capture switch makes the cable write down what each port sends. That gives the test
        // a source for the sent bytes that is independent of the report it checks.
        const Result r = run({"--simulate=" + QuickCable(switches) + ",capture=capture.jsonl",
                              "--items", QString::number(item), "--report", "report.json"});
        EXPECT_EXIT(r, exitCode);
        QCOMPARE(r.lastOutLine(), QString(exitCode == 0 ? "OK" : "NG"));
        const QString failedLine =
            QString("[%1] %2: failed at \"%3\"")
                .arg(item)
                .arg(kCaptions[item], item == 1 ? "BaudRate: 9600 bps testing..."
                                                : "ByteSize: 8 Parity: 0 StopBits: 0 testing...");
        if (exitCode != 0)
            QVERIFY2(!r.outLines().filter(QRegularExpression("^" + QRegularExpression::escape(
                                                                       failedLine)))
                          .isEmpty(),
                     r.out.constData());

        // The blocks sent that way, in order, as the cable saw them.
        const bool toDevice = direction == "connect to device";
        // Keeps the blocks of one sender: COM1 for "connect to device", COM3 for the other way.
        const QList<QJsonObject> writes = readTrace("capture.jsonl");
        QList<QByteArray> blocks;
        for (const QJsonObject &w : writes)
            if (w["from"].toString() == (toDevice ? "COM1" : "COM3"))
                blocks.append(QByteArray::fromHex(w["hex"].toString().toLatin1()));

        const QJsonObject report = readReport("report.json");
        const QJsonObject reported = report["items"][item].toObject();
        QCOMPARE(reported["result"].toString(), QString(exitCode == 0 ? "passed" : "failed"));
        // A fault must be recorded with the item it happened in, so the other five items must not
        // have the key at all.
        for (int other = 0; other < 6; ++other)
            QVERIFY(other == item || !report["items"][other].toObject().contains("transfer_faults"));
        const QJsonArray faults = reported["transfer_faults"].toArray();
        // With "flaky=1" the item passes on its second attempt, and the one failed attempt still
        // has to be listed.
        QCOMPARE(faults.size(), attempts);
        for (int i = 0; i < attempts; ++i) {
            const QJsonObject fault = faults[i].toObject();
            QCOMPARE(fault["attempt"].toInt(), i + 1);
            QCOMPARE(fault["direction"].toString(), direction);
            QCOMPARE(fault["bytes_written"].toInt(), 512);
            QCOMPARE(fault["bytes_received"].toInt(-1), received);
            QCOMPARE(fault["first_difference"].toInt(-1), offset);
            // Attempt n sent the n-th block that way.
            QVERIFY(blocks.size() > i);
            const QByteArray block = blocks[i];
            QCOMPARE(block.size(), 512);
            // The cast to quint8 is needed because char may be signed: 0xF0 would become -16,
            // while the report holds 240.
            QCOMPARE(fault["expected"].toInt(-1), int(quint8(block[offset])));
            // With offset 256, `expected` is block[256] and `received` is block[257]. If nothing
            // came in, `received` must be null and not 0, which would look like a real zero byte.
            if (dropped)
                QCOMPARE(fault["received"].toInt(-1), int(quint8(block[offset + 1])));
            else
                QVERIFY(fault["received"].isNull());
        }
    }

    // An empty image column means that no eeprom= switch is given and the device starts blank. The
    // exit code is the verdict of item 5, which compares the device with the text.
    void eepromContent_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QByteArray>("image");  // the eeprom= file, if any
        QTest::addColumn<QByteArray>("text");   // the --eeprom-text file
        QTest::addColumn<bool>("write");
        QTest::addColumn<int>("exitCode");

        const QByteArray zeros = HexText(QByteArray(256, '\0'));
        const QByteArray ffs = HexText(QByteArray(256, '\xFF'));
        const QByteArray ramp = Ramp();
        // The simulated EEPROM starts all 0xFF.
        QTest::newRow("blank device, zeros") << "" << QByteArray() << zeros << false << 1;
        QTest::newRow("blank device, FF") << "" << QByteArray() << ffs << false << 0;
        QTest::newRow("zeros written") << "" << QByteArray() << zeros << true << 0;
        // The write leaves the blank 0xFF content in place, so the comparison with zeros that
        // follows has to expose it.
        QTest::newRow("write ignored")
            << "eeprom-write=ignore" << QByteArray() << zeros << true << 1;
        QTest::newRow("write fails") << "eeprom-write=fail" << QByteArray() << zeros << true << 1;
        // The image file may hold the 256 raw bytes or the same content as hex text; both forms
        // have to load as the same EEPROM.
        QTest::newRow("raw image matches") << "" << ramp << HexText(ramp) << false << 0;
        QTest::newRow("raw image differs") << "" << ramp << ffs << false << 1;
        QTest::newRow("text image matches") << "" << HexText(ramp) << HexText(ramp) << false << 0;
        // The device starts with the ramp, so the comparison with zeros passes only if the write
        // really replaced the content.
        QTest::newRow("image written over") << "" << ramp << zeros << true << 0;
        // The text is the one that matches a blank device, as the FF row above shows. The failure
        // can therefore come from the read alone, and the same goes for the short read of 128
        // bytes.
        QTest::newRow("read fails") << "eeprom-read=fail" << QByteArray() << ffs << false << 1;
        QTest::newRow("read short") << "eeprom-read=short:128" << QByteArray() << ffs << false << 1;
    }

    void eepromContent() {
        QFETCH(QString, switches);
        QFETCH(QByteArray, image);
        QFETCH(QByteArray, text);
        QFETCH(bool, write);
        QFETCH(int, exitCode);

        QStringList cable;
        if (!switches.isEmpty()) cable << switches;
        if (!image.isEmpty()) {
            QVERIFY(writeFile("image.bin", image));
            cable << "eeprom=image.bin";
        }
        QVERIFY(writeFile("eeprom.txt", text));
        // With neither a switch nor an image this is "--simulate=" with an empty value, which the
        // program takes as the plain cable.
        QStringList args{"--simulate=" + cable.join(','),
                         "--items",
                         "5",
                         "--eeprom-text",
                         "eeprom.txt",
                         "--report",
                         "report.json"};
        if (write) args << "--write-eeprom";
        const Result r = run(args);
        EXPECT_EXIT(r, exitCode);
        QCOMPARE(r.lastOutLine(), QString(exitCode == 0 ? "OK" : "NG"));
        QCOMPARE(r.outLines().contains("    Writing EEPROM ..."), write);
        QVERIFY2(!r.err.contains("cabletest:"), r.err.constData());  // no message box

        const QJsonObject report = readReport("report.json");
        // The default !write makes an absent key fail in the rows with and without a write.
        QCOMPARE(report["options"]["write_eeprom"].toBool(!write), write);
        QCOMPARE(report["items"][5]["result"].toString(),
                 QString(exitCode == 0 ? "passed" : "failed"));
    }

    void formatErrorIsShownAndRunGoesOn() {
        // Single digits where pairs are expected, so the text cannot be turned into bytes.
        QVERIFY(writeFile("bad.txt", "A B\r\n"));
        const Result r = run({"--simulate", "--items", "none", "--write-eeprom", "--eeprom-text",
                              "bad.txt", "--trace", "trace.jsonl", "--report", "report.json"});
        // The error is reported but does not count against the verdict. Item 5 is not selected, so
        // no comparison with the device follows that could fail the run.
        EXPECT_EXIT(r, 0);
        QVERIFY2(r.errLines().contains("cabletest: [ERROR] EEPROM Data format error!"),
                 r.err.constData());
        QCOMPARE(r.lastOutLine(), QString("OK"));
        QVERIFY(r.outLines().contains("[4] Check Port Close Status: passed"));

        const QList<QJsonObject> trace = readTrace("trace.jsonl");
        const QList<QJsonObject> messages = Events(trace, "message");
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0]["caption"].toString(), QString("ERROR"));
        QCOMPARE(messages[0]["text"].toString(), QString("EEPROM Data format error!"));
        // Shown at the write, before the items; the run goes on after it.
        const int shown = trace.indexOf(messages[0]);
        const QList<QJsonObject> testing0 = Events(trace, "state", 0);
        // The first state event of item 0 is "idle" and the second, testing0[1], is "testing", so
        // two must exist before the index is used.
        QVERIFY(testing0.size() >= 2);
        QVERIFY(trace.indexOf(testing0[1]) > shown);
        QCOMPARE(Texts(trace, "verdict", "text").last(), QString("OK"));
        QCOMPARE(readReport("report.json")["verdict"].toString(), QString("OK"));
    }

    // `checked` is what the options select and `tested` is what the run reached. They differ when
    // a row fails, since the rows after it are not tested.
    void signalRows_data() {
        QTest::addColumn<QString>("signalRows");  // empty: --signals not given
        QTest::addColumn<QString>("switches");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("checked");  // the rows the report names
        QTest::addColumn<QStringList>("tested");   // the rows tested, in order

        const QStringList all{"rts", "dtr", "cts", "dsr", "ri", "dcd"};
        const QStringList defaults{"rts", "dtr", "cts", "dsr"};
        // The check stops at RI, so DCD is selected but does not appear among the tested rows.
        QTest::newRow("all, RI path open")
            << "all"
            << "open=ri" << 1 << all << QStringList{"RTS", "DTR", "CTS", "DSR", "RI"};
        // RI is not one of the default rows, so the open path goes unnoticed and the run passes.
        QTest::newRow("default, RI path open")
            << ""
            << "open=ri" << 0 << defaults << QStringList{"RTS", "DTR", "CTS", "DSR"};
        QTest::newRow("all, good cable")
            << "all"
            << "" << 0 << all << QStringList{"RTS", "DTR", "CTS", "DSR", "RI", "DCD"};
        QTest::newRow("RI alone, RI path open")
            << "ri"
            << "open=ri" << 1 << QStringList{"ri"} << QStringList{"RI"};
        // The order on the command line does not matter: "dcd,rts" is reported and tested as RTS,
        // then DCD.
        QTest::newRow("DCD, DCD path open")
            << "dcd,rts"
            << "open=dcd" << 1 << QStringList{"rts", "dcd"} << QStringList{"RTS", "DCD"};
        // Item 3 is selected but has no rows to check. It still passes, even with two paths open.
        QTest::newRow("none, paths open")
            << "none"
            << "open=rts,open=dtr" << 0 << QStringList() << QStringList();
    }

    void signalRows() {
        QFETCH(QString, signalRows);
        QFETCH(QString, switches);
        QFETCH(int, exitCode);
        QFETCH(QStringList, checked);
        QFETCH(QStringList, tested);

        QStringList args{"--simulate=" + QuickCable(switches),
                         "--items",
                         "3",
                         "--trace",
                         "trace.jsonl",
                         "--report",
                         "report.json"};
        if (!signalRows.isEmpty()) args << "--signals" << signalRows;
        const Result r = run(args);
        EXPECT_EXIT(r, exitCode);
        QCOMPARE(r.lastOutLine(), QString(exitCode == 0 ? "OK" : "NG"));

        const QJsonObject report = readReport("report.json");
        QCOMPARE(Strings(report["options"]["signals"]), checked);
        const QJsonObject item = report["items"][3].toObject();
        QCOMPARE(item["result"].toString(), QString(exitCode == 0 ? "passed" : "failed"));
        // The last caption of a failed item names the row at which the check stopped, which is the
        // last one tested.
        if (exitCode != 0)
            QCOMPARE(item["last_caption"].toString(), tested.last() + " Signal testing...");

        QStringList rows;
        // The item also shows other captions, such as its own title, so only the row captions are
        // kept. "RTS Signal testing..." gives its first word, "RTS".
        for (const QString &caption : Texts(readTrace("trace.jsonl"), "caption", "text", 3))
            if (caption.endsWith(" Signal testing...")) rows << caption.section(' ', 0, 0);
        QCOMPARE(rows, tested);
    }

    // The port names the program uses and those on the cable are set separately, and the ports
    // open only if both agree. An empty name leaves the option out, so COM3 or COM1 applies.
    void portNames_data() {
        QTest::addColumn<QString>("device");  // empty: the default
        QTest::addColumn<QString>("connect");
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("items");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("reportDevice");
        QTest::addColumn<QString>("reportConnect");

        const QString both = "device-port=COM5,connect-port=COM2";
        QTest::newRow("both chosen as the cable names them") << "COM5"
                                                             << "COM2" << both << "3" << 0 << "COM5"
                                                             << "COM2";
        // The cable has COM5 and COM2, but the program asks for its defaults COM3 and COM1, finds
        // neither there and fails item 0. The report names the ports asked for, not those on the
        // cable.
        QTest::newRow("cable renamed, defaults chosen") << ""
                                                        << "" << both << "none" << 1 << "COM3"
                                                        << "COM1";
        QTest::newRow("device port chosen") << "COM5"
                                            << ""
                                            << "device-port=COM5"
                                            << "none" << 0 << "COM5"
                                            << "COM1";
        QTest::newRow("connect port chosen") << ""
                                             << "COM2"
                                             << "connect-port=COM2"
                                             << "none" << 0 << "COM3"
                                             << "COM2";
        QTest::newRow("chosen ports not on the cable") << "COM5"
                                                       << "COM2"
                                                       << ""
                                                       << "none" << 1 << "COM5"
                                                       << "COM2";
    }

    void portNames() {
        QFETCH(QString, device);
        QFETCH(QString, connect);
        QFETCH(QString, switches);
        QFETCH(QString, items);
        QFETCH(int, exitCode);
        QFETCH(QString, reportDevice);
        QFETCH(QString, reportConnect);

        QStringList args{"--simulate=" + QuickCable(switches), "--items", items, "--report",
                         "report.json"};
        if (!device.isEmpty()) args << "--device-port" << device;
        if (!connect.isEmpty()) args << "--connect-port" << connect;
        const Result r = run(args);
        EXPECT_EXIT(r, exitCode);

        const QJsonObject report = readReport("report.json");
        QCOMPARE(report["ports"]["device"]["name"].toString(), reportDevice);
        QCOMPARE(report["ports"]["connect"]["name"].toString(), reportConnect);
        QCOMPARE(report["ports"]["connect"]["maps_to"].toString(), QString("simulated cable"));
        QCOMPARE(report["items"][0]["result"].toString(),
                 QString(exitCode == 0 ? "passed" : "failed"));
        // One row also runs the signal check, to show that renamed ports work beyond being opened.
        if (items == "3") QCOMPARE(report["items"][3]["result"].toString(), QString("passed"));
    }

    void soundOnFailure_data() {
        QTest::addColumn<bool>("sound");
        QTest::addColumn<QString>("switches");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("played");

        // A busy port is a quick way to an NG verdict, as no transfer takes place before it fails.
        QTest::newRow("NG, sound on") << true << "busy=COM1" << 1 << QStringList{"default.wav"};
        QTest::newRow("NG, sound off") << false << "busy=COM1" << 1 << QStringList();
        QTest::newRow("OK, sound on") << true << "" << 0 << QStringList();
    }

    void soundOnFailure() {
        QFETCH(bool, sound);
        QFETCH(QString, switches);
        QFETCH(int, exitCode);
        QFETCH(QStringList, played);

        // `sound` reaches headless(), which leaves out --no-sound when it is true.
        const Result r = run({"--simulate=" + switches, "--items", "none", "--trace", "trace.jsonl",
                              "--report", "report.json"},
                             sound);
        EXPECT_EXIT(r, exitCode);
        const QList<QJsonObject> trace = readTrace("trace.jsonl");
        // A sound counts as played when the trace has an event for it, so the test needs no audio
        // device. Comparing the whole list also catches a sound played twice.
        QCOMPARE(Texts(trace, "sound", "name"), played);
        const QJsonObject report = readReport("report.json");
        QCOMPARE(report["options"]["sound"].toBool(!sound), sound);
    }
};

TEST_GUILESS_MAIN(TestCommandLine)
#include "tst_cli.moc"
