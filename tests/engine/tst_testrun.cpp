// The run's engine on the simulated cable with no window and no GUI
// application: the sequence, the items' verdicts and reasons, a Stop and an
// option cleared mid-run, the signal rows, the EEPROM write and compare, and
// the run events made from what it reports.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QTest>
#include <cstring>
#include <system_error>

#include "backend.h"
#include "eepromcontent.h"
#include "runevents.h"
#include "simcable.h"
#include "testmain.h"
#include "testrun.h"

namespace {

// Everything one run reported, in the order it came.
struct TestRunSeen : TRunObserver {
    QList<int> totals;
    QStringList texts;
    QStringList verdicts;
    QStringList sounds;
    QList<core::ItemRecord> items;
    QList<run::RunEvent> events;
    std::array<QString, core::kItemCount> captions;
    std::array<bool, core::kItemCount> red{}, bold{};
    int repaints = 0;
    run::RunEventSource source{[this](const run::RunEvent &e) { events << e; }};

    void RunBegun(const core::RunRecord &r) override { source.RunBegun(r); }
    void ItemState(int k, std::int32_t s) override { source.ItemState(k, s); }
    void ItemCaption(int k, const QString &t) override {
        captions[k] = t;
        source.ItemCaption(k, t);
    }
    void ItemFont(int k, bool r, bool b) override {
        red[k] = r;
        bold[k] = b;
    }
    void CurrentProgress(int v) override { source.CurrentProgress(v); }
    void TotalProgress(int v) override {
        totals << v;
        source.TotalProgress(v);
    }
    void StatusText(const QString &t) override { texts << t; }
    void Verdict(const QString &t) override { verdicts << t; }
    void Sound(const QString &n) override { sounds << n; }
    void Repaint() override { ++repaints; }
    void ItemEnded(const core::ItemRecord &item) override {
        items << item;
        source.ItemEnded(item);
    }
    void RunRecorded(const core::RunRecord &r) override { source.RunRecorded(r); }
    void RunEnded(bool p, bool c) override { source.RunEnded(p, c); }
};

QList<std::int32_t> TestRunStates(const engine::TTestRun &run) {
    return {run.ItemStatus.begin(), run.ItemStatus.end()};
}

}  // namespace

class TestTestRun : public QObject {
    Q_OBJECT

    QStringList messages;

    // A run object wired to `seen`, its messages kept in `messages`.
    void wire(engine::TTestRun &run, TestRunSeen &seen) {
        run.AddObserver(&seen);
        run.ShowMessage = [this](const QString &caption, const QString &text, bool error) {
            messages << QString("%1|%2|%3").arg(caption, text, error ? "error" : "plain");
        };
    }

  private slots:
    void init() { messages.clear(); }

    // Nothing here needs a window: the engine runs under Qt Core alone.
    void runsWithoutAGuiApplication() {
        QVERIFY(QCoreApplication::instance() != nullptr);
        QVERIFY(!QCoreApplication::instance()->inherits("QGuiApplication"));
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1");
        engine::TFixedContent content("FF FF FF\r\n");
        engine::TTestRun run(content);
        TestRunSeen seen;
        wire(run, seen);
        QVERIFY(run.RunTests());
        QCOMPARE(TestRunStates(run), QList<std::int32_t>(6, tsPassed));
        QCOMPARE(run.Record().verdict, core::Verdict::OK);
        QCOMPARE(seen.totals, (QList<int>{0, 16, 32, 48, 64, 80, 100, 100}));
        QCOMPARE(seen.texts.last(), QString("Total Checked!"));
        QVERIFY(seen.texts.contains("BaudRate Test OK!"));
        QVERIFY(seen.texts.contains("Size, Parity, Stop bits Test OK!"));
        QVERIFY(seen.texts.contains("Signal Events Test OK!"));
        QCOMPARE(seen.verdicts, (QStringList{"", "OK"}));
        QVERIFY(seen.sounds.isEmpty());
        QVERIFY(seen.repaints >= 6);
        QVERIFY(messages.isEmpty());
        QCOMPARE(run.hConnectPort, plat::HANDLE(0));
        QCOMPARE(run.hDevicePort, plat::HANDLE(0));
        QCOMPARE(content.hDevice, plat::HANDLE(0));  // a match gives the device back
        for (int k = 0; k < core::kItemCount; ++k) {
            QCOMPARE(seen.captions[k], QString(core::kItemCaptions[k]));
            QVERIFY(!seen.red[k] && !seen.bold[k]);
        }
    }

