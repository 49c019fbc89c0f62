// What the items measure on the simulated cable: every measurement of a
// good run, each fault switch moving its own, the EEPROM's first
// differences in the reason, and limits failing an item or marking it
// marginal.
#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <map>

#include "Thread.h"
#include "eepromcontent.h"
#include "runevents.h"
#include "simcable.h"
#include "testmain.h"
#include "testrun.h"

namespace {

using MeasuredValues = std::map<std::string, const core::Measurement *>;

// Every measurement of the run's record by name; a name taken twice fails.
MeasuredValues MeasurementsOf(const core::RunRecord &record, int item = -1) {
    MeasuredValues found;
    for (const core::ItemRecord &i : record.items) {
        if (item >= 0 && i.index != item) continue;
        for (const core::Measurement &m : i.measurements)
            if (!found.emplace(m.name, &m).second) qWarning("taken twice: %s", m.name.c_str());
    }
    return found;
}

double ValueOf(const MeasuredValues &values, const std::string &name) {
    const auto it = values.find(name);
    if (it == values.end()) {
        qWarning("no measurement %s", name.c_str());
        return -1e9;
    }
    return it->second->value;
}

// Keeps the tool tips an item got and the run events.
struct ToolTipsSeen : TRunObserver {
    std::array<QString, core::kItemCount> toolTips;
    QList<run::RunEvent> events;
    run::RunEventSource source{[this](const run::RunEvent &e) { events << e; }};
    void ItemToolTip(int k, const QString &t) override { toolTips[k] = t; }
    void RunBegun(const core::RunRecord &r) override { source.RunBegun(r); }
    void ItemState(int k, std::int32_t s) override { source.ItemState(k, s); }
    void ItemEnded(const core::ItemRecord &item) override { source.ItemEnded(item); }
};

}  // namespace

class TestMeasurements : public QObject {
    Q_OBJECT

  private slots:
    // A good cable: each item's measurements under their names, with their
    // units, none judged without limits, and the values a good cable gives.
    void goodRunRecordsEachMeasurement() {
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1");
        engine::TFixedContent content("FF FF FF FF\r\n");
        engine::TTestRun run(content);
        QVERIFY(run.RunTests());
        const core::RunRecord &r = run.Record();
        const MeasuredValues all = MeasurementsOf(r);
        for (const auto &[name, m] : all) QCOMPARE(m->outcome, core::MeasurementOutcome::NotJudged);

        QCOMPARE(MeasurementsOf(r, 0).size(), std::size_t(2));
        QCOMPARE(all.at("open_ms.device")->unit, std::string("ms"));
        QVERIFY(ValueOf(all, "open_ms.connect") >= 0);
        // Item 1: per rate the rate each port reads back and its error, and
        // per direction the block's correct bytes and its time on the line.
        QCOMPARE(MeasurementsOf(r, 1).size(), core::kBaudRates.size() * 8);
        for (std::uint32_t rate : core::kBaudRates) {
            const std::string at = "." + std::to_string(rate);
            for (const char *end : {".connect", ".device"}) {
                QCOMPARE(ValueOf(all, "rate_read" + at + end), double(rate));
                QCOMPARE(ValueOf(all, "rate_error_pct" + at + end), 0.0);
            }
            for (const char *way : {".c2d", ".d2c"}) {
                QCOMPARE(ValueOf(all, "correct_bytes" + at + way), 512.0);
                QVERIFY(!all.count("first_wrong_byte" + at + way));  // only when one is wrong
                QVERIFY(ValueOf(all, "line_time_ratio" + at + way) >= 0);
            }
        }
        QCOMPARE(all.at("rate_error_pct.9600.device")->unit, std::string("%"));
        // Item 2: per frame format, named as the format reads.
        QCOMPARE(MeasurementsOf(r, 2).size(), std::size_t(core::kFrameFormatCount) * 4);
        QCOMPARE(ValueOf(all, "correct_bytes.8M2.d2c"), 512.0);
        // Item 3: the rows checked at start, a latency and one edge each.
        for (const char *row : {"rts", "dtr", "cts", "dsr"}) {
            const double latency = ValueOf(all, std::string("signal_latency_ms.") + row);
            QVERIFY2(latency >= 0 && latency < 100, row);
            QCOMPARE(ValueOf(all, std::string("signal_edges.") + row), 1.0);
        }
        QVERIFY(!all.count("signal_latency_ms.ri"));
        QCOMPARE(MeasurementsOf(r, 4).size(), std::size_t(2));
        QVERIFY(ValueOf(all, "close_ms.device") >= 0);
        // Item 5: the read time and no byte that differs.
        QVERIFY(ValueOf(all, "eeprom_read_ms") >= 0);
        QCOMPARE(ValueOf(all, "eeprom_differing_bytes"), 0.0);
        QVERIFY(!all.count("eeprom_mismatch.1.offset"));
    }

