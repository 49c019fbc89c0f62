// The station's commands through the real program: --list-ports and its
// JSON on umockdev devices, --udev-rules from a station file, malformed
// station files and --port values, and --wait-for-cable with a cable that
// never comes and one that is plugged in while the program waits.
#include "umockbed.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "program.h"
#include "testmain.h"

using umockbed::UmockBed;

namespace {

using Result = testsupport::ProgramResult;

}  // namespace

class TestStationCommands : public QObject {
    Q_OBJECT

  private:
    // Replaced by init() before each test function and each data row, so no row sees another's
    // files. The helpers dereference it unchecked and must not be called from initTestCase() or a
    // _data function, which can run before the first init().
    std::unique_ptr<QTemporaryDir> dir;

    // Writes the bytes as given, with no text conversion, so the line numbers in expected messages
    // can be counted in the literal. A second call in the same test replaces the first file, as
    // both use the same name.
    QString writeStation(const QByteArray &text) const {
        const QString path = dir->filePath("station.ini");
        QFile file(path);
        // QVERIFY returns without a value and cannot stand in a function that returns a path, so a
        // failed write ends the whole test program here.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            qFatal("cannot write the station file");
        // The QFile is closed, and its buffer flushed, as the function returns; the program
        // started afterwards finds the complete text.
        return path;
    }

    testsupport::Launch launch(const QStringList &args) const {
        // The host's environment has UMOCKDEV_DIR; no station file of the host's.
        QProcessEnvironment env = testsupport::ProgramEnvironment(dir->path());
        // The config folder is not created here, so a run without --config has no default station
        // file unless the test makes one, as stationFileThatCannotBeRead() does.
        env.insert("XDG_CONFIG_HOME", dir->filePath("config"));
        return {args, env, dir->path()};
    }

    // For tests that prepare the QProcess first or act while the program runs. Start the clock
    // before this call and hand both to finish().
    void start(QProcess &process, const QStringList &args) const {
        testsupport::Start(process, CABLETEST_PROGRAM, launch(args));
    }

    // Static because it needs nothing from the test's folder, so it also serves a process started
    // with another environment than launch() gives.
    static Result finish(QProcess &process, const QElapsedTimer &clock) {
        return testsupport::Finish(process, 120000, &clock);
    }

    // Blocks until the program has ended or the limit of 120000 ms is reached, so everything the
    // program needs must be set up before the call.
    Result run(const QStringList &args) const {
        return testsupport::Run(CABLETEST_PROGRAM, launch(args), 120000);
    }

