// The station file (good and malformed files, the atomic save), --port
// overrides, the port list's COM names and JSON, and the udev rules.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include "lockcontent.h"
#include "portlist.h"
#include "stationfile.h"
#include "testmain.h"
#include "udevrules.h"

namespace {

// Turns binding text into a PortBinding for set-up and expected values. A typo in a test's own
// text stops the whole run through qFatal, so no test goes on with a half-filled binding. QVERIFY
// would not do here, since it returns without a value.
core::PortBinding Binding(const std::string &text) {
    core::PortBinding b;
    std::string error;
    if (!core::ParsePortBinding(text, &b, &error)) qFatal("bad binding in test: %s", text.c_str());
    return b;
}

// Two devices and a fixed COM map; enough to show how COM names are found.
class ListedBackend : public plat::Backend {
  public:
    // Handed out unchanged by listPorts and searched by findPort, so a test fills it before it
    // calls ListPorts.
    std::vector<plat::PortInfo> ports;
    // COM name to device node. Two names may lead to one node, which is how a test gives a port
    // more than one COM name to choose from.
    std::map<std::string, std::string> comToNode;
    std::vector<plat::PortInfo> listPorts() override { return ports; }
    std::string describePort(const std::string &name) override { return "map of " + name; }
    // Looks up the name, then the port with that node. An unknown name leaves its reason in the
    // last-error text, which PortStateText is expected to repeat. A name whose node is not in
    // ports also gives nullopt, but leaves the last error as it was.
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
    // The tests here list and describe ports but do not open one, so both open methods hand back
    // null pointers.
    std::unique_ptr<plat::SerialLine> openPort(const std::string &) override { return nullptr; }
    std::unique_ptr<plat::ControlDevice> openControlDevice(const std::string &) override {
        return nullptr;
    }
};

}  // namespace

class TestStationFile : public QObject {
    Q_OBJECT

  private:
    // Removed with all it holds when the test object goes. Nothing empties it between tests, so a
    // test that uses a fixed name in it, such as fifo.ini or link.ini, needs a name no other test
    // takes.
    QTemporaryDir dir;

    // Counts up through the whole run and is not reset between rows, so no row writes over the
    // file of another.
    int files = 0;

    // Each text gets a file of its own.
    QString write(const QByteArray &text, const QString &name = "station.ini") {
        // The first file of a run becomes "1-station.ini", the next "2-station.ini". Tests that
        // compare whole messages build them from the returned path, not from a fixed name.
        const QString path = dir.filePath(QString("%1-%2").arg(++files).arg(name));
        QFile file(path);
        // Writing is buffered. The QFile is flushed and closed when it goes out of scope on
        // return, so the caller can load the path straight away.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

  private slots:
    // An empty com3 means that COM3 must not be bound. Rows that leave out settle_ms and
    // auto_start expect the defaults, 500 and false.
    void goodFiles_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("com3");
        QTest::addColumn<int>("settle");
        QTest::addColumn<bool>("autoStart");
        QTest::addColumn<QStringList>("read");
        QTest::newRow("empty file") << QByteArray() << "" << 500 << false << QStringList();
        // Covers a leading comment and the three binding forms: socket, device path and serial.
        // Only COM3 is compared; COM1 and COM5 have to load without an error.
        QTest::newRow("three forms and settings")
            << QByteArray("; a station\n[ports]\nCOM3=socket:pci-0000:00:14.0-usb-0:2:1.0\n"
                          "COM1=/dev/ttyS0\nCOM5=serial:0403:6001:A1B2C3\n"
                          "[station]\nname=Line 3\noperator=kim\nsettle_ms=250\nauto_start=true\n"
                          "[results]\nurl=sqlite:///tmp/r.db\n")
            << "socket:pci-0000:00:14.0-usb-0:2:1.0" << 250 << true << QStringList();
        // The key may be in lower case, and the hexadecimal ids come back in lower case (60EA as
        // 60ea). The serial number keeps its case and its inner blank.
        QTest::newRow("upper-case ids kept lower")
            << QByteArray("[ports]\ncom3 = serial:0403:60EA:X 9\n") << "serial:0403:60ea:X 9" << 500
            << false << QStringList();
        QTest::newRow("serial with a comma")
            << QByteArray("[ports]\nCOM3=serial:0403:6001:A1,B2\n") << "serial:0403:6001:A1,B2"
            << 500 << false << QStringList();
        // Two layers of quoting. The outer double quotes belong to the file and turn \" into a
        // plain quote; the value is then split into words, where single and double quotes both
        // hold a word together. The {node} mark is still in place after loading.
        QTest::newRow("eeprom program with quoted words")
            << QByteArray("[eeprom]\nread=\"/opt/x tool --read '{node} a' \\\"b c\\\"\"\n") << ""
            << 500 << false << QStringList{"/opt/x", "tool", "--read", "{node} a", "b c"};
        // Without quotes the value is split at blanks. The write program has to load as well,
        // though only the read program is compared.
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
        // The file's own message is shown when the load fails, so a broken row says which line was
        // refused.
        QVERIFY2(LoadStationFile(write(text), &s, &error), qPrintable(error));
        // Asking count first keeps operator[] from inserting a default binding for COM3, and turns
        // "not bound" into the empty string the table uses.
        QCOMPARE(s.ports.count(3) ? QString::fromStdString(core::FormatPortBinding(s.ports[3]))
                                  : QString(),
                 com3);
        QCOMPARE(s.settleMs, settle);
        QCOMPARE(s.autoStart, autoStart);
        QStringList argv;
        // Copied into a QStringList so that the comparison has the same type as the column.
        for (const std::string &w : s.eepromRead) argv << QString::fromStdString(w);
        QCOMPARE(argv, read);
    }

