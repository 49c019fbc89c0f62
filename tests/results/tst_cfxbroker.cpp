// The messages to the factory through a real AMQP 1.0 broker (RabbitMQ with
// its plugin, started for the suite), sent by the program's own sender
// (`cabletest results --sync`, as the forwarder's child runs it) and read
// back by a receiver apart from it: every message arrives, with its AMQP
// properties as the CFX SDK sets them, across a broker killed and a broker
// stopped (SIGSTOP) mid-stream, in order, doubled only with its own
// UniqueID and body.
#include <sys/stat.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <map>

#include "rawsql.h"
#include "stationfile.h"
#include "recorder.h"
#include "records.h"
#include "testmain.h"

#ifndef RABBITMQ_SH
#error "RABBITMQ_SH must name tests/support/rabbitmq.sh"
#endif

namespace {

struct Received {
    QJsonObject amqp;  // the receiver's line: properties and body
    QJsonObject envelope;
};

}  // namespace

class CfxBroker : public QObject {
    Q_OBJECT
    QTemporaryDir dir{QDir::tempPath() + "/cabletest-cfx-XXXXXX"};
    int port = 0, tlsPort = 0;
    bool running = false;
    QString queue;

    QString Script(const QStringList &args, int *code = nullptr) {
        QProcess p;
        p.start("bash", QStringList{RABBITMQ_SH} + args);
        p.waitForFinished(180000);
        if (code) *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromLocal8Bit(p.readAllStandardError());
    }
    bool Broker(const QString &command) {
        int code = 0;
        const QString err = Script(
            {command, dir.filePath("broker"), QString::number(port), QString::number(tlsPort)},
            &code);
        if (code != 0) qWarning("rabbitmq.sh %s: %s", qPrintable(command), qPrintable(err));
        return code == 0;
    }

    QString StationFile(const QString &name, const QString &credentials,
                        const QString &more = {}) {
        const QString path = dir.filePath(name + ".ini");
        QFile f(path);
        [&] { QVERIFY(f.open(QIODevice::WriteOnly)); }();
        const QString url = more.contains("url=") ? QString()
                                                  : QString("url=amqp://127.0.0.1:%1%2\n")
                                                        .arg(port)
                                                        .arg(queue);
        f.write(QString("[station]\nname=%1\n[cfx]\nhandle=acme.%1\n%2credentials=%3\n%4")
                    .arg(name, url, credentials, more)
                    .toUtf8());
        return path;
    }

    // Three messages of one record waiting in `db` for the station file's
    // transports.
    void StoreOne(const QString &station, const QString &db) {
        StationSettings s;
        QString error;
        QVERIFY2(LoadStationFile(station, &s, &error), qPrintable(error));
        results::RecorderConfig config;
        QVERIFY(results::RecorderConfig::Resolve("sqlite:" + db, {}, &config, &error));
        QVERIFY2(config.UseCfx(s.cfx, s.name, station, &error), qPrintable(error));
        results::ResultsRecorder recorder(config);
        core::RunRecord r = testrecords::Make({});
        QVERIFY2(recorder.Store(r, {}, &error), qPrintable(error));
    }

    QString Credentials(const QString &name, mode_t mode) {
        const QString path = dir.filePath(name);
        QFile f(path);
        [&] { QVERIFY(f.open(QIODevice::WriteOnly)); }();
        f.write("guest:guest\n");
        f.close();
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    }