    // Each fault switch moves the measurement it stands for, and only where
    // it should.
    void switchMovesItsMeasurement_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("high");
        QTest::addColumn<QString>("unmoved");  // the same measurement elsewhere
        QTest::addColumn<double>("unmovedHigh");
        QTest::addColumn<bool>("passes");  // the verdict stays the items' own
        // The simulated line is polled every 2 ms.
        QTest::newRow("signal-delay")
            << "signal-delay=dtr:60"
            << "signal_latency_ms.dtr" << 60.0 << 90.0 << "signal_latency_ms.rts" << 30.0 << true;
        // 512 bytes of 10 bits at 9600 bit/s are 533.3 ms on a real line.
        QTest::newRow("line-delay")
            << "line-delay=40"
            << "line_time_ratio.9600.d2c" << 40.0 / 533.3 << 80.0 / 533.3 << "" << 0.0 << true;
        QTest::newRow("round-baud") << "round-baud=14400:14397"
                                    << "rate_read.14400.device" << 14397.0 << 14397.0
                                    << "rate_read.14400.connect" << 14400.0 << true;
        QTest::newRow("round-baud error") << "round-baud=14400:14397"
                                          << "rate_error_pct.14400.device" << -0.0209 << -0.0208
                                          << "rate_error_pct.19200.device" << 0.0 << true;
        QTest::newRow("cut wire") << "cut=tx"
                                  << "correct_bytes.9600.c2d" << 0.0 << 0.0 << "" << 0.0 << false;
        QTest::newRow("cut wire offset")
            << "cut=tx"
            << "first_wrong_byte.9600.c2d" << 0.0 << 0.0 << "" << 0.0 << false;
        QTest::newRow("eeprom-delay") << "eeprom-delay=80"
                                      << "eeprom_read_ms" << 80.0 << 400.0 << "" << 0.0 << true;
    }
    void switchMovesItsMeasurement() {
        QFETCH(QString, switches);
        QFETCH(QString, name);
        QFETCH(double, low);
        QFETCH(double, high);
        QFETCH(QString, unmoved);
        QFETCH(double, unmovedHigh);
        QFETCH(bool, passes);
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1," + switches.toStdString());
        engine::TFixedContent content("FF FF\r\n");
        engine::TTestRun run(content);
        QCOMPARE(run.RunTests(), passes);
        const MeasuredValues all = MeasurementsOf(run.Record());
        const double value = ValueOf(all, name.toStdString());
        QVERIFY2(
            value >= low && value <= high,
            qPrintable(QString("%1 = %2, not in %3..%4").arg(name).arg(value).arg(low).arg(high)));
        if (!unmoved.isEmpty()) {
            const double other = ValueOf(all, unmoved.toStdString());
            QVERIFY2(other >= 0 && other <= unmovedHigh,
                     qPrintable(QString("%1 = %2").arg(unmoved).arg(other)));
        }
    }

    // A path's latency is its delay, below and above the check's settle
    // time (30 ms at wait-scale=0.1): a change of the line's setting before
    // the toggler that arrives late is an edge, not the toggler's answer.
    void latencyIsThePathsDelay_data() {
        QTest::addColumn<int>("delayMs");
        for (int ms : {5, 21, 29, 31, 45, 80, 150}) QTest::addRow("%d ms", ms) << ms;
    }
    void latencyIsThePathsDelay() {
        QFETCH(int, delayMs);
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1,signal-delay=rts:" +
                                std::to_string(delayMs));
        engine::TFixedContent content("FF FF\r\n");
        engine::TTestRun run(content);
        for (int k : {1, 2, 5}) run.Options.items[k] = false;
        QVERIFY(run.RunTests());
        const MeasuredValues all = MeasurementsOf(run.Record(), core::kSignalItem);
        // The line is polled every 2 ms; the rest is room for a loaded machine.
        const double latency = ValueOf(all, "signal_latency_ms.rts");
        QVERIFY2(latency >= delayMs && latency <= delayMs + 15,
                 qPrintable(QString("signal_latency_ms.rts = %1").arg(latency)));
        const double edges = ValueOf(all, "signal_edges.rts");
        QVERIFY2(edges >= 1 && edges <= 2, qPrintable(QString("signal_edges.rts = %1").arg(edges)));
        QCOMPARE(ValueOf(all, "signal_edges.dtr"), 1.0);
    }

    // On a line at its real pace a block takes its bit time or a little
    // more: the ratio's physical limit is 1.
    void blockTimeAgainstBitTimeAtRealPace() {
        INSTALL_SIMULATED_CABLE("wait-scale=0.1");
        engine::TFixedContent content;
        engine::TTestRun run(content);
        for (int k : {1, 3, 5}) run.Options.items[k] = false;
        QVERIFY(run.RunTests());
        // No block beats the line's own time; a loaded machine may stall one
        // now and then, so the typical block is held to the line's pace.
        std::vector<double> ratios;
        for (const auto &[name, m] : MeasurementsOf(run.Record(), 2)) {
            if (name.rfind("line_time_ratio.", 0) != 0) continue;
            QVERIFY2(m->value >= 0.99,
                     qPrintable(QString::fromStdString(name) + " " + QString::number(m->value)));
            ratios.push_back(m->value);
        }
        QCOMPARE(ratios.size(), std::size_t(20));  // ten frame formats, both ways
        std::sort(ratios.begin(), ratios.end());
        const double median = ratios[ratios.size() / 2];
        QVERIFY2(median < 1.5, qPrintable(QString("median line time ratio %1").arg(median)));
    }

    // Item 5 names the first byte that differs and counts them; the first
    // few are measurements of their own.
    void eepromDifferencesNamed() {
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1");
        engine::TFixedContent content("FF 12 FF 40 00 FF\r\n");
        engine::TTestRun run(content);
        for (int k : {1, 2, 3}) run.Options.items[k] = false;
        QVERIFY(!run.RunTests());
        const core::ItemRecord &item = run.Record().items[core::kEepromItem];
        QCOMPARE(item.reason,
                 std::string("EEPROM byte 0x01: expected 0x12, read 0xFF (3 bytes differ)"));
        const MeasuredValues all = MeasurementsOf(run.Record());
        QCOMPARE(ValueOf(all, "eeprom_differing_bytes"), 3.0);
        const double expected[3][3] = {{1, 0x12, 0xFF}, {3, 0x40, 0xFF}, {4, 0x00, 0xFF}};
        for (int i = 0; i < 3; ++i) {
            const std::string n = "eeprom_mismatch." + std::to_string(i + 1);
            QCOMPARE(ValueOf(all, n + ".offset"), expected[i][0]);
            QCOMPARE(ValueOf(all, n + ".expected"), expected[i][1]);
            QCOMPARE(ValueOf(all, n + ".read"), expected[i][2]);
        }
        QVERIFY(!all.count("eeprom_mismatch.4.offset"));
    }

    // A limit the measurement breaks fails its item with the measurement as
    // the reason; one in the marginal band passes, marked in the record,
    // the tool tip and the run events; the other items stay as they were.
    void limitsJudgeTheItem_data() {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("note");  // the reason, or the tool tip
        QTest::newRow("outside") << "..20" << false << "failed"
                                 << "signal_latency_ms.dtr %1 ms above the high limit 20";
        QTest::newRow("marginal") << "0..500 marginal=20" << true << "marginal"
                                  << "Marginal: signal_latency_ms.dtr %1 ms in the marginal band "
                                     "(0..500 marginal=20)";
        QTest::newRow("inside") << "0..500 marginal=300" << true << "passed"
                                << "";
    }
    void limitsJudgeTheItem() {
        QFETCH(QString, limit);
        QFETCH(bool, passes);
        QFETCH(QString, outcome);
        QFETCH(QString, note);
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1,signal-delay=dtr:40");
        engine::TFixedContent content;
        engine::TTestRun run(content);
        for (int k : {1, 2, 5}) run.Options.items[k] = false;
        core::LimitRule rule;
        rule.pattern = "signal_latency_ms";
        std::string why;
        QVERIFY2(core::ParseLimitText(limit.toStdString(), &rule.limits, &why), why.c_str());
        run.Options.limits = {rule};
        ToolTipsSeen seen;
        run.AddObserver(&seen);
        QCOMPARE(run.RunTests(), passes);
        const core::ItemRecord &item = run.Record().items[core::kSignalItem];
        QCOMPARE(item.result, passes ? core::ItemResult::Passed : core::ItemResult::Failed);
        const MeasuredValues all = MeasurementsOf(run.Record(), core::kSignalItem);
        const core::Measurement &dtr = *all.at("signal_latency_ms.dtr");
        QCOMPARE(core::MeasurementOutcomeName(dtr.outcome), outcome.toStdString());
        QCOMPARE(all.at("signal_latency_ms.rts")->outcome, core::MeasurementOutcome::Passed);
        QCOMPARE(all.at("signal_edges.rts")->outcome, core::MeasurementOutcome::NotJudged);
        const QString expected =
            note.contains("%1") ? note.arg(core::ValueText(dtr.value).c_str()) : note;
        if (passes) {
            QVERIFY(item.reason.empty());
            QCOMPARE(seen.toolTips[core::kSignalItem], expected);
        } else {
            QCOMPARE(QString::fromStdString(item.reason), expected);
            // It fails at the row that took the measurement, not the last.
            QCOMPARE(item.lastCaption, std::string(core::kSignalRows[1].testing));
            QCOMPARE(seen.toolTips[core::kSignalItem], expected);
            QCOMPARE(run.Record().items[core::kPortCloseItem].result, core::ItemResult::Passed);
        }
        // The run events carry the measurements and the marginal notes.
        for (const run::RunEvent &e : seen.events) {
            if (e.kind != run::RunEventKind::ItemEnded || e.item != core::kSignalItem) continue;
            const auto parsed = run::ParseRunEvent(run::ToJson(e));
            QVERIFY(parsed);
            QCOMPARE(parsed->measurements.size(), qsizetype(item.measurements.size()));
            QCOMPARE(parsed->measurements[1].toObject()["name"].toString(),
                     QString("signal_edges.rts"));
            QCOMPARE(parsed->marginal.size(), qsizetype(outcome == "marginal" ? 1 : 0));
            run::FailureNotes notes;
            notes.Take(*parsed);
            QCOMPARE(notes.MarginalText().isEmpty(), outcome != "marginal");
        }
    }

    // A marginal tool tip goes when the item passes cleanly the next time.
    void marginalToolTipClearedByACleanPass() {
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1");
        engine::TFixedContent content;
        engine::TTestRun run(content);
        for (int k : {1, 2, 3, 5}) run.Options.items[k] = false;
        // A band no open time reaches (a profile could not say so): every
        // open time is marginal.
        core::LimitRule rule{"open_ms", core::MeasurementLimits{0.0, 100000.0, -1.0, -0.5}};
        run.Options.limits = {rule};
        ToolTipsSeen seen;
        run.AddObserver(&seen);
        QVERIFY(run.RunTests());
        QVERIFY(seen.toolTips[core::kPortOpenItem].startsWith("Marginal: open_ms.connect"));
        run.Options.limits.clear();
        QVERIFY(run.RunTests());
        QCOMPARE(seen.toolTips[core::kPortOpenItem], QString());
    }

    // A toggler of an earlier row that is still finishing does not set the
    // first edge of the newest one.
    void firstEdgeOfTheNewestTogglerOnly() {
        TToggleTarget target;
        const std::uint64_t old = target.NextGeneration();
        const std::uint64_t now = target.NextGeneration();
        target.NoteFirstEdge(old, 5);
        QCOMPARE(target.FirstEdgeNs(now), std::int64_t(0));
        target.NoteFirstEdge(now, 7);
        target.NoteFirstEdge(now, 9);  // only the first edge counts
        QCOMPARE(target.FirstEdgeNs(now), std::int64_t(7));
        QCOMPARE(target.FirstEdgeNs(old), std::int64_t(0));
    }
};

TEST_GUILESS_MAIN(TestMeasurements)
#include "tst_measurements.moc"