    // A missing file, malformed JSON and JSON that is not an object all give an empty object. A
    // comparison with an expected value then fails by itself, but a test that wants no file at all
    // has to ask QFile::exists().
    QJsonObject readJson(const QString &name) const {
        QFile file(dir->filePath(name));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

  private Q_SLOTS:
    // Qt Test runs this once before the first test, and a failure here skips all of them, rather
    // than letting each fail for want of the fake devices.
    void initTestCase() {
        QVERIFY2(UmockBed::preloaded(),
                 "run with LD_PRELOAD=libumockdev-preload.so.0 (umockdev-wrapper)");
    }
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    // Two USB adapters and a mainboard port, bound by socket, by cable and by
    // the default COM1 = /dev/ttyS0; the placeholder and the console are not
    // serial devices.
    void listPortsJson() {
        // Declared before both runs and destroyed at the end of the function, so the JSON and the
        // table describe the same devices.
        UmockBed bed;
        std::string error;
        QVERIFY2(bed.addStandardSet(&error), error.c_str());
        const QString station = writeStation(
            "[ports]\nCOM3=socket:pci-0000:00:14.0-usb-0:2:1.0\nCOM5=serial:2e8a:000a:W-0042\n");
        const Result r = run({"--config", station, "--list-ports", "--json"});
        EXPECT_EXIT(r, 0);
        const QJsonArray ports = QJsonDocument::fromJson(r.out).array();
        QCOMPARE(ports.size(), 3);
        // The map sorts by node, which makes the comparison independent of the order of the
        // listing. Two entries for one node would fall together here and leave fewer than three
        // keys.
        QMap<QString, QJsonObject> byNode;
        for (const QJsonValue &v : ports) byNode[v["node"].toString()] = v.toObject();
        QCOMPARE(byNode.keys(), (QStringList{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"}));

        const QJsonObject a = byNode["/dev/ttyUSB0"];
        QCOMPARE(a["com"].toString(), QString("COM3"));
        QCOMPARE(a["id_path"].toString(), QString(umockbed::kSocketA));
        QCOMPARE(a["driver"].toString(), QString("ftdi_sio"));
        QCOMPARE(a["by_id"].toString(),
                 QString("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0"));
        // Compares the whole object, so an additional member fails as well as a wrong one.
        QCOMPARE(a["usb"].toObject(), (QJsonObject{{"vid", "0403"},
                                                   {"pid", "6001"},
                                                   {"serial", "A1B2C3D4"},
                                                   {"manufacturer", "FTDI"},
                                                   {"product", "FT232R USB UART"}}));
        QVERIFY(a["held_by"].isArray());

        const QJsonObject b = byNode["/dev/ttyACM0"];
        QCOMPARE(b["com"].toString(), QString("COM5"));
        QCOMPARE(b["usb"]["serial"].toString(), QString("W-0042"));

        const QJsonObject s = byNode["/dev/ttyS0"];
        QCOMPARE(s["com"].toString(), QString("COM1"));
        // isNull() holds for a JSON null but not for a missing member, which reads as undefined.
        // The keys must therefore be present even for a port that is not on USB.
        QVERIFY(s["usb"].isNull());
        QVERIFY(s["by_id"].isNull());

        // The table: one line per device with its COM name, exit 0.
        const Result t = run({"--config", station, "--list-ports"});
        EXPECT_EXIT(t, 0);
        const QStringList lines = QString::fromUtf8(t.out).split('\n');
        // The space after the node keeps /dev/ttyS0 from matching a longer name such as
        // /dev/ttyS01. With no such line the result is empty and the contains() checks below fail.
        auto lineOf = [&](const QString &node) {
            for (const QString &l : lines)
                if (l.startsWith(node + ' ')) return l;
            return QString();
        };
        // The spaces on both sides match the whole column, so COM30 would not pass for COM3.
        QVERIFY2(lineOf("/dev/ttyUSB0").contains(" COM3 "), t.out.constData());
        QVERIFY2(lineOf("/dev/ttyACM0").contains(" COM5 "), t.out.constData());
        QVERIFY2(t.out.contains("3 serial devices found."), t.out.constData());
    }

    // The simulated cable's ports are listed as devices of driver "simulated".
    void listPortsSimulated() {
        const Result r = run({"--simulate", "--list-ports", "--json"});
        EXPECT_EXIT(r, 0);
        const QJsonArray ports = QJsonDocument::fromJson(r.out).array();
        // The loop below would pass over an empty list without complaint; this check stops first
        // and shows what was printed.
        QVERIFY2(!ports.isEmpty(), r.out.constData());
        QStringList coms;
        for (const QJsonValue &v : ports) {
            QCOMPARE(v["driver"].toString(), QString("simulated"));
            coms << v["com"].toString();
        }
        // Sorting removes the dependence on the listing order, while the list keeps duplicates, so
        // a third port or a repeated one still fails.
        coms.sort();
        QCOMPARE(coms, (QStringList{"COM1", "COM3"}));
    }

    // Needs no fake devices, as the expected rules follow from the bindings alone: a socket
    // becomes a match on ID_PATH, a serial binding becomes three matches on vendor, product and
    // serial number.
    void udevRules() {
        const QString station = writeStation(
            "[ports]\nCOM3=socket:pci-0000:00:14.0-usb-0:2:1.0\nCOM5=serial:0403:6001:A1B2C3\n");
        const Result r = run({"--config", station, "--udev-rules"});
        EXPECT_EXIT(r, 0);
        QStringList rules;
        // Splitting at line ends leaves an empty last entry, which is dropped along with the
        // comment lines; what remains must be exactly one rule per binding, in the order of the
        // file.
        for (const QString &l : QString::fromUtf8(r.out).split('\n'))
            if (!l.startsWith('#') && !l.isEmpty()) rules << l;
        QCOMPARE(rules,
                 (QStringList{
                     R"(SUBSYSTEM=="tty", ENV{ID_PATH}=="pci-0000:00:14.0-usb-0:2:1.0", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660")",
                     R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", ATTRS{serial}=="A1B2C3", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660")"}));
        // The exact comparison above has no such text in the rules, so this hint stands in one of
        // the comment lines that were filtered out.
        QVERIFY(r.out.contains("udevadm control --reload"));

        // A --port binding takes part; one a rule cannot carry is refused.
        const Result bad = run({"--config", station, "--port", "COM4=serial:0403:6001:A*", "--udev-rules"});
        // udev takes * in a match as a pattern, so a rule with A* would apply to every serial
        // number that starts with A.
        EXPECT_EXIT(bad, 2);
        QVERIFY2(bad.err.contains("COM4 (serial:0403:6001:A*)"), bad.err.constData());
        // The two bindings in the file are valid, yet nothing is printed for them: output
        // redirected to a rules file must not hold just part of the rules.
        QVERIFY(bad.out.isEmpty());
    }

    // Start-up errors: exit 2, naming the file, the line and the key, or the
    // option.
    void startUpErrors_data() {
        QTest::addColumn<QByteArray>("station");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("malformed binding in the file")
            << QByteArray("[station]\nname=x\n[ports]\nCOM3=ttyUSB0\n") << QStringList{"--list-ports"}
            << "station.ini:4: [ports] COM3:";
        QTest::newRow("settle_ms") << QByteArray("[station]\nsettle_ms=-1\n")
                                   << QStringList{"--udev-rules"} << "station.ini:2: [station] settle_ms:";
        QTest::newRow("--port") << QByteArray() << QStringList{"--port", "COM3=serial:0403:6001:", "--list-ports"}
                                << "--port COM3=serial:0403:6001:";
        QTest::newRow("--wait-for-cable value")
            << QByteArray() << QStringList{"--headless", "--wait-for-cable=soon"} << "--wait-for-cable";
        // Longer than the wait's timer can hold: refused, not cut short or
        // made endless.
        QTest::newRow("--wait-for-cable beyond 2^32 ms")
            << QByteArray() << QStringList{"--headless", "--simulate", "--wait-for-cable=4294968"}
            << "--wait-for-cable takes whole seconds from 0 to 2147483 (24 days), got '4294968'";
        QTest::newRow("--wait-for-cable beyond 2^31 ms")
            << QByteArray() << QStringList{"--headless", "--simulate", "--wait-for-cable=2147484"}
            << "got '2147484'";
        // Every command reads the station file, and refuses what it does not
        // know, naming the line, and says how to mend a comment.
        QTest::newRow("unknown group")
            << QByteArray("[Ports]\nCOM3=/dev/ttyS2\n") << QStringList{"--simulate", "--list-ports"}
            << "station.ini:1: [Ports]: unknown group; the groups are [ports], [station], "
               "[results], [eeprom], [cfx] and [slot1] to [slot16]";
        QTest::newRow("unknown results key")
            << QByteArray("[results]\nuri=sqlite:x.db\n") << QStringList{"--udev-rules"}
            << "station.ini:2: [results] uri: unknown key; [results] takes url";
        QTest::newRow("key twice") << QByteArray("[station]\nname=a\nname=b\n")
                                   << QStringList{"--simulate", "--list-ports"}
                                   << "station.ini:3: [station] name: given twice (also on line 2)";
        QTest::newRow("# comment")
            << QByteArray("# the station\n[station]\n") << QStringList{"--simulate", "--list-ports"}
            << "station.ini:1: comments start with ';', not '#'";
        QTest::newRow("comment after a value")
            << QByteArray("[station]\nsettle_ms=500 ; half a second\n")
            << QStringList{"--simulate", "--list-ports"}
            << "station.ini:2: [station] settle_ms: a comment after the value: comments stand on a "
               "line of their own, starting with ';'";
        QTest::newRow("escape sequence in the name")
            << QByteArray("[station]\nname=\x1b]0;owned\x07\n")
            << QStringList{"--simulate", "--list-ports"}
            << "station.ini:2: [station] name: holds a control character (U+001B)";
        QTest::newRow("binding the loader refuses")
            << QByteArray("[ports]\nCOM1=sim:COM1\n") << QStringList{"--simulate", "--list-ports"}
            << "station.ini:2: [ports] COM1: 'sim:COM1' is not socket:ID_PATH";
    }
    void startUpErrors() {
        QFETCH(QByteArray, station);
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Result r = run(QStringList{"--config", writeStation(station)} + args);
        EXPECT_EXIT(r, 2);
        QVERIFY2(r.err.contains(message.toUtf8()), r.describe().constData());
    }

    // --config names a file that must be there; only the default station
    // file may be missing. A file that is there but cannot be read is an
    // error, not an empty station.
    void stationFileThatCannotBeRead() {
        const Result missing =
            run({"--config", dir->filePath("none.ini"), "--simulate", "--list-ports"});
        EXPECT_EXIT(missing, 2);
        // Compares all of standard error, so a second message or a warning would fail too.
        QCOMPARE(missing.err,
                 "cabletest: " + dir->filePath("none.ini").toUtf8() + ": no such station file\n");

        // QFile::link takes the target first. gone.ini is never created, which leaves a link that
        // exists and points nowhere.
        QVERIFY(QFile::link(dir->filePath("gone.ini"), dir->filePath("link.ini")));
        const Result dangling =
            run({"--config", dir->filePath("link.ini"), "--simulate", "--list-ports"});
        EXPECT_EXIT(dangling, 2);
        QVERIFY2(dangling.err.contains("link.ini: a link to " + dir->filePath("gone.ini").toUtf8() +
                                       ", which is not there"),
                 dangling.describe().constData());

        // The default file in a folder its user may not read: the program
        // runs as nobody, as an operator whose folder lost its permissions.
        const QString folder = dir->filePath("config/cabletest");
        QVERIFY(QDir().mkpath(folder));
        QFile station(folder + "/station.ini");
        QVERIFY(station.open(QIODevice::WriteOnly));
        station.write("[station]\nname=x\n");
        station.close();
        // A QTemporaryDir is open to its owner only. Others get read and search permission here,
        // and search permission on config below, so that the refusal comes from the innermost
        // folder and not from one on the way to it.
        QVERIFY(QFile::setPermissions(dir->path(), QFile::ReadOwner | QFile::WriteOwner |
                                                       QFile::ExeOwner | QFile::ExeOther |
                                                       QFile::ReadOther));
        QVERIFY(QFile::setPermissions(
            dir->filePath("config"),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeOther));
        // With no rights for others on this folder, the program cannot even look up station.ini in
        // it. It has to tell this apart from a default file that is simply missing, which is
        // allowed.
        QVERIFY(
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcess process;
        QElapsedTimer clock;
        clock.start();
        QProcessEnvironment env = testsupport::ProgramEnvironment();
        env.insert("XDG_CONFIG_HOME", dir->filePath("config"));
        env.insert("XDG_DATA_HOME", dir->filePath("data"));
        // The runtime folder belongs to the user who runs the tests, not to the user the program
        // is about to become.
        env.remove("XDG_RUNTIME_DIR");
        // Permission bits do not hold back root, so setpriv changes to user and group 65534 and
        // drops the supplementary groups. Changing to another user takes privileges, which the
        // test itself must have. There is no --config, so the file is found through
        // XDG_CONFIG_HOME.
        testsupport::Start(process, CABLETEST_PROGRAM,
                           {{"--simulate", "--list-ports"},
                            env,
                            "/",
                            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
        const Result denied = finish(process, clock);
        EXPECT_EXIT(denied, 2);
        QVERIFY2(
            denied.err.contains(folder.toUtf8() + "/station.ini: cannot read the station file: "
                                                  "Permission denied"),
            denied.describe().constData());
    }

    // Output that cannot be written is an error with its reason.
    void fullStandardOutput_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("--list-ports") << QStringList{"--simulate", "--list-ports"};
        QTest::newRow("--list-ports --json") << QStringList{"--simulate", "--list-ports", "--json"};
        QTest::newRow("--udev-rules") << QStringList{"--udev-rules"};
        QTest::newRow("--version") << QStringList{"--version"};
    }
    void fullStandardOutput() {
        QFETCH(QStringList, args);
        // Gives --udev-rules a binding to print a rule for; without output there would be no
        // failed write to report.
        writeStation("[ports]\nCOM3=socket:pci-0000:00:14.0-usb-0:2:1.0\n");
        QProcess process;
        QElapsedTimer clock;
        clock.start();
        // Every write to /dev/full fails with "No space left on device". The redirection takes
        // effect when the process starts, so it must be set before start().
        process.setStandardOutputFile("/dev/full");
        start(process, QStringList{"--config", dir->filePath("station.ini")} + args);
        const Result r = finish(process, clock);
        EXPECT_EXIT(r, 2);
        QCOMPARE(r.err,
                 QByteArray("cabletest: cannot write standard output: No space left on device\n"));
    }

    // The longest wait the timer holds is taken: with the cable there at
    // once the run goes ahead.
    void longestWaitIsTaken() {
        // 2147483 s are 2147483000 ms, which still fit below 2147483647; one second more is
        // refused in startUpErrors(). If the program really waited that long, run() would reach
        // its own limit first.
        const Result r = run({"--headless", "--no-sound", "--simulate=line=instant", "--items",
                              "none", "--wait-for-cable=2147483"});
        EXPECT_EXIT(r, 0);
    }

    // The report names the station and the operator the record holds: from
    // the station file, and --operator over it.
    void reportNamesStationAndOperator() {
        // The name has a comma outside quotes and must stay one value, not become a list. The
        // operator reaches the file as "kim \"x\"" with its outer quotes, and is read as kim "x".
        writeStation("[station]\nname=Line 3,left\noperator=\"kim \\\"x\\\"\"\n");
        const QStringList args{"--config",
                               dir->filePath("station.ini"),
                               "--headless",
                               "--no-sound",
                               "--simulate=line=instant",
                               "--items",
                               "none",
                               "--report",
                               dir->filePath("report.json")};
        EXPECT_EXIT(run(args), 0);
        QJsonObject report = readJson("report.json");
        QCOMPARE(report["station"].toString(), QString("Line 3,left"));
        QCOMPARE(report["operator"].toString(), QString("kim \"x\""));
        // Same arguments and same report path, with one option added: the second report must
        // replace the first, or the old operator would still be read. The name also takes a letter
        // outside ASCII through the command line into the JSON.
        EXPECT_EXIT(run(args + QStringList{"--operator", "Zo\u00EB"}), 0);
        report = readJson("report.json");
        QCOMPARE(report["operator"].toString(), QString("Zo\u00EB"));
    }

    // No cable within the time: exit 4, and no run.
    void waitForCableTimesOut() {
        UmockBed bed;
        // A serial port is present, but not in the bound socket, so it must not count as the
        // awaited cable.
        QVERIFY(bed.add(umockbed::kMainboardPort));
        const Result r =
            run({"--headless", "--no-sound", "--port", "COM3=socket:pci-0000:00:14.0-usb-0:2:1.0",
                 "--wait-for-cable=1", "--report", dir->filePath("report.json")});
        EXPECT_EXIT(r, 4);
        QVERIFY2(r.out.startsWith("Waiting for cable ..."), r.describe().constData());
        QVERIFY2(r.err.contains("no cable at COM3 (socket pci-0000:00:14.0-usb-0:2:1.0) within 1 s"),
                 r.describe().constData());
        // Leaves ample room for start-up beside the wait of 1 s, yet is far below the limit in
        // run(), so a wait that ignores its value is noticed.
        QVERIFY(r.ms < 10000);
        QVERIFY(!QFile::exists(dir->filePath("report.json")));
    }

    // The simulated cable is plugged in 300 ms after start: one whole run,
    // whose report names the simulated cable by its USB serial number.
    void waitForSimulatedCable() {
        writeStation("[station]\nsettle_ms=100\n");
        const Result r = run({"--config", dir->filePath("station.ini"), "--headless", "--no-sound",
                              "--simulate=line=instant,wait-scale=0.1,plug-after=300,"
                              "usb-serial=SIM4242",
                              "--wait-for-cable=30", "--report", dir->filePath("report.json")});
        EXPECT_EXIT(r, 0);
        QVERIFY2(r.out.startsWith("Waiting for cable ...\n"), r.out.constData());
        QVERIFY2(r.out.trimmed().endsWith("OK"), r.out.constData());
        QVERIFY(r.ms >= 400);  // the plug, then the settle time
        const QJsonObject cable = readJson("report.json")["cable"].toObject();
        QCOMPARE(cable["serial"].toString(), QString("SIM4242"));
        // A missing member reads as an empty string, so this fails both when the node is absent
        // and when it is blank.
        QVERIFY(!cable["node"].toString().isEmpty());

        // Not in time: exit 4.
        const Result late = run({"--headless", "--no-sound", "--simulate=plug-after=5000",
                                 "--wait-for-cable=1"});
        // The plug comes after 5000 ms, while the wait ends after 1 s.
        EXPECT_EXIT(late, 4);
    }

    // The cable is plugged into the bound socket while the program waits: it
    // settles, runs once, and the report and trace name that cable.
    void waitForCableRunsWhenPlugged() {
        UmockBed bed;
        std::string error;
        QVERIFY(bed.add(umockbed::kMainboardPort));
        QVERIFY2(bed.acceptIoctls("/dev/ttyS0", &error), error.c_str());
        writeStation("[station]\nsettle_ms=200\n");
        // Declared after the bed and therefore destroyed before it: if a check returns early, the
        // program is ended while its fake devices still exist.
        QProcess process;
        QElapsedTimer clock;
        clock.start();
        start(process, {"--config", dir->filePath("station.ini"), "--headless", "--no-sound",
                        "--items", "none", "--port", "COM3=socket:pci-0000:00:14.0-usb-0:2:1.0",
                        "--wait-for-cable=60", "--report", dir->filePath("report.json"),
                        "--trace", dir->filePath("trace.jsonl")});
        QVERIFY(process.waitForStarted());
        // The adapter may be added only once the program is waiting; otherwise it could be found
        // at start-up and the plug event would go untested. peek() leaves the text in the buffer,
        // so it is not taken away from finish().
        QTRY_VERIFY_WITH_TIMEOUT(process.peek(1024).contains("Waiting for cable"), 20000);
        QVERIFY(bed.add(umockbed::kUsbAdapterA));
        QVERIFY2(bed.acceptIoctls("/dev/ttyUSB0", &error), error.c_str());
        // The event comes last, after the device exists and its ioctls are accepted, so that a
        // program reacting at once finds a port that is ready to be opened.
        bed.uevent(umockbed::kUsbAdapterASys, "add");
        const Result r = finish(process, clock);
        // Either code will do, because the test is about whether a run took place and not about
        // its verdict. A start-up error would give 2 and a wait that ran out 4.
        QVERIFY2(r.finished && (r.exitCode == 0 || r.exitCode == 1), r.describe().constData());

        const QJsonObject report = readJson("report.json");
        QCOMPARE(report["cable"].toObject(), (QJsonObject{{"node", "/dev/ttyUSB0"},
                                                         {"id_path", umockbed::kSocketA},
                                                         {"vid", "0403"},
                                                         {"pid", "6001"},
                                                         {"serial", "A1B2C3D4"}}));
        QFile trace(dir->filePath("trace.jsonl"));
        QVERIFY(trace.open(QIODevice::ReadOnly));
        int cables = 0;
        // The trace holds one JSON object per line. The empty piece after the last line end does
        // not parse, has no "ev" and is not counted.
        for (const QByteArray &line : trace.readAll().split('\n'))
            if (QJsonDocument::fromJson(line)["ev"].toString() == "cable") ++cables;
        // More than one such event would mean that the same plug was taken up twice.
        QCOMPARE(cables, 1);
    }
};

TEST_GUILESS_MAIN(TestStationCommands)
#include "tst_station.moc"
