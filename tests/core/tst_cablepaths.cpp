// Which cable paths a run record shows broken, passed or untested: the
// sweeps' transfer faults give the data directions, the signal item's last
// caption gives the signal row.
#include <QTest>

#include "cablepaths.h"
#include "testmain.h"

// The data rows below carry ItemResult values, and addColumn and QFETCH pass them through
// QVariant, which needs the enum registered as a metatype. The macro specialises a Qt template, so
// it has to stand at global scope, outside the namespace that follows.
Q_DECLARE_METATYPE(core::ItemResult)

namespace {

using core::ItemResult;

// "01": transfer faults in direction 0 then 1, attempts 1, 2, 1, ...
std::vector<core::TransferFault> Faults(const QString &directions) {
    // The position in the string gives the attempt, so a digit's place matters as much as its
    // value: "1100" is direction 1 on attempts 1 and 2, then direction 0 on attempts 1 and 2. An
    // empty string gives no faults, which is how a sweep that failed before a transfer is written.
    std::vector<core::TransferFault> faults;
    for (int i = 0; i < directions.size(); ++i) {
        core::TransferFault f;
        f.direction = directions[i].digitValue();
        f.attempt = i % 2 + 1;
        f.written = 512;
        faults.push_back(f);
    }
    return faults;
}

// The caption the signal item shows while the plan's row `name` runs.
QString Testing(const char *name) {
    // The name must be one of the plan's lower-case names. SignalRowNamed returns -1 for others,
    // "RTS" included, and that would index in front of the table.
    return core::kSignalRows[core::SignalRowNamed(name)].testing;
}

// One letter per path in the order of the enum: - not tested, P passed,
// I intermittent, B broken.
QString States(const core::RunRecord &record) {
    // The enum's number is the index into "-PIB", so the values have to stay 0 not tested, 1
    // passed, 2 intermittent, 3 broken. The first two letters are the data directions, connect to
    // device and then device to connect; the other six follow the plan's signal rows: rts, dtr,
    // cts, dsr, ri, dcd.
    QString text;
    for (core::PathState s : core::CablePathStates(record))
        text += "-PIB"[int(s)];
    return text;
}

}  // namespace

// Each test builds a RunRecord by hand and asks the path functions about it, so no port or
// simulated cable is opened. Qt Test pairs a slot with the _data slot of the same name and runs it
// once for each row found there.
class TestCablePaths : public QObject {
    Q_OBJECT
  private slots:
    void table();
    void states_data();
    void states();
    void brokenList();
    void notes_data();
    void notes();
};

void TestCablePaths::table() {
    // CablePathOf has to return the entry whose own path equals the one asked for; an entry out of
    // enum order would give a path another path's ends and lines.
    for (int p = 0; p < core::kCablePathCount; ++p)
        QCOMPARE(int(core::CablePathOf(core::CablePath(p)).path), p);
    // Every path runs from an output of one port to an input of the other:
    // TX to RX, or RTS or DTR to a status input.
    using L = core::Line;
    for (const core::CablePathInfo &info : core::CablePaths()) {
        QVERIFY(info.from != info.to);
        // A negative row marks a data path. The signal paths hold an index into kSignalRows
        // instead, which is used unchecked further down.
        if (info.row < 0) {
            QCOMPARE(info.output, L::Tx);
            QCOMPARE(info.input, L::Rx);
        } else {
            QVERIFY(info.output == L::Rts || info.output == L::Dtr);
            QVERIFY(info.input == L::Cts || info.input == L::Dsr || info.input == L::Ri ||
                    info.input == L::Dcd);
        }
    }
    // The signal paths are the plan's rows, in its order.
    const core::CablePathInfo &cts = core::CablePathOf(core::CablePath::SignalCts);
    // One signal path is spelled out in full to tie the two tables together: the path's row index
    // must lead to the plan row "cts", whose signal leaves RTS at the connect end.
    QCOMPARE(cts.name, std::string("CTS row"));
    QCOMPARE(std::string(core::kSignalRows[cts.row].name), std::string("cts"));
    QCOMPARE(cts.from, core::CableEnd::Connect);
    QCOMPARE(cts.output, L::Rts);
    QCOMPARE(cts.input, L::Cts);
}

