// The outputs over a run's record, each fed what the window reports: the
// progress lines, the trace, the report file, the results store and the
// cable's identity.
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstdio>

#include "cableidentity.h"
#include "progress.h"
#include "report.h"
#include "resultsdb.h"
#include "resultsstore.h"
#include "runevents.h"
#include "testmain.h"
#include "testplan.h"
#include "trace.h"

namespace {

// What a stream written to a temporary file holds.
QStringList Lines(std::FILE *f) {
    // C requires a flush or a repositioning when a stream changes from writing to reading, and the
    // reading has to start at the beginning. The stream stays open, so the caller closes it.
    std::fflush(f);
    std::rewind(f);
    QByteArray bytes;
    char buffer[4096];
    // A count of 0 ends the loop, for the end of the file as for an error. Empty parts are dropped
    // in the split below, so the last newline does not add an empty line to the list.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    return QString::fromUtf8(bytes).split('\n', Qt::SkipEmptyParts);
}

// A complete failed run that the tests here share. Item 0 passed, item 1 failed with a reason and
// three faults, and the others were not run. Many expected texts below repeat its values, so a
// change here has to be followed there.
core::RunRecord FailedRun() {
    core::RunRecord r;
    r.runId = "6c0a7d2e-0000-4000-8000-000000000001";
    r.version = "2.1.0.9";
    r.station = "line-1";
    r.operatorName = "kim";
    // Milliseconds since 1970: this is 2024-05-06T12:53:20.123Z. The odd 123 shows whether the
    // fraction of a second survives into the report.
    r.started = core::RunRecord::Time(std::chrono::milliseconds(1715000000123));
    r.ended = r.started + std::chrono::milliseconds(4000);
    r.durationMs = 4000;
    r.devicePort = {"COM3", "/dev/ttyUSB0"};
    r.connectPort = {"COM1", ""};
    r.options.items = {1, 5};
    r.options.signalRows = {"rts"};
    for (int k = 0; k < core::kItemCount; ++k) {
        r.items[k].index = k;
        r.items[k].idleCaption = core::kItemCaptions[k];
        r.items[k].lastCaption = core::kItemCaptions[k];
    }
    r.items[0].result = core::ItemResult::Passed;
    core::ItemRecord &baud = r.items[1];
    baud.result = core::ItemResult::Failed;
    baud.lastCaption = "BaudRate: 19200 bps testing...";
    baud.reason = "byte 7 differs: sent 0x41 got 0x43";
    // Three kinds of fault. In the first all 512 bytes came back and byte 7 differs. In the second
    // 3 of 512 came back, so the difference is at offset 3, where 0x20 was expected and -1 stands
    // for no byte. In the third nothing was written or read, and there is no offset at all.
    core::TransferFault compared{core::TransferFault::DeviceToConnect, 1, 512, 512, 7, 0x41, 0x43};
    core::TransferFault shortBlock{core::TransferFault::ConnectToDevice, 2, 512, 3, 3, 0x20, -1};
    core::TransferFault nothing{core::TransferFault::ConnectToDevice, 2, 0, 0, -1, -1, -1};
    baud.faults = {compared, shortBlock, nothing};
    r.verdict = core::Verdict::NG;
    return r;
}

}  // namespace

class TestRunOutputs : public QObject {
    Q_OBJECT
  private slots:
    void progressLines_data();
    void progressLines();
    void traceLines();
    void traceWriteFailureIsKept();
    void reportOfARun();
    void reportReplacesOrAppends();
    void reportWriteFailureIsSaid();
    void canWriteReport_data();
    void canWriteReport();
    void resultsStoreKeepsEveryRun();
    void resultsStoreFailureIsSaid();
    void unstoredRecordIsKept();
    void cableTakenOncePerRun();
};

void TestRunOutputs::progressLines_data() {
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("last");
    // The verdict travels as an int, a type the test table knows without registering it, and is
    // turned back into the enum in the test.
    QTest::newRow("OK") << int(core::Verdict::OK) << "OK";
    QTest::newRow("NG") << int(core::Verdict::NG) << "NG";
    QTest::newRow("cancelled") << int(core::Verdict::Cancelled) << "User Cancelled!";
}

