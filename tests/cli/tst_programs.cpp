// The EEPROM programs of a real station, through the program: headless runs
// on two pseudo-terminals with only the EEPROM item checked, its read
// program named in the station file. A program that leaves a child behind
// is not waited for and its child does not outlive the request; a flood on
// standard error becomes a readable reason; a stop signal ends a hanging
// program and its child at once.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "eepromimage.h"
#include "program.h"
#include "ptypair.h"
#include "testmain.h"

namespace {

using Result = testsupport::ProgramResult;
using testsupport::Pty;

// A process that is gone, or a zombie nobody has reaped yet.
bool ProcessEnded(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "Z";
}

// EEPROM text as the content window takes it: 16 pairs a line.
using testsupport::HexText;

}  // namespace

class TestEepromProgramRuns : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    Pty device, connect;  // COM3 and COM1

    QString path(const QString &name) const { return dir->filePath(name); }

    void writeFile(const QString &name, const QByteArray &bytes) const {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(name));
    }

    // The read program: a shell script with `body`; the station file names it.
    void readProgram(const QByteArray &body) const {
        writeFile("read.sh", "#!/bin/sh\n" + body + "\n");
        QFile::setPermissions(path("read.sh"), QFile::ReadOwner | QFile::ExeOwner);
        writeFile("station.ini", "[eeprom]\nread=" + path("read.sh").toUtf8() + "\n");
    }

    void start(QProcess &process) const {
        QProcessEnvironment env = testsupport::ProgramEnvironment(dir->path());
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("CABLETEST_LOCK_DIR", dir->path());
        testsupport::Start(process, CABLETEST_PROGRAM,
                           {{"--headless", "--no-sound", "--config", path("station.ini"), "--port",
                             "COM3=" + device.path(), "--port", "COM1=" + connect.path(), "--items",
                             "5", "--eeprom-text", path("eeprom.txt"), "--report",
                             path("report.json")},
                            env,
                            dir->path()});
    }

    static Result finish(QProcess &process, const QElapsedTimer &clock) {
        return testsupport::Finish(process, 60000, &clock);
    }

    Result run() const {
        QProcess process;
        QElapsedTimer clock;
        clock.start();
        start(process);
        return finish(process, clock);
    }

    QJsonObject eepromItem() const {
        QFile file(path("report.json"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(file.readAll())["items"][5].toObject();
    }

    // The PIDs a program wrote into `name`, once it has written them.
    QList<qint64> pidsIn(const QString &name) const {
        QList<qint64> pids;
        QFile file(path(name));
        if (!file.open(QIODevice::ReadOnly)) return pids;
        for (const QByteArray &p : file.readAll().simplified().split(' '))
            if (p.toLongLong() > 0) pids << p.toLongLong();
        return pids;
    }

  private slots:
    void initTestCase() { QVERIFY(device.master >= 0 && connect.master >= 0); }
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QByteArray image(256, '\0');
        for (int i = 0; i < 256; ++i) image[i] = char(i);
        writeFile("image.bin", image);
        writeFile("eeprom.txt", HexText(image));
    }

    // The program prints the image and exits 0, leaving a child behind: the
    // request succeeds at once (no wait for the child's end, no time-out),
    // and the child is gone with the request.
    void childLeftBehind_data() {
        QTest::addColumn<QByteArray>("start");
        QTest::newRow("child holds standard output") << QByteArray("sleep 300 &");
        QTest::newRow("child detached from the pipes")
            << QByteArray("sleep 300 </dev/null >/dev/null 2>&1 &");
    }
    void childLeftBehind() {
        QFETCH(QByteArray, start);
        readProgram("cat " + path("image.bin").toUtf8() + "\n" + start + "\necho $! > " +
                    path("child").toUtf8() + "\nexit 0");
        const Result r = run();
        EXPECT_EXIT(r, 0);
        QVERIFY2(r.ms < 8000, r.describe().constData());  // the limit is 10 s
        QCOMPARE(eepromItem()["result"].toString(), QString("passed"));
        const QList<qint64> child = pidsIn("child");
        QCOMPARE(child.size(), 1);
        QVERIFY2(ProcessEnded(child[0]), "the program's child outlived the request");
    }

    // Standard error as one 65 KB line: the reason is cut to 300 characters
    // with "…" at the cut, in the progress line and in the report.
    void floodOnStandardError() {
        readProgram("head -c 65536 /dev/zero | tr '\\0' x >&2\nexit 1");
        const Result r = run();
        EXPECT_EXIT(r, 1);
        const QString reason = eepromItem()["reason"].toString();
        QVERIFY2(reason.endsWith(QString("x") + QChar(0x2026)), qPrintable(reason));
        QVERIFY2(reason.size() <= 400, qPrintable(QString::number(reason.size())));
        QVERIFY2(reason.count('x') == 299, qPrintable(reason));
        QString progress;
        for (const QString &line : QString::fromUtf8(r.out).split('\n'))
            if (line.startsWith("[5] ") && line.contains("failed")) progress = line;
        QVERIFY2(progress.endsWith(reason), r.describe().constData());
        QVERIFY(progress.size() < 500);
    }

    // A read that hangs, with a child of its own: one SIGINT stops it and its
    // child at once (the EEPROM item, the last of the run, fails and says
    // why, and the run ends cancelled as a stop during any other item does);
    // a second signal ends the tester at once. Neither outlives it.
    // The two are sent while the tester is stopped, so that both reach it
    // before it can act on the first: the run would otherwise end within
    // milliseconds of the first and leave nothing for the second to do. They
    // are of two kinds, as two pending signals of one kind are one; the
    // tester exits with the number of the one it takes second.
    void signalsEndAHangingProgram_data() {
        QTest::addColumn<bool>("second");
        QTest::newRow("one SIGINT") << false;
        QTest::newRow("SIGINT and SIGTERM") << true;
    }
    void signalsEndAHangingProgram() {
        QFETCH(bool, second);
        readProgram("sleep 300 &\necho $$ $! > " + path("pids.tmp").toUtf8() + "\nmv " +
                    path("pids.tmp").toUtf8() + " " + path("pids").toUtf8() + "\nwait");
        QProcess process;
        QElapsedTimer clock;
        clock.start();
        start(process);
        QTRY_COMPARE_WITH_TIMEOUT(pidsIn("pids").size(), 2, 20000);
        const QList<qint64> pids = pidsIn("pids");
        const pid_t tester = pid_t(process.processId());
        QElapsedTimer sent;
        sent.start();
        if (second) {
            QCOMPARE(::kill(tester, SIGSTOP), 0);
            QCOMPARE(::kill(tester, SIGINT), 0);
            QCOMPARE(::kill(tester, SIGTERM), 0);
            QCOMPARE(::kill(tester, SIGCONT), 0);
        } else {
            QCOMPARE(::kill(tester, SIGINT), 0);
        }
        const Result r = finish(process, clock);
        if (second) {
            QVERIFY2(r.ended(128 + SIGINT) || r.ended(128 + SIGTERM), r.describe().constData());
        } else {
            EXPECT_EXIT(r, 3);
        }
        QVERIFY2(sent.elapsed() < 5000, r.describe().constData());  // not the 10 s limit
        for (qint64 pid : pids)
            QTRY_VERIFY2(ProcessEnded(pid), "the program or its child outlived the tester");
        if (!second) {
            QCOMPARE(
                eepromItem()["reason"].toString(),
                QString("control device: EEPROM read failed: stopped: the tester received SIGINT"));
        }
    }
};

TEST_GUILESS_MAIN(TestEepromProgramRuns)
#include "tst_programs.moc"