void TestCablePaths::states_data() {
    QTest::addColumn<ItemResult>("baud");
    QTest::addColumn<QString>("baudFaults");
    QTest::addColumn<ItemResult>("frame");
    QTest::addColumn<QString>("frameFaults");
    QTest::addColumn<ItemResult>("signal");
    QTest::addColumn<QString>("signalCaption");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("expected");

    const auto P = ItemResult::Passed, F = ItemResult::Failed, N = ItemResult::NotRun;
    // These are the four rows the plan checks at the start. With them the last two letters of an
    // expected string stay "-", since ri and dcd are not selected.
    const QStringList defaults{"rts", "dtr", "cts", "dsr"};
    const QStringList all{"rts", "dtr", "cts", "dsr", "ri", "dcd"};
    const QString done = "Check Signal Events";

    QTest::newRow("nothing run") << N << "" << N << "" << N << "" << defaults << "--------";
    QTest::newRow("good run, default rows") << P << "" << P << "" << P << done << defaults << "PPPPPP--";
    QTest::newRow("good run, all rows") << P << "" << P << "" << P << done << all << "PPPPPPPP";
    // A passed signal item vouches just for the rows that were selected, so with none selected the
    // six signal paths stay untested.
    QTest::newRow("signal passed, no row selected") << P << "" << P << "" << P << done << QStringList() << "PP------";
    // Both attempts failed in direction 0, so that path is broken. Direction 1 has no fault, but
    // the failed sweep does not prove it good either and it stays "-".
    QTest::newRow("baud: connect to device dead") << F << "00" << N << "" << N << "" << defaults << "B-------";
    QTest::newRow("baud: device to connect dead") << F << "11" << N << "" << N << "" << defaults << "-B------";
    // In a failed sweep the last fault names the broken path. Here direction 0 failed on attempt 1
    // and direction 1 on attempt 2, so the first path is intermittent and the second broken.
    QTest::newRow("baud: first attempt one way, retry the other") << F << "01" << N << "" << N << "" << defaults << "IB------";
    // The faults at "11" belong to a rate before the one that stopped the sweep. The final "00"
    // decides what is broken, and direction 1 is left as intermittent.
    QTest::newRow("baud: earlier rate recovered, later failed") << F << "1100" << N << "" << N << "" << defaults << "BI------";
    QTest::newRow("baud: settings refused, no transfer") << F << "" << N << "" << N << "" << defaults << "--------";
    // A fault inside a sweep that passed means a retry succeeded, so the path is intermittent and
    // not broken.
    QTest::newRow("baud recovered, rest good") << P << "1" << P << "" << P << done << defaults << "PIPPPP--";
    // The two sweeps are combined: the frame sweep's failure overrides the earlier pass for
    // direction 0, while direction 1 keeps the P it earned in the baud sweep.
    QTest::newRow("frame fails after baud passed") << P << "" << F << "00" << N << "" << defaults << "BP------";
    QTest::newRow("intermittent in both sweeps") << P << "0" << P << "0" << P << done << defaults << "IPPPPP--";
    QTest::newRow("signal: RTS row") << P << "" << P << "" << F << Testing("rts") << defaults << "PPB-----";
    // Rows run in plan order and the check stops at the first failure. With the caption at cts,
    // rts and dtr must have passed, cts is broken and dsr was not reached: "PPB-" for the four
    // rows, shifted by the two data letters and one more pass, gives "PPPPB---".
    QTest::newRow("signal: CTS row") << P << "" << P << "" << F << Testing("cts") << defaults << "PPPPB---";
    QTest::newRow("signal: RI row, all selected") << P << "" << P << "" << F << Testing("ri") << all << "PPPPPPB-";
    // Just the selected rows count as passed before the failing one. rts gets P, while dtr, cts,
    // dsr and ri were skipped and stay "-" although they precede dcd in the plan.
    QTest::newRow("signal: DCD row, only rts and dcd") << P << "" << P << "" << F << Testing("dcd") << QStringList{"rts", "dcd"} << "PPP----B";
    QTest::newRow("signal: items 1, 2 unchecked") << N << "" << N << "" << F << Testing("dsr") << defaults << "--PPPB--";
    // The caption is the item's idle one and names no row, so the failed signal item can blame no
    // path and can vouch for none.
    QTest::newRow("signal: ports never open") << F << "" << N << "" << F << done << defaults << "--------";
    QTest::newRow("cancelled after baud") << P << "" << N << "" << N << "" << defaults << "PP------";
}