    void lockedStation() {
        StationSettings s;
        QString error;
        QVERIFY2(LoadStationFile(write("[station]\n"), &s, &error), qPrintable(error));
        QCOMPARE(s.locked, false);
        QCOMPARE(s.unlockMinutes, 15);
        QVERIFY2(LoadStationFile(write("[station]\nlocked=true\nengineers=test-eng.1\n"
                                       "unlock_minutes=5\n"),
                                 &s, &error),
                 qPrintable(error));
        QCOMPARE(s.locked, true);
        QCOMPARE(s.engineers, QString("test-eng.1"));
        QCOMPARE(s.unlockMinutes, 5);
        // The operators' sign-in and the label scan: off unless asked for.
        QCOMPARE(s.signIn, StationSettings::Ask::Off);
        QCOMPARE(s.scan, StationSettings::Ask::Off);
        QVERIFY2(LoadStationFile(write("[station]\nsign_in=required\noperators=ops.csv\n"
                                       "sign_out_minutes=0.5\nscan=optional\n"),
                                 &s, &error),
                 qPrintable(error));
        QCOMPARE(s.signIn, StationSettings::Ask::Required);
        QCOMPARE(s.operatorsFile, QString("ops.csv"));
        QCOMPARE(s.signOutSeconds, 30);
        QCOMPARE(s.scan, StationSettings::Ask::Optional);
        // An unlocked station may name its engineers ahead of locking.
        QVERIFY2(LoadStationFile(write("[station]\nlocked=false\nengineers=qa\n"), &s, &error),
                 qPrintable(error));
        QCOMPARE(s.locked, false);
    }

    // Values are read as written: the INI conventions of other programs
    // (lists at commas, '@' types) mean nothing here, and a quoted value
    // keeps what is between its quotes.
    void valuesReadAsWritten_data() {
        QTest::addColumn<QByteArray>("line");  // in [station], or a whole file
        QTest::addColumn<QString>("name");
        QTest::newRow("comma") << QByteArray("name=Line 3,left") << "Line 3,left";
        QTest::newRow("comma and blank") << QByteArray("name=Line 3, left") << "Line 3, left";
        // QSettings takes a leading '@' as the start of a typed value and reads "@@at" as "@at".
        // This row and the next fix that both come back unchanged.
        QTest::newRow("at sign") << QByteArray("name=@at") << "@at";
        QTest::newRow("two at signs") << QByteArray("name=@@at") << "@@at";
        // In the file this line reads name="kim \"x\"". The outer quotes go, and each escaped
        // quote becomes a plain one.
        QTest::newRow("escaped quotes") << QByteArray("name=\"kim \\\"x\\\"\"") << "kim \"x\"";
        QTest::newRow("escaped backslash") << QByteArray("name=\"back\\\\slash\"") << "back\\slash";
        QTest::newRow("semicolon in quotes") << QByteArray("name=\"a;b\"") << "a;b";
        QTest::newRow("blanks kept in quotes") << QByteArray("name=\"  x  \"") << "  x  ";
        // Blanks and tabs are dropped on both sides of the '=' and at the end of the line, while
        // the blank between x and y stays. A tab in the middle of a value is a different case and
        // is refused, see malformedFiles.
        QTest::newRow("blanks around dropped") << QByteArray("name = \t x y \t") << "x y";
        QTest::newRow("empty") << QByteArray("name=") << "";
        // A two-byte and a three-byte sequence, given as raw bytes in the file and as code points
        // in the expected text, so the test does not depend on the encoding of this source.
        QTest::newRow("UTF-8") << QByteArray("name=Zo\xC3\xAB \xE7\x8E\x8B") << "Zo\u00EB \u738B";
        // Only the first '=' parts key from value; later ones belong to the value, as URLs with
        // parameters need.
        QTest::newRow("equals sign") << QByteArray("name=a=b") << "a=b";
    }
    void valuesReadAsWritten() {
        QFETCH(QByteArray, line);
        QFETCH(QString, name);
        StationSettings s;
        QString error;
        QVERIFY2(LoadStationFile(write("[station]\n" + line + "\n"), &s, &error),
                 qPrintable(error));
        QCOMPARE(s.name, name);
    }

    // CR LF line ends and a byte-order mark, as some editors write them.
    void windowsLineEnds() {
        StationSettings s;
        QString error;
        // A carriage return left on the line would show as "x\r" in the name and would spoil the
        // number in settle_ms. A mark left in front of the '[' would keep the first line from
        // being a group.
        QVERIFY2(LoadStationFile(write("\xEF\xBB\xBF[station]\r\nname=x\r\nsettle_ms=20\r\n"), &s,
                                 &error),
                 qPrintable(error));
        QCOMPARE(s.name, QString("x"));
        QCOMPARE(s.settleMs, 20);
    }

    // Only the default file may be missing; any other file that is not
    // there, or is there but cannot be read, is an error.
    void missingOrUnreadableFiles() {
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        // Points the default path into the temporary folder, at a folder that does not exist, so
        // the test neither reads nor depends on the station file of the user who runs it.
        qputenv("XDG_CONFIG_HOME", dir.filePath("home-config").toUtf8());
        StationSettings s;
        QString error;
        // No file at the default path is a success: the settings come back with no ports and with
        // a name filled in.
        QVERIFY2(LoadStationFile(DefaultStationFilePath(), &s, &error), qPrintable(error));
        QVERIFY(s.ports.empty());
        QVERIFY(!s.name.isEmpty());  // the host name
        qputenv("XDG_CONFIG_HOME", saved);

        const QString missing = dir.filePath("none/station.ini");
        // The same state, a file that is not there, now fails, because the path is not the default
        // one.
        QVERIFY(!LoadStationFile(missing, &s, &error));
        QCOMPARE(error, missing + ": no such station file");

        const QString dangling = dir.filePath("dangling.ini");
        // QFile::link takes the target first and the link's name second. The target gone.ini is
        // never created, so the link leads nowhere, and the message has to name that target and
        // not just the link.
        QVERIFY(QFile::link(dir.filePath("gone.ini"), dangling));
        QVERIFY(!LoadStationFile(dangling, &s, &error));
        QCOMPARE(error,
                 dangling + ": a link to " + dir.filePath("gone.ini") + ", which is not there");

        QVERIFY(QDir(dir.path()).mkdir("folder.ini"));
        QVERIFY(!LoadStationFile(dir.filePath("folder.ini"), &s, &error));
        QVERIFY2(error.endsWith("it is a folder"), qPrintable(error));

        // A FIFO is refused at once, not waited on.
        const QString fifo = dir.filePath("fifo.ini");
        // Opening a FIFO for reading waits until someone opens it for writing, and nobody does
        // here. If the loader opened it before looking at its type, this test would hang instead
        // of failing with a message.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QVERIFY(!LoadStationFile(fifo, &s, &error));
        QVERIFY2(error.endsWith("not a regular file"), qPrintable(error));
    }

