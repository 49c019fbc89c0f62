// Which cable paths a run record shows broken, passed or untested: the
// sweeps' transfer faults give the data directions, the signal item's last
// caption gives the signal row.
#include <QtTest>

#include "cablepaths.h"

Q_DECLARE_METATYPE(core::ItemResult)

namespace {

using core::ItemResult;

// "01": transfer faults in direction 0 then 1, attempts 1, 2, 1, ...
std::vector<core::TransferFault> Faults(const QString &directions) {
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

// One letter per path in the order of the enum: - not tested, P passed,
// I intermittent, B broken.
QString States(const core::RunRecord &record) {
    QString text;
    for (core::PathState s : core::CablePathStates(record))
        text += "-PIB"[int(s)];
    return text;
}

}  // namespace

class TestCablePaths : public QObject {
    Q_OBJECT
  private slots:
    void table();
    void states_data();
    void states();
    void brokenList();
};

void TestCablePaths::table() {
    for (int p = 0; p < core::kCablePathCount; ++p)
        QCOMPARE(int(core::CablePathOf(core::CablePath(p)).path), p);
    // Every signal row runs from an output (RTS or DTR) of one port to an
    // input of the other.
    for (const core::CablePathInfo &info : core::CablePaths()) {
        QVERIFY(info.from != info.to);
        QVERIFY(QByteArray(info.output) == "RTS" || QByteArray(info.output) == "DTR" ||
                QByteArray(info.output) == "TX");
    }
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
    const QStringList defaults{"rts", "dtr", "cts", "dsr"};
    const QStringList all{"rts", "dtr", "cts", "dsr", "ri", "dcd"};
    const QString done = "Check Signal Events";

    QTest::newRow("nothing run") << N << "" << N << "" << N << "" << defaults << "--------";
    QTest::newRow("good run, default rows") << P << "" << P << "" << P << done << defaults << "PPPPPP--";
    QTest::newRow("good run, all rows") << P << "" << P << "" << P << done << all << "PPPPPPPP";
    QTest::newRow("signal passed, no row selected") << P << "" << P << "" << P << done << QStringList() << "PP------";
    QTest::newRow("baud: connect to device dead") << F << "00" << N << "" << N << "" << defaults << "B-------";
    QTest::newRow("baud: device to connect dead") << F << "11" << N << "" << N << "" << defaults << "-B------";
    QTest::newRow("baud: first attempt one way, retry the other") << F << "01" << N << "" << N << "" << defaults << "IB------";
    QTest::newRow("baud: earlier rate recovered, later failed") << F << "1100" << N << "" << N << "" << defaults << "BI------";
    QTest::newRow("baud: settings refused, no transfer") << F << "" << N << "" << N << "" << defaults << "--------";
    QTest::newRow("baud recovered, rest good") << P << "1" << P << "" << P << done << defaults << "PIPPPP--";
    QTest::newRow("frame fails after baud passed") << P << "" << F << "00" << N << "" << defaults << "BP------";
    QTest::newRow("intermittent in both sweeps") << P << "0" << P << "0" << P << done << defaults << "IPPPPP--";
    QTest::newRow("signal: RTS row") << P << "" << P << "" << F << "RTS Signal testing..." << defaults << "PPB-----";
    QTest::newRow("signal: CTS row") << P << "" << P << "" << F << "CTS Signal testing..." << defaults << "PPPPB---";
    QTest::newRow("signal: RI row, all selected") << P << "" << P << "" << F << "RI Signal testing..." << all << "PPPPPPB-";
    QTest::newRow("signal: DCD row, only rts and dcd") << P << "" << P << "" << F << "DCD Signal testing..." << QStringList{"rts", "dcd"} << "PPP----B";
    QTest::newRow("signal: items 1, 2 unchecked") << N << "" << N << "" << F << "DSR Signal testing..." << defaults << "--PPPB--";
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

void TestCablePaths::brokenList() {
    core::RunRecord record;
    record.items[1].result = ItemResult::Failed;
    record.items[1].faults = Faults("01");
    record.items[3].result = ItemResult::Failed;
    record.items[3].lastCaption = "DTR Signal testing...";
    record.options.signalRows = {"rts", "dtr"};
    const std::vector<core::CablePath> broken = core::BrokenCablePaths(record);
    QCOMPARE(broken, (std::vector<core::CablePath>{core::CablePath::DataDeviceToConnect,
                                                   core::CablePath::SignalDtr}));
}

QTEST_APPLESS_MAIN(TestCablePaths)
#include "tst_cablepaths.moc"
