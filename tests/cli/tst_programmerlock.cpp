// [eeprom] exclusive=true through the program: an EEPROM request waits
// while another process of the station holds the programmer, goes on once
// it is free, and a stop signal ends the wait with its reason.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <set>

#include "testmain.h"

class TestProgrammerLock : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString runtime, config, eepromText;
    int runs = 0;

    QString TracePath() const { return dir.filePath(QString("trace-%1.jsonl").arg(runs)); }

    // A headless run of the EEPROM item alone on the simulated cable.
    void Start(QProcess &p, const QString &stationFile = {}) {
        ++runs;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime);
        p.setProcessEnvironment(env);
        p.start(CABLETEST_PROGRAM,
                {"--headless", "--simulate=line=instant,wait-scale=0.1", "--no-sound", "--config",
                 stationFile.isEmpty() ? config : stationFile, "--results-db", "none", "--drive-c", dir.filePath("c"), "--items", "5",
                 "--signals", "none", "--eeprom-text", eepromText, "--trace", TracePath()});
        QVERIFY(p.waitForStarted());
    }

    // Whether the run's trace shows the EEPROM item under way.
    bool EepromItemStarted() const {
        QFile trace(TracePath());
        return trace.open(QIODevice::ReadOnly) &&
               trace.readAll().contains(R"("ev":"state","item":5,"state":"testing")");
    }

    // The programmer's lock file that the first run made.
    QString LockFile() const {
        const QStringList found =
            QDir(runtime).entryList({"cabletest-eeprom-*.lock"}, QDir::Files);
        return found.size() == 1 ? QDir(runtime).filePath(found[0]) : QString();
    }

    // Holds the lock as another slot's process would during its request,
    // named in the file as that process names itself.
    struct Holder {
        explicit Holder(const QString &path, const QByteArray &name = {})
            : fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC)) {
            held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                   ::pwrite(fd, name.constData(), name.size(), 0) == name.size();
        }
        ~Holder() { Release(); }
        void Release() {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        int fd;
        bool held = false;
    };

    bool WaitForEepromItem(QProcess &p) {
        QElapsedTimer t;
        t.start();
        while (!EepromItemStarted() && p.state() == QProcess::Running && t.elapsed() < 30000)
            QThread::msleep(20);
        return EepromItemStarted();
    }

    // A station of `count` simulated slots sharing the programmer, each run
    // the EEPROM item alone; its runtime folder, database and trace are
    // `name`'s own.
    QString StationFile(const QString &name, int count, const QByteArray &station,
                        const QByteArray &eeprom = {}) {
        QByteArray text =
            "[station]\nsettle_ms=0\n" + station + "[eeprom]\nexclusive=true\n" + eeprom;
        for (int n = 1; n <= count; ++n)
            text += QString("[slot%1]\ndevice=/dev/ttyS%2\nconnect=/dev/ttyS%3\n"
                            "simulate=line=instant,wait-scale=0.1,usb-serial=W000%1\n")
                        .arg(n)
                        .arg(2 * n + 10)
                        .arg(2 * n + 11)
                        .toUtf8();
        const QString path = dir.filePath(name + ".ini");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) return QString();
        const QString runtimeFolder = dir.filePath(name + "-runtime");
        if (!QDir().mkpath(runtimeFolder) ||
            !QFile(runtimeFolder).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner))
            return QString();
        return path;
    }

    // Runs that station to its end: its lines.
    QString RunStation(const QString &name, int runs, const QString &switches = {}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", dir.filePath(name + "-runtime"));
        p.setProcessEnvironment(env);
        p.start(CABLETEST_PROGRAM,
                {"--headless", "--station", switches.isEmpty() ? "--simulate" : "--simulate=" + switches, "--no-sound", "--config",
                 dir.filePath(name + ".ini"), "--runs", QString::number(runs), "--results-db",
                 "sqlite:" + dir.filePath(name + ".db"), "--drive-c", dir.filePath("c"),
                 "--items", "5", "--signals", "none", "--eeprom-text", stationText, "--trace",
                 dir.filePath(name + ".jsonl")});
        if (!p.waitForFinished(120000)) return "did not end";
        const QString lines = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
                   ? lines
                   : QString("exit %1\n").arg(p.exitCode()) + lines;
    }

    QJsonArray Stored(const QString &name) {
        QProcess p;
        p.start(CABLETEST_PROGRAM, {"results", "--results-db", "sqlite:" + dir.filePath(name + ".db"),
                                    "--format", "json"});
        if (!p.waitForFinished(30000) || p.exitCode() != 0) return {};
        return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
    }

    QList<QJsonObject> TraceOf(const QString &name) {
        QList<QJsonObject> events;
        QFile file(dir.filePath(name + ".jsonl"));
        if (!file.open(QIODevice::ReadOnly)) return events;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty()) events << QJsonDocument::fromJson(line).object();
        return events;
    }

    QString stationText;

  private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        runtime = dir.filePath("runtime");
        QVERIFY(QDir().mkpath(runtime));
        QFile(runtime).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner);
        config = dir.filePath("station.ini");
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[eeprom]\nexclusive=true\n");
        file.close();
        eepromText = dir.filePath("eeprom.txt");
        QFile text(eepromText);
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("FF FF FF FF\n");  // as the simulated cable's EEPROM holds it
        text.close();
        stationText = dir.filePath("station-eeprom.txt");
        QFile whole(stationText);
        QVERIFY(whole.open(QIODevice::WriteOnly));
        for (int line = 0; line < 16; ++line) whole.write(QByteArray("FF ").repeated(16) + "\n");
        whole.close();
        // A first run makes the lock file and passes.
        QProcess p;
        Start(p);
        QVERIFY(p.waitForFinished(60000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        QVERIFY2(!LockFile().isEmpty(), qPrintable(QDir(runtime).entryList().join(' ')));
    }

    // While the programmer is held, the request waits and the run cannot
    // end; once it is free the run goes on and passes.
    void requestWaitsForTheProgrammer() {
        Holder other(LockFile());
        QVERIFY(other.held);
        QProcess p;
        Start(p);
        QVERIFY(WaitForEepromItem(p));
        QVERIFY2(!p.waitForFinished(1500), p.readAllStandardError().constData());
        other.Release();
        QVERIFY(p.waitForFinished(30000));
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                 p.readAllStandardError().constData());
    }

    // A stop signal during the wait ends the run at once, with the reason.
    void stopEndsTheWait() {
        Holder other(LockFile());
        QVERIFY(other.held);
        QProcess p;
        Start(p);
        QVERIFY(WaitForEepromItem(p));
        QThread::msleep(200);
        QElapsedTimer t;
        t.start();
        QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
        QVERIFY(p.waitForFinished(10000));
        QVERIFY2(t.elapsed() < 5000, qPrintable(QString("%1 ms").arg(t.elapsed())));
        QVERIFY(p.exitCode() != 0);
        const QByteArray out = p.readAllStandardOutput() + p.readAllStandardError();
        QVERIFY2(out.contains("stopped: the tester received SIGINT while waiting for the EEPROM "
                              "programmer"),
                 out.constData());
    }

    // The lock is the station file's, however it is named: through a
    // symbolic link or a path with dots, the request waits for the same
    // programmer, and no second lock file appears.
    void otherSpellingsShareTheLock() {
        const QString link = dir.filePath("link.ini");
        QVERIFY(QFile::link(config, link));
        QVERIFY(QDir(dir.path()).mkdir("sub"));
        for (const QString &spelling : {link, dir.filePath("sub/../station.ini")}) {
            Holder other(LockFile());
            QVERIFY(other.held);
            QProcess p;
            Start(p, spelling);
            QVERIFY(WaitForEepromItem(p));
            QVERIFY2(!p.waitForFinished(1500),
                     qPrintable(spelling + ": " + p.readAllStandardError()));
            other.Release();
            QVERIFY(p.waitForFinished(30000));
            QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
                     p.readAllStandardError().constData());
            QVERIFY2(!LockFile().isEmpty(), qPrintable(QDir(runtime).entryList().join(' ')));
        }
    }

    // Slots that wait their turn longer than the silence bound say so and
    // are not taken for hung: every run is stored with its own verdict, and
    // each wait named the slot that had the programmer.
    void waitingSlotsAreNotSilent() {
        // Each request takes 3 s, under the 4 s silence bound; the third and
        // fourth slot wait longer than that.
        QVERIFY(!StationFile("turns", 4, "silence_s=4\n").isEmpty());
        const QString lines = RunStation("turns", 4, "eeprom-delay=3000");
        QVERIFY2(!lines.startsWith("exit") && !lines.contains("error"), qPrintable(lines));
        const QJsonArray runs = Stored("turns");
        QCOMPARE(runs.size(), qsizetype(4));
        for (const QJsonValue &run : runs)
            QVERIFY2(run.toObject()["verdict"].toString() == "OK",
                     QJsonDocument(run.toObject()).toJson().constData());
        std::set<int> waited, ended;
        bool holderNamed = false;
        for (const QJsonObject &e : TraceOf("turns")) {
            if (e["ev"] == "run.waiting") {
                QCOMPARE(e["for"].toString(), QString("eeprom_programmer"));
                const QString holder = e["holder"].toString();
                QVERIFY2(holder.isEmpty() || (holder.startsWith("slot ") &&
                                              holder != QString("slot %1").arg(e["slot"].toInt())),
                         qPrintable(holder));
                holderNamed = holderNamed || !holder.isEmpty();
                waited.insert(e["slot"].toInt());
            }
            if (e["ev"] == "run.wait_ended") ended.insert(e["slot"].toInt());
        }
        QVERIFY2(waited.size() >= 3, qPrintable(QString::number(waited.size())));
        QCOMPARE(ended, waited);
        QVERIFY(holderNamed);
    }

    // A wait has a bound of its own, [eeprom] wait_s: past it the run ends
    // as an error that names the wait and the holder, and it is stored so.
    void waitHasItsOwnBound() {
        QVERIFY(!StationFile("bound", 1, "silence_s=30\n", "wait_s=1\n").isEmpty());
        // The first run makes the station's lock file.
        const QString first = RunStation("bound", 1);
        QVERIFY2(!first.startsWith("exit") && !first.contains("error"), qPrintable(first));
        const QStringList found =
            QDir(dir.filePath("bound-runtime")).entryList({"cabletest-eeprom-*.lock"}, QDir::Files);
        QCOMPARE(found.size(), qsizetype(1));
        Holder other(dir.filePath("bound-runtime/" + found[0]), "slot 9");
        QVERIFY(other.held);
        QElapsedTimer t;
        t.start();
        const QString lines = RunStation("bound", 1);
        QVERIFY2(t.elapsed() < 20000, qPrintable(QString("%1 ms").arg(t.elapsed())));
        const QString reason = "the run ended without a verdict (waited 1 s for the EEPROM "
                               "programmer, which slot 9 held; killed)";
        QVERIFY2(lines.contains("[slot 1] W0001 error") && lines.contains(reason), qPrintable(lines));
        const QJsonArray runs = Stored("bound");
        QCOMPARE(runs.size(), qsizetype(2));
        QStringList verdicts;
        QByteArray records;
        for (const QJsonValue &run : runs) {
            verdicts << run.toObject()["verdict"].toString();
            records += QJsonDocument(run.toObject()).toJson();
        }
        verdicts.sort();
        QCOMPARE(verdicts, QStringList({"OK", "error"}));
        QVERIFY2(records.contains(reason.toUtf8()), records.constData());
    }
};

TEST_GUILESS_MAIN(TestProgrammerLock)
#include "tst_programmerlock.moc"
