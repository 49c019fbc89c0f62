// UUCP lock files: names, contents, live and stale owners, our own lock's
// life, a folder we may not write, the signal-path release, and two
// processes racing for one port. Owners are real processes: the test's
// parent, children of the test, and this binary in helper mode.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lockcontent.h"
#include "lockfile.h"
#include "serialapi.h"
#include "testmain.h"

using namespace plat;
using namespace plat::real;
using namespace std::chrono_literals;

namespace {

// Helper mode: --acquire FOLDER NODE HOLD_MS START_MS [nobody]. Waits until
// CLOCK_REALTIME reaches START_MS (so that several helpers start together),
// takes the lock, prints "code<TAB>text<TAB>path", holds it HOLD_MS and exits
// 0 when it got it, 3 when not. "nobody": a root process drops to nobody first.
constexpr char kAcquire[] = "--acquire";

// Wall-clock time rather than a steady clock, so a parent can compute a start moment and pass it
// to its helpers as a plain number.
long long RealtimeMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads FOLDER, NODE, HOLD_MS and START_MS from argv[2] to argv[5], so the caller must have
// checked that argc is at least 6. Any seventh argument asks for the change of user, which has no
// effect unless the process is root. Exit code 4 means that change failed, which keeps it apart
// from a refused lock (3).
int AcquireHelper(int argc, char **argv) {
    if (argc >= 7 && geteuid() == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups or its group ID.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 4;
    }
    // A START_MS of 0 lies in the past, so the loop ends at once.
    const long long start = std::atoll(argv[5]);
    while (RealtimeMs() < start) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Acquire takes the node first and the folder second, the reverse of the command line.
    auto lock = PortLock::Acquire(argv[3], argv[2]);
    // The last error is printed for a granted lock too. A granted lock can have an empty path, as
    // in a folder that cannot be written, so the exit code and not the path tells whether the port
    // was given.
    std::printf("%u\t%s\t%s\n", unsigned(GetLastError()), GetLastErrorText().c_str(),
                lock ? lock->path().c_str() : "");
    // Standard output is a pipe here and therefore fully buffered; without the flush the line
    // would stay in this process during the hold.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[4])));
    // The exit code is chosen while the lock is still held; the lock is released as the function
    // returns, after the hold.
    return lock ? 0 : 3;
}

// Owns a child process and the read end of its output pipe, but has no destructor: pass each one
// to Finish once, which closes the pipe and reaps the child.
struct Helper {
    pid_t pid = -1;
    int out = -1;
};

Helper StartHelper(const QString &folder, const QString &node, int holdMs, long long startMs,
                   bool asNobody) {
    Helper helper;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return helper;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> args = {"/proc/self/exe",       testmain::Current(),
                                     kAcquire,               folder.toStdString(),
                                     node.toStdString(),     std::to_string(holdMs),
                                     std::to_string(startMs)};
    if (asNobody) args.push_back("nobody");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&helper.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        helper.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    helper.out = fds[0];
    return helper;
}

// The exit code stays -1 when the helper did not start or was killed by a signal.
struct Outcome {
    int exitCode = -1;
    QStringList fields;  // code, text, path
};

// Blocks until the helper ends, its hold time included, because the helper keeps its standard
// output open until then. Reading comes before waitpid so that a helper with much output cannot
// get stuck on a full pipe.
Outcome Finish(Helper &helper) {
    Outcome outcome;
    QByteArray printed;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(helper.out, chunk, sizeof chunk)) > 0) printed.append(chunk, n);
    ::close(helper.out);
    int status = 0;
    if (helper.pid > 0 && waitpid(helper.pid, &status, 0) == helper.pid && WIFEXITED(status))
        outcome.exitCode = WEXITSTATUS(status);
    // trimmed() also strips the tab before an empty path, so "0, tab, text, tab, newline" yields
    // two fields, not three. Tests therefore read with value(i), which gives an empty string for a
    // missing field.
    outcome.fields = QString::fromLocal8Bit(printed).trimmed().split('\t');
    return outcome;
}

// No start time and no hold: the helper tries at once, and whatever lock it got is released again
// when this returns.
Outcome RunHelper(const QString &folder, const QString &node, bool asNobody = false) {
    Helper helper = StartHelper(folder, node, 0, 0, asNobody);
    return Finish(helper);
}