void TestRunOutputs::progressLines() {
    QFETCH(int, verdict);
    QFETCH(QString, last);
    std::FILE *f = std::tmpfile();
    QVERIFY(f);
    run::ProgressPrinter p(f);  // not a terminal: no colours
    core::RunRecord r = FailedRun();
    // Replaces the NG of the shared record, so the rows differ in the closing line alone while the
    // lines about the items stay the same.
    r.verdict = core::Verdict(verdict);
    p.RunStarted();
    p.ItemState(1, tsTesting);
    p.ItemState(1, tsFailed);   // only "testing" makes a line
    p.StatusText("");           // an empty status makes none
    p.StatusText("BaudRate Test FAIL!");
    p.ItemEnded(r.items[0]);
    p.ItemEnded(r.items[1]);
    p.Message("Error", "no EEPROM");
    p.RunRecorded(r);
    // RunRecorded and RunEnded both learn how the run went, yet the expected list has a single
    // closing line. Whoever changes one of them must not let the result be printed twice.
    p.RunEnded(false, verdict == int(core::Verdict::Cancelled));
    QCOMPARE(Lines(f), (QStringList{
                           "[1] Check All BaudRate Settings ...",
                           "    BaudRate Test FAIL!",
                           "[0] Check Port Open Status: passed",
                           "[1] Check All BaudRate Settings: failed at \"BaudRate: 19200 bps "
                           "testing...\": byte 7 differs: sent 0x41 got 0x43",
                           "    message \"Error\": no EEPROM",
                           last,
                       }));
    std::fclose(f);
}

void TestRunOutputs::traceLines() {
    std::FILE *f = std::tmpfile();
    QVERIFY(f);
    run::TraceWriter t(f);
    t.StatusText("before the run");  // "t" is 0 until a run starts
    t.RunStarted();
    t.ItemState(2, tsTesting);
    t.ItemState(2, 7);  // a state of no name is written as its number
    t.ItemCaption(2, "ByteSize: 8 Parity: 0 StopBits: 0 testing...");
    t.ItemFont(2, true, false);
    t.CurrentProgress(40);
    t.TotalProgress(50);
    t.Verdict("NG");
    t.Sound("default.wav");
    t.Buttons(true, false);
    t.ItemToolTip(2, "why");
    t.Message("Error", "text");
    t.Cable({"/dev/ttyUSB0", "", "0403", "6001", ""});
    QVERIFY(t.Good());
    const QStringList lines = Lines(f);
    std::fclose(f);
    // The display events, each followed by the run event it makes, if any.
    QList<QJsonObject> events;
    QStringList runEvents;
    for (const QString &line : lines) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        QVERIFY2(doc.isObject(), qPrintable(line));
        QVERIFY2(doc.object().value("t").isDouble(), qPrintable(line));
        if (run::ParseRunEvent(doc.object()))
            runEvents << events.last().value("ev").toString() + " " +
                             doc.object().value("ev").toString();
        else
            events << doc.object();
    }
    QCOMPARE(runEvents,
             (QStringList{"state run.item_started", "caption run.step", "current run.progress",
                          "total run.progress", "cable run.cable"}));
    QCOMPARE(events[0].value("t").toInt(), 0);
    QStringList names;
    for (const QJsonObject &e : events) names << e.value("ev").toString();
    QCOMPARE(names, (QStringList{"status", "state", "state", "caption", "font", "current", "total",
                                 "verdict", "sound", "buttons", "tooltip", "message", "cable"}));
    QCOMPARE(events[1].value("state").toString(), "testing");
    QCOMPARE(events[2].value("state").toString(), "7");
    QCOMPARE(events[4].value("color").toString(), "red");
    QCOMPARE(events[4].value("bold").toBool(), false);
    QCOMPARE(events[9].value("start").toBool(), true);
    QCOMPARE(events[12].value("vid").toString(), "0403");
    QVERIFY(events[12].value("serial").isNull());
    QVERIFY(events[12].value("id_path").isNull());
}

