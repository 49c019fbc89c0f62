// A station with test slots through the program: --headless --station runs
// each slot's cable in a child process of its own, stores every run once
// with its slot, survives a child killed mid-run, and ends on signals.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cerrno>
#include <map>
#include <set>

#include "ptypair.h"
#include "testmain.h"

namespace {

// Pauses and time-outs at a tenth, bytes at once; cycle=0:0 plugs the next
// cable as soon as a verdict is in.
const char kQuick[] = "line=instant,wait-scale=0.1,cycle=0:0";

}  // namespace

class TestSlots : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir;
    int files = 0;

    // A station file with one [slotN] per entry of `simulate` (slot number to
    // its simulate= switches).
    QString StationFile(const std::map<int, QString> &simulate, const QByteArray &station = {}) {
        QByteArray text = "[station]\nsettle_ms=0\n" + station;
        for (const auto &[n, switches] : simulate)
            text += QString("[slot%1]\ndevice=/dev/ttyS%2\nconnect=/dev/ttyS%3\nsimulate=%4\n")
                        .arg(n)
                        .arg(2 * n + 10)
                        .arg(2 * n + 11)
                        .arg(switches)
                        .toUtf8();
        const QString path = dir.filePath(QString("station-%1.ini").arg(++files));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    QString Db() const { return dir.filePath(QString("results-%1.db").arg(files)); }
    QString TracePath() const { return dir.filePath(QString("trace-%1.jsonl").arg(files)); }

    // Starts the station on `config`, with its trace and database.
    void StartStation(QProcess &p, const QString &config, const QStringList &more) {
        p.start(CABLETEST_PROGRAM, QStringList{"--headless", "--station", "--simulate", "--config",
                                               config, "--results-db", "sqlite:" + Db(), "--trace",
                                               TracePath()} +
                                       more);
        QVERIFY(p.waitForStarted());
    }

    QList<QJsonObject> Trace() const {
        QFile file(TracePath());
        QList<QJsonObject> events;
        if (!file.open(QIODevice::ReadOnly)) return events;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty()) events << QJsonDocument::fromJson(line).object();
        return events;
    }

    // The "started" events of the station's trace, as slot's runs began.
    QList<QJsonObject> Starts() const {
        QList<QJsonObject> starts;
        for (const QJsonObject &e : Trace())
            if (e["ev"] == "slot" && e["state"] == "started") starts << e;
        return starts;
    }

    // Waits until `count` runs have started; their start events.
    QList<QJsonObject> WaitForStarts(qsizetype count, int slot = 0) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000) {
            QList<QJsonObject> starts;
            for (const QJsonObject &e : Starts())
                if (!slot || e["slot"].toInt() == slot) starts << e;
            if (starts.size() >= count) return starts;
            QThread::msleep(20);
        }
        return {};
    }

    // The stored runs, of one slot or of all.
    QJsonArray Stored(const QStringList &filter = {}) {
        QProcess p;
        p.start(CABLETEST_PROGRAM, QStringList{"results", "--results-db", "sqlite:" + Db(),
                                               "--format", "json"} +
                                       filter);
        if (!p.waitForFinished(30000) || p.exitCode() != 0) {
            qWarning("%s", p.readAllStandardError().constData());
            return {};
        }
        return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    }

    static bool Gone(qint64 pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

    static QStringList Lines(QProcess &p) {
        QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n');
        lines.removeAll(QString());
        return lines;
    }

  private slots:
    // Three slots, one with a broken wire: every run of --runs is stored
    // exactly once, under its own run id and slot, and each has its line.
    void everyRunStoredOnceWithItsSlot() {
        QProcess p;
        StartStation(p, StationFile({{1, kQuick}, {2, kQuick + QString(",usb-serial=B0001")},
                                     {5, kQuick + QString(",open=cts,usb-serial=E0001")}}),
                     {"--runs", "9"});
        QVERIFY(p.waitForFinished(120000));
        const QStringList lines = Lines(p);
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                 qPrintable(lines.join('\n') + p.readAllStandardError()));
        // An NG line carries the first failed item and its reason, as the
        // tile shows them.
        static const QRegularExpression ended(R"(^\[slot (\d+)\] (\S+) (OK|NG) \d+\.\d s(.*)$)");
        std::map<int, int> linesOf;
        std::set<QString> serials;
        for (const QString &line : lines) {
            const auto m = ended.match(line);
            if (!m.hasMatch()) continue;
            const int slot = m.captured(1).toInt();
            ++linesOf[slot];
            QCOMPARE(m.captured(3), QString(slot == 5 ? "NG" : "OK"));
            QCOMPARE(m.captured(4),
                     QString(slot == 5 ? ": Signal events: COM3 (simulated cable): no CTS "
                                         "change while COM1 (simulated cable) toggled RTS"
                                       : ""));
            QVERIFY2(serials.insert(m.captured(2)).second, qPrintable(line));  // a new cable each run
        }
        QCOMPARE(linesOf[1] + linesOf[2] + linesOf[5], 9);
        QVERIFY2(linesOf[1] && linesOf[2] && linesOf[5], qPrintable(lines.join('\n')));
        QVERIFY(serials.count("SIM00002") || serials.count("B0002") || serials.count("E0002"));

        std::set<QString> started;
        for (const QJsonObject &e : Starts()) started.insert(e["run_id"].toString());
        QCOMPARE(started.size(), std::size_t(9));
        std::set<QString> stored;
        for (int slot : {1, 2, 5}) {
            const QJsonArray runs = Stored({"--slot", QString::number(slot)});
            QCOMPARE(runs.size(), qsizetype(linesOf[slot]));
            for (const QJsonValue &run : runs) stored.insert(run.toObject()["run_id"].toString());
        }
        QCOMPARE(stored, started);
        QCOMPARE(Stored().size(), qsizetype(9));
        // The station's trace carries every child event with its slot.
        for (const QJsonObject &e : Trace()) QVERIFY(e["slot"].toInt() > 0);
        for (const QJsonObject &e : Starts()) QVERIFY(Gone(e["pid"].toInteger()));
    }

    // A slot whose fixture is wrong starts no child: its line says why, once,
    // while the other slot runs on; nothing of it is stored.
    void wrongFixtureStartsNothing_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("reason");
        QTest::newRow("connect port missing")
            << "connect-port=COM2"
            << "connect port (simulated cable): not present: COM1 is not a port of the simulated cable";
        QTest::newRow("connect port held")
            << "busy=COM1" << "connect port (simulated cable): busy: Device or resource busy";
        QTest::newRow("device port held")
            << "busy=COM3" << "device port (simulated cable): busy: Device or resource busy";
    }
    void wrongFixtureStartsNothing() {
        QFETCH(QString, switches);
        QFETCH(QString, reason);
        QProcess p;
        StartStation(p, StationFile({{1, kQuick}, {2, kQuick + QString(",usb-serial=B0001,") + switches}}),
                     {"--runs", "4"});
        QVERIFY(p.waitForFinished(120000));
        const QStringList lines = Lines(p);
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                 qPrintable(lines.join('\n') + p.readAllStandardError()));
        QCOMPARE(lines.filter("[slot 2]"),
                 (QStringList{"[slot 2] waiting for cable", "[slot 2] not started: " + reason}));
        for (const QJsonObject &e : Starts()) QCOMPARE(e["slot"].toInt(), 1);
        QCOMPARE(Starts().size(), qsizetype(4));
        QCOMPARE(Stored({"--slot", "2"}).size(), qsizetype(0));
        QCOMPARE(Stored({"--slot", "1"}).size(), qsizetype(4));
        int faults = 0;
        for (const QJsonObject &e : Trace())
            if (e["ev"] == "slot" && e["state"] == "fault") {
                QCOMPARE(e["slot"].toInt(), 2);
                QCOMPARE(e["reason"].toString(), reason);
                ++faults;
            }
        QCOMPARE(faults, 1);
    }

    // The station file edited while the station runs: every run keeps the
    // slot as the station loaded it (its name, its cable's switches), until
    // the station starts again.
    void editWaitsForTheNextStart() {
        QProcess p;
        const QString config = StationFile({{1, "line=instant,cycle=0:0,usb-serial=N0001"}});
        StartStation(p, config, {"--runs", "2"});
        QVERIFY(!WaitForStarts(1).isEmpty());
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[station]\nsettle_ms=0\n[slot1]\nname=Edited\ndevice=/dev/ttyS12\n"
                   "connect=/dev/ttyS13\nsimulate=open=cts\n");
        file.close();
        QVERIFY(p.waitForFinished(120000));
        const QStringList lines = Lines(p);
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                 qPrintable(lines.join('\n') + p.readAllStandardError()));
        const QJsonArray runs = Stored();
        QCOMPARE(runs.size(), qsizetype(2));
        for (const QJsonValue &run : runs) {
            QCOMPARE(run.toObject()["slot"].toObject()["name"].toString(), QString("Slot 1"));
            QCOMPARE(run.toObject()["verdict"].toString(), QString("OK"));
        }
    }

    // Two slots on one port by two names (a path and a link to it) are
    // refused at start-up as the loader refuses one path given twice: exit
    // 2, one line naming the file, the line and the device both found.
    void oneDeviceByTwoNamesIsRefused() {
        testsupport::Pty a, b, c, d;
        QVERIFY(a.ok() && b.ok() && c.ok() && d.ok());
        const QString link = dir.filePath("connect-link");
        QVERIFY(QFile::link(b.path(), link));
        const QString config = dir.filePath("two-names.ini");
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QString("[station]\nsettle_ms=0\n[slot1]\ndevice=%1\nconnect=%2\n"
                           "[slot2]\ndevice=%3\nconnect=%4\n")
                       .arg(a.path(), b.path(), c.path(), link)
                       .toUtf8());
        file.close();
        QProcess p;
        p.start(CABLETEST_PROGRAM, {"--headless", "--station", "--for", "1", "--config", config,
                                    "--results-db", "sqlite:" + dir.filePath("two-names.db")});
        QVERIFY(p.waitForFinished(30000));
        const QStringList err = QString::fromUtf8(p.readAllStandardError()).trimmed().split('\n');
        QCOMPARE(p.exitCode(), 2);
        QCOMPARE(err.last(), QString("cabletest: %1:8: [slot2] connect: %2 is already the connect port "
                                     "of [slot1] (line 5), both %3; a port serves one slot")
                                 .arg(config, link, b.path()));
        QVERIFY(p.readAllStandardOutput().isEmpty());
    }

    // A child killed mid-run leaves an "error" record with the reason and
    // the slot's profile; the other slot goes on and its runs pass.
    void killedChildGivesAnErrorRecord() {
        QVERIFY(QDir(dir.path()).mkpath("profiles"));
        QFile profile(dir.filePath("profiles/QX.ini"));
        QVERIFY(profile.open(QIODevice::WriteOnly));
        profile.write(
            "[profile]\npart_number=QX7150-USB-A\nrevision=3\nitems=1,2,3\n"
            "signals=rts,dtr,cts,dsr\n");
        profile.close();
        QProcess p;
        // Slot 2 runs at the real pace (about 6 s): time to kill it mid-run.
        StartStation(
            p,
            StationFile({{1, kQuick}, {2, "usb-serial=K0001"}},
                        "profiles=" + dir.filePath("profiles").toUtf8() + "\nprofile=QX\n"),
            {"--runs", "5"});
        const QList<QJsonObject> starts = WaitForStarts(1, 2);
        QVERIFY(!starts.isEmpty());
        QThread::msleep(300);
        QCOMPARE(::kill(pid_t(starts[0]["pid"].toInteger()), SIGKILL), 0);
        QVERIFY(p.waitForFinished(120000));
        const QStringList lines = Lines(p);
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                 qPrintable(lines.join('\n') + p.readAllStandardError()));
        const QString reason = "the run ended without a verdict (killed by signal 9)";
        QVERIFY2(lines.contains(QRegularExpression(R"(^\[slot 2\] K0001 error \d+\.\d s: )" +
                                                   QRegularExpression::escape(reason) + "$")),
                 qPrintable(lines.join('\n')));
        const QJsonArray errors = Stored({"--verdict", "error"});
        QCOMPARE(errors.size(), qsizetype(1));
        QCOMPARE(errors[0].toObject()["run_id"].toString(), starts[0]["run_id"].toString());
        QCOMPARE(errors[0].toObject()["serial"].toString(), QString("K0001"));
        QCOMPARE(errors[0].toObject()["part_number"].toString(), QString("QX7150-USB-A"));
        QVERIFY(Stored({"--slot", "2", "--verdict", "error"}).size() == 1);
        // The report of the error record is empty; the reason is in the run's row.
        const QJsonArray slot1 = Stored({"--slot", "1"});
        QVERIFY(slot1.size() >= 3);
        for (const QJsonValue &run : slot1) QCOMPARE(run.toObject()["verdict"].toString(), QString("OK"));
        QCOMPARE(Stored().size(), qsizetype(5));
        for (const QJsonObject &e : Starts()) QVERIFY(Gone(e["pid"].toInteger()));
    }

    // One stop signal lets the running runs finish (exit 0, their verdicts
    // stored); a second cuts them (exit 3, each an error record). No child
    // is left either way.
    void stopSignals_data() {
        QTest::addColumn<int>("stops");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("one") << 1 << 0 << "OK";
        QTest::newRow("two") << 2 << 3 << "error";
    }
    void stopSignals() {
        QFETCH(int, stops);
        QFETCH(int, exitCode);
        QFETCH(QString, verdict);
        QProcess p;
        StartStation(p, StationFile({{1, "cycle=0:0"}, {2, "cycle=0:0,usb-serial=T0001"}}), {});
        const QList<QJsonObject> starts = WaitForStarts(2);
        QCOMPARE(starts.size(), qsizetype(2));
        QThread::msleep(500);
        // A second stop of another signal: two of one kind sent close together
        // may be taken as one (a thread checker's runtime delays signals).
        for (int i = 0; i < stops; ++i) {
            QCOMPARE(::kill(pid_t(p.processId()), i == 0 ? SIGTERM : SIGINT), 0);
            QThread::msleep(100);
        }
        QVERIFY(p.waitForFinished(60000));
        const QStringList lines = Lines(p);
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == exitCode,
                 qPrintable(lines.join('\n') + p.readAllStandardError()));
        const QJsonArray runs = Stored();
        QCOMPARE(runs.size(), qsizetype(2));  // the two that ran, and no other
        for (const QJsonValue &run : runs) QCOMPARE(run.toObject()["verdict"].toString(), verdict);
        QCOMPARE(Starts().size(), qsizetype(2));
        for (const QJsonObject &e : starts) QVERIFY(Gone(e["pid"].toInteger()));
    }

    // A child that reports nothing for [station] silence_s is killed, and
    // its run gets an error record.
    void silentChildIsKilled() {
        QProcess p;
        StartStation(p, StationFile({{3, "usb-serial=Q0001"}}, "silence_s=1\n"), {"--runs", "1"});
        const QList<QJsonObject> starts = WaitForStarts(1);
        QVERIFY(!starts.isEmpty());
        QThread::msleep(200);
        QCOMPARE(::kill(pid_t(starts[0]["pid"].toInteger()), SIGSTOP), 0);
        QVERIFY(p.waitForFinished(30000));
        const QStringList lines = Lines(p);
        QVERIFY2(p.exitCode() == 0, qPrintable(lines.join('\n')));
        QVERIFY2(lines.contains(QRegularExpression(
                     R"(^\[slot 3\] Q0001 error \d+\.\d s: the run ended without a verdict )"
                     R"(\(nothing reported for 1 s; killed\)$)")),
                 qPrintable(lines.join('\n')));
        QCOMPARE(Stored({"--verdict", "error", "--slot", "3"}).size(), qsizetype(1));
        QVERIFY(Gone(starts[0]["pid"].toInteger()));
    }

    // Started from cron or systemd, without XDG_RUNTIME_DIR, a headless run
    // and a station write nothing on standard error but their own lines (a
    // Qt warning there would reach the log of every run), also where the
    // programmer's lock needs the runtime folder.
    void onlyOwnLinesWithoutRuntimeFolder() {
        const QString onePair = dir.filePath("exclusive.ini");
        QFile file(onePair);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[eeprom]\nexclusive=true\n");
        file.close();
        const QString station =
            StationFile({{1, kQuick}, {2, kQuick + QString(",usb-serial=B0001")}},
                        "[eeprom]\nexclusive=true\n");
        const QList<QStringList> runs{
            {"--headless", "--simulate=line=instant,wait-scale=0.1", "--config", onePair,
             "--results-db", "sqlite:" + Db(), "--drive-c", dir.filePath("c")},
            {"--headless", "--station", "--simulate", "--config", station, "--runs", "2",
             "--results-db", "sqlite:" + Db(), "--drive-c", dir.filePath("c")}};
        for (const QStringList &args : runs) {
            QProcess p;
            p.start("env", QStringList{"-u", "XDG_RUNTIME_DIR", CABLETEST_PROGRAM} + args);
            QVERIFY(p.waitForFinished(60000));
            const QString out = QString::fromUtf8(p.readAllStandardOutput());
            const QString err = QString::fromUtf8(p.readAllStandardError());
            const QString what = args.join(' ') + "\n" + out + err;
            QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, qPrintable(what));
            QStringList foreign;
            for (const QString &line : err.split('\n', Qt::SkipEmptyParts))
                if (!line.startsWith("cabletest: ")) foreign << line;
            // Without a window no Qt platform is loaded to warn, and the
            // programmer's lock finds its folder without Qt's warning.
            QVERIFY2(foreign.isEmpty(), qPrintable(what));
        }
        QCOMPARE(Stored().size(), qsizetype(3));  // the one-pair run and the station's two
    }

    // A record that cannot be stored after its verdict (here the results file
    // made immutable, which holds even for root) keeps its verdict: the
    // headless line and the station's line say both, the record is kept
    // whole in the trace, and the exit status says a record was lost.
    void verdictBehindAFailedStore() {
        const QString config = StationFile({{1, kQuick + QString(",cut=rx")}});
        const QStringList onePair{"--headless", "--simulate=line=instant,wait-scale=0.1,cut=rx",
                                  "--no-sound", "--results-db", "sqlite:" + Db()};
        QProcess first;
        first.start(CABLETEST_PROGRAM, onePair);
        QVERIFY(first.waitForFinished(60000));
        QCOMPARE(first.exitCode(), 1);  // NG, stored: the file exists now
        if (QProcess::execute("chattr", {"+i", Db()}) != 0) QSKIP("chattr +i does not work here");
        struct Unlock {
            QString path;
            ~Unlock() { QProcess::execute("chattr", {"-i", path}); }
        } unlock{Db()};

        const QString trace = dir.filePath("unstored.jsonl");
        QProcess run;
        run.start(CABLETEST_PROGRAM, onePair + QStringList{"--trace", trace});
        QVERIFY(run.waitForFinished(60000));
        const QString out = QString::fromUtf8(run.readAllStandardOutput());
        const QString err = QString::fromUtf8(run.readAllStandardError());
        QCOMPARE(run.exitCode(), 2);
        QVERIFY2(
            out.contains(QRegularExpression("^NG, not stored: cannot store the results of run ",
                                            QRegularExpression::MultilineOption)),
            qPrintable(out));
        QVERIFY2(err.contains("could not be stored: ") &&
                     err.contains("; its record is kept in --trace " + trace),
                 qPrintable(err));
        QFile file(trace);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonObject unstored;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (QJsonDocument::fromJson(line).object()["ev"] == "run.unstored")
                unstored = QJsonDocument::fromJson(line).object();
        QCOMPARE(unstored["record"].toObject()["verdict"].toString(), QString("NG"));
        QCOMPARE(unstored["record"].toObject()["run_id"].toString(), unstored["run_id"].toString());

        QProcess station;
        StartStation(station, config, {"--runs", "1"});
        QVERIFY(station.waitForFinished(60000));
        QCOMPARE(station.exitCode(), 2);
        const QStringList lines = Lines(station);
        QVERIFY2(lines.filter(QRegularExpression("^\\[slot 1\\] SIM00001 NG [0-9.]+ s: Baud rates: "
                                                 ".*, not stored: cannot store the results"))
                         .size() == 1,
                 qPrintable(lines.join('\n')));
        bool kept = false;
        for (const QJsonObject &e : Trace())
            if (e["ev"] == "run.unstored" && e["slot"].toInt() == 1)
                kept = e["record"].toObject()["verdict"] == "NG";
        QVERIFY(kept);
    }

    // A --run-id already stored is refused before the run: one line, exit 2,
    // no run, and the stored record stays the only one.
    void storedRunIdIsRefused() {
        const QString config = StationFile({{1, kQuick}});
        const QString id = "6a1f3c2e-5b4d-4e8f-9a7b-0c1d2e3f4a5b";
        const QStringList args{"--headless", "--slot", "1", "--run-id", id, "--simulate",
                               "--items", "none", "--no-sound", "--config", config,
                               "--results-db", "sqlite:" + Db(), "--drive-c", dir.path()};
        QProcess first;
        first.start(CABLETEST_PROGRAM, args);
        QVERIFY(first.waitForFinished(60000));
        QVERIFY2(first.exitCode() == 0, first.readAllStandardError().constData());
        QProcess second;
        second.start(CABLETEST_PROGRAM, args);
        QVERIFY(second.waitForFinished(60000));
        const QString err = QString::fromUtf8(second.readAllStandardError());
        QCOMPARE(second.exitCode(), 2);
        QCOMPARE(err, "cabletest: --run-id " + id + " is stored already in " + Db() +
                          "; a run needs an id of its own\n");
        QCOMPARE(second.readAllStandardOutput(), QByteArray());
        const QJsonArray runs = Stored();
        QCOMPARE(runs.size(), qsizetype(1));
        QCOMPARE(runs[0].toObject()["run_id"].toString(), id);
    }

    // On a station every cable is compared with the --eeprom-text file: one
    // that the content window's format check rejects is refused at start-up
    // (the station, its window, a slot's run), naming the file and the line;
    // a good one is not.
    void malformedExpectedImageIsRefused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("refusal");  // after "--eeprom-text FILE "; empty: none
        QByteArray good;
        for (int line = 0; line < 16; ++line) good += QByteArray("FF ").repeated(16) + "\r\n";
        QTest::newRow("good") << good << QString();
        QTest::newRow("space in a pair, line 1")
            << QByteArray("A B\r\n") << "line 1: EEPROM Data format error!";
        QTest::newRow("space in a pair, line 3")
            << QByteArray("00 11 \n22 33 \n4 55\n") << "line 3: EEPROM Data format error!";
        QTest::newRow("binary") << QByteArray(1024, char(0xA5))
                                << "line 1: EEPROM Data format error! (more than 256 pairs)";
    }
    void malformedExpectedImageIsRefused() {
        QFETCH(QByteArray, text);
        QFETCH(QString, refusal);
        const QString image = dir.filePath(QString("image-%1.txt").arg(files));
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(text), text.size());
        file.close();
        const QString config = StationFile({{1, kQuick}});
        const QStringList common{"--simulate", "--config", config, "--eeprom-text", image,
                                 "--results-db", "sqlite:" + Db(), "--drive-c", dir.path()};
        for (const QStringList &mode :
             {QStringList{"--headless", "--station", "--runs", "1"}, QStringList{"--headless", "--slot", "1"},
              QStringList{}}) {
            if (refusal.isEmpty() && !mode.contains("--headless")) continue;  // the window stays open
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("QT_QPA_PLATFORM", "offscreen");
            p.setProcessEnvironment(env);
            p.start(CABLETEST_PROGRAM, mode + common);
            if (!p.waitForFinished(60000)) {
                p.kill();
                p.waitForFinished();
                QFAIL(qPrintable(mode.join(' ') + ": still running"));
            }
            const QString err = QString::fromUtf8(p.readAllStandardError());
            if (refusal.isEmpty()) {
                QVERIFY2(p.exitCode() == 0, qPrintable(mode.join(' ') + ": " + err));
                continue;
            }
            QVERIFY2(p.exitCode() == 2, qPrintable(mode.join(' ') + ": " + err));
            QCOMPARE(err, "cabletest: --eeprom-text " + image + " " + refusal + "\n");
            QCOMPARE(p.readAllStandardOutput(), QByteArray());
        }
        if (!refusal.isEmpty()) QVERIFY(!QFile::exists(Db()));  // nothing ran, nothing stored
    }

    // A station file without slots cannot run a station; --slot names a slot
    // the file has.
    void refusedAtStartUp() {
        const QString none = dir.filePath("none.ini");
        QFile file(none);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[station]\nname=x\n");
        file.close();
        // The station window runs every slot: options of one pair of ports
        // are refused.
        const QString slotted = StationFile({{1, kQuick}});
        const QList<QStringList> refused{
            {"--simulate", "--config", slotted, "--report", dir.filePath("r.json")},
            {"--config", slotted, "--port", "COM3=/dev/ttyS9"}};
        for (const QStringList &args :
             refused + QList<QStringList>{QStringList{"--headless", "--station", "--simulate", "--config", none},
              QStringList{"--headless", "--slot", "4", "--simulate", "--config", none},
              QStringList{"--station", "--simulate", "--config", none},
              QStringList{"--headless", "--runs", "3", "--simulate", "--config", none}}) {
            QProcess p;
            p.start(CABLETEST_PROGRAM, args);
            QVERIFY(p.waitForFinished(30000));
            QCOMPARE(p.exitCode(), 2);
            const QString err = QString::fromUtf8(p.readAllStandardError()).trimmed();
            QVERIFY2(!err.contains('\n') && err.startsWith("cabletest: "), qPrintable(err));
        }
    }
};

TEST_GUILESS_MAIN(TestSlots)
#include "tst_slots.moc"
