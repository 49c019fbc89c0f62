// A locked station through the program: every option that would change the
// plan is refused with one line and exit 2, before anything runs; the
// simulated cable and the options that do not touch the plan stay allowed;
// a station's children take the plan their station hands them.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "program.h"
#include "testmain.h"

namespace {

constexpr const char *kInstant = "--simulate=line=instant,wait-scale=0.1";

}  // namespace

class TestLockedStation : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir;

    QString Write(const QString &name, const QByteArray &text) {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    testsupport::ProgramResult Run(const QStringList &args, int limitMs = 60000) {
        testsupport::Launch launch;
        launch.args = args;
        launch.env = testsupport::ProgramEnvironment();
        launch.env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        launch.env.insert("XDG_DATA_HOME", dir.filePath("data"));
        launch.workDir = dir.path();
        return testsupport::Run(CABLETEST_PROGRAM, launch, limitMs);
    }

    QString Locked() {
        return Write("locked.ini",
                     "[station]\nname=A-01\nsettle_ms=0\nlocked=true\nengineers=qa\n");
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        Write("image.txt", "00 01\n");
    }

    void planOptionsRefused_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("line");
        const QString tail = " (an engineer unlocks the station in the window)";
        auto row = [&](const char *name, QStringList options, const QString &what) {
            QTest::newRow(name) << options
                                << "cabletest: the station is locked: " +
                                       options.first().section('=', 0, 0) + " would change " +
                                       what + tail;
        };
        row("--items", {"--items", "none", kInstant}, "the items that run");
        row("--items all", {"--items=1,2,3,5", kInstant}, "the items that run");
        row("--signals", {"--signals", "all", kInstant}, "the signal rows that run");
        row("--eeprom-text", {"--eeprom-text", "image.txt", kInstant},
            "the expected EEPROM content");
        row("--write-eeprom", {"--write-eeprom", kInstant}, "whether the EEPROM is written");
        row("--device-port", {"--device-port", "COM2", kInstant}, "the device port");
        row("--connect-port", {"--connect-port", "COM4", kInstant}, "the connect port");
        row("--port", {"--port", "COM3=/dev/ttyS9"}, "the ports' bindings");
        // The first plan option given is named, wherever it stands.
        row("after others", {"--connect-port", "COM4", "--items", "none", kInstant},
            "the connect port");
    }
    void planOptionsRefused() {
        QFETCH(QStringList, options);
        QFETCH(QString, line);
        const QString db = dir.filePath("refused.db");
        const auto r =
            Run(QStringList{"--headless", "--config", Locked(), "--results-db", "sqlite:" + db} +
                options);
        EXPECT_EXIT(r, 2);
        QCOMPARE(r.errLines(), QStringList{line});
        QCOMPARE(r.out, QByteArray());
        QVERIFY2(!QFile::exists(db), "nothing ran, nothing was stored");
    }

    // The window is held to the same plan: the options never reach it.
    void windowRefusesThemToo() {
        const auto r = Run({"--config", Locked(), "--items", "none", kInstant});
        EXPECT_EXIT(r, 2);
        QCOMPARE(r.errLines().size(), 1);
        QVERIFY(r.errLines().first().startsWith("cabletest: the station is locked: --items"));
    }

    // The simulated cable is allowed (a station locked for training), with
    // the plan of the start-up defaults; its record says it is simulated.
    void simulatedRunAllowed() {
        const QString report = dir.filePath("report.json");
        const auto r =
            Run({"--headless", "--config", Locked(), kInstant, "--report", report, "--operator",
                 "kim", "--no-sound", "--results-db", "sqlite:" + dir.filePath("sim.db")});
        EXPECT_EXIT(r, 0);
        QCOMPARE(r.lastOutLine(), QString("OK"));
        QFile file(report);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
        QVERIFY2(json.value("simulated").toBool(), file.fileName().toUtf8());
    }

    // The same options on a station that is not locked run as always.
    void unlockedStationTakesThem() {
        const QString open =
            Write("open.ini", "[station]\nsettle_ms=0\nlocked=false\nengineers=qa\n");
        const auto r = Run({"--headless", "--config", open, "--items", "none", kInstant,
                            "--results-db", "sqlite:" + dir.filePath("open.db")});
        EXPECT_EXIT(r, 0);
    }

    // A station of slots hands each child its ports and switches: the
    // children of a locked station run. Started by hand as a child would
    // be, the same line is refused.
    void slotsOfALockedStation() {
        const QString slotFile = Write("slots.ini",
                                       "[station]\nsettle_ms=0\nlocked=true\nengineers=qa\n"
                                       "[slot1]\ndevice=/dev/ttyS20\nconnect=/dev/ttyS21\n"
                                       "simulate=line=instant,wait-scale=0.1\n");
        auto r = Run({"--headless", "--station", "--simulate", "--runs", "1", "--config", slotFile,
                      "--results-db", "sqlite:" + dir.filePath("slots.db")},
                     120000);
        EXPECT_EXIT(r, 0);
        r = Run({"--headless", "--station", "--simulate", "--runs", "1", "--config", slotFile,
                 "--items", "none"});
        EXPECT_EXIT(r, 2);
        QVERIFY(r.errLines().first().startsWith("cabletest: the station is locked: --items"));
        r = Run({"--headless", "--slot", "1", "--run-id", "0b3c5e0e-6f3c-4c55-9d3e-1d2f3a4b5c6d",
                 "--slot-name", "one", "--simulate=line=instant", "--config", slotFile, "--items",
                 "none"});
        EXPECT_EXIT(r, 2);
        QVERIFY(r.errLines().first().startsWith("cabletest: the station is locked: --items"));
    }
};

TEST_GUILESS_MAIN(TestLockedStation)
#include "tst_lockedstation.moc"
