// The station file (good and malformed files, the atomic save), --port
// overrides, the port list's COM names and JSON, and the udev rules.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "portlist.h"
#include "stationfile.h"
#include "udevrules.h"

namespace {

core::PortBinding Binding(const std::string &text) {
    core::PortBinding b;
    std::string error;
    if (!core::ParsePortBinding(text, &b, &error)) qFatal("bad binding in test: %s", text.c_str());
    return b;
}

// Two devices and a fixed COM map; enough to show how COM names are found.
class ListedBackend : public plat::Backend {
  public:
    std::vector<plat::PortInfo> ports;
    std::map<std::string, std::string> comToNode;
    std::vector<plat::PortInfo> listPorts() override { return ports; }
    std::string describePort(const std::string &name) override { return "map of " + name; }
    std::optional<plat::PortInfo> findPort(const std::string &name) override {
        const auto it = comToNode.find(name);
        if (it == comToNode.end()) {
            plat::SetLastError(plat::ERROR_FILE_NOT_FOUND, "no device in this socket");
            return std::nullopt;
        }
        for (const plat::PortInfo &p : ports)
            if (p.node == it->second) return p;
        return std::nullopt;
    }
    std::unique_ptr<plat::SerialLine> openPort(const std::string &) override { return nullptr; }
    std::unique_ptr<plat::ControlDevice> openControlDevice(const std::string &) override {
        return nullptr;
    }
};

}  // namespace

