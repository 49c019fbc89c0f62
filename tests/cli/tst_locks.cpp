// UUCP lock files through the program: headless runs on two pseudo-terminals
// with the lock folder pointed at a temporary one (CABLETEST_LOCK_DIR).
#include <sys/stat.h>
#include <errno.h>  // program_invocation_short_name
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "lockcontent.h"
#include "program.h"
#include "ptypair.h"
#include "testmain.h"

namespace {

using Result = testsupport::ProgramResult;
using testsupport::Pty;
using testsupport::AsciiPid;
using testsupport::BinaryPid;
using testsupport::EndedPid;

}  // namespace

class LocksTest : public QObject {
    Q_OBJECT

    QTemporaryDir lockDir;
    Pty device, connect;  // COM3 and COM1

    QString lockPath(const Pty &pty) const { return lockDir.filePath(pty.lockName()); }
    bool writeLock(const Pty &pty, const QByteArray &content) const {
        QFile f(lockPath(pty));
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }
    QByteArray readLock(const Pty &pty) const {
        QFile f(lockPath(pty));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QStringList lockFiles() const { return QDir(lockDir.path()).entryList(QDir::Files); }

    // Starts a headless run on the two ports with `items` ("none": only the
    // open and close items). A run with item 1 on two unconnected ptys keeps
    // its ports open for its first 3 s read time-out.
    void startRun(QProcess &run, const QString &items = "none") const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CABLETEST_LOCK_DIR", lockDir.path());
        testsupport::Start(run, CABLETEST_PROGRAM,
                           {{"--headless", "--port", "COM3=" + device.path(), "--port",
                             "COM1=" + connect.path(), "--items", items, "--no-sound"},
                            env});
    }

