// The platform's one way to start a program: a program nobody waits for
// (the sound player) leaves no child of ours behind, and a program in a
// group of its own leads that group.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "startprogram.h"
#include "testmain.h"

class StartProgramTest : public QObject {
    Q_OBJECT

    // No child of this process is left, not even a zombie.
    static bool NoChildren() {
        errno = 0;
        return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    }

  private slots:
    // This test program started again: by itself it is started by the same
    // program; through a shell that stays its parent, it is not.
    void startedBySameProgram() {
        if (qEnvironmentVariableIsSet("CABLETEST_PARENT_CHECK")) {
            std::printf("same=%d\n", plat::StartedBySameProgram() ? 1 : 0);
            std::fflush(stdout);
            return;
        }
        const QString self = QFile::symLinkTarget("/proc/self/exe");
        auto run = [](const QString &program, const QStringList &args) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("CABLETEST_PARENT_CHECK", "1");
            p.setProcessEnvironment(env);
            p.start(program, args);
            p.waitForFinished(30000);
            const QString out = QString::fromUtf8(p.readAllStandardOutput());
            const qsizetype at = out.indexOf("same=");
            return at < 0 ? QString("(none)") : out.mid(at, 6);
        };
        const QStringList again{testmain::Current(), "startedBySameProgram"};
        QCOMPARE(run(self, again), QString("same=1"));
        QCOMPARE(run("/bin/sh", {"-c", "\"$0\" \"$@\"; exit $?", self, again.at(0), again.at(1)}),
                 QString("same=0"));
    }

    // The detached program runs with its arguments as given (spaces and
    // quotes kept), is not our child, and nothing is left to reap; a missing
    // program leaves nothing either.
    void detachedLeavesNoChild_data() {
        QTest::addColumn<bool>("exists");
        QTest::newRow("program found") << true;
        QTest::newRow("no such program") << false;
    }
    void detachedLeavesNoChild() {
        QFETCH(bool, exists);
        QVERIFY(NoChildren());
        QTemporaryDir dir;
        const std::string out = dir.filePath("out").toStdString();
        const std::string program = exists ? "sh" : "cabletest-no-such-player";
        QCOMPARE(plat::StartDetached({program, "-c", "echo \"$PPID $0 $1\" > \"$2\"; sleep 2",
                                      "a 'b'", "c d", out}),
                 0);
        QVERIFY(NoChildren());
        if (!exists) return;
        QTRY_VERIFY(QFile(dir.filePath("out")).size() > 0);
        QFile file(dir.filePath("out"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
        QCOMPARE(fields.mid(1), (QList<QByteArray>{"a", "'b'", "c", "d"}));
        QVERIFY(fields[0].toLongLong() != getpid());
    }

    // A program in a group of its own leads it; one without stays in ours.
    // Its standard streams default to /dev/null.
    void ownGroup_data() {
        QTest::addColumn<bool>("ownGroup");
        QTest::newRow("own group") << true;
        QTest::newRow("our group") << false;
    }
    void ownGroup() {
        QFETCH(bool, ownGroup);
        pid_t pid = -1;
        QCOMPARE(plat::StartProgram({"sh", "-c", "read x; exit 7"}, {.ownGroup = ownGroup}, &pid),
                 0);
        QCOMPARE(::getpgid(pid), ownGroup ? pid : ::getpgrp());
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 7);  // read ended at once on /dev/null
    }

    void missingProgram() {
        pid_t pid = -1;
        QCOMPARE(plat::StartProgram({"cabletest-no-such-program"}, {}, &pid), ENOENT);
        QCOMPARE(plat::StartProgram({}, {}, &pid), ENOENT);
        QVERIFY(NoChildren());
    }
};

TEST_GUILESS_MAIN(StartProgramTest)
#include "tst_startprogram.moc"
