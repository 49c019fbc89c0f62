// A profile's retest limit through the program: a cable that has failed its
// profile's full plan retests= times is not tested again, counted over every
// station a shared PostgreSQL server holds and over the station's own file
// when the server does not answer; an engineer's release (PAM and the
// engineers' group, under pam_wrapper) starts the count again.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "pgserver.h"
#include "program.h"
#include "ptypair.h"
#include "testmain.h"

namespace {

constexpr int kRetestLimitMs = 120000;
// A cable whose data wire is cut: every full run of it ends NG.
const char kBroken[] = "--simulate=line=instant,wait-scale=0.1,cut=tx,usb-serial=R0001";
const QString kStamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d";

// The whole line, with the date and time of the first run counted matched.
bool MatchesLine(const QString &line, const QString &pattern) {
    return QRegularExpression("^" + pattern + "$").match(line).hasMatch();
}

// EXPECT_EXIT for a result made in place (the macro reads its argument twice).
bool Ended(const testsupport::ProgramResult &r, int code) {
    if (!r.ended(code)) qWarning("%s", r.describe().constData());
    return r.ended(code);
}

}  // namespace

class TestRetests : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;

    void Write(const QString &name, const QByteArray &bytes) {
        QFile f(dir->filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    QString Path(const QString &name) const { return dir->filePath(name); }

    // The program as station `station` (its station file STATION.ini, its
    // own local results file under data-STATION); `password`, when given, is
    // its standard input, and PAM and the groups are the tests' own.
    testsupport::Launch Launch(const QString &station, const QStringList &args, bool pam) {
        testsupport::Launch launch{QStringList{"--config", Path(station + ".ini")} + args};
        launch.env = testsupport::ProgramEnvironment();
        launch.env.insert("TZ", "UTC");
        launch.env.insert("XDG_DATA_HOME", Path("data-" + station));
        launch.workDir = dir->path();
        if (pam) {
            launch.env.insert("LD_PRELOAD", "libpam_wrapper.so libnss_wrapper.so");
            for (const char *name :
                 {"PAM_WRAPPER", "PAM_WRAPPER_DISABLE_DEEPBIND", "UID_WRAPPER_DISABLE_DEEPBIND",
                  "NSS_WRAPPER_DISABLE_DEEPBIND"})
                launch.env.insert(name, "1");
            launch.env.insert("PAM_WRAPPER_SERVICE_DIR", CABLETEST_PAM_DIR "/services");
            launch.env.insert("NSS_WRAPPER_PASSWD", CABLETEST_PAM_DIR "/passwd");
            launch.env.insert("NSS_WRAPPER_GROUP", CABLETEST_PAM_DIR "/group");
            launch.env.insert("ASAN_OPTIONS", "detect_leaks=1:verify_asan_link_order=0");
        }
        return launch;
    }
    testsupport::ProgramResult Run(const QString &station, const QStringList &args,
                                   const QByteArray &password = {}) {
        testsupport::Launch launch = Launch(station, args, !password.isNull());
        if (!password.isNull()) {
            launch.env.insert("TEST_PASSWORD", QString::fromUtf8(password));
            launch.prefix = {"sh", "-c", "printf '%s\\n' \"$TEST_PASSWORD\" | exec \"$@\"", "sh"};
        }
        return testsupport::Run(CABLETEST_PROGRAM, launch, kRetestLimitMs);
    }
    testsupport::ProgramResult Test(const QString &station, const QStringList &more = {}) {
        return Run(station, QStringList{"--headless", "--no-sound", kBroken} + more);
    }
    testsupport::ProgramResult Release(const QString &station, const QString &engineer,
                                       const QByteArray &password) {
        return Run(station,
                   {"results", "--release", "R0001", "--reason", "DE-9 shell resoldered",
                    "--engineer", engineer},
                   password);
    }
    void Station(const QString &name, const QString &url) {
        Write(name + ".ini", "[station]\nname=" + name.toUtf8() +
                                 "\nprofiles=profiles\nprofile=QX\nengineers=qa\n[results]\nurl=" +
                                 url.toUtf8() + "\n");
    }

  private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(QDir(dir->path()).mkdir("profiles"));
        Write("profiles/QX.ini",
              "[profile]\npart_number=QX7150-USB-A\nrevision=3\nitems=1,2,3\n"
              "signals=rts,dtr,cts,dsr\nretests=2\n");
        Write("profiles/other.ini",
              "[profile]\npart_number=QX7140-USB-B\nrevision=1\nitems=1,2,3\n"
              "signals=rts,dtr,cts,dsr\nretests=2\n");
    }
    void cleanup() { dir.reset(); }

    // Two stations share one server: a cable's NG runs on both count
    // together (a partial run and another profile's do not), the refusal
    // comes before any item and stores no run, an engineer's release on one
    // station starts the count again on the other, and without the server
    // a station counts its own runs and says so.
    void limitAcrossTwoStations() {
        PgServer pg;
        QVERIFY2(pg.Start(), qPrintable(pg.Error()));
        Station("A-01", pg.Url());
        Station("A-02", pg.Url());

        testsupport::ProgramResult r = Test("A-01");
        EXPECT_EXIT(r, 1);
        QVERIFY(Ended(Test("A-02", {"--items", "1"}), 1));        // partial: not counted
        QVERIFY(Ended(Test("A-02", {"--profile", "other"}), 1));  // another profile
        QVERIFY(Ended(Test("A-02"), 1));
        r = Test("A-01");
        EXPECT_EXIT(r, 2);
        QCOMPARE(r.errLines().size(), qsizetype(1));
        QVERIFY2(MatchesLine(r.errLines().first(),
                             "cabletest: Retest limit reached: 2 NG runs since " + kStamp +
                                 " on stations A-01, A-02: send to repair"),
                 r.describe().constData());
        QCOMPARE(Run("A-02", {"results", "--results-db", pg.Url(), "--format", "json"})
                     .out.count("\"run_id\""),
                 4);
        // What the count found, as the windows and the station read it.
        r = Run("A-02", {"results", "--retests", "R0001", "--profile", "QX"});
        EXPECT_EXIT(r, 0);
        QCOMPARE(r.outLines().value(0), "2 NG runs counted (every station's)");
        QCOMPARE(r.outLines().size(), qsizetype(3));

        // Released on A-02, seen by A-01 through the server.
        r = Release("A-02", "alice", "alice-pass");
        EXPECT_EXIT(r, 0);
        QCOMPARE(r.outLines(),
                 QStringList{"released cable R0001: its NG runs count again from now"});
        QCOMPARE(
            Run("A-01", {"results", "--retests", "R0001", "--profile", "QX", "--format", "json"})
                .out.trimmed(),
            "{\"every_station\":true,\"runs\":[]}");
        QVERIFY(Ended(Test("A-01"), 1));
        QVERIFY(Ended(Test("A-01"), 1));
        r = Test("A-01");
        EXPECT_EXIT(r, 2);
        QVERIFY2(
            MatchesLine(r.errLines().value(0), "cabletest: Retest limit reached: 2 NG runs since " +
                                                   kStamp + " on station A-01: send to repair"),
            r.describe().constData());

        // Without the server, A-01 knows only its own runs, and not the
        // release made on A-02.
        QVERIFY2(pg.Stop(), qPrintable(pg.Error()));
        r = Test("A-01");
        EXPECT_EXIT(r, 2);
        QVERIFY2(MatchesLine(r.errLines().value(0),
                             "cabletest: Retest limit reached: 3 NG runs since " + kStamp +
                                 " on station A-01 \\(this station's runs only: the results "
                                 "server did not answer\\): send to repair"),
                 r.describe().constData());
    }

    // The release signs the engineer in as the unlock does: a wrong password
    // and a user outside the group are refused with their reasons and store
    // nothing; a right one stores the event, named by the engineer, with
    // the serial number and the reason, after which the cable is tested.
    void releaseThroughPam() {
        const QString db = "sqlite:" + Path("results.db");
        Station("A-01", db);
        QVERIFY(Ended(Test("A-01"), 1));
        QVERIFY(Ended(Test("A-01"), 1));
        QVERIFY(Ended(Test("A-01"), 2));

        struct Attempt {
            const char *engineer;
            QByteArray password;
            const char *line;
        };
        for (const Attempt &a : {
                 Attempt{"alice", "wrong", "not released: wrong user name or password"},
                 Attempt{"nobody", "x", "not released: wrong user name or password"},
                 Attempt{"bob", "bob-pass", "not released: bob is not in the group qa"},
                 Attempt{"alice", "", "not released: wrong user name or password"},
             }) {
            const testsupport::ProgramResult r = Release("A-01", a.engineer, a.password);
            EXPECT_EXIT(r, 2);
            QCOMPARE(r.errLines(),
                     QStringList{QString("cabletest: results: --release: ") + a.line});
            QVERIFY2(!r.err.contains(a.password) || a.password.isEmpty() ||
                         QByteArray(a.line).contains(a.password),
                     r.describe().constData());
        }
        QVERIFY(!Run("A-01", {"results", "--events", "--format", "json"}).out.contains("retest"));
        // Each refused attempt is on the trail, its password nowhere.
        const testsupport::ProgramResult failed =
            Run("A-01", {"results", "--events", "--kind", "release-failed", "--format", "csv"});
        EXPECT_EXIT(failed, 0);
        QStringList tried;
        for (const QString &line : failed.outLines().mid(1)) tried << line.section(',', 4, 7);
        QCOMPARE(tried, (QStringList{
                            "release-failed,alice,R0001,wrong user name or password",
                            "release-failed,nobody,R0001,wrong user name or password",
                            "release-failed,bob,R0001,bob is not in the group qa",
                            "release-failed,alice,R0001,wrong user name or password",
                        }));
        QVERIFY(!failed.out.contains("wrong,") && !failed.out.contains("bob-pass"));
        QVERIFY(Ended(Test("A-01"), 2));

        QVERIFY(Ended(Release("A-01", "alice", "alice-pass"), 0));
        const testsupport::ProgramResult events =
            Run("A-01", {"results", "--events", "--kind", "retest-released", "--format", "json"});
        EXPECT_EXIT(events, 0);
        const QJsonArray list = QJsonDocument::fromJson(events.out).array();
        QCOMPARE(list.size(), qsizetype(1));
        const QJsonObject e = list[0].toObject();
        QCOMPARE(e["user"].toString(), QString("alice"));
        QCOMPARE(e["station"].toString(), QString("A-01"));
        QCOMPARE(e["new"].toString(), QString("R0001"));
        QCOMPARE(e["detail"].toString(), QString("DE-9 shell resoldered"));
        QVERIFY(Ended(Test("A-01"), 1));  // tested again
    }

    // After five refused releases in a row the next waits, whatever its
    // password, before it asks for one; a release in between starts the
    // count again.
    void fiveFailedReleasesWait() {
        Station("A-01", "sqlite:" + Path("results.db"));
        for (int i = 0; i < 4; ++i) QVERIFY(Ended(Release("A-01", "alice", "wrong"), 2));
        QVERIFY(Ended(Release("A-01", "alice", "alice-pass"), 0));
        for (int i = 0; i < 5; ++i) QVERIFY(Ended(Release("A-01", "alice", "wrong"), 2));
        const testsupport::ProgramResult r = Release("A-01", "alice", "alice-pass");
        EXPECT_EXIT(r, 2);
        QVERIFY2(MatchesLine(r.errLines().value(0),
                             "cabletest: results: --release: 5 failed releases in a row: wait "
                             "(30|29|28) s before the next"),
                 r.describe().constData());
        QCOMPARE(r.errLines().size(), qsizetype(1));
        QCOMPARE(
            Run("A-01", {"results", "--events", "--kind", "retest-released", "--format", "csv"})
                .outLines()
                .size(),
            qsizetype(2));  // the head and the one release
    }

    // On a terminal the password is asked for on standard error and read
    // without echo: the terminal shows the line end, never the password.
    void releaseReadsTheTerminalWithoutEcho() {
        Station("A-01", "sqlite:" + Path("results.db"));
        testsupport::Pty tty(testsupport::Pty::kKeepSlave);
        QVERIFY(tty.ok());
        termios mode{};
        QVERIFY(::tcgetattr(tty.slave, &mode) == 0);
        QVERIFY(mode.c_lflag & ECHO);  // a terminal as a login has it
        QProcess p;
        p.setStandardInputFile(tty.path());
        testsupport::Start(
            p, CABLETEST_PROGRAM,
            Launch("A-01",
                   {"results", "--release", "R0001", "--reason", "rewired", "--engineer", "alice"},
                   true));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("Password for alice: "),
                                 kRetestLimitMs);
        QVERIFY(::write(tty.master, "alice-pass\n", 11) == 11);
        const testsupport::ProgramResult r = testsupport::Finish(p, kRetestLimitMs);
        EXPECT_EXIT(r, 0);
        QCOMPARE(r.outLines(),
                 QStringList{"released cable R0001: its NG runs count again from now"});
        tty.setNonBlocking();
        char shown[256];
        const ssize_t n = ::read(tty.master, shown, sizeof shown);
        QVERIFY2(n > 0 && !QByteArray(shown, int(n)).contains("alice-pass"),
                 QByteArray(shown, int(std::max<ssize_t>(n, 0))).constData());
        QVERIFY(QByteArray(shown, int(n)).contains('\n'));
        // The terminal is given back as it was.
        QVERIFY(::tcgetattr(tty.slave, &mode) == 0);
        QVERIFY(mode.c_lflag & ECHO);
    }

    // Ctrl+C at the prompt ends the program with the terminal's echo back.
    void interruptAtThePromptGivesTheEchoBack() {
        Station("A-01", "sqlite:" + Path("results.db"));
        testsupport::Pty tty(testsupport::Pty::kKeepSlave);
        QVERIFY(tty.ok());
        QProcess p;
        p.setStandardInputFile(tty.path());
        testsupport::Start(
            p, CABLETEST_PROGRAM,
            Launch("A-01",
                   {"results", "--release", "R0001", "--reason", "rewired", "--engineer", "alice"},
                   true));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += p.readAllStandardError()).contains("Password for alice: "),
                                 kRetestLimitMs);
        termios mode{};
        QVERIFY(::tcgetattr(tty.slave, &mode) == 0);
        QVERIFY(!(mode.c_lflag & ECHO));  // while it reads
        QCOMPARE(::kill(pid_t(p.processId()), SIGINT), 0);
        QVERIFY(p.waitForFinished(kRetestLimitMs));
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);  // ended by the signal
        QVERIFY(::tcgetattr(tty.slave, &mode) == 0);
        QVERIFY(mode.c_lflag & ECHO);
    }

    // What a release needs is said before any password is asked for.
    void releaseRefusals_data() {
        QTest::addColumn<QByteArray>("station");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("line");
        const QByteArray plain = "[station]\nname=A-01\nengineers=qa\n";
        QTest::newRow("no reason")
            << plain << QStringList{"--release", "R0001", "--engineer", "alice"}
            << "cabletest: results: --release needs --reason with a value (see cabletest results "
               "--help)";
        QTest::newRow("no engineer")
            << plain << QStringList{"--release", "R0001", "--reason", "x"}
            << "cabletest: results: --release needs --engineer with a value (see cabletest "
               "results --help)";
        QTest::newRow("with --summary")
            << plain << QStringList{"--release",  "R0001", "--reason", "x",
                                    "--engineer", "alice", "--summary"}
            << "cabletest: results: --summary does not go with --release (see cabletest results "
               "--help)";
        QTest::newRow("reason alone") << plain << QStringList{"--reason", "x"}
                                      << "cabletest: results: --reason goes with --release (see "
                                         "cabletest results --help)";
        QTest::newRow("no engineers' group")
            << QByteArray("[station]\nname=A-01\n")
            << QStringList{"--release", "R0001", "--reason", "x", "--engineer", "alice"}
            << "cabletest: results: --release: the station file names no group of engineers "
               "([station] engineers=), so nobody may release a cable";
    }
    void releaseRefusals() {
        QFETCH(QByteArray, station);
        QFETCH(QStringList, args);
        QFETCH(QString, line);
        Write("A-01.ini", station);
        const testsupport::ProgramResult r =
            Run("A-01", QStringList{"results", "--results-db", "sqlite:" + Path("r.db")} + args,
                "alice-pass");
        EXPECT_EXIT(r, 2);
        QCOMPARE(r.errLines(), QStringList{line});
    }

    // A station's slot whose cable has reached the limit starts no child:
    // its line says why.
    void slotRefusesACableSentToRepair() {
        const QString db = "sqlite:" + Path("results.db");
        Write("seed.ini", "[station]\nname=line-3\nprofiles=profiles\nprofile=QX\n");
        Write("line-3.ini",
              "[station]\nname=line-3\nsettle_ms=0\nprofiles=profiles\nprofile=QX\n"
              "[slot1]\ndevice=/dev/ttyS12\nconnect=/dev/ttyS13\n"
              "simulate=line=instant,wait-scale=0.1,cycle=0:0\n"
              "[slot2]\ndevice=/dev/ttyS14\nconnect=/dev/ttyS15\n"
              "simulate=line=instant,wait-scale=0.1,cut=tx,usb-serial=R0001\n");
        for (int i = 0; i < 2; ++i)
            QVERIFY(
                Ended(Run("seed", {"--headless", "--no-sound", "--results-db", db, kBroken}), 1));
        const testsupport::ProgramResult r = Run(
            "line-3", {"--headless", "--station", "--simulate", "--results-db", db, "--runs", "2"});
        EXPECT_EXIT(r, 0);
        const QStringList lines = r.outLines().filter("[slot 2]");
        QCOMPARE(lines.size(), qsizetype(2));
        QVERIFY2(MatchesLine(lines[1],
                             "\\[slot 2\\] not started: Retest limit reached: 2 NG runs "
                             "since " +
                                 kStamp + " on station line-3: send to repair"),
                 r.describe().constData());
    }
};

TEST_GUILESS_MAIN(TestRetests)
#include "tst_retests.moc"