    // Every message the queue holds now, as the receiver read them.
    std::vector<Received> ReceiveAll(const QString &from = {}) {
        QProcess p;
        p.start(CFX_RECEIVER, {QString("amqp://127.0.0.1:%1").arg(port),
                               "/amq" + (from.isEmpty() ? queue : from), "1500",
                               "guest", "guest"});
        [&] {
            QVERIFY(p.waitForFinished(120000));
            QCOMPARE(p.exitCode(), 0);
        }();
        std::vector<Received> out;
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            if (line.isEmpty()) continue;
            Received r;
            r.amqp = QJsonDocument::fromJson(line).object();
            r.envelope = QJsonDocument::fromJson(r.amqp["body"].toString().toUtf8()).object();
            out.push_back(r);
        }
        return out;
    }

    // `cabletest results --sync` of a station file, started.
    void StartSync(QProcess &p, const QString &station, const QString &db) {
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(CABLETEST_PROGRAM,
                {"results", "--sync", "--config", station, "--results-db", "sqlite:" + db});
        QVERIFY(p.waitForStarted());
    }

    qint64 Count(const QString &db, const QString &sql) {
        const QStringList out = testsupport::ExecRaw(
            "QSQLITE",
            [&](QSqlDatabase &d) {
                d.setDatabaseName(db);
                d.setConnectOptions("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000");
            },
            {sql});
        return out.isEmpty() ? -1 : out[0].toLongLong();
    }

  private slots:
    void initTestCase() {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        QTcpServer probeTls;
        QVERIFY(probeTls.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
        tlsPort = probeTls.serverPort();
        probe.close();
        probeTls.close();
        queue = QString("/queue/cfx-%1").arg(::getpid());
        int code = 0;
        const QString err = Script(
            {"start", dir.filePath("broker"), QString::number(port), QString::number(tlsPort)},
            &code);
        if (code == 77)
            QSKIP(
                "RabbitMQ is not installed (Debian package rabbitmq-server): no broker to test "
                "with");
        QVERIFY2(code == 0, qPrintable(err));
        running = true;
    }
    void cleanupTestCase() {
        if (running) Broker("stop");
    }

    // A real run of the program: its record's three messages reach the
    // broker, each as the SDK's AMQP transport sends one.
    void runReachesTheBroker() {
        const QString station = StationFile("st1", Credentials("cred1", 0600));
        const QString db = dir.filePath("st1.db");
        QProcess run;
        run.start(CABLETEST_PROGRAM,
                  {"--headless", "--config", station, "--simulate=line=instant,wait-scale=0.1",
                   "--results-db", "sqlite:" + db, "--operator", "anna"});
        QVERIFY(run.waitForFinished(120000));
        QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());
        // The run's forwarder may have sent them already; this sends the rest.
        QProcess sync;
        StartSync(sync, station, db);
        QVERIFY(sync.waitForFinished(60000));
        QVERIFY2(sync.exitCode() == 0, sync.readAllStandardError().constData());
        const auto got = ReceiveAll();
        QCOMPARE(got.size(), std::size_t(3));
        const QStringList names{"CFX.Production.WorkStarted",
                                "CFX.Production.TestAndInspection.UnitsTested",
                                "CFX.Production.WorkCompleted"};
        const QString transaction = got[0].envelope["MessageBody"]["TransactionID"].toString();
        QVERIFY(!QUuid::fromString(transaction).isNull());
        for (int i = 0; i < 3; ++i) {
            const QJsonObject &a = got[std::size_t(i)].amqp;
            const QJsonObject &e = got[std::size_t(i)].envelope;
            QCOMPARE(e["MessageName"].toString(), names[i]);
            QCOMPARE(e["Version"].toString(), QString("2.1"));
            QCOMPARE(e["Source"].toString(), QString("acme.st1"));
            QCOMPARE(a["body_type"].toString(), QString("binary"));
            QCOMPARE(a["message_id"].toString(), e["UniqueID"].toString());
            QCOMPARE(a["content_type"].toString(), QString("application/json; charset=\"utf-8\""));
            QCOMPARE(a["subject"].toString(), "acme.st1." + names[i]);
            QCOMPARE(a["reply_to"].toString(), QString("acme.st1"));
            QVERIFY(a["durable"].toBool());
            QCOMPARE(a["properties"]["cfx-message"].toString(), names[i]);
            QCOMPARE(a["properties"]["cfx-handle"].toString(), QString("acme.st1"));
            QCOMPARE(a["properties"]["cfx-topic"].toString(),
                     names[i].left(names[i].lastIndexOf('.')));
            QVERIFY(a["properties"]["cfx-target"].isNull());
        }
        QCOMPARE(got[1].envelope["MessageBody"]["TransactionId"].toString(), transaction);
        QCOMPARE(got[2].envelope["MessageBody"]["TransactionID"].toString(), transaction);
        QCOMPARE(got[1].envelope["MessageBody"]["Tester"]["OperatorIdentifier"].toString(),
                 QString("anna"));
        QCOMPARE(got[1].envelope["MessageBody"]["TestedUnits"][0]["OverallResult"].toString(),
                 QString("Passed"));
    }

    // amqps: the broker's certificate is checked against the CA the
    // station file names, else the system's; one from another CA is
    // refused with one line, nothing marked sent, nothing of the
    // credentials in what the program says or keeps.
    void tlsChecksTheBrokersCertificate() {
        const QString otherCa = dir.filePath("other-ca.pem");
        {
            QProcess openssl;
            openssl.start("openssl",
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                           "/CN=another-ca", "-keyout", dir.filePath("other-ca.key"), "-out",
                           otherCa});
            QVERIFY(openssl.waitForFinished(30000));
            QVERIFY2(openssl.exitCode() == 0, openssl.readAllStandardError().constData());
        }
        const QString tlsQueue = QString("/queue/cfx-tls-%1").arg(::getpid());
        const QString url = QString("url=amqps://127.0.0.1:%1%2\n").arg(tlsPort).arg(tlsQueue);
        const QString cred = Credentials("cred5", 0600);
        const QString db = dir.filePath("st5.db");
        const QString sentSql = "SELECT COUNT(*) FROM cfx_outbox WHERE amqp = 2";
        StoreOne(StationFile("st5", cred, url), db);
        QCOMPARE(Count(db, "SELECT COUNT(*) FROM cfx_outbox"), qint64(3));

        for (const QString &ca : {QString("ca=" + otherCa + "\n"), QString()}) {
            QProcess sync;
            StartSync(sync, StationFile("st5", cred, url + ca), db);
            QVERIFY(sync.waitForFinished(60000));
            QCOMPARE(sync.exitCode(), 1);
            const QByteArray out = sync.readAllStandardOutput() + sync.readAllStandardError();
            QVERIFY2(out.contains("3 message(s) to the factory wait: [cfx] url: 127.0.0.1:" +
                                  QByteArray::number(tlsPort) + ": ") &&
                         out.contains("certificate verify failed"),
                     out.constData());
            QCOMPARE(out.trimmed().count('\n'), 0);
            QVERIFY2(!out.contains("guest"), out.constData());
            QCOMPARE(Count(db, sentSql), qint64(0));
            results::QueueState state;
            QString error;
            QVERIFY(results::ReadQueueState(db, &state, &error));
            QVERIFY(state.messageError.contains("certificate verify failed"));
            QVERIFY(!state.messageError.contains("guest"));
        }

        QProcess sync;
        StartSync(sync, StationFile("st5", cred, url + "ca=broker/tls/ca.pem\n"), db);
        QVERIFY(sync.waitForFinished(60000));
        const QByteArray out = sync.readAllStandardOutput() + sync.readAllStandardError();
        QVERIFY2(sync.exitCode() == 0, out.constData());
        QVERIFY2(!out.contains("guest"), out.constData());
        QCOMPARE(Count(db, sentSql), qint64(3));
        const auto got = ReceiveAll(tlsQueue);
        QCOMPARE(got.size(), std::size_t(3));
        QCOMPARE(got[1].envelope["MessageName"].toString(),
                 QString("CFX.Production.TestAndInspection.UnitsTested"));
    }

    // A credentials file others can read stops the program before its run,
    // naming the file and never the password.
    void openCredentialsRefused() {
        const QString station = StationFile("st2", Credentials("cred2", 0644));
        QProcess run;
        run.start(CABLETEST_PROGRAM, {"--headless", "--config", station, "--simulate",
                                      "--results-db", "sqlite:" + dir.filePath("st2.db")});
        QVERIFY(run.waitForFinished(60000));
        const QByteArray err = run.readAllStandardError();
        QVERIFY(run.exitCode() != 0);
        QVERIFY2(
            err.contains("[cfx] credentials: the credentials file " +
                         dir.filePath("cred2").toUtf8() + " can be read by others (mode 0644)"),
            err.constData());
        QVERIFY(!err.contains("guest:"));
        QVERIFY(!QFile::exists(dir.filePath("st2.db")));
    }

    // A stopped broker holds up no run: the run ends with its verdict, its
    // program within the forwarder's grace, and the messages wait.
    void stalledBrokerHoldsUpNoRun() {
        const QString station = StationFile("st4", Credentials("cred4", 0600));
        const QString db = dir.filePath("st4.db");
        QVERIFY(Broker("stall"));
        QProcess run;
        QElapsedTimer t;
        t.start();
        run.start(CABLETEST_PROGRAM,
                  {"--headless", "--config", station, "--simulate=line=instant,wait-scale=0.1",
                   "--no-sound", "--results-db", "sqlite:" + db});
        const bool ended = run.waitForFinished(60000);
        const qint64 ms = t.elapsed();
        QVERIFY(Broker("resume"));
        QVERIFY(ended);
        QCOMPARE(run.exitCode(), 0);
        // The record's forwarder gets 2 s at the end, as without messages.
        QVERIFY2(ms < 2000 + 10000, qPrintable(QString::number(ms)));
        QCOMPARE(Count(db, "SELECT COUNT(*) FROM runs"), qint64(1));
        QProcess sync;
        StartSync(sync, station, db);
        QVERIFY(sync.waitForFinished(60000));
        QVERIFY2(sync.exitCode() == 0, sync.readAllStandardError().constData());
        QCOMPARE(Count(db, "SELECT COUNT(*) FROM cfx_outbox WHERE amqp = 2"), qint64(3));
        // Those the stopped broker took in before it stopped may come twice.
        QSet<QString> ids;
        for (const Received &r : ReceiveAll()) ids << r.envelope["UniqueID"].toString();
        QCOMPARE(ids.size(), 3);
    }

    // A broker killed, then stopped, while a sender is in the middle of a
    // long queue: the sender gives up within its bound each time, and once
    // the broker is back every message is there, in order, any doubled one
    // the same message under the same UniqueID.
    void killAndStallMidStream() {
        const QString station = StationFile("st3", Credentials("cred3", 0600));
        const QString db = dir.filePath("st3.db");
        {
            results::RecorderConfig config;
            QString error;
            QVERIFY(results::RecorderConfig::Resolve("sqlite:" + db, {}, &config, &error));
            CfxSettings cfx;
            cfx.handle = "acme.st3";
            cfx.url = QString("amqp://127.0.0.1:%1%2").arg(port).arg(queue);
            QVERIFY(config.UseCfx(cfx, "st3", station, &error));
            results::ResultsRecorder recorder(config);
            for (int i = 0; i < 1500; ++i) {
                core::RunRecord r = testrecords::Make({});
                QVERIFY2(recorder.Store(r, {}, &error), qPrintable(error));
            }
        }
        const qint64 total = Count(db, "SELECT COUNT(*) FROM cfx_outbox");
        QCOMPARE(total, qint64(4500));
        const QString sentSql = "SELECT COUNT(*) FROM cfx_outbox WHERE amqp = 2";

        // Killed once a few hundred are through.
        QProcess first;
        StartSync(first, station, db);
        QElapsedTimer t;
        t.start();
        while (Count(db, sentSql) < 300 && t.elapsed() < 60000) QTest::qWait(5);
        QVERIFY(Broker("kill"));
        QVERIFY(first.waitForFinished(30000));
        QCOMPARE(first.exitCode(), 1);
        const QByteArray firstErr = first.readAllStandardError();
        QVERIFY2(firstErr.contains("message(s) to the factory wait: [cfx] url: 127.0.0.1:"),
                 firstErr.constData());
        const qint64 afterKill = Count(db, sentSql);
        QVERIFY2(afterKill < total, qPrintable(QString::number(afterKill)));
        // The reason is kept for the operator.
        results::QueueState state;
        QString error;
        QVERIFY(results::ReadQueueState(db, &state, &error));
        QCOMPARE(state.messagesWaiting, total - afterKill);
        QVERIFY(!state.messageError.isEmpty());

        // Stopped once more are through: the sender gives up within its
        // silence bound rather than wait for an answer that never comes.
        QVERIFY(Broker("start"));
        QProcess second;
        StartSync(second, station, db);
        t.restart();
        while (Count(db, sentSql) < afterKill + 600 && t.elapsed() < 60000) QTest::qWait(5);
        QVERIFY(Broker("stall"));
        QElapsedTimer stalled;
        stalled.start();
        const bool ended = second.waitForFinished(results::kServerSilenceMs + 10000);
        const qint64 stalledMs = stalled.elapsed();
        QVERIFY(Broker("resume"));
        QVERIFY2(ended, "the sender hung on a stalled broker");
        QVERIFY2(stalledMs >= results::kServerSilenceMs - 1000,
                 qPrintable(QString::number(stalledMs)));
        QCOMPARE(second.exitCode(), 1);
        const QByteArray secondErr = second.readAllStandardError();
        QVERIFY2(secondErr.contains("no answer from the broker for 7 s"), secondErr.constData());

        QProcess third;
        StartSync(third, station, db);
        QVERIFY(third.waitForFinished(120000));
        QVERIFY2(third.exitCode() == 0, third.readAllStandardError().constData());
        QCOMPARE(Count(db, sentSql), total);

        const auto got = ReceiveAll();
        std::map<QString, qint64> seqOf;
        {
            const QStringList rows = testsupport::ExecRaw(
                "QSQLITE", [&](QSqlDatabase &d) { d.setDatabaseName(db); },
                {"SELECT group_concat(unique_id || ':' || seq, ' ') FROM cfx_outbox"});
            for (const QString &pair : rows.value(0).split(' ', Qt::SkipEmptyParts))
                seqOf[pair.section(':', 0, 0)] = pair.section(':', 1).toLongLong();
        }
        QCOMPARE(qint64(seqOf.size()), total);
        std::map<QString, QString> bodyOf;
        qint64 lastFirst = 0, doubled = 0;
        for (const Received &r : got) {
            const QString id = r.envelope["UniqueID"].toString();
            QVERIFY2(seqOf.count(id) == 1, qPrintable("a message not in the outbox: " + id));
            QCOMPARE(r.amqp["message_id"].toString(), id);
            const QString body = r.amqp["body"].toString();
            const auto seen = bodyOf.find(id);
            if (seen != bodyOf.end()) {
                QCOMPARE(body, seen->second);  // a duplicate is the same message
                ++doubled;
                continue;
            }
            bodyOf[id] = body;
            // Each message's first arrival comes after the one queued before it.
            QVERIFY2(seqOf[id] > lastFirst,
                     qPrintable(QString("message %1 after %2").arg(seqOf[id]).arg(lastFirst)));
            lastFirst = seqOf[id];
        }
        QCOMPARE(qint64(bodyOf.size()), total);  // nothing lost
        qInfo("received %zu messages for %lld queued (%lld again after the kill and the stall)",
              got.size(), total, doubled);
    }
};

int CfxBrokerMain(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    CfxBroker suite;
    return QTest::qExec(&suite, argc, argv);
}
TESTMAIN_ADD(CfxBrokerMain)

#include "tst_cfxbroker.moc"