void TestRunOutputs::traceWriteFailureIsKept() {
    // Linux offers this device for such tests: it opens normally, and each write to it fails as on
    // a full disk.
    std::FILE *full = std::fopen("/dev/full", "w");
    if (!full) QSKIP("no /dev/full here");
    run::TraceWriter t(full);
    t.RunStarted();
    t.StatusText("lost");
    // The stream buffers, and a short line would not reach the device by itself. For the failure
    // to be known at this point the data has to be flushed by then, so the flush must not be put
    // off until the file is closed.
    QVERIFY(!t.Good());
    t.StatusText("");  // stays failed once failed
    QVERIFY(!t.Good());
    std::fclose(full);
}

void TestRunOutputs::reportOfARun() {
    core::RunRecord r = FailedRun();
    QJsonObject report = run::ReportJson(r);
    QCOMPARE(report.value("run_id").toString(), QString::fromStdString(r.runId));
    QCOMPARE(report.value("operator").toString(), "kim");
    QCOMPARE(report.value("started").toString(), "2024-05-06T12:53:20.123Z");
    QCOMPARE(report.value("ended").toString(), "2024-05-06T12:53:24.123Z");
    QCOMPARE(report.value("verdict").toString(), "NG");
    // An absent key would give an undefined value, for which isNull() is false. The check
    // therefore needs the key to be there with null in it.
    QVERIFY(report.value("cable").isNull());
    QCOMPARE(report["ports"][u"device"][u"maps_to"].toString(), "/dev/ttyUSB0");
    QCOMPARE(report["options"][u"items"].toArray(), (QJsonArray{1, 5}));
    QCOMPARE(report["options"][u"signals"].toArray(), (QJsonArray{"rts"}));
    const QJsonArray items = report.value("items").toArray();
    // The report lists all items and not just the chosen 1 and 5, so the position in the array is
    // the item's number, as the next line uses it.
    QCOMPARE(items.size(), core::kItemCount);
    const QJsonObject baud = items[1].toObject();
    QCOMPARE(baud.value("name").toString(), "Baud rates");
    QCOMPARE(baud.value("result").toString(), "failed");
    QCOMPARE(baud.value("last_caption").toString(), "BaudRate: 19200 bps testing...");
    // An item without faults has no such key, not an empty array. Readers of the report have to
    // allow for that.
    QVERIFY(!items[0].toObject().contains("transfer_faults"));
    const QJsonArray faults = baud.value("transfer_faults").toArray();
    QCOMPARE(faults.size(), 3);
    QCOMPARE(faults[0][u"direction"].toString(), "device to connect");
    QCOMPARE(faults[0][u"first_difference"].toInt(), 7);
    QCOMPARE(faults[0][u"received"].toInt(), 0x43);
    QCOMPARE(faults[1][u"direction"].toString(), "connect to device");
    QVERIFY(faults[1][u"received"].isNull());  // the block came back short there
    // The third fault has offset -1, so there is no first difference to describe and the key is
    // left out. A -1 in the report could be taken for a position.
    QVERIFY(!faults[2].toObject().contains("first_difference"));

    r.cable = core::CableIdentity{"/dev/ttyUSB0", "", "0403", "6001", "A1"};
    // The verdict is optional in the record, and a run without one must still give a report.
    // toString() reads as empty here whether the value is an empty text, null or absent.
    r.verdict.reset();
    report = run::ReportJson(r);
    QCOMPARE(report["cable"][u"serial"].toString(), "A1");
    QVERIFY(report["cable"][u"id_path"].isNull());
    QCOMPARE(report.value("verdict").toString(), "");
}