void TestCablePaths::states() {
    QFETCH(ItemResult, baud);
    QFETCH(QString, baudFaults);
    QFETCH(ItemResult, frame);
    QFETCH(QString, frameFaults);
    QFETCH(ItemResult, signal);
    QFETCH(QString, signalCaption);
    QFETCH(QStringList, rows);
    QFETCH(QString, expected);

    core::RunRecord record;
    // Items are addressed by position from here on: 1 is the baud sweep, 2 the frame sweep and 3
    // the signal check.
    for (int k = 0; k < core::kItemCount; ++k) record.items[k].index = k;
    record.items[1].result = baud;
    record.items[1].faults = Faults(baudFaults);
    record.items[2].result = frame;
    record.items[2].faults = Faults(frameFaults);
    record.items[3].result = signal;
    record.items[3].lastCaption = signalCaption.toStdString();
    for (const QString &r : rows) record.options.signalRows.push_back(r.toStdString());

    QCOMPARE(States(record), expected);
}

// The list holds broken paths and leaves out intermittent ones. "01" makes connect to device
// intermittent and device to connect broken; the caption at dtr breaks that row after rts passed.
// The result comes in enum order, data paths first.
void TestCablePaths::brokenList() {
    core::RunRecord record;
    record.items[1].result = ItemResult::Failed;
    record.items[1].faults = Faults("01");
    record.items[3].result = ItemResult::Failed;
    record.items[3].lastCaption = Testing("dtr").toStdString();
    record.options.signalRows = {"rts", "dtr"};
    const std::vector<core::CablePath> broken = core::BrokenCablePaths(record);
    // The extra parentheses keep the comma inside the braces from being read as a separator
    // between macro arguments.
    QCOMPARE(broken, (std::vector<core::CablePath>{core::CablePath::DataDeviceToConnect,
                                                   core::CablePath::SignalDtr}));
}

