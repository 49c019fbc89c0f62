// The test plan: the texts the window shows are the specified ones (a
// caption changed in the plan fails here, and nowhere else holds a copy),
// the short names tell the items apart by their first characters, and the
// step captions the run shows turn into the short names charts use.
#include <QSet>
#include <QTest>

#include "testmain.h"
#include "testplan.h"

// The expected texts are written out here on purpose and not taken from the plan, since a
// comparison of the plan with itself could not fail. The later slots go the other way and turn
// captions and names back into rows and short names.
class TestPlan : public QObject {
    Q_OBJECT
  private slots:
    void items_data();
    void items();
    void signalRows_data();
    void signalRows();
    void shortNames();
    void stepShortNames_data();
    void stepShortNames();
};

void TestPlan::items_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("optional");
    QTest::addColumn<QString>("failText");
    // An empty fail text stands for an item without one. Items 0 and 4, opening and closing the
    // ports, are the two that cannot be left out.
    QTest::newRow("0") << 0 << "Check Port Open Status" << false << "";
    QTest::newRow("1") << 1 << "Check All BaudRate Settings" << true << "BaudRate Test FAIL!";
    QTest::newRow("2") << 2 << "Check All Size, Parity, Stop bits Settings" << true
                       << "Size, Parity, Stop bits Test FAIL!";
    QTest::newRow("3") << 3 << "Check Signal Events" << true << "Signal Events Test FAIL!";
    QTest::newRow("4") << 4 << "Check Port Close Status" << false << "";
    QTest::newRow("5") << 5 << "Check EEPROM Content" << true << "";
}

void TestPlan::items() {
    QFETCH(int, item);
    QFETCH(QString, caption);
    QFETCH(bool, optional);
    QFETCH(QString, failText);
    const core::PlanItem &p = core::kPlanItems[item];
    QCOMPARE(QString(p.caption), caption);
    // The captions also exist as a separate array, which has to stay in step with the plan's
    // items.
    QCOMPARE(QString(core::kItemCaptions[item]), caption);
    QCOMPARE(p.optional, optional);
    // The plan may hold a null pointer here, which must not reach the QString comparison as such;
    // it is read as an empty text.
    QCOMPARE(QString(p.failText ? p.failText : ""), failText);
    // Whether an item is optional is stored twice, as a flag in the item and as an entry in
    // kOptionalItems. Both have to say the same, for optional and fixed items alike.
    const bool listed = std::find(core::kOptionalItems.begin(), core::kOptionalItems.end(), item) !=
                        core::kOptionalItems.end();
    QCOMPARE(listed, optional);
}

void TestPlan::signalRows_data() {
    QTest::addColumn<int>("row");  // in menu order
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("testing");
    QTest::addColumn<bool>("checked");
    // "device RTS > connect CTS": the toggled output and the input that must follow.
    QTest::addColumn<QString>("path");
    // The row number is the index into kSignalRows, so a change of order in the table fails here
    // even if each row's content is right.
    QTest::newRow("rts") << 0 << "rts" << "RTS Signal Check" << "RTS Signal testing..." << true
                         << "device RTS > connect CTS";
    QTest::newRow("dtr") << 1 << "dtr" << "DTR Signal Check" << "DTR Signal testing..." << true
                         << "device DTR > connect DSR";
    QTest::newRow("cts") << 2 << "cts" << "CTS Signal Check" << "CTS Signal testing..." << true
                         << "connect RTS > device CTS";
    QTest::newRow("dsr") << 3 << "dsr" << "DSR Signal Check" << "DSR Signal testing..." << true
                         << "connect DTR > device DSR";
    // ri and dcd start unchecked. They are driven by the same outputs as cts and dsr, the connect
    // end's RTS and DTR, and differ in the input that is watched.
    QTest::newRow("ri") << 4 << "ri" << "RI Signal Check" << "RI Signal testing..." << false
                        << "connect RTS > device RI";
    QTest::newRow("dcd") << 5 << "dcd" << "DCD Signal Check" << "DCD Signal testing..." << false
                         << "connect DTR > device DCD";
}

void TestPlan::signalRows() {
    QFETCH(int, row);
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QString, testing);
    QFETCH(bool, checked);
    QFETCH(QString, path);
    const int r = row;
    const core::SignalRow &p = core::kSignalRows[r];
    QCOMPARE(QString(p.name), name);
    QCOMPARE(QString(p.caption), caption);
    QCOMPARE(QString(p.testing), testing);
    QCOMPARE(p.checkedAtStart, checked);
    // The four parts are put together in the order driver, output, sensor, input, so a row with
    // its two ends exchanged gives a different text.
    QCOMPARE(QString("%1 %2 > %3 %4")
                 .arg(core::CableEndName(p.driver), core::LineName(p.output),
                      core::CableEndName(p.sensor), core::LineName(p.input)),
             path);
    // Both lookups must lead back to the row they came from, one from the short name and one from
    // the caption shown while the row runs. Two rows sharing a text would break this for one of
    // them.
    QCOMPARE(core::SignalRowNamed(name.toStdString()), r);
    QCOMPARE(core::SignalRowTesting(testing.toStdString()), r);
}

