// The record builder: a run's record from what the run reports, on a clock
// the test moves, so that every duration is known.
#include <QTest>

#include "recordbuilder.h"
#include "runobserver.h"
#include "testmain.h"
#include "testplan.h"

using namespace std::chrono_literals;

// Each slot drives the builder through the calls a run makes: Begin, then item states, captions
// and failures, EndItem, Finish and End. Time stands still unless a slot adds to "now", so the
// expected durations are exact sums and not ranges.
class TestRecordBuilder : public QObject {
    Q_OBJECT
  private slots:
    void init() {
        // Qt Test calls init before each test function, so each gets a fresh builder and a clock
        // at zero. The lambda reads "now" when the builder asks, so moving the member is enough to
        // move the builder's time.
        now = {};
        Builder = run::RecordBuilder([this] { return now; });
    }
    void beginsFromSetupAndForgetsTheLastRun();
    void itemsTakeReasonDurationAndFaults();
    void reportsOutsideARunAreIgnored();
    void finishSetsVerdictAndDuration();
    void portText_data();
    void portText();

  private:
    std::chrono::steady_clock::time_point now{};
    run::RecordBuilder Builder;
    void Begin(const core::RunRecord &setup = {}) {
        std::array<std::string, core::kItemCount> captions;
        for (int k = 0; k < core::kItemCount; ++k) captions[k] = core::kItemCaptions[k];
        // One caption differs from the standard text on purpose. It shows that lastCaption starts
        // from the captions handed to Begin, while idleCaption comes from kItemCaptions; with
        // equal texts a mix-up would pass unseen.
        captions[3] = "RI Signal testing...";
        core::RunOptions options;
        options.items = {1, 3};
        Builder.Begin(setup, {"COM3", "/dev/ttyUSB0"}, {"COM1", ""}, options, captions);
    }
};

void TestRecordBuilder::beginsFromSetupAndForgetsTheLastRun() {
    core::RunRecord setup;
    setup.version = "9.9";
    setup.station = "line-1";
    setup.operatorName = "kim";
    setup.simulated = true;
    Begin(setup);
    // The first run fills what could leak into the second: a running item, a pending reason, a
    // fault and a cable. The checks after the second Begin look for these leftovers.
    Builder.ItemState(1, tsTesting);
    Builder.NoteFailure("left over");
    Builder.TransferFailed(1, {});
    Builder.SetCable({"/dev/ttyUSB0", "", "0403", "6001", "A1"});
    // Copied into a string of its own, because the record is written over when the next run
    // begins.
    const std::string firstId = Builder.Record().runId;
    Builder.Finish(core::Verdict::NG);
    Builder.End();

    Begin(setup);
    const core::RunRecord &r = Builder.Record();
    QVERIFY(Builder.Active());
    QVERIFY(!r.runId.empty());
    QVERIFY(r.runId != firstId);
    QCOMPARE(r.version, "9.9");
    QCOMPARE(r.station, "line-1");
    QCOMPARE(r.operatorName, "kim");
    QVERIFY(r.simulated);
    QCOMPARE(r.devicePort, (core::PortRecord{"COM3", "/dev/ttyUSB0"}));
    QCOMPARE(r.connectPort, (core::PortRecord{"COM1", ""}));
    QCOMPARE(r.options.items, (std::vector<int>{1, 3}));
    QVERIFY(!r.verdict);
    QVERIFY(!r.cable);
    QCOMPARE(r.durationMs, 0);
    for (int k = 0; k < core::kItemCount; ++k) {
        QCOMPARE(r.items[k].index, k);
        QCOMPARE(r.items[k].idleCaption, std::string(core::kItemCaptions[k]));
        QCOMPARE(r.items[k].result, core::ItemResult::NotRun);
        QVERIFY(r.items[k].faults.empty());
    }
    QCOMPARE(r.items[3].lastCaption, "RI Signal testing...");
    // A reason noted in the last run does not reach an item of this one.
    QCOMPARE(Builder.EndItem(2, core::ItemResult::Failed).reason, "");
}