void TestRunOutputs::reportReplacesOrAppends() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("report.json");
    QString error;
    // The first report is much longer than the second because of its 200 characters of padding. If
    // the file were written over without being cut, the rest of the old text would follow the new
    // object and the JSON would not parse.
    QVERIFY(run::WriteReport(path, {{"run", 1}, {"pad", QString(200, 'x')}}, false, &error));
    QVERIFY(run::WriteReport(path, {{"run", 2}}, false, &error));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).object(), (QJsonObject{{"run", 2}}));
    file.close();

    const QString lines = dir.filePath("reports.jsonl");
    for (int run = 1; run <= 2; ++run)
        QVERIFY2(run::WriteReport(lines, {{"run", run}}, true, &error), qPrintable(error));
    QFile appended(lines);
    QVERIFY(appended.open(QIODevice::ReadOnly));
    // Compared as bytes, since the form matters here: one compact object to a line, each ended by
    // a newline, so that the file can be read line by line and added to.
    QCOMPARE(appended.readAll(), QByteArray("{\"run\":1}\n{\"run\":2}\n"));
}

void TestRunOutputs::reportWriteFailureIsSaid() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Below a regular file no folder can be made.
    QFile plain(dir.filePath("plain"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString path = dir.filePath("plain/report.json");
    QStringList said;
    run::ReportFileWriter writer(path, false, [&](const QString &text) { said << text; });
    writer.RunRecorded(FailedRun());
    writer.RunEnded(false, false);
    QVERIFY(writer.Failed);
    // Two calls reach the writer after the failure is possible, but the user is to be told once.
    QCOMPARE(said.size(), 1);
    QVERIFY2(said[0].startsWith("Cannot write report " + path + ": "), qPrintable(said[0]));
    // The text has to go on after the colon, so the reason for the failure is part of the message
    // and not just the path.
    QVERIFY(said[0].size() > QString("Cannot write report " + path + ": ").size());

    // The same writer into a folder that exists writes the record's report.
    const QString good = dir.filePath("report.json");
    run::ReportFileWriter ok(good, false, [&](const QString &text) { said << text; });
    ok.RunRecorded(FailedRun());
    ok.RunEnded(false, false);
    QVERIFY(!ok.Failed);
    QFile file(good);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value("station").toString(),
             "line-1");
    // The two writers share one list, so the count still being 1 shows that the successful one
    // said nothing.
    QCOMPARE(said.size(), 1);
}

// The error column is the errno expected when writing is not possible. Rows that can be written
// give 0 there, which is not compared.
void TestRunOutputs::canWriteReport_data() {
    QTest::addColumn<QString>("name");  // in a temporary folder; "" is the folder itself
    QTest::addColumn<bool>("append");
    QTest::addColumn<bool>("can");
    QTest::addColumn<int>("error");
    QTest::newRow("new file") << "new.json" << false << true << 0;
    QTest::newRow("existing file") << "old.json" << false << true << 0;
    QTest::newRow("appended existing") << "old.json" << true << true << 0;
    QTest::newRow("a folder") << "" << false << false << EISDIR;
    QTest::newRow("missing folder") << "gone/new.json" << false << false << ENOENT;
    QTest::newRow("read-only file, appended") << "ro.json" << true << false << EACCES;
}

void TestRunOutputs::canWriteReport() {
    QFETCH(QString, name);
    QFETCH(bool, append);
    QFETCH(bool, can);
    QFETCH(int, error);
    if (can == false && error == EACCES && ::geteuid() == 0) QSKIP("root writes any file");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char *file : {"old.json", "ro.json"}) {
        QFile f(dir.filePath(file));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // Set after the loop has created the file, as it could not be opened for writing afterwards.
    // The owner keeps the right to read it and nothing else.
    QFile::setPermissions(dir.filePath("ro.json"), QFile::ReadOwner);
    const std::string path = (name.isEmpty() ? dir.path() : dir.filePath(name)).toStdString();
    // Cleared first, so that a value left by an earlier call cannot be taken for the answer.
    // CanWriteReport reports its reason through errno, so keep calls that may change errno from
    // slipping in before the comparison.
    errno = 0;
    QCOMPARE(run::CanWriteReport(path, append), can);
    if (!can) QCOMPARE(errno, error);
}

