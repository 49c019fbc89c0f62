// The messages to the factory without a broker: the envelopes and bodies
// field by field against the names, order and enum texts of the CFX SDK
// 2.1 (IPCConnectedFactoryExchange/CFX, the classes of CFX/Production,
// CFX/ResourcePerformance and CFX/Structures), the outbox's one transaction
// with the record, the drop folder, the credentials file and [cfx].
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include "cfxfolder.h"
#include "cfxmessages.h"
#include "cfxsettings.h"
#include "rawsql.h"
#include "recorder.h"
#include "records.h"
#include "stationfile.h"
#include "testmain.h"

namespace {

// The keys of a JSON object in the order they are written (QJsonObject
// sorts them).
QStringList KeysInOrder(const QByteArray &json, const QString &path) {
    // Walks the text: the object at `path` (keys joined by '/', an array's
    // first element taken) and its own keys only.
    QStringList keys;
    int depth = 0, target = -1;
    QStringList stack;  // keys leading to the current object
    QString lastKey;
    bool inString = false, escape = false, isKey = false;
    QString text;
    const QStringList want = path.isEmpty() ? QStringList() : path.split('/');
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (escape) {
                escape = false;
                text += c;
            } else if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                inString = false;
                // A key when a ':' follows.
                qsizetype j = i + 1;
                while (j < json.size() && json[j] == ' ') ++j;
                isKey = j < json.size() && json[j] == ':';
                if (isKey) {
                    lastKey = text;
                    if (depth == target) keys << text;
                }
            } else {
                text += c;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            text.clear();
        } else if (c == '{') {
            if (depth > 0) stack.push_back(lastKey);
            ++depth;
            if (target < 0 && stack == want) target = depth;
        } else if (c == '}') {
            if (depth == target) return keys;
            --depth;
            if (!stack.isEmpty()) stack.pop_back();
            lastKey.clear();
        }
    }
    return keys;
}

core::RunRecord Sample(core::Verdict verdict) {
    testrecords::Spec spec;
    spec.verdict = verdict;
    spec.slot = 3;
    if (verdict == core::Verdict::NG) {
        spec.failedItem = 3;
        spec.step = "Check CTS";
        spec.reason = "CTS did not follow RTS";
    }
    core::RunRecord r = testrecords::Make(spec);
    r.runId = "5a0c2b8e-8f1e-4d1b-9b7a-2c1d6f0e9a11";
    r.operatorId = "B1234";
    r.labelSerial = "00012345";
    r.label = "QX00012345";
    r.profile = core::ProfileRecord{"FT232 cable", "PN-77", "C", "aa", "bb", {1, 2}, {"rts"}};
    core::Measurement latency{"signal_latency_ms.rts", 1.5, "ms",
                              core::MeasurementLimits{0.0, 10.0, std::nullopt, 5.0},
                              core::MeasurementOutcome::Passed};
    core::Measurement failed{"signal_latency_ms.cts", 12.25, "ms",
                             core::MeasurementLimits{std::nullopt, 10.0, {}, {}},
                             core::MeasurementOutcome::Failed};
    r.items[3].measurements = {latency, failed};
    if (verdict == core::Verdict::Error) r.reason = "the run fell silent for 30 s";
    return r;
}

const QJsonObject Parse(const results::CfxMessage &m) {
    QJsonParseError e{};
    const QJsonDocument doc = QJsonDocument::fromJson(m.json, &e);
    [&] { QVERIFY2(e.error == QJsonParseError::NoError, qPrintable(e.errorString())); }();
    return doc.object();
}

const QRegularExpression kTime(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)");

}  // namespace

