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
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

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

    // Holds the lock as another slot's process would during its request.
    struct Holder {
        explicit Holder(const QString &path)
            : fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC)) {
            held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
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
};

TEST_GUILESS_MAIN(TestProgrammerLock)
#include "tst_programmerlock.moc"
