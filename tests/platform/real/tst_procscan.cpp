// Holders of a port and ModemManager, read from /proc.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "procscan.h"
#include "ptypair.h"
#include "testmain.h"

// Checks the port-holder scan twice: against a small process tree built in a temporary folder,
// where PIDs, names and links are chosen, and against the live /proc with a spawned child. The
// scan takes the tree's root as an optional argument, which lets both tests run the same code. The
// live test must end its child before it can expect an empty result.
extern char **environ;

class TestProcScan : public QObject {
    Q_OBJECT

  private slots:
    // A made-up /proc: links as the kernel writes them, a process without a
    // readable fd folder, and this process, which never counts.
    void findsHoldersInProcTree() {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        process(root, 100, "minicom", {"/dev/ttyUSB0", "/dev/pts/1"});
        process(root, 200, "ModemManager", {"/dev/ttyACM0", "/dev/ttyUSB0", "socket:[123]"});
        process(root, 300, "bash", {});
        QVERIFY(QDir(root.path()).mkpath("400"));  // fd folder not readable
        process(root, static_cast<int>(getpid()), "tst_procscan", {"/dev/ttyS0"});
        // A folder whose name is no PID must not add a holder.
        QVERIFY(QDir(root.path()).mkpath("self"));

        const auto holders = plat::real::FindPortHolders(
            {"/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB1"}, root.path().toStdString());
        using Holders = std::vector<plat::PortHolder>;
        // Four ports are asked for, but ttyS0 is held only by this process and ttyUSB1 by nobody;
        // a port without holders gets no key.
        QCOMPARE(holders.size(), std::size_t(2));
        QCOMPARE(holders.at("/dev/ttyUSB0"), (Holders{{100, "minicom"}, {200, "ModemManager"}}));
        QCOMPARE(holders.at("/dev/ttyACM0"), (Holders{{200, "ModemManager"}}));
        QVERIFY(plat::real::IsModemManagerRunning(root.path().toStdString()));

        QTemporaryDir quiet;
        process(quiet, 100, "minicom", {});
        // The name must match as a whole; a longer one that starts with it does not count.
        process(quiet, 101, "ModemManagerX", {});
        QVERIFY(!plat::real::IsModemManagerRunning(quiet.path().toStdString()));
    }

    // The real /proc: a child that inherited a pseudo-terminal holds it.
    void findsRealChild() {
        testsupport::Pty pty(testsupport::Pty::kKeepSlave);
        QVERIFY(pty.ok());
        fcntl(pty.master, F_SETFD, FD_CLOEXEC);
        const std::string name = pty.slavePath;
        pid_t pid = -1;
        char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
        QCOMPARE(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
        QTRY_VERIFY(!plat::real::FindPortHolders({name})[name].empty());
        const auto holders = plat::real::FindPortHolders({name})[name];
        QCOMPARE(holders, (std::vector<plat::PortHolder>{{pid, "sleep"}}));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Looked up while this process still holds the pair (it is never
        // its own holder): once both ends are closed, another program may
        // get a new pseudo-terminal of the same name at once.
        QVERIFY(plat::real::FindPortHolders({name}).empty());
    }

  private:
    static void process(QTemporaryDir &root, int pid, const QString &comm,
                        const QStringList &targets) {
        const QString dir = root.filePath(QString::number(pid));
        QVERIFY(QDir().mkpath(dir + "/fd"));
        QFile file(dir + "/comm");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write((comm + "\n").toUtf8());
        int fd = 3;
        for (const QString &target : targets) {
            // A symbolic link may dangle, so neither the devices nor the socket need exist.
            QVERIFY(QFile::link(target, dir + "/fd/" + QString::number(fd++)));
        }
    }
};

TEST_GUILESS_MAIN(TestProcScan)
#include "tst_procscan.moc"