void TestRecordBuilder::itemsTakeReasonDurationAndFaults() {
    Begin();
    Builder.ItemState(1, tsTesting);
    // The clock of item 1 started at "testing" and stops at EndItem: 250 ms here and 50 ms below
    // make the 300 expected. The caption and the fault in between do not restart it.
    now += 250ms;
    Builder.ItemCaption(1, "BaudRate: 19200 bps testing...");
    core::TransferFault fault;
    fault.attempt = 1;
    fault.offset = 7;
    Builder.TransferFailed(1, fault);
    Builder.TransferFailed(-1, fault);  // outside any item: not recorded
    // The reason is given without an item number. The builder holds it until the next EndItem, so
    // it must be noted before the item it belongs to is ended.
    Builder.NoteFailure("byte 7 differs");
    now += 50ms;
    const core::ItemRecord &failed = Builder.EndItem(1, core::ItemResult::Failed);
    QCOMPARE(failed.result, core::ItemResult::Failed);
    QCOMPARE(failed.reason, "byte 7 differs");
    QCOMPARE(failed.durationMs, 300);
    QCOMPARE(failed.lastCaption, "BaudRate: 19200 bps testing...");
    QCOMPARE(failed.faults, std::vector<core::TransferFault>{fault});

    // A passed item keeps no reason; the pending one is gone with the item
    // before.
    Builder.ItemState(4, tsTesting);
    Builder.NoteFailure("not this one's");
    now += 20ms;
    const core::ItemRecord &passed = Builder.EndItem(4, core::ItemResult::Passed);
    QCOMPARE(passed.reason, "");
    QCOMPARE(passed.durationMs, 20);
    // Item 5 fails right after item 4 passed with a reason pending. The empty text shows that
    // ending an item uses up the reason even when it is not kept.
    QCOMPARE(Builder.EndItem(5, core::ItemResult::Failed).reason, "");

    // An item that never showed "testing" (skipped after a Stop) took no time.
    now += 1s;
    QCOMPARE(Builder.EndItem(2, core::ItemResult::Passed).durationMs, 0);
    // Only "testing" starts the clock.
    Builder.ItemState(0, tsTesting);
    now += 10ms;
    Builder.ItemState(0, tsPassed);
    now += 10ms;
    // 10 ms up to the "passed" state and 10 ms after it: the state neither stops nor restarts the
    // clock, so EndItem counts the full 20.
    QCOMPARE(Builder.EndItem(0, core::ItemResult::Passed).durationMs, 20);
}

void TestRecordBuilder::reportsOutsideARunAreIgnored() {
    QVERIFY(!Builder.Active());
    // No run has begun yet, so these calls have no item or record to go to and must be harmless.
    Builder.ItemCaption(1, "before");
    Builder.SetCable({"/dev/ttyUSB9", "", "", "", ""});
    Begin();
    Builder.Finish(core::Verdict::OK);
    Builder.End();
    QVERIFY(!Builder.Active());
    Builder.ItemCaption(0, "after the run");
    Builder.SetCable({"/dev/ttyUSB9", "", "", "", ""});
    Builder.TransferFailed(1, {});
    Builder.ItemState(2, tsTesting);
    // The record stays readable after End, and it must still be that of the finished run. Late
    // reports could otherwise change a result that is already being written out.
    QCOMPARE(Builder.Record().items[0].lastCaption, std::string(core::kItemCaptions[0]));
    QVERIFY(!Builder.Record().cable);
    QVERIFY(Builder.Record().items[1].faults.empty());
    QCOMPARE(Builder.Record().verdict, core::Verdict::OK);
}

void TestRecordBuilder::finishSetsVerdictAndDuration() {
    Begin();
    Builder.SetCable({"/dev/ttyUSB0", "pci-0000:00:14.0-usb-0:2:1.0", "0403", "6001", "A1"});
    now += 1500ms;
    // The start and end times come from the system clock, the duration from the test's clock. Here
    // "ended" minus "started" is therefore not 1500 ms, and the duration must not be computed from
    // them.
    const auto before = std::chrono::system_clock::now();
    const core::RunRecord &r = Builder.Finish(core::Verdict::Cancelled);
    QCOMPARE(r.verdict, core::Verdict::Cancelled);
    QCOMPARE(r.durationMs, 1500);
    QVERIFY(r.ended >= before);
    QVERIFY(r.ended >= r.started);
    QVERIFY(r.cable);
    QCOMPARE(r.cable->serial, "A1");
}

void TestRecordBuilder::portText_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("mapsTo");
    QTest::addColumn<QString>("text");
    QTest::newRow("mapped") << "COM3" << "/dev/ttyUSB0" << "COM3 (/dev/ttyUSB0)";
    // With nothing to map to, the name stands alone, without empty brackets behind it.
    QTest::newRow("unmapped") << "COM1" << "" << "COM1";
}

void TestRecordBuilder::portText() {
    QFETCH(QString, name);
    QFETCH(QString, mapsTo);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(
                 run::PortText({name.toStdString(), mapsTo.toStdString()})),
             text);
}

TEST_GUILESS_MAIN(TestRecordBuilder)
#include "tst_recordbuilder.moc"