    // Waits until the lock files of both ports are there, holding `pid`.
    bool waitForOurLocks(qint64 pid, int limitMs = 10000) const {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < limitMs) {
            if (readLock(device) == AsciiPid(pid) && readLock(connect) == AsciiPid(pid))
                return true;
            QTest::qWait(5);
        }
        return false;
    }

    // Runs to the end; the exit code is -1 for a crash or a hang.
    static Result finish(QProcess &run) { return testsupport::Finish(run, 60000); }

  private slots:
    void initTestCase() {
        QVERIFY(lockDir.isValid());
        QVERIFY(device.master >= 0 && connect.master >= 0);
    }

    void cleanup() {
        for (const QString &name : lockFiles()) QFile::remove(lockDir.filePath(name));
    }

    // Another program's live lock on the device port: item 0 fails, the run
    // is NG, and that lock is left as it was.
    void liveOwnerRefuses_data() {
        QTest::addColumn<bool>("binary");
        QTest::newRow("ASCII") << false;
        QTest::newRow("binary") << true;
    }

    void liveOwnerRefuses() {
        QFETCH(bool, binary);
        // The test process itself is the other program.
        const QByteArray content = binary ? BinaryPid(qint32(getpid())) : AsciiPid(getpid());
        QVERIFY(writeLock(device, content));
        QProcess run;
        startRun(run);
        const Result r = finish(run);
        const QByteArray &out = r.out;
        QCOMPARE(r.exitCode, 1);
        const QByteArray reason = "COM3 (" + device.path().toUtf8() + "): busy: locked by PID " +
                                  QByteArray::number(getpid()) + " (" +
                                  program_invocation_short_name + ")";
        QVERIFY2(out.contains("[0] Check Port Open Status: failed: " + reason), out.constData());
        QVERIFY2(out.endsWith("NG\n"), out.constData());
        QCOMPARE(readLock(device), content);
        QCOMPARE(lockFiles(), QStringList{device.lockName()});
    }

    // Another slot's run of the same station holds the ports: the fixture is
    // at fault, not the cable, so the run ends without a verdict (error, exit
    // 2) and says whose run holds them, where any other holder makes an NG.
    void siblingSlotsLockIsNoVerdict() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CABLETEST_LOCK_DIR", lockDir.path());
        // The test process stands for the station that started both runs.
        env.insert("CABLETEST_STATION_PID", QString::number(getpid()));
        const QStringList args{"--headless",
                               "--port",
                               "COM3=" + device.path(),
                               "--port",
                               "COM1=" + connect.path(),
                               "--no-sound",
                               "--results-db",
                               "none"};
        QProcess holder;
        testsupport::Start(holder, CABLETEST_PROGRAM, {args + QStringList{"--items", "1"}, env});
        QVERIFY(holder.waitForStarted());
        const qint64 holderPid = holder.processId();
        QVERIFY2(waitForOurLocks(holderPid), qPrintable(lockFiles().join(' ')));
        QProcess sibling;
        testsupport::Start(sibling, CABLETEST_PROGRAM,
                           {args + QStringList{"--items", "none"}, env});
        const Result r = finish(sibling);
        (void)finish(holder);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.out.endsWith("error\n"), r.out.constData());
        const QByteArray reason = "COM1 (" + connect.path().toUtf8() + "): busy: locked by PID " +
                                  QByteArray::number(holderPid) +
                                  ", the run of another slot of this station";
        QVERIFY2(r.err.contains("cabletest: the fixture is not ready: " + reason),
                 r.err.constData());
    }

    // A lock whose process is gone is removed, and the run goes ahead.
    void staleLockIsRemoved() {
        const pid_t gone = EndedPid();
        QVERIFY(gone > 0);
        QVERIFY(writeLock(device, AsciiPid(gone)));
        QVERIFY(writeLock(connect, BinaryPid(gone)));
        QProcess run;
        startRun(run);
        const Result r = finish(run);
        const QByteArray &out = r.out;
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(out.endsWith("OK\n"), out.constData());
        QCOMPARE(lockFiles(), QStringList());
    }

    // While the ports are open the run holds both locks with its PID; they
    // are gone once it has ended.
    void ourLocksDuringTheRun() {
        QProcess run;
        startRun(run, "1");
        QVERIFY(run.waitForStarted());
        QVERIFY2(waitForOurLocks(run.processId()), qPrintable(lockFiles().join(' ')));
        (void)finish(run);
        QCOMPARE(lockFiles(), QStringList());
    }

    // An operator's run meets a stale lock of another user (root's) in the
    // shared, sticky lock folder: the lock cannot be removed, and the open
    // says so instead of "keeps changing".
    void staleLockOfAnotherUser() {
        const pid_t gone = EndedPid();
        QVERIFY(gone > 0);
        QVERIFY(writeLock(device, AsciiPid(gone)));
        QTemporaryDir home;
        for (const QString &path : {home.path(), device.path(), connect.path()})
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(QFile::encodeName(lockDir.path()).constData(), 01777), 0);
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CABLETEST_LOCK_DIR", lockDir.path());
        env.insert("XDG_RUNTIME_DIR", home.path());
        env.insert("XDG_CONFIG_HOME", home.path());
        env.insert("HOME", home.path());
        testsupport::Start(run, CABLETEST_PROGRAM,
                           {{"--headless", "--port", "COM3=" + device.path(), "--port",
                             "COM1=" + connect.path(), "--items", "none", "--no-sound",
                             "--results-db", "none", "--drive-c", home.path()},
                            env,
                            {},
                            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
        const Result r = finish(run);
        const QByteArray &out = r.out;
        const int code = r.exitCode;
        ::chmod(QFile::encodeName(lockDir.path()).constData(), 0700);
        for (const QString &path : {device.path(), connect.path()})
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 0, 0), 0);
        QCOMPARE(code, 1);
        const QByteArray reason = "COM3 (" + device.path().toUtf8() +
                                  "): open failed: stale lock of PID " + QByteArray::number(gone) +
                                  "; cannot remove it: Operation not permitted";
        QVERIFY2(out.contains("[0] Check Port Open Status: failed: " + reason),
                 r.describe().constData());
        QCOMPARE(readLock(device), AsciiPid(gone));
    }

    // SIGTERM ends the run through Stop: the ports are closed and their locks
    // removed (exit 3). A second signal ends the program at once, and the
    // locks go with it (exit 128 + SIGTERM).
    void signalsRemoveOurLocks_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("one SIGTERM") << 1 << 3;
        QTest::newRow("two SIGTERMs") << 2 << 128 + SIGTERM;
    }

    void signalsRemoveOurLocks() {
        QFETCH(int, count);
        QFETCH(int, exitCode);
        QProcess run;
        startRun(run, "1");
        QVERIFY(run.waitForStarted());
        QVERIFY2(waitForOurLocks(run.processId()), qPrintable(lockFiles().join(' ')));
        for (int i = 0; i < count; ++i) {
            QCOMPARE(::kill(pid_t(run.processId()), SIGTERM), 0);
            QTest::qWait(50);
        }
        QCOMPARE(finish(run).exitCode, exitCode);
        QCOMPARE(lockFiles(), QStringList());
    }
};

TEST_GUILESS_MAIN(LocksTest)
#include "tst_locks.moc"