// Gives an empty string for a process that is gone. The tests use it to build the "(program)" part
// they expect in a refusal.
QString ProgramOf(pid_t pid) {
    QFile comm(QString("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll().trimmed())
                                          : QString();
}

// A process that runs until killed, and one that has ended.
pid_t StartSleeper() {
    pid_t pid = -1;
    char sleep[] = "sleep", thirty[] = "30";
    char *argv[] = {sleep, thirty, nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
    // Until its exec the child still carries our name.
    const auto start = std::chrono::steady_clock::now();
    // Waiting for the new name matters because the owner test compares the name in the refusal
    // with "sleep". After 5 s the pid is returned anyway and that comparison decides.
    while (ProgramOf(pid) != "sleep" && std::chrono::steady_clock::now() - start < 5s)
        std::this_thread::sleep_for(1ms);
    return pid;
}
// The guard matters because kill with -1 would signal every process this user may signal. Waiting
// afterwards reaps the child, so no zombie keeps its PID in use.
void StopSleeper(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
using testsupport::AsciiPid;
using testsupport::BinaryPid;
using testsupport::EndedPid;

}  // namespace

class LockFileTest : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    // lockPath() spells out the lock name that belongs to this node; change the two together.
    const QString node = "/dev/ttyUSB7";
    QString lockPath() const { return folder.filePath("LCK..ttyUSB7"); }

    bool writeLock(const QByteArray &content) const {
        QFile f(lockPath());
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    }
    // A missing file and an empty one both give an empty result, so tests that care about the
    // difference ask QFile::exists.
    QByteArray lockContent() const {
        QFile f(lockPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    std::unique_ptr<PortLock> acquire() const {
        return PortLock::Acquire(node.toStdString(), folder.path().toStdString());
    }

  private slots:
    // Qt Test calls this before each test function and each data row, so a lock left by one row
    // cannot decide the next.
    void init() {
        QVERIFY(folder.isValid());
        for (const QString &name : QDir(folder.path()).entryList(QDir::Files))
            QFile::remove(folder.filePath(name));
    }

    // The leading /dev/ is dropped and the remaining slashes become underscores: /dev/pts/3 gives
    // pts_3. Outside /dev just the first slash goes, so /tmp/a/tty gives tmp_a_tty.
    void names_data() {
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("name");
        QTest::newRow("USB adapter") << "/dev/ttyUSB0"
                                     << "LCK..ttyUSB0";
        QTest::newRow("pseudo-terminal") << "/dev/pts/3"
                                         << "LCK..pts_3";
        QTest::newRow("deeper below /dev") << "/dev/serial/by-id/usb-x"
                                           << "LCK..serial_by-id_usb-x";
        QTest::newRow("outside /dev") << "/tmp/a/tty"
                                      << "LCK..tmp_a_tty";
    }

    void names() {
        QFETCH(QString, node);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(LockFileName(node.toStdString())), name);
    }

    // Links are followed with readlink, relative ones from their own folder.
    void resolveNode() {
        QTemporaryDir links;
        QVERIFY(QDir(links.path()).mkdir("sub"));
        // The chain is a, then sub/b, then c, then /dev/null. The link in sub says "../c", which
        // leads to c only when it is taken from sub and not from the folder of a.
        const QString a = links.filePath("a"), b = links.filePath("sub/b"), c = links.filePath("c");
        QVERIFY(QFile::link("/dev/null", c));
        QCOMPARE(symlink("../c", b.toLocal8Bit().constData()), 0);
        QCOMPARE(symlink("sub/./b", a.toLocal8Bit().constData()), 0);
        QCOMPARE(QString::fromStdString(ResolveNode(a.toStdString())), QString("/dev/null"));
        QCOMPARE(QString::fromStdString(ResolveNode("/dev/ttyS0")), QString("/dev/ttyS0"));
        // A link whose target does not exist still resolves to the target's name, where realpath
        // would fail.
        const QString dangling = links.filePath("gone");
        QCOMPARE(symlink("/dev/ttyGONE9", dangling.toLocal8Bit().constData()), 0);
        QCOMPARE(QString::fromStdString(ResolveNode(dangling.toStdString())),
                 QString("/dev/ttyGONE9"));
        const QString here = QDir::currentPath();
        QVERIFY(QDir::setCurrent(links.path()));
        const std::string relative = ResolveNode("sub/b");
        // The working directory is put back before the comparison, because a failed QCOMPARE
        // leaves the function at once.
        QVERIFY(QDir::setCurrent(here));
        QCOMPARE(QString::fromStdString(relative), QString("/dev/null"));
    }

    void parsePid_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("pid");  // 0: none
        QTest::newRow("ten characters and newline") << QByteArray("      4711\n") << 4711;
        QTest::newRow("no padding") << QByteArray("4711\n") << 4711;
        QTest::newRow("no newline") << QByteArray("4711") << 4711;
        // Four bytes is also the length of a binary PID: read as a little-endian integer, these
        // would be 171127345. The text form has to win.
        QTest::newRow("short ASCII in 4 bytes") << QByteArray("123\n") << 123;
        QTest::newRow("binary") << BinaryPid(4711) << 4711;
        // In little-endian order 4000000 is the bytes 00 09 3D 00, so the content starts with a
        // zero byte and holds a tab.
        QTest::newRow("binary, large") << BinaryPid(4000000) << 4000000;
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("blank") << QByteArray("   \n") << 0;
        QTest::newRow("letters") << QByteArray("minicom\n") << 0;
        QTest::newRow("zero") << QByteArray("         0\n") << 0;
        QTest::newRow("negative") << QByteArray("     -4711\n") << 0;
        QTest::newRow("binary negative") << BinaryPid(-5) << 0;
        // 12345678901 is above 2147483647, the largest 32-bit signed value, and must be refused
        // rather than wrapped.
        QTest::newRow("eleven digits") << QByteArray("12345678901\n") << 0;
        QTest::newRow("two numbers") << QByteArray("12 34\n") << 0;
    }

    void parsePid() {
        QFETCH(QByteArray, content);
        QFETCH(int, pid);
        // The length is passed explicitly because binary content may contain zero bytes, which
        // would end a plain C string early.
        const auto parsed = ParseLockPid(std::string_view(content.constData(), content.size()));
        QCOMPARE(parsed.value_or(0), pid);
    }

    // Whose lock it is decides: a live process keeps the port, a gone one
    // loses it; in either content form.
    void owner_data() {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<bool>("taken");
        for (bool binary : {false, true}) {
            const char *form = binary ? ", binary" : ", ASCII";
            QTest::newRow(qPrintable(QString("parent") + form)) << "parent" << binary << false;
            QTest::newRow(qPrintable(QString("child") + form)) << "child" << binary << false;
            QTest::newRow(qPrintable(QString("ended") + form)) << "ended" << binary << true;
            // An earlier process with our number, not a lock of ours.
            QTest::newRow(qPrintable(QString("our PID") + form)) << "self" << binary << true;
        }
        QTest::newRow("garbage, old") << "garbage" << false << true;
    }

    void owner() {
        QFETCH(QString, owner);
        QFETCH(bool, binary);
        QFETCH(bool, taken);
        // The "garbage" row also falls through to getpid(); that merely satisfies the check below,
        // as its content is replaced.
        pid_t pid = owner == "parent"  ? getppid()
                    : owner == "child" ? StartSleeper()
                    : owner == "ended" ? EndedPid()
                                       : getpid();
        QVERIFY(pid > 0);
        QByteArray content = binary ? BinaryPid(pid) : AsciiPid(pid);
        if (owner == "garbage") content = "garbage\n";
        QVERIFY(writeLock(content));
        if (owner == "garbage") {
            // Older than the grace a slow writer gets.
            const QDateTime old = QDateTime::currentDateTime().addSecs(-60);
            // setFileTime needs an open file, and ReadWrite opens it without truncating the
            // content.
            QFile f(lockPath());
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
        }
        // Must be read while the child still runs, since its /proc entry goes away once it is
        // stopped.
        const QString program = ProgramOf(pid);
        SetLastError(ERROR_SUCCESS, {});
        auto lock = acquire();
        // Stopped before the first check, because a failing check returns and would leave the
        // sleeper running.
        if (owner == "child") StopSleeper(pid);
        if (taken) {
            QVERIFY(lock);
            QCOMPARE(QString::fromStdString(lock->path()), lockPath());
            // The new lock is in the ASCII form even when the stale one was binary.
            QCOMPARE(lockContent(), AsciiPid(getpid()));
        } else {
            QVERIFY(!lock);
            QCOMPARE(GetLastError(), ERROR_SHARING_VIOLATION);
            QString expected = QString("locked by PID %1").arg(pid);
            if (!program.isEmpty()) expected += " (" + program + ")";
            if (owner == "child") QCOMPARE(program, QString("sleep"));
            QCOMPARE(QString::fromStdString(GetLastErrorText()), expected);
            QCOMPARE(lockContent(), content);  // left alone
        }
    }

    // A lock file being written right now (empty or partial) is not taken
    // for stale.
    void freshUnreadableLockIsRespected() {
        // Differs from the old garbage of the owner test by its age: this file was modified just
        // now.
        QVERIFY(writeLock(QByteArray()));
        QVERIFY(!acquire());
        QCOMPARE(GetLastError(), ERROR_SHARING_VIOLATION);
        QVERIFY(QFile::exists(lockPath()));
    }

    // The PID in the file cannot settle this alone. The owner test takes over a file with our own
    // PID, yet here the same content refuses a second acquire, because this process really holds
    // the lock.
    void ownLockLifecycle() {
        auto lock = acquire();
        QVERIFY(lock);
        QCOMPARE(lockContent(), AsciiPid(getpid()));
        QCOMPARE(QFileInfo(lockPath()).permissions() & QFile::ReadOther, QFile::ReadOther);
        // Only the lock itself: no temporary file left over.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"LCK..ttyUSB7"});
        // Another process sees it as ours.
        const Outcome other = RunHelper(folder.path(), node);
        QCOMPARE(other.exitCode, 3);
        QCOMPARE(other.fields.value(1),
                 QString("locked by PID %1 (%2)").arg(getpid()).arg(ProgramOf(getpid())));
        // So does this process: a second open of the port.
        QVERIFY(!acquire());
        lock.reset();
        QVERIFY(!QFile::exists(lockPath()));
        // The temporary lock is released at the end of this statement.
        QVERIFY(acquire());
    }

    // Closing removes only a lock that is still ours.
    void closeLeavesAForeignLock() {
        auto lock = acquire();
        QVERIFY(lock);
        // Swaps the file under a live lock object for one with the same name and the PID of
        // another live process.
        QVERIFY(QFile::remove(lockPath()));
        QVERIFY(writeLock(AsciiPid(getppid())));
        lock.reset();
        QCOMPARE(lockContent(), AsciiPid(getppid()));
    }

    void releaseAllLocks() {
        auto first = acquire();
        auto second = PortLock::Acquire("/dev/pts/77", folder.path().toStdString());
        QVERIFY(first && second);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files).size(), 2);
        // The files go while both lock objects still exist, so their later destruction must not
        // delete whatever has since taken the name.
        ReleaseAllLocks();
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList());
        // Someone else's lock under a released name survives our later close.
        QVERIFY(writeLock(AsciiPid(getppid())));
        first.reset();
        second.reset();
        QCOMPARE(lockContent(), AsciiPid(getppid()));
    }

    // An operator outside the lock group: no lock of ours, the port is still
    // given, and others' locks still count.
    void unwritableFolder() {
        // Root ignores permission bits, so the helper is asked to become nobody; for an ordinary
        // user the missing write bit is enough.
        QVERIFY(QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::ExeOwner |
                                                         QFile::ReadOther | QFile::ExeOther |
                                                         QFile::ReadGroup | QFile::ExeGroup));
        const Outcome free = RunHelper(folder.path(), node, true);
        QCOMPARE(free.exitCode, 0);
        QCOMPARE(free.fields.value(2), QString());
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList());

        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ExeOwner | QFile::ReadOther |
                                                 QFile::ExeOther);
        // Our PID is a live foreign owner from the helper's point of view. The folder is writable
        // just long enough to plant this file.
        QVERIFY(writeLock(AsciiPid(getpid())));
        QFile::setPermissions(
            folder.path(), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        QFile::setPermissions(lockPath(), QFile::ReadOwner | QFile::ReadOther);
        const Outcome refused = RunHelper(folder.path(), node, true);
        // Write access is restored before the checks, so a failed one does not leave a folder that
        // init cannot empty.
        QFile::setPermissions(folder.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(refused.exitCode, 3);
        QCOMPARE(refused.fields.value(0).toUInt(), unsigned(ERROR_SHARING_VIOLATION));
        QVERIFY2(refused.fields.value(1).startsWith(QString("locked by PID %1").arg(getpid())),
                 qPrintable(refused.fields.join('|')));
    }

    // Another user of the shared folder made files under the temporary names
    // an opener might use: the lock is still written, under a name nobody
    // could guess.
    void temporaryNamesTakenBeforehand() {
        QStringList planted;
        for (int n = 0; n < 1000; ++n) {
            const QString name = QString("LTMP.%1.%2").arg(getpid()).arg(n);
            QFile f(folder.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            planted << name;
        }
        auto lock = acquire();
        QVERIFY(lock);
        QCOMPARE(QString::fromStdString(lock->path()), lockPath());
        QCOMPARE(lockContent(), AsciiPid(getpid()));
        // With 1000 planted files the count must be 1001: no temporary file remains and none of
        // the planted ones was removed.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files).size(), planted.size() + 1);
        lock.reset();
        for (const QString &name : planted) QFile::remove(folder.filePath(name));
    }

    // A stale lock in a shared (sticky) folder that belongs to another user
    // cannot be removed: the open fails and says so, instead of retrying.
    void staleLockOfAnotherUser() {
        // In a sticky folder anyone may create files, but removing one takes its owner, the
        // folder's owner or root. The refusal therefore depends on the helper running as another
        // user, which needs a test started as root.
        QCOMPARE(::chmod(QFile::encodeName(folder.path()).constData(), 01777), 0);
        const pid_t gone = EndedPid();
        QVERIFY(writeLock(AsciiPid(gone)));  // ours: root's
        const Outcome outcome = RunHelper(folder.path(), node, true);
        QCOMPARE(::chmod(QFile::encodeName(folder.path()).constData(), 0700), 0);
        QCOMPARE(outcome.exitCode, 3);
        // Access denied, not a sharing violation: the owner is gone, and what fails is the
        // removal.
        QCOMPARE(outcome.fields.value(0).toUInt(), unsigned(ERROR_ACCESS_DENIED));
        QCOMPARE(
            outcome.fields.value(1),
            QString("stale lock of PID %1; cannot remove it: Operation not permitted").arg(gone));
        QCOMPARE(lockContent(), AsciiPid(gone));
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"LCK..ttyUSB7"});
    }

    // Several processes asking for one port at the same moment: exactly one
    // gets it, in every round.
    void racingOpenersOneWins() {
        for (int round = 0; round < 3; ++round) {
            // The 300 ms let all six helpers start and wait for the same moment. The 800 ms hold
            // keeps the winner's lock in place while the others try; a shorter one could let a
            // late helper win too.
            const long long start = RealtimeMs() + 300;
            std::vector<Helper> helpers;
            for (int i = 0; i < 6; ++i)
                helpers.push_back(StartHelper(folder.path(), node, 800, start, false));
            int winners = 0;
            for (Helper &h : helpers) winners += Finish(h).exitCode == 0;
            QCOMPARE(winners, 1);
            // Each helper has been waited for by now, so the winner's lock file must be gone
            // before the next round.
            QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList());
        }
    }

    // Checks the order of choice: the argument, then the environment variable, then /run/lock if
    // that folder exists, else /var/lock.
    void lockFolder() {
        const QByteArray saved = qgetenv("CABLETEST_LOCK_DIR");
        qputenv("CABLETEST_LOCK_DIR", "/tmp/from-environment");
        QCOMPARE(QString::fromStdString(LockFolder("/given")), QString("/given"));
        QCOMPARE(QString::fromStdString(LockFolder("")), QString("/tmp/from-environment"));
        qunsetenv("CABLETEST_LOCK_DIR");
        const QString system = QFileInfo("/run/lock").isDir() ? "/run/lock" : "/var/lock";
        QCOMPARE(QString::fromStdString(LockFolder("")), system);
        // Puts the variable back for the rest of the process; one that was set but empty ends up
        // unset.
        if (!saved.isEmpty()) qputenv("CABLETEST_LOCK_DIR", saved);
    }
};

// The suite, or a helper the suite started.
int LockFileMain(int argc, char **argv) {
    if (argc >= 6 && std::strcmp(argv[1], kAcquire) == 0) return AcquireHelper(argc, argv);
    LockFileTest test;
    return QTest::qExec(&test, argc, argv);
}
TESTMAIN_ADD(LockFileMain)

#include "tst_lockfile.moc"