    // Each fault fails its item with the reason the record keeps, leaves the
    // item red and bold on the step it failed at, skips the rest of the
    // group, and still closes the ports.
    void faultsFailTheirItem_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("devicePort");
        QTest::addColumn<QString>("expected");  // item states: P passed, F failed, I idle
        QTest::addColumn<int>("failed");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("reason");
        QTest::newRow("same port twice") << ""
                                         << "COM1"
                                         << "FIIIFF" << 0 << "Check Port Open Status"
                                         << "COM1 (simulated cable): busy";
        QTest::newRow("busy device port") << "busy=COM3"
                                          << ""
                                          << "FIIIFF" << 0 << "Check Port Open Status"
                                          << "busy";
        QTest::newRow("refused rate") << "refuse-baud=19200"
                                      << ""
                                      << "PFIIPP" << 1 << "BaudRate: 19200 bps testing..."
                                      << "set 19200 bps 8N1";
        QTest::newRow("refused parity")
            << "refuse-parity=mark"
            << ""
            << "PPFIPP" << 2 << "ByteSize: 8 Parity: 3 StopBits: 0 testing..."
            << "set 115200 bps 8M1";
        QTest::newRow("cut data wire") << "cut=rx"
                                       << ""
                                       << "PFIIPP" << 1 << "BaudRate: 9600 bps testing..."
                                       << "received 0 of 512 bytes from COM1";
        QTest::newRow("open RTS wire") << "open=rts"
                                       << ""
                                       << "PPPFPP" << 3 << "RTS Signal testing..."
                                       << "no CTS change";
        QTest::newRow("open DCD wire") << "open=dcd"
                                       << ""
                                       << "PPPFPP" << 3 << "DCD Signal testing..."
                                       << "no DCD change";
    }

    void faultsFailTheirItem() {
        QFETCH(QString, switches);
        QFETCH(QString, devicePort);
        QFETCH(QString, expected);
        QFETCH(int, failed);
        QFETCH(QString, caption);
        QFETCH(QString, reason);
        INSTALL_SIMULATED_CABLE(
            (QString("line=instant,wait-scale=0.1") + (switches.isEmpty() ? "" : ",") + switches)
                .toStdString());
        engine::TFixedContent content;
        engine::TTestRun run(content);
        run.Options.signalRows.fill(true);
        if (!devicePort.isEmpty()) run.DevicePortName = devicePort.toStdString();
        TestRunSeen seen;
        wire(run, seen);
        QVERIFY(!run.RunTests());
        QList<std::int32_t> states;
        for (QChar c : expected) states << (c == 'P' ? tsPassed : c == 'F' ? tsFailed : tsIdle);
        QCOMPARE(TestRunStates(run), states);
        QCOMPARE(run.Record().verdict, core::Verdict::NG);
        QCOMPARE(seen.sounds, QStringList{"default.wav"});
        QCOMPARE(seen.verdicts.last(), QString("NG"));
        QCOMPARE(seen.captions[failed], caption);
        QVERIFY(seen.red[failed] && seen.bold[failed]);
        const std::string &why = run.Record().items[failed].reason;
        QVERIFY2(QString::fromStdString(why).contains(reason), why.c_str());
        if (const char *text = core::kPlanItems[failed].failText)
            QCOMPARE(seen.texts.mid(seen.texts.indexOf(text)),
                     (QStringList{text, "Total Checked!"}));
        // Item 4 ran whatever failed, and left no port open.
        QCOMPARE(seen.totals.mid(seen.totals.size() - 3), (QList<int>{80, 100, 100}));
        QCOMPARE(run.hConnectPort, plat::HANDLE(0));
        QCOMPARE(run.hDevicePort, plat::HANDLE(0));
        // The run events carry the failed item and its reason.
        bool told = false;
        for (const run::RunEvent &e : seen.events)
            if (e.kind == run::RunEventKind::ItemEnded && e.item == failed)
                told = e.result == core::ItemResult::Failed && e.text.contains(reason);
        QVERIFY(told);
    }

    // A Stop at the first pump of the baud-rate sweep: the sweep stops after
    // its rate and passes, items 2 and 3 are passed over (the total bar still
    // moves), items 4 and 5 run, and the run ends cancelled and silent.
    void stopDuringTheBaudSweepCancels() {
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1");
        engine::TFixedContent content;
        engine::TTestRun run(content);
        int pumps = 0;
        run.PumpMessages = [&] {
            if (++pumps == 1) run.StopRequested = true;
        };
        TestRunSeen seen;
        wire(run, seen);
        run.RunTests();
        QCOMPARE(pumps, 2);  // the sweep's first rate, then the EEPROM compare
        QCOMPARE(run.Record().verdict, core::Verdict::Cancelled);
        QCOMPARE(TestRunStates(run), QList<std::int32_t>(6, tsIdle));
        QCOMPARE(seen.texts.last(), QString("User Cancelled!"));
        QCOMPARE(seen.verdicts.last(), QString(""));
        QVERIFY(seen.sounds.isEmpty());
        QCOMPARE(seen.totals.last(), 0);
        QVERIFY(seen.totals.contains(48) && seen.totals.contains(64));
        QCOMPARE(run.Record().items[4].result, core::ItemResult::Passed);
    }

    // An option changed while the run goes on counts from the next step it
    // governs: the signal item's box cleared during item 1 skips item 3.
    void optionClearedMidRunSkipsItsItem() {
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1");
        engine::TFixedContent content;
        engine::TTestRun run(content);
        run.PumpMessages = [&] { run.Options.items[core::kSignalItem] = false; };
        TestRunSeen seen;
        wire(run, seen);
        QVERIFY(run.RunTests());
        QCOMPARE(run.ItemStatus[core::kSignalItem], std::int32_t(tsIdle));
        QCOMPARE(run.Record().items[core::kSignalItem].result, core::ItemResult::NotRun);
        // The record says what really ran: the item cleared mid-run is left
        // out, and the plan is partial.
        QCOMPARE(run.Record().options.items, (std::vector<int>{1, 2, 5}));
        QCOMPARE(core::PlanOf(run.Record()).itemsLeftOut, (std::vector<int>{3}));
    }

    // Item 5 against the expected image: a match passes and gives the
    // device back; a mismatch and a failing read fail with their reasons;
    // no image passes with the device held; after a failed item 0 it fails
    // without touching the device.
    void eepromCompare_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("pass");
        QTest::addColumn<bool>("deviceHeld");
        QTest::addColumn<QString>("reason");
        QTest::newRow("match") << ""
                               << "FF FF\r\n"
                               << true << false << "";
        QTest::newRow("no image") << ""
                                  << "" << true << true << "";
        QTest::newRow("differs") << ""
                                 << "FF 12\r\n"
                                 << false << true
                                 << "EEPROM byte 0x01: expected 0x12, read 0xFF (1 byte differs)";
        QTest::newRow("read fails") << "eeprom-read=fail"
                                    << "FF\r\n"
                                    << false << true << "control device: EEPROM read failed";
        QTest::newRow("no control device") << "no-control-device"
                                           << "FF\r\n"
                                           << false << false << "control device: open failed";
        QTest::newRow("ports did not open")
            << "busy=COM1"
            << "FF\r\n"
            << false << false << "the ports did not open in this run";
    }

    void eepromCompare() {
        QFETCH(QString, switches);
        QFETCH(QString, text);
        QFETCH(bool, pass);
        QFETCH(bool, deviceHeld);
        QFETCH(QString, reason);
        INSTALL_SIMULATED_CABLE(
            (QString("line=instant,wait-scale=0.1") + (switches.isEmpty() ? "" : ",") + switches)
                .toStdString());
        engine::TFixedContent content(text.toStdString());
        engine::TTestRun run(content);
        for (int k : {1, 2, 3}) run.Options.items[k] = false;
        QCOMPARE(run.RunTests(), pass && !switches.startsWith("busy"));
        const core::ItemRecord &item = run.Record().items[core::kEepromItem];
        QCOMPARE(item.result, pass ? core::ItemResult::Passed : core::ItemResult::Failed);
        QVERIFY2(QString::fromStdString(item.reason).startsWith(reason), item.reason.c_str());
        QCOMPARE(content.hDevice != 0, deviceHeld);
    }

    // "Write EEPROM Content": a malformed image shows the format error and
    // the run goes on; a good one is written before item 0, so the compare
    // of item 5 finds it.
    void writeBeforeTheItems() {
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1");
        engine::TFixedContent content("1 2 3\r\n");
        engine::TTestRun run(content);
        for (int k : {1, 2, 3}) run.Options.items[k] = false;
        run.Options.writeEeprom = true;
        TestRunSeen seen;
        wire(run, seen);
        QVERIFY(!run.RunTests());  // the unwritten image differs
        QCOMPARE(messages, QStringList{"ERROR|EEPROM Data format error!|plain"});
        QCOMPARE(seen.texts.value(1), QString("Writing EEPROM ..."));

        messages.clear();
        content.Text = "12 34 56\r\n";
        QVERIFY(run.RunTests());
        QVERIFY(messages.isEmpty());
        QCOMPARE(content.RomImage[0], std::uint8_t(0x12));
    }

    // A toggler the system cannot start fails its row as a wait whose event
    // never came; the station's reason goes out as an error message.
    void togglerThatCannotStart() {
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1");
        engine::TFixedContent content;
        engine::TTestRun run(content);
        TMyThread::SetThreadStarter([](std::function<void()>) -> std::thread {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        struct Restore {
            ~Restore() { TMyThread::SetThreadStarter({}); }
        } restore;
        TestRunSeen seen;
        wire(run, seen);
        QVERIFY(!run.RunTests());
        QCOMPARE(run.ItemStatus[core::kSignalItem], std::int32_t(tsFailed));
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].endsWith("|Cannot start the line toggler: " +
                                      QString::fromLocal8Bit(std::strerror(EAGAIN)) + "|error"),
                 qPrintable(messages[0]));
        QCOMPARE(run.hDevicePort, plat::HANDLE(0));
    }

    // The run events of a good run, in order: started, each item with its
    // steps, the verdict, the end; and every event reads back as written.
    void runEventsRoundTrip() {
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1");
        engine::TFixedContent content;
        engine::TTestRun run(content);
        TestRunSeen seen;
        wire(run, seen);
        QVERIFY(run.RunTests());
        QVERIFY(!seen.events.isEmpty());
        QCOMPARE(seen.events.first().kind, run::RunEventKind::RunStarted);
        QCOMPARE(seen.events.first().device, QString("COM3"));
        QCOMPARE(seen.events.last().kind, run::RunEventKind::RunEnded);
        QCOMPARE(seen.events.last().verdict, core::Verdict::OK);
        QStringList steps;
        QList<int> started;
        for (const run::RunEvent &e : seen.events) {
            const auto back = run::ParseRunEvent(run::ToJson(e));
            QVERIFY(back.has_value());
            QCOMPARE(run::ToJson(*back), run::ToJson(e));
            if (e.kind == run::RunEventKind::ItemStarted) started << e.item;
            if (e.kind == run::RunEventKind::Step && e.item == core::kBaudRateItem) steps << e.text;
        }
        QCOMPARE(started, (QList<int>{0, 1, 2, 3, 4, 5}));
        QCOMPARE(steps.size(), 6);
        QCOMPARE(steps.first(), QString("BaudRate: 9600 bps testing..."));
    }

    // The cable pulled while a signal row settles: the row fails on the port
    // that is gone, not on the line that did not change.
    void unplugDuringTheSignalItem() {
        INSTALL_SIMULATED_CABLE("line=instant,unplug-after=200");
        engine::TFixedContent content;
        engine::TTestRun run(content);
        for (int k : {1, 2, 5}) run.Options.items[k] = false;
        QVERIFY(!run.RunTests());
        QCOMPARE(run.ItemStatus[core::kSignalItem], std::int32_t(tsFailed));
        const std::string &why = run.Record().items[core::kSignalItem].reason;
        QVERIFY2(why.starts_with("COM3 (simulated cable): the device hung up"), why.c_str());
    }

    // A reader takes only run events of its own version with their fields.
    void runEventParserRefuses_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("display event")
            << QByteArray(R"({"ev":"state","item":1,"state":"testing"})");
        QTest::newRow("other version") << QByteArray(R"({"ev":"run.item_started","v":2,"item":1})");
        QTest::newRow("no version") << QByteArray(R"({"ev":"run.item_started","item":1})");
        QTest::newRow("unknown kind") << QByteArray(R"({"ev":"run.nothing","v":1})");
        QTest::newRow("item out of range")
            << QByteArray(R"({"ev":"run.item_started","v":1,"item":6})");
        QTest::newRow("bad result")
            << QByteArray(R"({"ev":"run.item_ended","v":1,"item":1,"result":"maybe"})");
        QTest::newRow("bad verdict")
            << QByteArray(R"({"ev":"run.verdict","v":1,"verdict":"fine"})");
        QTest::newRow("step without text") << QByteArray(R"({"ev":"run.step","v":1,"item":1})");
    }

    void runEventParserRefuses() {
        QFETCH(QByteArray, line);
        QVERIFY(!run::ParseRunEvent(QJsonDocument::fromJson(line).object()).has_value());
    }
};

TEST_GUILESS_MAIN(TestTestRun)
#include "tst_testrun.moc"