    void malformedFiles_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("where");  // line and key the message must name
        QTest::addColumn<QString>("says");   // and how to mend it
        QTest::newRow("COM10") << QByteArray("[ports]\nCOM10=/dev/ttyS0\n")
                               << ":2: [ports] COM10:" << QString();
        QTest::newRow("not a binding") << QByteArray("[ports]\nCOM1=/dev/ttyS0\n\nCOM3=ttyUSB0\n")
                                       << ":4: [ports] COM3:" << QString();
        QTest::newRow("bad vid") << QByteArray("[ports]\nCOM3=serial:403:6001:A\n")
                                 << ":2: [ports] COM3:" << QString();
        QTest::newRow("empty socket")
            << QByteArray("[ports]\nCOM3=socket:\n") << ":2: [ports] COM3:" << QString();
        QTest::newRow("settle not a number")
            << QByteArray("[station]\nsettle_ms=fast\n") << ":2: [station] settle_ms:" << QString();
        QTest::newRow("settle too long") << QByteArray("[station]\nsettle_ms=600000\n")
                                         << ":2: [station] settle_ms:" << QString();
        QTest::newRow("auto_start yes") << QByteArray("[station]\nname=x\nauto_start=yes\n")
                                        << ":3: [station] auto_start:" << QString();
        QTest::newRow("eeprom exclusive 1") << QByteArray("[eeprom]\nexclusive=1\n")
                                            << ":2: [eeprom] exclusive: takes true or false"
                                            << QString();
        QTest::newRow("certificates empty") << QByteArray("[station]\ncertificates=\n")
                                            << ":2: [station] certificates:" << "names no folder";
        QTest::newRow("certificates twice")
            << QByteArray("[station]\ncertificates=a\ncertificates=b\n")
            << ":3: [station] certificates:" << QString();
        QTest::newRow("unknown station key")
            << QByteArray("[station]\nsettle=100\n") << ":2: [station] settle:" << QString();
        // A locked station.
        QTest::newRow("locked yes") << QByteArray("[station]\nlocked=yes\nengineers=qa\n")
                                    << ":2: [station] locked: takes true or false" << QString();
        QTest::newRow("locked without engineers")
            << QByteArray("[station]\nname=x\nlocked=true\n") << ":3: [station] locked:"
            << "needs [station] engineers=GROUP";
        QTest::newRow("engineers not a group name")
            << QByteArray("[station]\nengineers=qa team\n") << ":2: [station] engineers:"
            << "the name of a Unix group, got 'qa team'";
        QTest::newRow("engineers empty") << QByteArray("[station]\nengineers=\n")
                                         << ":2: [station] engineers:" << QString();
        QTest::newRow("unlock_minutes 0") << QByteArray("[station]\nunlock_minutes=0\n")
                                          << ":2: [station] unlock_minutes:"
                                          << "minutes from 1 to 1440, got '0'";
        QTest::newRow("unlock_minutes too long")
            << QByteArray("[station]\nunlock_minutes=1441\n") << ":2: [station] unlock_minutes:"
            << QString();
        QTest::newRow("unlock_minutes twice")
            << QByteArray("[station]\nunlock_minutes=5\nunlock_minutes=6\n")
            << ":3: [station] unlock_minutes: given twice" << QString();
        QTest::newRow("sign_in word")
            << QByteArray("[station]\nsign_in=yes\n") << ":2: [station] sign_in:"
            << "takes required, optional or off, got 'yes'";
        QTest::newRow("scan word")
            << QByteArray("[station]\nscan=Required\n") << ":2: [station] scan:"
            << "takes required, optional or off, got 'Required'";
        QTest::newRow("operators empty")
            << QByteArray("[station]\noperators=\n") << ":2: [station] operators:"
            << "names no file";
        QTest::newRow("sign_out_minutes negative")
            << QByteArray("[station]\nsign_out_minutes=-1\n") << ":2: [station] sign_out_minutes:"
            << "minutes from 0 (never) to 1440, got '-1'";
        QTest::newRow("sign_out_minutes three decimals")
            << QByteArray("[station]\nsign_out_minutes=0.125\n")
            << ":2: [station] sign_out_minutes:" << QString();
        QTest::newRow("scanner not a path")
            << QByteArray("[slot1]\ndevice=/dev/ttyUSB0\nconnect=/dev/ttyS0\nscanner=event3\n")
            << ":4: [slot1] scanner:"
            << "the path of an input device";
        QTest::newRow("unbalanced quote")
            << QByteArray("[eeprom]\nread=\"tool 'x\"\n") << ":2: [eeprom] read:" << QString();
        QTest::newRow("semicolon the INI format would cut")
            << QByteArray("[eeprom]\nwrite=tool;rm x\n") << ":2: [eeprom] write:"
            << "write the whole value in double quotes";
        QTest::newRow("quote the INI format would eat")
            << QByteArray("[eeprom]\nread=tool \"a b\"\n") << ":2: [eeprom] read:"
            << "write the whole value in double quotes";
        QTest::newRow("no program")
            << QByteArray("[eeprom]\nread=\"\"\n") << ":2: [eeprom] read:" << QString();
        QTest::newRow("line without =")
            << QByteArray("[ports]\nCOM3 /dev/ttyS2\n") << ":2: not" << QString();
        // Groups and keys that are not ours, and keys given twice.
        QTest::newRow("group in upper case")
            << QByteArray("[Ports]\nCOM3=/dev/ttyS2\n") << ":1: [Ports]: unknown group"
            << "[ports], [station]";
        QTest::newRow("group misspelt") << QByteArray("[station]\nname=x\n[port]\n")
                                        << ":3: [port]: unknown group" << QString();
        QTest::newRow("[result]") << QByteArray("[result]\nurl=sqlite:x\n")
                                  << ":1: [result]:" << QString();
        QTest::newRow("unknown results key")
            << QByteArray("[results]\nuri=sqlite:x\n") << ":2: [results] uri: unknown key"
            << "takes url";
        QTest::newRow("key outside a group") << QByteArray("name=x\n[station]\n")
                                             << ":1: name: a key outside a [group]" << QString();
        QTest::newRow("key given twice")
            << QByteArray("[station]\nname=a\n[ports]\nCOM1=/dev/ttyS0\n[station]\nname=b\n")
            << ":6: [station] name: given twice"
            << "also on line 2";
        QTest::newRow("COM name given twice")
            << QByteArray("[ports]\nCOM3=/dev/ttyS2\ncom3=/dev/ttyS3\n")
            << ":3: [ports] COM3: given twice" << QString();
        // Comments: how to write them.
        QTest::newRow("# is no comment") << QByteArray("[station]\n; fine\n#name=x\n")
                                         << ":3: comments start with ';', not '#'" << QString();
        QTest::newRow("comment after a value")
            << QByteArray("[station]\nsettle_ms=500 ; x\n") << ":2: [station] settle_ms:"
            << "comments stand on a line of their own";
        QTest::newRow("comment after a quoted value")
            << QByteArray("[station]\nname=\"x\" ; y\n") << ":2: [station] name:"
            << "comments stand on a line of their own";
        QTest::newRow("comment after a group")
            << QByteArray("[station] ; the line\n") << ":1: a comment after" << QString();
        // Quoting.
        QTest::newRow("no closing quote")
            << QByteArray("[station]\nname=\"x\n") << ":2: [station] name:"
            << "closing double quote";
        QTest::newRow("text after the quote")
            << QByteArray("[station]\nname=\"x\"y\n") << ":2: [station] name:"
            << "after the closing quote";
        QTest::newRow("unknown escape")
            << QByteArray("[station]\nname=\"a\\tb\"\n") << ":2: [station] name:"
            << "backslash is written";
        // Control characters, in any value, quoted or not.
        QTest::newRow("escape in a name")
            << QByteArray("[station]\nname=x\x1B[2Jy\n") << ":2: [station] name:"
            << "control character (U+001B)";
        QTest::newRow("bell in an operator")
            << QByteArray("[station]\noperator=kim\x07\n") << ":2: [station] operator:"
            << "U+0007";
        QTest::newRow("quoted tab")
            << QByteArray("[station]\nname=\"a\tb\"\n") << ":2: [station] name:"
            << "U+0009";
        QTest::newRow("tab inside a value")
            << QByteArray("[results]\nurl=sqlite:a\tb\n") << ":2: [results] url:"
            << "U+0009";
        QTest::newRow("DEL") << QByteArray("[eeprom]\nread=/bin/x\x7F\n") << ":2: [eeprom] read:"
                             << "U+007F";
        QTest::newRow("C1 control") << QByteArray(
                                           "[station]\nname=a\xC2\x9B"
                                           "2J\n")
                                    << ":2: [station] name:"
                                    << "U+009B";
        QTest::newRow("lone CR") << QByteArray("[station]\nname=a\rb\n") << ":2: [station] name:"
                                 << "U+000D";
        QTest::newRow("escape in an unknown key")
            << QByteArray("[station]\n\x1b[31mname=x\n")
            << ":2: [station] \xEF\xBF\xBD[31mname: unknown key" << QString();
        QTest::newRow("not UTF-8")
            << QByteArray("[station]\nname=\xFF\n") << ":2: not UTF-8" << QString();
        // Slots.
        const QByteArray slot1 = "[slot1]\ndevice=socket:usb-0:2.1:1.0\nconnect=/dev/ttyS0\n";
        QTest::newRow("slot 0") << QByteArray("[slot0]\ndevice=/dev/ttyS1\n")
                                << ":1: [slot0]: slots are numbered 1 to 16" << QString();
        QTest::newRow("slot 17") << slot1 + "[slot17]\n" << ":4: [slot17]: slots are numbered 1 to 16"
                                 << QString();
        QTest::newRow("slot 01") << QByteArray("[slot01]\n") << ":1: [slot01]: slots are numbered"
                                 << QString();
        QTest::newRow("unknown slot key")
            << slot1 + "port=/dev/ttyS3\n"
            << ":4: [slot1] port: unknown key"
            << "takes device, connect, name, simulate, profile and scanner";
        QTest::newRow("slot without connect")
            << slot1 + "\n[slot2]\ndevice=socket:usb-0:2.2:1.0\n"
            << ":5: [slot2] connect: missing" << "needs both device= and connect=";
        QTest::newRow("slot without ports")
            << QByteArray("[slot3]\nname=x\n") << ":1: [slot3] device: missing" << QString();
        QTest::newRow("two slots share a device port")
            << slot1 + "[slot2]\nconnect=/dev/ttyS1\ndevice=socket:usb-0:2.1:1.0\n"
            << ":6: [slot2] device: socket usb-0:2.1:1.0 is already the device port of [slot1] "
               "(line 2)"
            << "a port serves one slot";
        QTest::newRow("one slot's device is another's connect")
            << QByteArray("[slot4]\nconnect=/dev/ttyS0\ndevice=/dev/ttyUSB0\n") + slot1
            << ":6: [slot1] connect: /dev/ttyS0 is already the connect port of [slot4] (line 2)"
            << QString();
        QTest::newRow("a slot's two ends on one port")
            << QByteArray("[slot1]\ndevice=/dev/ttyS0\nconnect=/dev/ttyS0\n")
            << ":3: [slot1] connect: /dev/ttyS0 is already the device port of [slot1]" << QString();
        QTest::newRow("slot binding malformed")
            << QByteArray("[slot2]\ndevice=ttyUSB0\n") << ":2: [slot2] device:" << QString();
        QTest::newRow("slot key twice") << slot1 + "device=/dev/ttyS4\n"
                                        << ":4: [slot1] device: given twice" << QString();
        QTest::newRow("slot switch unknown")
            << slot1 + "simulate=flaky=2,wobbly\n" << ":4: [slot1] simulate:"
            << "unknown fault switch 'wobbly'";
        QTest::newRow("silence_s zero") << QByteArray("[station]\nsilence_s=0\n")
                                        << ":2: [station] silence_s:" << "from 1 to 3600";
        QTest::newRow("wait_s not a number") << QByteArray("[eeprom]\nwait_s=soon\n")
                                             << ":2: [eeprom] wait_s:" << "from 1 to 3600";
        QTest::newRow("slot name empty") << slot1 + "name=\n" << ":4: [slot1] name:" << QString();
    }

    void slotsAreRead() {
        // Slot 2 stands before slot 1, and slot 1 gives connect before device, so the test also
        // shows that neither order matters.
        const QString path = write(
            "[station]\nname=bench\n"
            "[slot2]\ndevice=socket:usb-0:2.2:1.0\nconnect=/dev/ttyS1\nname=\"Left, far\"\n"
            "simulate=flaky=20,usb-serial=X9\n"
            "[slot1]\nconnect=/dev/ttyS0\ndevice=serial:0403:6001:A1\n");
        StationSettings s;
        QString error;
        QVERIFY2(LoadStationFile(path, &s, &error), qPrintable(error));
        QCOMPARE(s.testSlots.size(), std::size_t(2));
        const SlotSettings &one = s.testSlots.at(1), &two = s.testSlots.at(2);
        // Slot 1 has no name line in the file, so its name is made from its number.
        QCOMPARE(one.name, QString("Slot 1"));
        QCOMPARE(one.device, Binding("serial:0403:6001:A1"));
        QCOMPARE(one.connect, Binding("/dev/ttyS0"));
        QCOMPARE(one.simulate, std::string());
        QCOMPARE(two.name, QString("Left, far"));
        QCOMPARE(two.device, Binding("socket:usb-0:2.2:1.0"));
        // The switches are checked on loading but kept as the text from the file, not in a parsed
        // form.
        QCOMPARE(two.simulate, std::string("flaky=20,usb-serial=X9"));
        // A save from the window keeps the slots as they were.
        StationSettings changed = s;
        changed.autoStart = true;
        QVERIFY2(SaveStationFile(path, changed, &error), qPrintable(error));
        StationSettings back;
        QVERIFY2(LoadStationFile(path, &back, &error), qPrintable(error));
        // The slots are compared as a whole after the save, so a change in any field that their
        // comparison covers would show, not only in those checked above.
        QCOMPARE(back.testSlots, s.testSlots);
        QVERIFY(back.autoStart);
    }

    // "Ports ..." of the station window: a slot's new port goes into its own
    // line, every other line stays; a port two slots would share is refused
    // with the loader's line and the file stays as it was.
    void saveSlotPorts() {
        // The blanks around '=' in slot 2's device line are there on purpose: they show which
        // lines the save writes anew and which it leaves alone.
        const QByteArray text =
            "[station]\nsettle_ms=0\n"
            "[slot1]\n; the left bench\ndevice=socket:usb-0:2.1:1.0\nconnect=/dev/ttyS0\n"
            "[slot2]\nname=Right\ndevice = socket:usb-0:2.2:1.0\nconnect=/dev/ttyS1\n";
        const QString path = write(text);
        StationSettings s;
        QString error;
        QVERIFY2(LoadStationFile(path, &s, &error), qPrintable(error));
        s.testSlots.at(2).device = Binding("serial:0403:6001:A1");
        QVERIFY2(SaveStationFile(path, s, &error), qPrintable(error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Only slot 2's device line differs. As it was written afresh it has lost the blanks
        // around '=', while the comment in [slot1] and the other lines are the same bytes as
        // before.
        QCOMPARE(file.readAll(),
                 QByteArray("[station]\nsettle_ms=0\n"
                            "[slot1]\n; the left bench\ndevice=socket:usb-0:2.1:1.0\nconnect=/dev/ttyS0\n"
                            "[slot2]\nname=Right\ndevice=serial:0403:6001:A1\nconnect=/dev/ttyS1\n"));
        // A QFile that is still open cannot be opened again, and this object is used once more
        // below to read what the refused save left.
        file.close();

        // The bytes after the first, successful save. The refused save is measured against these
        // and not against the text the test began with.
        const QByteArray saved = [&] {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        s.testSlots.at(2).connect = Binding("socket:usb-0:2.1:1.0");
        QVERIFY(!SaveStationFile(path, s, &error));
        QCOMPARE(error, path + ": not saved, the file is unchanged: the new text would not load: "
                               "[slot2] connect: socket usb-0:2.1:1.0 is already the device port "
                               "of [slot1] (line 5); a port serves one slot");
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), saved);
    }

    void malformedFiles() {
        QFETCH(QByteArray, text);
        QFETCH(QString, where);
        QFETCH(QString, says);
        const QString path = write(text);
        StationSettings s;
        QString error;
        QVERIFY(!LoadStationFile(path, &s, &error));
        // Path and place have to open the message, for example "...-station.ini:2: [ports]
        // COM10:", so that it points to the spot before it explains.
        QVERIFY2(error.startsWith(path + where), qPrintable(error));
        QVERIFY2(error.contains(says), qPrintable(error));
        // Every message stays on one line, even when the file's text is quoted in it.
        QVERIFY2(!error.contains('\n'), qPrintable(error));
    }

    // A save edits only the lines of the keys it changes: every other line,
    // comments and values that other INI writers would rewrite included,
    // stays byte for byte, and everything reads back as meant.
    void saveKeepsEveryOtherLine() {
        // Holds what a general INI writer would write differently: commas, a leading '@', escaped
        // quotes, comments between keys, and an id in upper case.
        const QByteArray text =
            "; the station on line 3\n"
            "[ports]\n"
            "; the mainboard port\n"
            "COM1=/dev/ttyS0\n"
            "COM3=socket:old\n"
            "COM4=serial:0403:60EA:KEEP\n"
            "\n"
            "[station]\n"
            "name=Line 3,left\n"
            "operator=\"kim \\\"x\\\"\"\n"
            "settle_ms=200\n"
            "auto_start=false\n"
            "[results]\n"
            "url=\"postgresql://db/x?a=1,b=2\"\n"
            "[eeprom]\n"
            "read=\"tool --read '{node} x' \\\"y;z\\\"\"\n"
            "write=@at\n";
        const QString path = write(text);
        StationSettings before;
        QString error;
        QVERIFY2(LoadStationFile(path, &before, &error), qPrintable(error));
        // Narrows the file to its owner before the save. The save puts a new file in place of the
        // old one, which would otherwise come with default permissions.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        StationSettings changed = before;
        // The three kinds of change to a port: a line removed, a line with a new value, and a key
        // the file did not have.
        changed.ports.erase(1);
        changed.ports[3] = Binding("serial:0403:6001:NEW,1");
        changed.ports[9] = Binding("/dev/serial/by-id/usb-FTDI_x-if00-port0");
        changed.autoStart = true;
        QVERIFY2(SaveStationFile(path, changed, &error), qPrintable(error));

        StationSettings after;
        QVERIFY2(LoadStationFile(path, &after, &error), qPrintable(error));
        // Built from the settings as first loaded plus the two intended changes, so anything else
        // the save altered makes the comparison below fail.
        StationSettings meant = before;
        meant.ports = changed.ports;
        meant.autoStart = true;
        QVERIFY(after == meant);
        QCOMPARE(after.name, QString("Line 3,left"));
        QCOMPARE(after.operatorName, QString("kim \"x\""));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // COM1's line is gone but the comment above it stays, since comments are not tied to keys.
        // COM9 is added after the last key of [ports] and before the blank line. COM4 loads as
        // 60ea, yet its line keeps 60EA because it still reads back as the wanted binding.
        QCOMPARE(QString::fromUtf8(file.readAll()),
                 QString("; the station on line 3\n"
                         "[ports]\n"
                         "; the mainboard port\n"
                         "COM3=serial:0403:6001:NEW,1\n"
                         "COM4=serial:0403:60EA:KEEP\n"  // reads back as it is: left alone
                         "COM9=/dev/serial/by-id/usb-FTDI_x-if00-port0\n"
                         "\n"
                         "[station]\n"
                         "name=Line 3,left\n"
                         "operator=\"kim \\\"x\\\"\"\n"
                         "settle_ms=200\n"
                         "auto_start=true\n"
                         "[results]\n"
                         "url=\"postgresql://db/x?a=1,b=2\"\n"
                         "[eeprom]\n"
                         "read=\"tool --read '{node} x' \\\"y;z\\\"\"\n"
                         "write=@at\n"));
        // Qt reports the rights of the file's owner and those of the current user as separate
        // flags. The test owns the file, so both pairs are set for a mode of 0600.
        QCOMPARE(QFile::permissions(path),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                     QFileDevice::WriteUser);
        // Nothing is left beside it.
        QCOMPARE(QDir(dir.path())
                     .entryList({QFileInfo(path).fileName() + "*", ".station-*"},
                                QDir::Hidden | QDir::Files),
                 QStringList{QFileInfo(path).fileName()});
    }

    // Values that need quotes are written with them, and read back as they
    // were; a group the file does not have yet is added, and the file's CR
    // LF line ends are kept.
    void saveQuotesWhatNeedsIt() {
        const QString path = write("[station]\r\nname=x\r\n");
        StationSettings s;
        QString error;
        QVERIFY2(LoadStationFile(path, &s, &error), qPrintable(error));
        // One serial number with all that calls for quotes: blanks at both ends, a double quote, a
        // semicolon and a backslash. In the file the quote becomes \" and the backslash \\, while
        // the rest is written as it is.
        s.ports[2] = Binding("serial:0403:6001: A\"B;C\\D ");
        s.ports[5] = Binding("socket:pci-0000:00:14.0-usb-0:2;x");
        s.autoStart = true;
        QVERIFY2(SaveStationFile(path, s, &error), qPrintable(error));
        StationSettings back;
        QVERIFY2(LoadStationFile(path, &back, &error), qPrintable(error));
        QVERIFY(back == s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // auto_start goes into the existing [station] group, and the new [ports] group follows
        // after an empty line with its COM names in rising order. Settings left at their defaults,
        // such as settle_ms, are not written out.
        QCOMPARE(file.readAll(),
                 QByteArray("[station]\r\nname=x\r\nauto_start=true\r\n\r\n[ports]\r\n"
                            "COM2=\"serial:0403:6001: A\\\"B;C\\\\D \"\r\n"
                            "COM5=\"socket:pci-0000:00:14.0-usb-0:2;x\"\r\n"));
    }

    // What would not read back as meant is not saved, and the old file stays
    // as it was: a control character, and an id the loader writes in lower
    // case.
    void saveRefusesWhatWouldNotReadBack_data() {
        QTest::addColumn<QString>("vid");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("says");
        QTest::newRow("tab in a serial number") << "0403"
                                                << "A\tB"
                                                << "control character";
        QTest::newRow("escape in a serial number") << "0403"
                                                   << "A\x1b[2J"
                                                   << "control character";
        // The loader turns ids to lower case, so 04A3 would come back as 04a3 and no longer equal
        // the binding that was to be saved.
        QTest::newRow("upper-case id") << "04A3"
                                       << "A1"
                                       << "[ports] COM3 would read back as 'serial:04a3:6001:A1', "
                                          "not 'serial:04A3:6001:A1'";
    }
    void saveRefusesWhatWouldNotReadBack() {
        QFETCH(QString, vid);
        QFETCH(QString, serial);
        QFETCH(QString, says);
        const QByteArray text = "[ports]\nCOM3=/dev/ttyS2\n";
        const QString path = write(text);
        StationSettings s;
        // The fields are set by hand because Binding() goes through the parser, which refuses
        // control characters and would stop the run before the save is reached.
        s.ports[3].kind = core::PortBinding::Kind::Serial;
        s.ports[3].vid = vid.toStdString();
        s.ports[3].pid = "6001";
        s.ports[3].serial = serial.toStdString();
        QString error;
        QVERIFY(!SaveStationFile(path, s, &error));
        QVERIFY2(error.startsWith(path + ": not saved, the file is unchanged: "),
                 qPrintable(error));
        QVERIFY2(error.contains(says), qPrintable(error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The error text claims the file is unchanged; this compares its bytes to make sure.
        QCOMPARE(file.readAll(), text);
    }

    // Saves that were killed under earlier versions left copies and lock
    // files beside the station file; the next save removes them, and only
    // them: this user's own, older than the save. Another user's, or one
    // made while the save runs, stays.
    void saveRemovesLeftovers() {
        QTemporaryDir folder;
        const QString path = folder.filePath("station.ini");
        const QStringList leftovers{".station-Ab12Cd.ini", ".station-Ab12Cd.ini.lock",
                                    ".station-Zz99Yy.ini"};
        QStringList kept{".station-notes.txt", "station.ini.orig", "other.ini", ".station-New123.ini"};
        const bool root = ::geteuid() == 0;
        if (root) kept << ".station-Other1.ini";
        for (const QString &name : leftovers + kept) {
            QFile f(folder.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Left an hour ago, but for the one made while this save runs.
            if (name != ".station-New123.ini")
                QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                                      QFileDevice::FileModificationTime));
            else
                QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(3600),
                                      QFileDevice::FileModificationTime));
        }
        if (root)  // another user's, in a folder they share
            QCOMPARE(::chown(QFile::encodeName(folder.filePath(".station-Other1.ini")).constData(),
                             65534, 65534),
                     0);
        // A lock of a save whose process is gone.
        {
            QFile lock(path + ".lock");
            QVERIFY(lock.open(QIODevice::WriteOnly));
            lock.write(QByteArray::number(testsupport::EndedPid()) + "\ncabletest\n" +
                       QSysInfo::machineHostName().toUtf8() + "\n");
            lock.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                             QFileDevice::FileModificationTime);
        }
        StationSettings s;
        s.autoStart = true;
        QString error;
        QVERIFY2(SaveStationFile(path, s, &error), qPrintable(error));
        QStringList left = QDir(folder.path()).entryList(QDir::Hidden | QDir::Files);
        left.sort();
        QStringList expected = kept + QStringList{"station.ini"};
        expected.sort();
        QCOMPARE(left, expected);
    }

    // A link stays a link: the file it leads to is replaced.
    void saveThroughALink() {
        const QString real = write("[station]\nname=x\n");
        const QString link = dir.filePath("link.ini");
        QVERIFY(QFile::link(real, link));
        StationSettings s;
        QString error;
        QVERIFY2(LoadStationFile(link, &s, &error), qPrintable(error));
        s.autoStart = true;
        QVERIFY2(SaveStationFile(link, s, &error), qPrintable(error));
        // Replacing the path by a plain rename would have put an ordinary file where the link was.
        QVERIFY(QFileInfo(link).isSymLink());
        StationSettings back;
        // Read through the real path, which shows that the change reached the target and not a new
        // file beside it.
        QVERIFY2(LoadStationFile(real, &back, &error), qPrintable(error));
        QVERIFY(back.autoStart);
    }

    // What the Ports dialog may offer: only bindings the file can hold.
    void whatTheFileCanHold_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("value");   // path, ID_PATH or serial number
        QTest::addColumn<QString>("asRead");  // empty: refused
        QTest::newRow("device node") << int(core::PortBinding::Kind::Path) << "/dev/ttyUSB0"
                                     << "/dev/ttyUSB0";
        // Refused with an empty asRead: a simulated port is a path inside the program but not one
        // the station file takes.
        QTest::newRow("simulated node") << int(core::PortBinding::Kind::Path) << "sim:COM1"
                                        << "";
        QTest::newRow("socket with ;") << int(core::PortBinding::Kind::Socket) << "a;b"
                                       << "socket:a;b";
        QTest::newRow("serial with quote") << int(core::PortBinding::Kind::Serial) << "A\"1"
                                           << "serial:0403:60ea:A\"1";
        QTest::newRow("serial with escape") << int(core::PortBinding::Kind::Serial) << "A\x1b"
                                            << "";
    }
    void whatTheFileCanHold() {
        QFETCH(int, kind);
        QFETCH(QString, value);
        QFETCH(QString, asRead);
        core::PortBinding b;
        // The kind travels through the table as an int, a type QFETCH knows without registration,
        // and is turned back into the enum here.
        b.kind = core::PortBinding::Kind(kind);
        // All three fields get the same text, so a row need not say which one its kind uses.
        b.path = b.idPath = b.serial = value.toStdString();
        b.vid = "0403";
        b.pid = "60EA";
        core::PortBinding read;
        QString why;
        // The id 60EA is accepted here and comes back as 60ea in read, while SaveStationFile
        // refuses a binding that still has it in upper case. A caller should therefore go on with
        // read and not with b.
        QCOMPARE(StationFileCanHold(b, &read, &why), !asRead.isEmpty());
        if (asRead.isEmpty())
            QVERIFY(!why.isEmpty());
        else
            QCOMPARE(QString::fromStdString(core::FormatPortBinding(read)), asRead);
    }

    void saveCreatesFileAndFolder() {
        // Neither "new" nor "new/cabletest" exists yet, so the save has to make both levels before
        // it can write.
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
        // A folder takes the name of the file, and a file cannot be renamed onto a folder. The
        // failure therefore comes at the last step, when there is already a copy to clean up.
        QVERIFY(QDir(dir.path()).mkpath("taken/station.ini"));
        const QString path = dir.filePath("taken/station.ini");
        StationSettings s;
        s.ports[3] = Binding("/dev/ttyS2");
        QString error;
        QVERIFY(!SaveStationFile(path, s, &error));
        QVERIFY2(error.startsWith(path + ": "), qPrintable(error));
        // The filter lists files only, so the folder station.ini does not count, and the empty
        // list rules out copies and locks, hidden ones included.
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
        // COM3 starts out bound, so one map serves both outcomes: a good override replaces or adds
        // an entry, and a refused one must leave /dev/ttyS2 in place.
        std::map<int, core::PortBinding> ports{{3, Binding("/dev/ttyS2")}};
        std::string error;
        const bool ok = ParsePortOverride(argument.toStdString(), &ports, &error);
        QCOMPARE(ok, !binding.isEmpty());
        if (!ok) {
            // rfind with position 0 tests for a prefix: the message has to begin with the name of
            // the option.
            QVERIFY2(error.rfind("--port", 0) == 0, error.c_str());
            QCOMPARE(QString::fromStdString(core::FormatPortBinding(ports[3])), QString("/dev/ttyS2"));
            return;
        }
        // Takes the single digit behind "COM", which is enough because the accepted rows use
        // one-digit numbers.
        const int n = argument.mid(3, 1).toInt();
        QCOMPARE(QString::fromStdString(core::FormatPortBinding(ports[n])), binding);
    }

    void portListNamesTheComPort() {
        ListedBackend backend;
        // The fields go by position: node, by-id link, by-path link, ID_PATH, driver, USB identity
        // and the processes that hold the port. This one has them all; the next leaves out what a
        // mainboard port lacks.
        plat::PortInfo usb{"/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0",
                           "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0",
                           "pci-0000:00:14.0-usb-0:2:1.0", "ftdi_sio",
                           plat::UsbIdentity{"0403", "6001", "A1", "FTDI", "FT232R USB UART"},
                           {{4711, "minicom"}}};
        plat::PortInfo uart{"/dev/ttyS0", "", "", "pnp-0000:00", "serial", std::nullopt, {}};
        backend.ports = {usb, uart};
        // COM3 and COM7 both lead to /dev/ttyUSB0, so the list has to choose one of them.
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
        // What a port does not have is written as null: the absent USB identity as well as the
        // by-id path, which is an empty string in PortInfo. The list of holders stays an array,
        // empty here.
        QVERIFY(b["usb"].isNull());
        QVERIFY(b["by_id"].isNull());
        QCOMPARE(b["held_by"].toArray().size(), 0);

        // The second argument decides whether the advice on ModemManager and the udev rules is
        // part of the table; the last check calls it with false and finds no such text.
        const QString table = PortListTable(listed, true);
        QVERIFY2(table.contains("* 4711 (minicom)"), qPrintable(table));
        QVERIFY(table.contains("--udev-rules"));
        QVERIFY(!PortListTable(listed, false).contains("ModemManager"));
        QVERIFY(PortStateText(backend, "COM3").contains("present now, /dev/ttyUSB0"));
        // COM4 is not in the backend's map, so the end of this text is the last-error message that
        // findPort set.
        QVERIFY(PortStateText(backend, "COM4").endsWith("not present: no device in this socket"));
    }

    void udevRulesForSocketAndCable() {
        // Entered out of order, but the map sorts by COM number, so the rules come out as COM1,
        // COM3 and COM5.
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
        // Each form is matched in its own way: a plain node by KERNEL, a socket by ID_PATH, a
        // cable by vendor, product and serial number together. COM2 is missing because a by-id
        // link gets a comment instead of a rule.
        QCOMPARE(lines,
                 (QStringList{
                     R"(SUBSYSTEM=="tty", KERNEL=="ttyS0", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660")",
                     R"(SUBSYSTEM=="tty", ENV{ID_PATH}=="pci-0000:00:14.0-usb-0:2:1.0", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660")",
                     R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", ATTRS{serial}=="A1B2C3", ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660")"}));
        QVERIFY(rules.find("# COM2: /dev/serial/by-id/usb-x-if00\n# not matched") != std::string::npos);
    }

    void slotPortsInListAndRules() {
        StationSettings s;
        QString error;
        QVERIFY2(LoadStationFile(write("[slot2]\ndevice=socket:pci-0000:00:14.0-usb-0:2:1.0\n"
                                       "connect=/dev/ttyS0\nname=Far\n"
                                       "[slot5]\ndevice=serial:0403:6001:B7\n"
                                       "connect=/dev/serial/by-id/x\n"),
                                 &s, &error),
                 qPrintable(error));
        // comToNode stays empty, so no port has a COM name and the table shows '-' in that column.
        // The slots are found from the ports themselves.
        ListedBackend backend;
        plat::PortInfo usb{"/dev/ttyUSB0", "", "", "pci-0000:00:14.0-usb-0:2:1.0", "ftdi_sio",
                           plat::UsbIdentity{"0403", "6001", "A1", "FTDI", "FT232R"}, {}};
        plat::PortInfo uart{"/dev/ttyS0", "", "", "", "serial", std::nullopt, {}};
        plat::PortInfo other{"/dev/ttyS4", "", "", "", "serial", std::nullopt, {}};
        backend.ports = {usb, uart, other};
        // The first port belongs to slot 2 through its ID_PATH, the second through its node, and
        // the third to no slot. Neither port of slot 5 is in the list.
        const auto listed = ListPorts(backend, s.testSlots);
        const QJsonArray json = PortListJson(listed, true);
        QCOMPARE(json[0].toObject()["slot"].toObject(),
                 (QJsonObject{{"number", 2}, {"name", "Far"}, {"end", "device"}}));
        QCOMPARE(json[1].toObject()["slot"].toObject()["end"].toString(), QString("connect"));
        // With slots asked for, a port without one has the key with a null value; without them, as
        // in the next check, the key is left out altogether.
        QVERIFY(json[2].toObject()["slot"].isNull());
        QVERIFY(!PortListJson(listed)[0].toObject().contains("slot"));  // a one-pair station
        const QStringList table = PortListTable(listed, false, true).split('\n');
        QVERIFY2(table[0].contains(QRegularExpression("^NODE +COM +SLOT +DRIVER")), qPrintable(table[0]));
        QVERIFY2(table[1].contains(QRegularExpression("^/dev/ttyUSB0 +- +slot 2 device +ftdi_sio")),
                 qPrintable(table[1]));
        QVERIFY(!PortListTable(listed, false).contains("SLOT"));

        std::string rules;
        std::string why;
        // The COM map is empty and the rules come from the slots alone, so the text must not say
        // that the station binds no port.
        QVERIFY2(MakeUdevRules({}, "/etc/station.ini", &rules, &why, s.testSlots), why.c_str());
        const QString text = QString::fromStdString(rules);
        QVERIFY2(text.contains("# slot 2 device: socket pci-0000:00:14.0-usb-0:2:1.0\n"
                               R"(SUBSYSTEM=="tty", ENV{ID_PATH}=="pci-0000:00:14.0-usb-0:2:1.0")"),
                 qPrintable(text));
        QVERIFY(text.contains(R"(# slot 2 connect: /dev/ttyS0)"
                              "\n"
                              R"(SUBSYSTEM=="tty", KERNEL=="ttyS0")"));
        QVERIFY(text.contains(R"(ATTRS{serial}=="B7")"));
        // Slot 5's connect port is given as a by-id link, which gets no rule; the text advises
        // binding it to a socket instead.
        QVERIFY(text.contains("# Bind slot 5 connect to socket:"));
        QVERIFY(!text.contains("binds no port"));
    }

    // All of these are well-formed bindings, as Binding() would stop the run otherwise, so the
    // refusal has to come from MakeUdevRules. In a rule a double quote ends the value and lets
    // further keys follow, while '*' and '|' are pattern signs that would match other devices.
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
        // The output starts with a marker so that the test can tell whether a refused call wrote
        // to it.
        std::string rules = "untouched", error;
        QVERIFY(!MakeUdevRules(ports, "/etc/station.ini", &rules, &error));
        QCOMPARE(rules, std::string("untouched"));
        // The message begins with the COM name, so the user knows which of several bindings to
        // change.
        QVERIFY2(error.rfind("COM4 (", 0) == 0, error.c_str());
        // A newline never gets that far: a binding refuses control characters.
        core::PortBinding b;
        QVERIFY(!core::ParsePortBinding("socket:a\nRUN+=\"x\"", &b, &error));
    }
};

TEST_GUILESS_MAIN(TestStationFile)
#include "tst_stationfile.moc"