class TestStationFile : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir dir;

    int files = 0;

    // Each text gets a file of its own: QSettings caches a file by its path,
    // size and time stamp, so two texts of one length written within the same
    // millisecond to one path would read back as the first.
    QString write(const QByteArray &text, const QString &name = "station.ini") {
        const QString path = dir.filePath(QString("%1-%2").arg(++files).arg(name));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

  private slots:
    void goodFiles_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("com3");
        QTest::addColumn<int>("settle");
        QTest::addColumn<bool>("autoStart");
        QTest::addColumn<QStringList>("read");
        QTest::newRow("empty file") << QByteArray() << "" << 500 << false << QStringList();
        QTest::newRow("three forms and settings")
            << QByteArray("; a station\n[ports]\nCOM3=socket:pci-0000:00:14.0-usb-0:2:1.0\n"
                          "COM1=/dev/ttyS0\nCOM5=serial:0403:6001:A1B2C3\n"
                          "[station]\nname=Line 3\noperator=kim\nsettle_ms=250\nauto_start=true\n"
                          "[results]\nurl=sqlite:///tmp/r.db\n")
            << "socket:pci-0000:00:14.0-usb-0:2:1.0" << 250 << true << QStringList();
        QTest::newRow("upper-case ids kept lower")
            << QByteArray("[ports]\ncom3 = serial:0403:60EA:X 9\n") << "serial:0403:60ea:X 9" << 500
            << false << QStringList();
        QTest::newRow("serial with a comma")
            << QByteArray("[ports]\nCOM3=serial:0403:6001:A1,B2\n") << "serial:0403:6001:A1,B2"
            << 500 << false << QStringList();
        QTest::newRow("eeprom program with quoted words")
            << QByteArray("[eeprom]\nread=\"/opt/x tool --read '{node} a' \\\"b c\\\"\"\n") << ""
            << 500 << false << QStringList{"/opt/x", "tool", "--read", "{node} a", "b c"};
        QTest::newRow("eeprom program, plain words")
            << QByteArray("[eeprom]\nread=/usr/bin/eetool -r -s {serial}\nwrite=/usr/bin/eetool -w\n")
            << "" << 500 << false << QStringList{"/usr/bin/eetool", "-r", "-s", "{serial}"};
    }
    void goodFiles() {
        QFETCH(QByteArray, text);
        QFETCH(QString, com3);
        QFETCH(int, settle);
        QFETCH(bool, autoStart);
        QFETCH(QStringList, read);
        StationSettings s;
        QString error;
        QVERIFY2(LoadStationFile(write(text), &s, &error), qPrintable(error));
        QCOMPARE(s.ports.count(3) ? QString::fromStdString(core::FormatPortBinding(s.ports[3]))
                                  : QString(),
                 com3);
        QCOMPARE(s.settleMs, settle);
        QCOMPARE(s.autoStart, autoStart);
        QStringList argv;
        for (const std::string &w : s.eepromRead) argv << QString::fromStdString(w);
        QCOMPARE(argv, read);
    }

    void missingFileIsAnEmptyStation() {
        StationSettings s;
        QString error;
        QVERIFY(LoadStationFile(dir.filePath("none/station.ini"), &s, &error));
        QVERIFY(s.ports.empty());
        QVERIFY(!s.name.isEmpty());  // the host name
    }

    void malformedFiles_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("where");  // line and key the message must name
        QTest::newRow("COM10") << QByteArray("[ports]\nCOM10=/dev/ttyS0\n") << ":2: [ports] COM10:";
        QTest::newRow("not a binding")
            << QByteArray("[ports]\nCOM1=/dev/ttyS0\n\nCOM3=ttyUSB0\n") << ":4: [ports] COM3:";
        QTest::newRow("bad vid") << QByteArray("[ports]\nCOM3=serial:403:6001:A\n")
                                 << ":2: [ports] COM3:";
        QTest::newRow("empty socket") << QByteArray("[ports]\nCOM3=socket:\n") << ":2: [ports] COM3:";
        QTest::newRow("settle not a number")
            << QByteArray("[station]\nsettle_ms=fast\n") << ":2: [station] settle_ms:";
        QTest::newRow("settle too long")
            << QByteArray("[station]\nsettle_ms=600000\n") << ":2: [station] settle_ms:";
        QTest::newRow("auto_start yes")
            << QByteArray("[station]\nname=x\nauto_start=yes\n") << ":3: [station] auto_start:";
        QTest::newRow("unknown station key")
            << QByteArray("[station]\nsettle=100\n") << ":2: [station] settle:";
        QTest::newRow("unbalanced quote")
            << QByteArray("[eeprom]\nread=\"tool 'x\"\n") << ":2: [eeprom] read:";
        QTest::newRow("semicolon the INI format would cut")
            << QByteArray("[eeprom]\nwrite=tool;rm x\n") << ":2: [eeprom] write:";
        QTest::newRow("quote the INI format would eat")
            << QByteArray("[eeprom]\nread=tool \"a b\"\n") << ":2: [eeprom] read:";
        QTest::newRow("no program") << QByteArray("[eeprom]\nread=\"\"\n") << ":2: [eeprom] read:";
        QTest::newRow("line without =") << QByteArray("[ports]\nCOM3 /dev/ttyS2\n") << ":2: not";
        QTest::newRow("# is no comment") << QByteArray("[station]\n; fine\n#name=x\n")
                                         << ":3: [station] #name: unknown key";
    }
    void malformedFiles() {
        QFETCH(QByteArray, text);
        QFETCH(QString, where);
        const QString path = write(text);
        StationSettings s;
        QString error;
        QVERIFY(!LoadStationFile(path, &s, &error));
        QVERIFY2(error.startsWith(path + where), qPrintable(error));
    }

    void saveIsAtomicAndKeepsOtherKeys() {
        const QString path = write(
            "[ports]\nCOM1=/dev/ttyS0\nCOM3=socket:old\n[station]\nname=Line 3\nsettle_ms=200\n"
            "[results]\nurl=\"postgresql://db/x?a=1,b=2\"\n"
            "[eeprom]\nread=\"tool --read '{node} x' \\\"y;z\\\"\"\n[other]\nkey=kept\n");
        StationSettings before;
        QString error;
        QVERIFY2(LoadStationFile(path, &before, &error), qPrintable(error));
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        StationSettings changed = before;
        changed.ports.erase(1);
        changed.ports[3] = Binding("serial:0403:6001:NEW,1");
        changed.ports[9] = Binding("/dev/serial/by-id/usb-FTDI_x-if00-port0");
        changed.autoStart = true;
        QVERIFY2(SaveStationFile(path, changed, &error), qPrintable(error));

        StationSettings after;
        QVERIFY2(LoadStationFile(path, &after, &error), qPrintable(error));
        QCOMPARE(after.ports, changed.ports);
        QVERIFY(after.autoStart);
        QCOMPARE(after.name, QString("Line 3"));
        QCOMPARE(after.settleMs, 200);
        QCOMPARE(after.resultsUrl, QString("postgresql://db/x?a=1,b=2"));
        QCOMPARE(after.eepromRead, before.eepromRead);
        QCOMPARE(QSettings(path, QSettings::IniFormat).value("other/key").toString(), QString("kept"));
        QCOMPARE(QFile::permissions(path),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                     QFileDevice::WriteUser);
        // Nothing is left beside it.
        QCOMPARE(QDir(dir.path()).entryList({".station-*"}, QDir::Hidden | QDir::Files), QStringList());
    }

    void saveCreatesFileAndFolder() {
        const QString path = dir.filePath("new/cabletest/station.ini");
        StationSettings s;
        s.ports[3] = Binding("socket:pci-0000:00:14.0-usb-0:1:1.0");
        QString error;
        QVERIFY2(SaveStationFile(path, s, &error), qPrintable(error));
        StationSettings back;
        QVERIFY2(LoadStationFile(path, &back, &error), qPrintable(error));
        QCOMPARE(back.ports, s.ports);
        QVERIFY(!back.autoStart);
    }

    // The rename fails (the name is a folder): the reason names the file and
    // the copy that was being edited is gone.
    void saveFailureLeavesNothingBehind() {
        QVERIFY(QDir(dir.path()).mkpath("taken/station.ini"));
        const QString path = dir.filePath("taken/station.ini");
        StationSettings s;
        s.ports[3] = Binding("/dev/ttyS2");
        QString error;
        QVERIFY(!SaveStationFile(path, s, &error));
        QVERIFY2(error.startsWith(path + ": "), qPrintable(error));
        QCOMPARE(QDir(dir.filePath("taken")).entryList(QDir::Hidden | QDir::Files), QStringList());
    }

    void portOverrides_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("binding");  // empty: refused
        QTest::newRow("socket") << "COM3=socket:pci-0000:00:14.0-usb-0:2:1.0"
                                << "socket:pci-0000:00:14.0-usb-0:2:1.0";
        QTest::newRow("cable") << "COM3=serial:0403:6001:A1" << "serial:0403:6001:A1";
        QTest::newRow("path") << "COM1=/dev/ttyUSB0" << "/dev/ttyUSB0";
        QTest::newRow("relative path") << "COM1=ttyUSB0" << "";
        QTest::newRow("COM0") << "COM0=/dev/ttyS0" << "";
        QTest::newRow("no =") << "COM3" << "";
        QTest::newRow("empty") << "COM3=" << "";
        QTest::newRow("short serial") << "COM3=serial:0403:6001" << "";
    }
    void portOverrides() {
        QFETCH(QString, argument);
        QFETCH(QString, binding);
        std::map<int, core::PortBinding> ports{{3, Binding("/dev/ttyS2")}};
        std::string error;
        const bool ok = ParsePortOverride(argument.toStdString(), &ports, &error);
        QCOMPARE(ok, !binding.isEmpty());
        if (!ok) {
            QVERIFY2(error.rfind("--port", 0) == 0, error.c_str());
            QCOMPARE(QString::fromStdString(core::FormatPortBinding(ports[3])), QString("/dev/ttyS2"));
            return;
        }
        const int n = argument.mid(3, 1).toInt();
        QCOMPARE(QString::fromStdString(core::FormatPortBinding(ports[n])), binding);
    }

    void portListNamesTheComPort() {
        ListedBackend backend;
        plat::PortInfo usb{"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0",
                           "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
                           "pci-0000:00:14.0-usb-0:2:1.0", "ftdi_sio",
                           plat::UsbIdentity{"0403", "6001", "A1", "FTDI", "FT232R USB UART"},
                           {{4711, "minicom"}}};
        plat::PortInfo uart{"/dev/ttyS0", "", "", "pnp-0000:00", "serial", std::nullopt, {}};
        backend.ports = {usb, uart};
        backend.comToNode = {{"COM1", "/dev/ttyS0"}, {"COM3", "/dev/ttyUSB0"}, {"COM7", "/dev/ttyUSB0"}};
        const auto listed = ListPorts(backend);
        const QJsonArray json = PortListJson(listed);
        QCOMPARE(json.size(), 2);
        const QJsonObject a = json[0].toObject(), b = json[1].toObject();
        QCOMPARE(a["com"].toString(), QString("COM3"));  // the lowest of COM3 and COM7
        QCOMPARE(a["usb"].toObject()["serial"].toString(), QString("A1"));
        QCOMPARE(a["usb"].toObject()["vid"].toString(), QString("0403"));
        QCOMPARE(a["held_by"].toArray()[0].toObject()["program"].toString(), QString("minicom"));
        QCOMPARE(a["held_by"].toArray()[0].toObject()["pid"].toInt(), 4711);
        QCOMPARE(b["com"].toString(), QString("COM1"));
        QVERIFY(b["usb"].isNull());
        QVERIFY(b["by_id"].isNull());
        QCOMPARE(b["held_by"].toArray().size(), 0);

        const QString table = PortListTable(listed, true);
        QVERIFY2(table.contains("* 4711 (minicom)"), qPrintable(table));
        QVERIFY(table.contains("--udev-rules"));
        QVERIFY(!PortListTable(listed, false).contains("ModemManager"));
        QVERIFY(PortStateText(backend, "COM3").contains("present now, /dev/ttyUSB0"));
        QVERIFY(PortStateText(backend, "COM4").endsWith("not present: no device in this socket"));
    }

    void udevRulesForSocketAndCable() {
        std::map<int, core::PortBinding> ports{
            {3, Binding("socket:pci-0000:00:14.0-usb-0:2:1.0")},
            {5, Binding("serial:0403:6001:A1B2C3")},
            {1, Binding("/dev/ttyS0")},
            {2, Binding("/dev/serial/by-id/usb-x-if00")}};
        std::string rules, error;
        QVERIFY2(MakeUdevRules(ports, "/etc/station.ini", &rules, &error), error.c_str());
        QStringList lines;
        for (const QString &l : QString::fromStdString(rules).split('\n'))
            if (!l.startsWith('#') && !l.isEmpty()) lines << l;
        QCOMPARE(lines,
                 (QStringList{
                     R"(SUBSYSTEM=="tty", KERNEL=="ttyS0", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660")",
                     R"(SUBSYSTEM=="tty", ENV{ID_PATH}=="pci-0000:00:14.0-usb-0:2:1.0", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660")",
                     R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", ATTRS{serial}=="A1B2C3", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660")"}));
        QVERIFY(rules.find("# COM2: /dev/serial/by-id/usb-x-if00\n# not matched") != std::string::npos);
    }

    void udevRulesRefuseInjection_data() {
        QTest::addColumn<QString>("binding");
        QTest::newRow("quote ends the match") << R"(serial:0403:6001:A", RUN+="/bin/sh)";
        QTest::newRow("backslash") << R"(socket:pci\x)";
        QTest::newRow("pattern matches every cable") << "serial:0403:6001:*";
        QTest::newRow("alternation") << "socket:a|b";
        QTest::newRow("blank") << "serial:0403:6001:A B";
    }
    void udevRulesRefuseInjection() {
        QFETCH(QString, binding);
        std::map<int, core::PortBinding> ports{{4, Binding(binding.toStdString())}};
        std::string rules = "untouched", error;
        QVERIFY(!MakeUdevRules(ports, "/etc/station.ini", &rules, &error));
        QCOMPARE(rules, std::string("untouched"));
        QVERIFY2(error.rfind("COM4 (", 0) == 0, error.c_str());
        // A newline never gets that far: a binding refuses control characters.
        core::PortBinding b;
        QVERIFY(!core::ParsePortBinding("socket:a\nRUN+=\"x\"", &b, &error));
    }
};

QTEST_GUILESS_MAIN(TestStationFile)
#include "tst_stationfile.moc"