void TestPlan::shortNames() {
    QStringList names;
    for (const core::PlanItem &item : core::kPlanItems) names << item.shortName;
    QCOMPARE(names, (QStringList{"Open ports", "Baud rates", "Frame formats", "Signal events",
                                 "Close ports", "EEPROM content"}));
    // A label cut to its first character still tells the items apart.
    QSet<QChar> first;
    for (const QString &name : names) first.insert(name[0].toLower());
    QCOMPARE(first.size(), names.size());
    QCOMPARE(core::ItemShortName(2), std::string("Frame formats"));
    QCOMPARE(core::ItemShortName(6), std::string("item 6"));
    QCOMPARE(core::ItemShortName(-1), std::string("item -1"));
    QCOMPARE(core::ItemName(3), std::string("Check Signal Events"));
    QCOMPARE(core::ItemName(6), std::string("item 6"));
    QCOMPARE(core::SignalRowNamed("RTS"), -1);
    QCOMPARE(core::SignalRowTesting("RTS Signal Check"), -1);
}

void TestPlan::stepShortNames_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("shortName");
    // An item that has not reached a step shows its idle caption, or none at all, and both fall
    // back to the item's own short name.
    QTest::newRow("an idle caption") << 0 << "Check Port Open Status" << "Open ports";
    QTest::newRow("no caption") << 4 << "" << "Close ports";
    // This caption comes from the plan's own function and the next row spells one out, so the
    // parser is held to both the builder and the literal wording.
    QTest::newRow("baud rate") << 1 << QString::fromStdString(core::BaudRateStepCaption(9600))
                               << "9600 bps";
    QTest::newRow("baud rate, as shown") << 1 << "BaudRate: 115200 bps testing..." << "115200 bps";
    // The short form is byte size, parity letter and stop bits. Parity code 1 gives O, and
    // stop-bit code 0 means one stop bit, hence 8O1.
    QTest::newRow("frame: odd parity")
        << 2 << QString::fromStdString(core::FrameStepCaption(8, 1, 0)) << "8O1";
    // The stop-bit number is a code and not a count: 0, 1 and 2 stand for 1, 1.5 and 2. Parity 4
    // gives S, so this is 8S2.
    QTest::newRow("frame, as shown") << 2 << "ByteSize: 8 Parity: 4 StopBits: 2 testing..." << "8S2";
    QTest::newRow("frame: 1.5 stop bits") << 2 << "ByteSize: 5 Parity: 2 StopBits: 1 testing..."
                                          << "5E1.5";
    // With no letter for code 7 the short form is given up altogether, and the caption is returned
    // without its " testing..." tail.
    QTest::newRow("frame: a parity code of no name")
        << 2 << "ByteSize: 8 Parity: 7 StopBits: 0 testing..." << "ByteSize: 8 Parity: 7 StopBits: 0";
    QTest::newRow("signal row") << 3 << core::kSignalRows[2].testing << "CTS signal";
    QTest::newRow("EEPROM compare") << 5 << core::kEepromStepCaption << "EEPROM content";
    // A caption that fits no known pattern is kept as it is apart from the tail, so a new step
    // still gets a usable label.
    QTest::newRow("unknown, with the tail") << 1 << "Baud Rate 921600 testing..." << "Baud Rate 921600";
    // Dots without the word "testing" are cut as well, and a caption that has neither comes back
    // unchanged.
    QTest::newRow("unknown, dots") << 0 << "Open COM Ports..." << "Open COM Ports";
    QTest::newRow("unknown, plain") << 3 << "RTS -> CTS" << "RTS -> CTS";
    // The pattern fits but the number is empty. The caption's own words are used then, not a bare
    // " bps".
    QTest::newRow("a short number") << 1 << "BaudRate:  bps testing..." << "BaudRate:  bps";
}

void TestPlan::stepShortNames() {
    QFETCH(int, item);
    QFETCH(QString, caption);
    QFETCH(QString, shortName);
    // The item number matters just where the caption gives nothing of its own; the other rows are
    // decided by the caption's text.
    QCOMPARE(QString::fromStdString(core::StepShortName(item, caption.toStdString())), shortName);
}

TEST_APPLESS_MAIN(TestPlan)
#include "tst_testplan.moc"