class Cfx : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

    results::RecorderConfig Config(const QString &name, const QString &folder) {
        results::RecorderConfig c;
        QString error;
        [&] {
            QVERIFY(
                results::RecorderConfig::Resolve("sqlite:" + dir.filePath(name), {}, &c, &error));
        }();
        CfxSettings cfx;
        cfx.folder = folder;
        [&] { QVERIFY2(c.UseCfx(cfx, "line-1", {}, &error), qPrintable(error)); }();
        return c;
    }

  private slots:
    // The envelope and every body as the SDK's serializer writes them: its
    // members in declaration order, nulls included, enums as their names.
    void runMessagesFieldByField() {
        const core::RunRecord r = Sample(core::Verdict::NG);
        const auto messages = results::RunMessages(r, "acme.line1.st3");
        QCOMPARE(messages.size(), std::size_t(3));
        const QStringList envelope{"MessageName", "Version", "TimeStamp", "UniqueID",
                                   "Source",      "Target",  "RequestID", "MessageBody"};
        const QStringList names{"CFX.Production.WorkStarted",
                                "CFX.Production.TestAndInspection.UnitsTested",
                                "CFX.Production.WorkCompleted"};
        QSet<QString> ids;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const QJsonObject o = Parse(messages[i]);
            QCOMPARE(KeysInOrder(messages[i].json, {}), envelope);
            QCOMPARE(o["MessageName"].toString(), names[int(i)]);
            QCOMPARE(messages[i].messageName, names[int(i)]);
            QCOMPARE(o["Version"].toString(), QString("2.1"));
            QVERIFY2(kTime.match(o["TimeStamp"].toString()).hasMatch(),
                     qPrintable(o["TimeStamp"].toString()));
            QCOMPARE(o["Source"].toString(), QString("acme.line1.st3"));
            QVERIFY(o["Target"].isNull() && o["RequestID"].isNull());
            QCOMPARE(o["UniqueID"].toString(), messages[i].uniqueId);
            QVERIFY(!QUuid::fromString(messages[i].uniqueId).isNull());
            ids << messages[i].uniqueId;
            QCOMPARE(o["MessageBody"]["$type"].toString(), names[int(i)] + ", CFX");
        }
        QCOMPARE(ids.size(), 3);
        // One transaction: the run's id (the SDK spells it TransactionID in
        // WorkStarted/WorkCompleted, TransactionId in UnitsTested).
        const QString run = QString::fromStdString(r.runId);
        QCOMPARE(Parse(messages[0])["MessageBody"]["TransactionID"].toString(), run);
        QCOMPARE(Parse(messages[1])["MessageBody"]["TransactionId"].toString(), run);
        QCOMPARE(Parse(messages[2])["MessageBody"]["TransactionID"].toString(), run);

        QCOMPARE(KeysInOrder(messages[0].json, "MessageBody"),
                 (QStringList{"$type", "PrimaryIdentifier", "HermesIdentifier", "TransactionID",
                              "Lane", "UnitCount", "Units", "RecipeName", "Revision",
                              "RelevantSurface", "WorkOrderIdentifier"}));
        QCOMPARE(KeysInOrder(messages[0].json, "MessageBody/Units"),
                 (QStringList{"UnitIdentifier", "PositionNumber", "PositionName", "X", "Y", "Z",
                              "Rotation", "FlipX", "FlipY", "Status"}));
        const QJsonObject started = Parse(messages[0])["MessageBody"].toObject();
        QCOMPARE(started["PrimaryIdentifier"].toString(), QString("00012345"));
        QCOMPARE(started["UnitCount"].toInt(), 1);
        QCOMPARE(started["Units"][0]["PositionNumber"].toInt(), 3);
        QCOMPARE(started["Units"][0]["PositionName"].toString(), QString("Slot 3"));
        QCOMPARE(started["Units"][0]["Status"].toString(), QString("Fail"));
        QCOMPARE(started["RecipeName"].toString(), QString("FT232 cable"));
        QCOMPARE(started["Revision"].toString(), QString("C"));

        QCOMPARE(KeysInOrder(messages[1].json, "MessageBody"),
                 (QStringList{"$type", "TransactionId", "TestMethod", "Tester", "RecipeName",
                              "RecipeRevision", "SamplingInformation", "TestedUnits"}));
        QCOMPARE(
            KeysInOrder(messages[1].json, "MessageBody/Tester"),
            (QStringList{"OperatorIdentifier", "ActorType", "LastName", "FirstName", "LoginName"}));
        QCOMPARE(KeysInOrder(messages[1].json, "MessageBody/TestedUnits"),
                 (QStringList{"UnitIdentifier", "UnitPositionNumber", "OverallResult", "Tests"}));
        QCOMPARE(KeysInOrder(messages[1].json, "MessageBody/TestedUnits/Tests"),
                 (QStringList{"UniqueIdentifier", "TestName", "TestStartTime", "TestEndTime",
                              "TestConditions", "TestProcedure", "Comments", "Result", "Error",
                              "SymptomsFound", "DefectsFound", "Measurements"}));
        const QJsonObject tested = Parse(messages[1])["MessageBody"].toObject();
        QCOMPARE(tested["TestMethod"].toString(), QString("FCT"));
        QCOMPARE(tested["Tester"]["OperatorIdentifier"].toString(), QString("B1234"));
        QCOMPARE(tested["Tester"]["ActorType"].toString(), QString("Human"));
        QCOMPARE(tested["RecipeName"].toString(), QString("FT232 cable"));
        QCOMPARE(tested["RecipeRevision"].toString(), QString("C"));
        QCOMPARE(tested["SamplingInformation"]["SamplingMethod"].toString(), QString("NoSampling"));
        const QJsonObject unit = tested["TestedUnits"][0].toObject();
        QCOMPARE(unit["UnitIdentifier"].toString(), QString("00012345"));
        QCOMPARE(unit["UnitPositionNumber"].toInt(), 3);
        QCOMPARE(unit["OverallResult"].toString(), QString("Failed"));
        const QJsonArray tests = unit["Tests"].toArray();
        QCOMPARE(tests.size(), 6);
        QCOMPARE(tests[0]["TestName"].toString(), QString("Open COM Ports"));
        QCOMPARE(tests[0]["Result"].toString(), QString("Passed"));
        QVERIFY(tests[0]["Error"].isNull());
        // Each test starts where the one before ended.
        for (int k = 0; k < 6; ++k) {
            QVERIFY(kTime.match(tests[k]["TestStartTime"].toString()).hasMatch());
            if (k > 0) QCOMPARE(tests[k]["TestStartTime"], tests[k - 1]["TestEndTime"]);
        }
        const QJsonObject signal = tests[3].toObject();
        QCOMPARE(signal["Result"].toString(), QString("Failed"));
        QCOMPARE(signal["Error"].toString(), QString("CTS did not follow RTS"));
        QCOMPARE(signal["Comments"].toString(), QString("Check CTS"));
        const QJsonArray m = signal["Measurements"].toArray();
        QCOMPARE(m.size(), 2);
        QCOMPARE(m[0]["$type"].toString(), QString("CFX.Structures.NumericMeasurement, CFX"));
        QCOMPARE(m[0]["MeasurementName"].toString(), QString("signal_latency_ms.rts"));
        QCOMPARE(m[0]["Sequence"].toInt(), 1);
        QCOMPARE(m[0]["Result"].toString(), QString("Passed"));
        QCOMPARE(m[1]["Result"].toString(), QString("Failed"));
        QVERIFY(!QUuid::fromString(m[0]["UniqueIdentifier"].toString()).isNull());
        const QJsonObject value = m[0]["MeasuredValue"].toObject();
        QCOMPARE(value["Value"].toDouble(), 1.5);
        QCOMPARE(value["ValueUnits"].toString(), QString("ms"));
        QCOMPARE(value["MinimumAcceptableValue"].toDouble(), 0.0);
        QCOMPARE(value["MaximumAcceptableValue"].toDouble(), 10.0);
        QCOMPARE(value["MinimumAcceptableValueUnits"].toString(), QString("ms"));
        QVERIFY(value["ExpectedValue"].isNull());
        const QJsonObject oneSided = m[1]["MeasuredValue"].toObject();
        QVERIFY(oneSided["MinimumAcceptableValue"].isNull() &&
                oneSided["MinimumAcceptableValueUnits"].isNull());
        QCOMPARE(oneSided["Value"].toDouble(), 12.25);
        // The measurement's members in the SDK's order ($type, then the
        // subclass's, then the base class's).
        const int at = messages[1].json.indexOf("\"$type\":\"CFX.Structures.NumericMeasurement");
        QVERIFY(at > 0);
        QCOMPARE(KeysInOrder("{\"x\":" + messages[1].json.mid(at - 1), "x"),
                 (QStringList{"$type", "MeasuredValue", "UniqueIdentifier", "MeasurementName",
                              "TimeRecorded", "Sequence", "Result", "CRDs"}));
        QCOMPARE(KeysInOrder("{\"x\":" + messages[1].json.mid(at - 1), "x/MeasuredValue"),
                 (QStringList{"Value", "ValueUnits", "ExpectedValue", "ExpectedValueUnits",
                              "MinimumAcceptableValue", "MinimumAcceptableValueUnits",
                              "MaximumAcceptableValue", "MaximumAcceptableValueUnits"}));

        QCOMPARE(KeysInOrder(messages[2].json, "MessageBody"),
                 (QStringList{"$type", "TransactionID", "Result", "PrimaryIdentifier",
                              "HermesIdentifier", "UnitCount", "Units", "PerformanceImpacts"}));
        QCOMPARE(Parse(messages[2])["MessageBody"]["Result"].toString(), QString("Completed"));

        // Built again, the same: a record stored twice, or a message sent
        // twice, keeps its UniqueID.
        QCOMPARE(results::RunMessages(r, "acme.line1.st3"), messages);
    }

    void verdicts_data() {
        QTest::addColumn<core::Verdict>("verdict");
        QTest::addColumn<QString>("overall");
        QTest::addColumn<QString>("work");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("fault");
        QTest::newRow("OK") << core::Verdict::OK << "Passed"
                            << "Completed"
                            << "Pass" << false;
        QTest::newRow("NG") << core::Verdict::NG << "Failed"
                            << "Completed"
                            << "Fail" << false;
        QTest::newRow("cancelled") << core::Verdict::Cancelled << "Aborted"
                                   << "Aborted"
                                   << "Fail" << false;
        QTest::newRow("error") << core::Verdict::Error << "Error"
                               << "Failed"
                               << "Fail" << true;
    }
    void verdicts() {
        QFETCH(core::Verdict, verdict);
        QFETCH(QString, overall);
        QFETCH(QString, work);
        QFETCH(QString, status);
        QFETCH(bool, fault);
        const auto messages = results::RunMessages(Sample(verdict), "h");
        QCOMPARE(messages.size(), std::size_t(fault ? 4 : 3));
        QCOMPARE(Parse(messages[1])["MessageBody"]["TestedUnits"][0]["OverallResult"].toString(),
                 overall);
        QCOMPARE(Parse(messages[2])["MessageBody"]["Result"].toString(), work);
        QCOMPARE(Parse(messages[2])["MessageBody"]["Units"][0]["Status"].toString(), status);
        if (!fault) return;
        // A run without a verdict is a fault of the fixture or its process.
        const results::CfxMessage &m = messages[3];
        QCOMPARE(m.messageName, QString("CFX.ResourcePerformance.FaultOccurred"));
        QCOMPARE(
            KeysInOrder(m.json, "MessageBody/Fault"),
            (QStringList{"TransactionID", "Cause", "Severity", "FaultCode", "FaultOccurrenceId",
                         "Lane", "Stage", "SideLocation", "AccessType", "Description",
                         "DescriptionTranslations", "OccurredAt", "DueDateTime"}));
        const QJsonObject f = Parse(m)["MessageBody"]["Fault"].toObject();
        QCOMPARE(f["Cause"].toString(), QString("SoftwareFailure"));
        QCOMPARE(f["Severity"].toString(), QString("Error"));
        QCOMPARE(f["Description"].toString(), QString("the run fell silent for 30 s"));
        QCOMPARE(f["TransactionID"].toString(), QString("5a0c2b8e-8f1e-4d1b-9b7a-2c1d6f0e9a11"));
        QVERIFY(kTime.match(f["OccurredAt"].toString()).hasMatch());
    }

    // The label's serial number, else the chip's; null when neither is known.
    void unitIdentifier() {
        core::RunRecord r = Sample(core::Verdict::OK);
        QCOMPARE(results::CfxUnitIdentifier(r), QString("00012345"));
        r.labelSerial.clear();
        QCOMPARE(results::CfxUnitIdentifier(r), QString("FT0001"));
        r.cable.reset();
        const auto messages = results::RunMessages(r, "h");
        QVERIFY(Parse(messages[1])["MessageBody"]["TestedUnits"][0]["UnitIdentifier"].isNull());
        // A one-pair station's run is position 1.
        r.slot = 0;
        QCOMPARE(Parse(results::RunMessages(
                     r, "h")[1])["MessageBody"]["TestedUnits"][0]["UnitPositionNumber"]
                     .toInt(),
                 1);
        // A text that needs escaping stays one valid JSON string.
        r.items[0].reason = "quote \" backslash \\ newline \n tab \t";
        r.items[0].result = core::ItemResult::Failed;
        QCOMPARE(Parse(results::RunMessages(
                     r, "h")[1])["MessageBody"]["TestedUnits"][0]["Tests"][0]["Error"]
                     .toString(),
                 QString::fromStdString(r.items[0].reason));
    }

    void operatorEvents() {
        core::AuditEvent in{"e1",    std::chrono::system_clock::now(), "line-1", 0,
                            "B1234", core::AuditKind::SignedIn,        "",       "B1234",
                            ""};
        const auto a = results::EventMessages(in, "h");
        QCOMPARE(a.size(), std::size_t(1));
        QCOMPARE(a[0].messageName, QString("CFX.Production.OperatorActivated"));
        QCOMPARE(KeysInOrder(a[0].json, "MessageBody"), (QStringList{"$type", "Operator"}));
        QCOMPARE(Parse(a[0])["MessageBody"]["Operator"]["OperatorIdentifier"].toString(),
                 QString("B1234"));
        core::AuditEvent out = in;
        out.eventId = "e2";
        out.kind = core::AuditKind::SignedOut;
        out.oldValue = "B1234";
        out.newValue.clear();
        const auto d = results::EventMessages(out, "h");
        QCOMPARE(d.size(), std::size_t(1));
        QCOMPARE(d[0].messageName, QString("CFX.Production.OperatorDeactivated"));
        QCOMPARE(Parse(d[0])["MessageBody"]["Operator"]["OperatorIdentifier"].toString(),
                 QString("B1234"));
        QVERIFY(a[0].uniqueId != d[0].uniqueId);
        core::AuditEvent other = in;
        other.kind = core::AuditKind::ProfileChosen;
        QVERIFY(results::EventMessages(other, "h").empty());
    }

    // A record and its messages are stored together or not at all, and a
    // record stored again queues nothing again.
    void outboxWithTheRecord() {
        const QString folder = dir.filePath("drop-a");
        results::ResultsRecorder recorder(Config("a.db", folder));
        QString error;
        core::RunRecord r = Sample(core::Verdict::OK);
        QVERIFY2(recorder.Store(r, {}, &error), qPrintable(error));
        QVERIFY2(recorder.Store(r, {}, &error), qPrintable(error));
        const QString path = dir.filePath("a.db");
        auto count = [&](const QString &sql) {
            return testsupport::ExecRaw("QSQLITE",
                                        [&](QSqlDatabase &db) { db.setDatabaseName(path); }, {sql});
        };
        QCOMPARE(count("SELECT COUNT(*) FROM cfx_outbox"), QStringList{"3"});
        // The outbox refuses the next message: the run goes with it.
        count(
            "CREATE TRIGGER refuse BEFORE INSERT ON cfx_outbox"
            " BEGIN SELECT RAISE(ABORT, 'outbox full'); END");
        core::RunRecord second = Sample(core::Verdict::OK);
        second.runId = "0f5d9d6e-1111-4a6b-8c9d-0e1f2a3b4c5d";
        QVERIFY(!recorder.Store(second, {}, &error));
        QVERIFY2(error.contains("outbox full"), qPrintable(error));
        QCOMPARE(count("SELECT COUNT(*) FROM runs"), QStringList{"1"});
        count("DROP TRIGGER refuse");
        QVERIFY2(recorder.Store(second, {}, &error), qPrintable(error));
        QCOMPARE(count("SELECT COUNT(*) FROM cfx_outbox"), QStringList{"6"});
        QCOMPARE(count("SELECT COUNT(*) FROM cfx_outbox WHERE folder = 1 AND amqp = 0"),
                 QStringList{"6"});
    }

    // One file per message, in queue order by name, written again under the
    // same name; a folder that cannot be written keeps them waiting with the
    // reason, and they go once it can.
    void dropFolder() {
        const QString folder = dir.filePath("drop-b");
        results::ResultsRecorder recorder(Config("b.db", folder));
        QString error;
        for (int i = 0; i < 3; ++i) {
            core::RunRecord r = Sample(core::Verdict::OK);
            r.runId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            QVERIFY2(recorder.Store(r, {}, &error), qPrintable(error));
        }
        // A file where the folder should be.
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        results::ForwardResult result;
        QVERIFY(!recorder.SendMessages(&result, &error));
        QVERIFY2(error.contains("9 message(s) to the factory wait: [cfx] folder: cannot make the "
                                "folder " +
                                folder),
                 qPrintable(error));
        results::QueueState state;
        QVERIFY(results::ReadQueueState(dir.filePath("b.db"), &state, &error));
        QCOMPARE(state.messagesWaiting, qint64(9));
        QVERIFY2(results::DescribeQueue(state).contains(
                     "9 messages to the factory wait: [cfx] folder: cannot make the folder"),
                 qPrintable(results::DescribeQueue(state)));
        QVERIFY(QFile::remove(folder));
        result = {};
        QVERIFY2(recorder.SendMessages(&result, &error), qPrintable(error));
        QCOMPARE(result.messagesSent, 9);
        QVERIFY(results::ReadQueueState(dir.filePath("b.db"), &state, &error));
        QCOMPARE(state.messagesWaiting, qint64(0));
        QVERIFY(state.messageError.isEmpty());
        const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 9);
        static const QRegularExpression safe("^\\d{12}-[A-Za-z.]+-[0-9a-f-]{36}\\.json$");
        QStringList names;
        for (int i = 0; i < files.size(); ++i) {
            QVERIFY2(safe.match(files[i]).hasMatch(), qPrintable(files[i]));
            QFile f(QDir(folder).filePath(files[i]));
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
            QVERIFY(files[i].contains(o["UniqueID"].toString()));
            names << o["MessageName"].toString();
        }
        QCOMPARE(names.mid(0, 3), (QStringList{"CFX.Production.WorkStarted",
                                               "CFX.Production.TestAndInspection.UnitsTested",
                                               "CFX.Production.WorkCompleted"}));
        result = {};
        QVERIFY(recorder.SendMessages(&result, &error));
        QCOMPARE(result.messagesSent, 0);
    }

    // A run's own forwarder delivers its messages before the program ends,
    // with the results file of the station file (no --results-db given).
    void runDeliversToTheFolder() {
        const QString home = dir.filePath("home");
        QVERIFY(QDir().mkpath(home + "/cfg/cabletest"));
        QFile station(home + "/cfg/cabletest/station.ini");
        QVERIFY(station.open(QIODevice::WriteOnly));
        station.write(
            QString("[station]\nname=line-9\n[cfx]\nfolder=%1/drop\n").arg(home).toUtf8());
        station.close();
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", home + "/cfg");
        env.insert("XDG_DATA_HOME", home + "/data");
        run.setProcessEnvironment(env);
        run.start(CABLETEST_PROGRAM,
                  {"--headless", "--simulate=line=instant,wait-scale=0.1", "--no-sound"});
        QVERIFY(run.waitForFinished(120000));
        QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());
        const QStringList files = QDir(home + "/drop").entryList(QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 3);
        QVERIFY(files[2].contains("-CFX.Production.WorkCompleted-"));
        QFile f(QDir(home + "/drop").filePath(files[2]));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(f.readAll())["Source"].toString(), QString("line-9"));
    }

    // A message set aside (a broker refused it) leaves the queue, the rest
    // go on in order, and --retry-set-aside puts it back.
    void setAsideAndRetried() {
        const QString folder = dir.filePath("drop-c");
        results::ResultsRecorder recorder(Config("c.db", folder));
        QString error;
        QVERIFY2(recorder.Store(Sample(core::Verdict::OK), {}, &error), qPrintable(error));
        {
            results::Location where;
            where.kind = results::Location::Sqlite;
            where.path = dir.filePath("c.db");
            auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
            QVERIFY2(db, qPrintable(error));
            QVERIFY(db->SetMessageAside(2, "amqp:decode-error: too large", &error));
        }
        results::ForwardResult result;
        QVERIFY2(recorder.SendMessages(&result, &error), qPrintable(error));
        QCOMPARE(result.messagesSent, 2);
        QCOMPARE(result.messagesSetAside.size(), std::size_t(1));
        QCOMPARE(result.messagesSetAside[0].messageName,
                 QString("CFX.Production.TestAndInspection.UnitsTested"));
        QCOMPARE(result.messagesSetAside[0].reason, QString("amqp:decode-error: too large"));
        QCOMPARE(QDir(folder).entryList(QDir::Files, QDir::Name).size(), 2);
        results::QueueState state;
        QVERIFY(results::ReadQueueState(dir.filePath("c.db"), &state, &error));
        QCOMPARE(state.messagesWaiting, qint64(0));
        QCOMPARE(state.messagesSetAside, qint64(1));
        result = {};
        QVERIFY2(recorder.SendMessages(&result, &error, true), qPrintable(error));
        QCOMPARE(result.messagesSent, 1);
        QVERIFY(result.messagesSetAside.empty());
        const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 3);
        QVERIFY(files[1].startsWith("000000000002-CFX.Production.TestAndInspection.UnitsTested-"));
    }

    // A message the broker releases while it accepts those after it: the
    // sender marks only what came before it, and the next attempt sends it
    // and everything after it again, so the stream ends in queue order
    // (the doubles under their own UniqueIDs).
    void releasedMessageSentAgainWithThoseAfterIt() {
        QProcess peer;
        peer.start(CFX_RELEASER, {"4"});
        QVERIFY(peer.waitForReadyRead(10000));
        const int port = peer.readLine().trimmed().toInt();
        QVERIFY(port > 0);
        results::RecorderConfig c = Config("released.db", {});
        CfxSettings cfx;
        cfx.url = QString("amqp://127.0.0.1:%1/queue/cfx").arg(port);
        QString error;
        QVERIFY2(c.UseCfx(cfx, "line-1", {}, &error), qPrintable(error));
        results::ResultsRecorder recorder(c);
        for (int i = 0; i < 3; ++i) {
            core::RunRecord r = Sample(core::Verdict::OK);
            r.runId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            QVERIFY2(recorder.Store(r, {}, &error), qPrintable(error));
        }
        const QStringList ids = testsupport::ExecRaw(
            "QSQLITE", [&](QSqlDatabase &d) { d.setDatabaseName(dir.filePath("released.db")); },
            {"SELECT group_concat(unique_id, ' ') FROM (SELECT unique_id FROM cfx_outbox "
             "ORDER BY seq)"})
                                    .value(0)
                                    .split(' ');
        QCOMPARE(ids.size(), 9);

        results::ForwardResult result;
        QVERIFY(!recorder.SendMessages(&result, &error));
        QVERIFY2(error.contains("the broker released message 4: it and those after it wait"),
                 qPrintable(error));
        QCOMPARE(result.messagesSent, 3);
        QCOMPARE(result.messagesWaiting, qint64(6));
        result = {};
        QVERIFY2(recorder.SendMessages(&result, &error), qPrintable(error));
        QCOMPARE(result.messagesSent, 6);
        QCOMPARE(result.messagesWaiting, qint64(0));
        peer.kill();
        peer.waitForFinished();

        // What the peer took, connection by connection.
        std::vector<QStringList> taken;
        QStringList released;
        for (const QByteArray &line : peer.readAllStandardOutput().split('\n')) {
            if (line == "connection") taken.emplace_back();
            if (line.startsWith("accept ")) taken.back() << QString(line.mid(7));
            if (line.startsWith("release ")) released << QString(line.mid(8));
        }
        QCOMPARE(released, QStringList{ids[3]});
        QCOMPARE(taken.size(), std::size_t(2));
        QCOMPARE(taken[0].mid(0, 3), ids.mid(0, 3));
        QCOMPARE(taken[1], ids.mid(3));
    }

    void credentials() {
        const QString path = dir.filePath("cred");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("station7:s3cret:with:colons\n");
        f.close();
        QString user, password, why;
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
        QVERIFY(!ReadCfxCredentials(path, &user, &password, &why));
        QCOMPARE(why, "the credentials file " + path +
                          " can be read by others (mode 0640): chmod 600 it");
        QVERIFY(!why.contains("s3cret"));
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0600) == 0);
        QVERIFY2(ReadCfxCredentials(path, &user, &password, &why), qPrintable(why));
        QCOMPARE(user, QString("station7"));
        QCOMPARE(password, QString("s3cret:with:colons"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("no colon s3cret\n");
        f.close();
        QVERIFY(!ReadCfxCredentials(path, &user, &password, &why));
        QVERIFY(!why.contains("s3cret"));
        QVERIFY(!ReadCfxCredentials(dir.filePath("missing"), &user, &password, &why));
        QVERIFY(why.contains("No such file"));
    }

    // A relative credentials file or folder is the station file's
    // neighbour, wherever the program was started.
    void relativeToTheStationFile() {
        results::RecorderConfig c;
        QString error;
        QVERIFY(results::RecorderConfig::Resolve("sqlite:" + dir.filePath("r.db"), {}, &c, &error));
        CfxSettings cfx;
        cfx.folder = "drop";
        cfx.credentials = "../secret/amqp";
        cfx.url = "amqp://mes/queue/cfx";
        QVERIFY(c.UseCfx(cfx, "line-1", "/etc/cabletest/station.ini", &error));
        QCOMPARE(c.cfx.folder, QString("/etc/cabletest/drop"));
        QCOMPARE(c.cfx.credentials, QString("/etc/secret/amqp"));
        QCOMPARE(c.cfx.handle, QString("line-1"));
        results::RecorderConfig none;
        QVERIFY(results::RecorderConfig::Resolve("none", {}, &none, &error));
        QVERIFY(!none.UseCfx(cfx, "line-1", {}, &error));
        QVERIFY2(error.contains("--results-db none stores nothing"), qPrintable(error));
        // A CA file is for TLS, and is looked for beside the station file.
        cfx.ca = "mes-ca.pem";
        QVERIFY(!c.UseCfx(cfx, "line-1", "/etc/cabletest/station.ini", &error));
        QCOMPARE(error, QString("[cfx] ca: a CA file is for an amqps:// url"));
        cfx.url = "amqps://mes/queue/cfx";
        QVERIFY(!c.UseCfx(cfx, "line-1", "/etc/cabletest/station.ini", &error));
        QCOMPARE(error, QString("[cfx] ca: cannot read the CA file /etc/cabletest/mes-ca.pem"));
    }

    void stationFile_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");  // empty: taken
        QTest::newRow("both")
            << QByteArray(
                   "[cfx]\nhandle=acme.st1\nurl=amqps://mes.example:5671/queue/cfx\n"
                   "credentials=/etc/cabletest/amqp\nca=/etc/cabletest/mes-ca.pem\n"
                   "folder=/srv/cfx\n")
            << "";
        QTest::newRow("http")
            << QByteArray("[cfx]\nurl=http://mes/queue/x\n")
            << ":2: [cfx] url: takes amqp://HOST:PORT/ADDRESS or amqps://HOST:PORT/ADDRESS";
        QTest::newRow("password in url") << QByteArray("[cfx]\nurl=amqp://u:p@mes/queue/x\n")
                                         << ":2: [cfx] url: holds a user or password";
        QTest::newRow("no address") << QByteArray("[cfx]\nurl=amqp://mes:5672\n")
                                    << ":2: [cfx] url: names no address after the host";
        QTest::newRow("empty folder")
            << QByteArray("[cfx]\nfolder=\n") << ":2: [cfx] folder: is empty";
        QTest::newRow("empty ca") << QByteArray("[cfx]\nca=\n") << ":2: [cfx] ca: is empty";
        QTest::newRow("unknown key") << QByteArray("[cfx]\ntopic=x\n") << ":2: [cfx] topic:";
        QTest::newRow("twice") << QByteArray("[cfx]\nfolder=/a\nfolder=/b\n")
                               << ":3: [cfx] folder:";
    }
    void stationFile() {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        StationSettings s;
        QString why;
        const bool ok = ParseStationText(text, "station.ini", &s, &why);
        if (error.isEmpty()) {
            QVERIFY2(ok, qPrintable(why));
            QCOMPARE(s.cfx.handle, QString("acme.st1"));
            CfxUrl url;
            QVERIFY(ParseCfxUrl(s.cfx.url, &url, &why));
            QCOMPARE(url, (CfxUrl{true, "mes.example", 5671, "/queue/cfx"}));
            QCOMPARE(s.cfx.folder, QString("/srv/cfx"));
            QCOMPARE(s.cfx.ca, QString("/etc/cabletest/mes-ca.pem"));
            return;
        }
        QVERIFY(!ok);
        QVERIFY2(why.startsWith("station.ini" + error), qPrintable(why));
    }
};

int CfxMain(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    Cfx cfx;
    return QTest::qExec(&cfx, argc, argv);
}
TESTMAIN_ADD(CfxMain)

#include "tst_cfx.moc"