void TestRunOutputs::resultsStoreKeepsEveryRun() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    results::RecorderConfig config;
    QString error;
    QVERIFY2(results::RecorderConfig::Resolve("sqlite:" + dir.filePath("results.db"), {}, &config,
                                              &error),
             qPrintable(error));
    int stored = 0;
    QStringList said;
    run::ResultsStoreWriter store(
        config, QString(), 0, [&](const QString &text) { said << text; }, [&] { ++stored; });
    QVERIFY(store.Enabled());
    const core::RunRecord record = FailedRun();
    // RunRecorded and then Finish is the order a writer needs here: the counter, the messages and
    // the file are examined after both have returned.
    store.RunRecorded(record);
    store.Finish();
    QVERIFY(!store.Failed);
    QCOMPARE(stored, 1);
    QVERIFY(said.isEmpty());

    // Opens the file through a separate read-only connection, so what is checked is what reached
    // the disk and not what the writer still remembers.
    auto db = results::ResultsDb::Open(config.target, results::ResultsDb::Mode::ReadOnly, &error);
    QVERIFY2(db, qPrintable(error));
    results::StoredRun run;
    QVERIFY2(db->LoadRun(QString::fromStdString(record.runId), &run, &error), qPrintable(error));
    QCOMPARE(run.record.items[1].reason, record.items[1].reason);
    // Includes the faults with -1 in them, so an unknown byte or offset has to come back from the
    // database as -1 too.
    QCOMPARE(run.record.items[1].faults, record.items[1].faults);
    // The stored report is the run's report.
    QCOMPARE(QJsonDocument::fromJson(run.reportJson).object(), run::ReportJson(record));
}

void TestRunOutputs::resultsStoreFailureIsSaid() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A folder where the database file should be: nothing can be stored there.
    QVERIFY(QDir(dir.path()).mkdir("results.db"));
    results::RecorderConfig config;
    QString error;
    // The location is well formed, so Resolve accepts it. The folder in the way is noticed when
    // the run is stored.
    QVERIFY(results::RecorderConfig::Resolve("sqlite:" + dir.filePath("results.db"), {}, &config,
                                             &error));
    int stored = 0;
    QStringList said;
    run::ResultsStoreWriter store(
        config, QString(), 0, [&](const QString &text) { said << text; }, [&] { ++stored; });
    store.RunRecorded(FailedRun());
    store.Finish();
    QVERIFY(store.Failed);
    // The second callback stands for success, so it must not be called when storing failed.
    // Exactly one of the two callbacks reports this run.
    QCOMPARE(stored, 0);
    QCOMPARE(said.size(), 1);
    QVERIFY2(said[0].contains(dir.filePath("results.db")), qPrintable(said[0]));

    // Nowhere to store: nothing is stored and nothing fails.
    QVERIFY(results::RecorderConfig::Resolve("none", {}, &config, &error));
    run::ResultsStoreWriter none(config, QString(), 0, [&](const QString &text) { said << text; },
                                 [&] { ++stored; });
    QVERIFY(!none.Enabled());
    none.RunRecorded(FailedRun());
    QVERIFY(!none.Failed);
    QCOMPARE(stored, 0);
    // Still the single message of the first writer: a switched-off store is silent, and it is not
    // an error for the one who calls it.
    QCOMPARE(said.size(), 1);
}