// A failure that points at no single path: the drawing says why instead, and
// a sweep that stopped on a port call (not on what a transfer found) blames
// no wire.
void TestCablePaths::notes_data() {
    // The item column is the first item that failed, or -1 for none. An empty caption leaves the
    // item's idle caption in place.
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("states");
    QTest::addColumn<QString>("note");

    // The two sweep rows with this reason carry the faults "00", which would mean a broken path if
    // a transfer had found them. The row "a wire: no note" has the same faults with a transfer
    // reason and does expect B.
    const QString gone = "COM3 (simulated cable): read failed: Input/output error";
    QTest::newRow("ports did not open")
        << 0 << "" << "COM3 (/dev/ttyUSB0): busy: Device or resource busy" << ""
        << "--------" << "the ports did not open: COM3 (/dev/ttyUSB0): busy: Device or resource busy";
    // The faults are disregarded for the item that lost its device, and nothing ran before it, so
    // every path is untested.
    QTest::newRow("pulled during the baud-rate sweep")
        << 1 << "BaudRate: 14400 bps testing..." << gone << "00" << "--------"
        << "the device went away during item 1 (Baud rates)";
    // The baud sweep passed before this, so its two passes remain although the frame sweep stopped
    // on a port call.
    QTest::newRow("pulled during the frame sweep")
        << 2 << "ByteSize: 8 Parity: 3 StopBits: 0 testing..." << gone << "00" << "PP------"
        << "the device went away during item 2 (Frame formats)";
    // With no caption the signal item still shows its idle text, so no row is blamed. A hang-up
    // reported by a set call gives the same note as a failed read.
    QTest::newRow("hung up while setting the lines of the signal check")
        << 3 << "" << "COM3 (/dev/ttyUSB0): set 115200 bps 8N1 failed: the device hung up" << ""
        << "PP------" << "the device went away during item 3 (Signal events)";
    // The device is still there, so the note quotes the reason itself, after the words that say no
    // single path is at fault.
    QTest::newRow("a setting refused")
        << 1 << "BaudRate: 14400 bps testing..."
        << "COM3 (/dev/ttyUSB0): set 14400 bps 8N1 failed: the driver refused the setting" << ""
        << "--------"
        << "item 1 (Baud rates) failed on no single path: COM3 (/dev/ttyUSB0): set 14400 bps 8N1 "
           "failed: the driver refused the setting";
    // As soon as a path is marked broken the note is empty; the letters already say what failed.
    QTest::newRow("a wire: no note") << 1 << "BaudRate: 9600 bps testing..."
                                     << "received 0 of 512 bytes from COM3 (simulated cable)"
                                     << "00" << "B-------" << "";
    QTest::newRow("a changed byte: no note") << 2 << "ByteSize: 8 Parity: 0 StopBits: 0 testing..."
                                             << "byte 3 differs: sent 0x41 got 0x40" << "11"
                                             << "PB------" << "";
    QTest::newRow("a signal row: no note")
        << 3 << Testing("dtr") << "COM1 (...): no DSR change while COM3 (...) toggled DTR" << ""
        << "PPPB----" << "";
    // EEPROM content concerns no path, so the six selected paths keep their passes and the note
    // uses a plain "failed".
    QTest::newRow("EEPROM only") << 5 << core::kEepromStepCaption
                                 << "EEPROM content differs from the expected image" << ""
                                 << "PPPPPP--"
                                 << "item 5 (EEPROM content) failed: EEPROM content differs from "
                                    "the expected image";
    QTest::newRow("nothing failed") << -1 << "" << "" << "" << "PPPPPP--" << "";
}

void TestCablePaths::notes() {
    QFETCH(int, item);
    QFETCH(QString, caption);
    QFETCH(QString, reason);
    QFETCH(QString, faults);
    QFETCH(QString, states);
    QFETCH(QString, note);

    // The items before `item` passed, those after it did not run.
    core::RunRecord record;
    record.options.signalRows = {"rts", "dtr", "cts", "dsr"};
    for (int k = 0; k < core::kItemCount; ++k) {
        core::ItemRecord &i = record.items[k];
        i.index = k;
        i.idleCaption = core::kPlanItems[k].caption;
        i.lastCaption = i.idleCaption;
        // With item 3, for example, items 0 to 2 passed and items 4 and 5 did not run; with -1 all
        // of them passed.
        i.result = item < 0 || k < item ? ItemResult::Passed : ItemResult::NotRun;
    }
    if (item >= 0) {
        core::ItemRecord &failed = record.items[item];
        failed.result = ItemResult::Failed;
        if (!caption.isEmpty()) failed.lastCaption = caption.toStdString();
        failed.reason = reason.toStdString();
        failed.faults = Faults(faults);
    }
    // Item 5 itself is left out because its own reason is what that row tests, and -1 because the
    // row expects no failure at all.
    if (item >= 0 && item < 5) {
        // A consequential failure after the first does not change the note.
        record.items[5].result = ItemResult::Failed;
        record.items[5].reason = "control device: open failed: No such file or directory";
    }
    // The letters are compared first: the note depends on whether a path is blamed, so a wrong
    // state shows here before it shows as a wrong note.
    QCOMPARE(States(record), states);
    QCOMPARE(QString::fromStdString(core::CableNote(record)), note);
}

TEST_APPLESS_MAIN(TestCablePaths)
#include "tst_cablepaths.moc"