// A record that could not be stored is tried again with the next run's
// store, before it; one that still waits as the program ends goes out whole.
void TestRunOutputs::unstoredRecordIsKept() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("results.db");
    QVERIFY(QDir(dir.path()).mkdir("results.db"));  // nothing can be stored there
    results::RecorderConfig config;
    QString error;
    QVERIFY(results::RecorderConfig::Resolve("sqlite:" + path, {}, &config, &error));
    int stored = 0;
    QStringList lost;
    run::ResultsStoreWriter store(
        config, QString(), 0, [](const QString &) {}, [&] { ++stored; });
    store.Lost = [&](const run::ResultsStoreWriter::Unstored &u) {
        lost << QString::fromStdString(u.record.runId);
        QCOMPARE(QJsonDocument::fromJson(u.report).object(), run::ReportJson(u.record));
        QVERIFY(!u.reason.isEmpty());
    };
    core::RunRecord first = FailedRun();
    first.runId = "00000000-0000-4000-8000-000000000001";
    store.RunRecorded(first);
    QCOMPARE(stored, 0);
    QVERIFY(QDir(dir.path()).rmdir("results.db"));  // the disk has room again
    core::RunRecord second = FailedRun();
    second.runId = "00000000-0000-4000-8000-000000000002";
    store.RunRecorded(second);
    QCOMPARE(stored, 2);
    auto db = results::ResultsDb::Open(config.target, results::ResultsDb::Mode::ReadOnly, &error);
    QVERIFY2(db, qPrintable(error));
    results::StoredRun run;
    for (const core::RunRecord *r : {&first, &second})
        QVERIFY2(db->LoadRun(QString::fromStdString(r->runId), &run, &error), qPrintable(error));
    db.reset();

    // Failing again up to the end: handed over whole, once.
    QVERIFY(QFile::remove(path));
    QFile::remove(path + "-wal");
    QFile::remove(path + "-shm");
    QVERIFY(QDir(dir.path()).mkdir("results.db"));
    run::ResultsStoreWriter ending(
        config, QString(), 0, [](const QString &) {}, [&] { ++stored; });
    ending.Lost = store.Lost;
    ending.RunRecorded(first);
    ending.Finish();
    QVERIFY(ending.Failed);
    QCOMPARE(lost, QStringList{QString::fromStdString(first.runId)});
}

void TestRunOutputs::cableTakenOncePerRun() {
    bool open = false;
    int finds = 0;
    std::optional<plat::PortInfo> present;
    QList<core::CableIdentity> known;
    // The recorder gets its surroundings as three functions: whether the port is open, how to look
    // up the device, and whom to tell. The test changes "open" and "present" between calls, and
    // the lambdas see the change because they capture by reference.
    run::CableRecorder cable([&] { return open; },
                             [&] {
                                 ++finds;
                                 return present;
                             },
                             [&](const core::CableIdentity &c) { known << c; });
    plat::PortInfo info;
    info.node = "/dev/ttyUSB0";
    info.idPath = "pci-0000:00:14.0-usb-0:2:1.0";
    info.usb = plat::UsbIdentity{};
    info.usb->vid = "0403";
    info.usb->pid = "6001";
    info.usb->serial = "A1";
    present = info;

    cable.RunStarted();
    cable.ItemState(0, tsPassed);  // the port is not open: nothing to take
    open = true;
    cable.ItemState(0, tsTesting);
    cable.ItemState(1, tsPassed);
    // Three reports and no lookup yet: the first came with the port closed, the second was
    // "testing" and not an end, the third was about item 1. It takes the end of item 0 with the
    // port open.
    QCOMPARE(finds, 0);
    QVERIFY(!cable.Identity());
    // A failed item 0 counts as well as a passed one. The cable of a failed run is worth knowing
    // too, so the state must not be narrowed to "passed".
    cable.ItemState(0, tsFailed);
    cable.ItemState(0, tsPassed);  // once per run
    QCOMPARE(known.size(), 1);
    QCOMPARE(known[0], (core::CableIdentity{"/dev/ttyUSB0", "pci-0000:00:14.0-usb-0:2:1.0", "0403",
                                            "6001", "A1"}));
    QCOMPARE(cable.Identity(), known[0]);

    // The next run takes it again; a device not found leaves it unknown.
    present.reset();
    cable.RunStarted();
    QVERIFY(!cable.Identity());
    cable.ItemState(0, tsPassed);
    // The lookup gave nothing, so nobody was told and the list still has the cable of the first
    // run. Identity() is empty and does not fall back to that earlier cable.
    QCOMPARE(known.size(), 1);
    QVERIFY(!cable.Identity());

    // Not USB: vid, pid and serial stay empty.
    plat::PortInfo plain;
    plain.node = "/dev/ttyS0";
    // The usb part is optional and not set here, so CableOf has to check for it before reading the
    // numbers. The node is still kept.
    QCOMPARE(run::CableOf(plain), (core::CableIdentity{"/dev/ttyS0", "", "", "", ""}));
}

TEST_GUILESS_MAIN(TestRunOutputs)
#include "tst_runoutputs.moc"
