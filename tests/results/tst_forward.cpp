// Store and forward through the real program against a PostgreSQL server
// the test starts: every wait on the server is bounded (a held table lock,
// a proxy that stops in the middle of a sync), one forwarder per local file,
// records the server refuses are set aside while the rest go on, the URL
// reaches the forwarder as given, and a program that runs keeps trying on
// its own and takes its forwarder with it when it ends.
#include <signal.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include "pgserver.h"
#include "program.h"
#include "rawsql.h"
#include "recorder.h"
#include "records.h"
#include "testmain.h"

#ifndef TCP_PROXY
#error "TCP_PROXY must name the tcp_proxy helper"
#endif

namespace {

using Out = testsupport::ProgramResult;

// A tcp_proxy process; killed (also when stopped) when the object goes.
class Proxy {
  public:
    ~Proxy() { Stop(); }
    bool Start(const QString &host, int port, int target, qint64 stopAfter = -1) {
        QStringList args{host, QString::number(port), QString::number(target)};
        if (stopAfter >= 0) args << QString::number(stopAfter);
        process_.start(TCP_PROXY, args);
        if (!process_.waitForStarted() || !process_.waitForReadyRead(5000)) return false;
        port_ = process_.readLine().trimmed().toInt();
        return port_ > 0;
    }
    void Stop() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(process_.processId(), SIGKILL);
        process_.waitForFinished();
    }
    // Whether it stopped itself (state T in /proc).
    bool Stopped() const {
        QFile stat(QString("/proc/%1/stat").arg(process_.processId()));
        if (!stat.open(QIODevice::ReadOnly)) return false;
        const QByteArray text = stat.readAll();
        return text.mid(text.lastIndexOf(')') + 2, 1) == "T";
    }
    int Port() const { return port_; }

  private:
    QProcess process_;
    int port_ = 0;
};

int FreePort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

}  // namespace

class Forward : public QObject {
    Q_OBJECT
  public:
    explicit Forward(PgServer &server) : server(server) {}

  private:
    PgServer &server;
    int homes = 0;
    std::unique_ptr<QTemporaryDir> dir;

    QString Url(const QString &database = "postgres") const {
        return QString("postgresql://postgres@127.0.0.1:%1/%2").arg(server.Port()).arg(database);
    }

    // A station's data folder of its own; its local file is
    // HOME/cabletest/results.db.
    QString NewHome() { return dir->filePath(QString("home-%1").arg(++homes)); }
    static QString LocalFile(const QString &home) { return home + "/cabletest/results.db"; }

    // Runs SQL on the server as the administrator; the first column of the
    // last statement's first row.
    QVariant Sql(const QStringList &statements, const QString &database = "postgres") {
        QVariant value;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "admin");
            db.setHostName("127.0.0.1");
            db.setPort(server.Port());
            db.setUserName("postgres");
            db.setDatabaseName(database);
            if (!db.open()) {
                QTest::qFail(qPrintable(db.lastError().text()), __FILE__, __LINE__);
            } else {
                QSqlQuery q(db);
                for (const QString &sql : statements) {
                    if (!q.exec(sql))
                        QTest::qFail(qPrintable(sql + ": " + q.lastError().text()), __FILE__,
                                     __LINE__);
                }
                if (q.isSelect() && q.next()) value = q.value(0);
            }
        }
        QSqlDatabase::removeDatabase("admin");
        return value;
    }

    QProcessEnvironment Environment(const QString &home) const {
        QProcessEnvironment env = testsupport::ProgramEnvironment();
        env.insert("XDG_DATA_HOME", home);
        env.insert("XDG_CONFIG_HOME", dir->filePath("config"));
        return env;
    }

    Out Program(const QStringList &args, const QString &home, int limitMs = 40000,
                QProcessEnvironment env = {}) {
        return testsupport::Run(CABLETEST_PROGRAM,
                                {args, env.isEmpty() ? Environment(home) : env}, limitMs);
    }

    // Stores records in a station's local file as its runs would, one per
    // operator name; returns their run ids.
    QStringList StoreLocally(const QString &home, const QStringList &operators) {
        results::RecorderConfig config;
        QString error;
        if (!results::RecorderConfig::Resolve(Url(), "", &config, &error))
            qFatal("%s", qPrintable(error));
        config.localPath = LocalFile(home);
        results::ResultsRecorder recorder(config);
        QStringList ids;
        QDateTime t = QDateTime::currentDateTimeUtc().addSecs(-600);
        for (const QString &name : operators) {
            testrecords::Spec spec;
            spec.started = (t = t.addSecs(10));
            spec.serial = QString("FW%1").arg(ids.size());
            core::RunRecord r = testrecords::Make(spec);
            r.operatorName = name.toStdString();
            if (!recorder.Store(r, R"({"verdict":"OK"})", &error)) qFatal("%s", qPrintable(error));
            ids << QString::fromStdString(r.runId);
        }
        return ids;
    }

    // COUNT waiting records made by the fill tool at once.
    void FillLocally(const QString &home, int count) {
        QDir().mkpath(home + "/cabletest");
        QProcess fill;
        fill.start(RESULTS_BENCH, {"fill", LocalFile(home), QString::number(count), "waiting"});
        QVERIFY(fill.waitForFinished(120000));
        QCOMPARE(fill.exitCode(), 0);
    }

    qint64 OnServer(const QString &where = QString("1 = 1"), const QString &database = "postgres") {
        return Sql({"SELECT COUNT(*) FROM runs WHERE " + where}, database).toLongLong();
    }

    results::QueueState Queue(const QString &home) {
        results::QueueState state;
        QString error;
        if (!results::ReadQueueState(LocalFile(home), &state, &error))
            QTest::qFail(qPrintable(error), __FILE__, __LINE__);
        return state;
    }

    // The processes whose command line holds `text`.
    static QList<qint64> ProcessesWith(const QString &text) {
        QList<qint64> found;
        QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString path = it.next();
            bool number = false;
            const qint64 pid = QFileInfo(path).fileName().toLongLong(&number);
            QFile cmdline(path + "/cmdline");
            if (!number || !cmdline.open(QIODevice::ReadOnly)) continue;
            const QByteArray args = cmdline.readAll().replace('\0', ' ');
            if (args.contains(text.toUtf8()) && !args.contains("tcp_proxy")) found << pid;
        }
        return found;
    }

    // A session that holds the runs table as an administrator would with
    // BEGIN; LOCK TABLE runs IN ACCESS EXCLUSIVE MODE, until Release().
    struct TableLock {
        explicit TableLock(int port) {
            QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "locker");
            db.setHostName("127.0.0.1");
            db.setPort(port);
            db.setUserName("postgres");
            db.setDatabaseName("postgres");
            held = db.open() && QSqlQuery(db).exec("BEGIN") &&
                   QSqlQuery(db).exec("LOCK TABLE runs IN ACCESS EXCLUSIVE MODE");
        }
        ~TableLock() { Release(); }
        void Release() {
            if (!QSqlDatabase::contains("locker")) return;
            {
                QSqlDatabase db = QSqlDatabase::database("locker");
                QSqlQuery(db).exec("ROLLBACK");
                db.close();
            }
            QSqlDatabase::removeDatabase("locker");
        }
        bool held = false;
    };

  private slots:
    void initTestCase() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // The server's schema, so that its tables can be locked.
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation(Url(), &where, &error));
        QVERIFY2(results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error),
                 qPrintable(error));
    }

    // The bounds are given to libpq when connecting; the server says it
    // holds them.
    void boundsReachTheServer() {
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation(Url(), &where, &error));
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
        QVERIFY2(db, qPrintable(error));
        QString name;
        for (const QString &n : QSqlDatabase::connectionNames())
            if (n.startsWith("cabletest-results-")) name = n;
        QVERIFY(!name.isEmpty());
        QSqlQuery q(QSqlDatabase::database(name, false));
        auto show = [&](const QString &setting) {
            return q.exec("SHOW " + setting) && q.next() ? q.value(0).toString()
                                                         : q.lastError().text();
        };
        QCOMPARE(show("statement_timeout"), QString("%1s").arg(results::kServerStatementMs / 1000));
        QCOMPARE(show("lock_timeout"), QString("%1s").arg(results::kServerLockMs / 1000));
        QCOMPARE(show("application_name"), QString("cabletest"));
        // No server column for the local outbox mark; an unknown received
        // byte is NULL there too.
        QCOMPARE(Sql({"SELECT COUNT(*) FROM information_schema.columns WHERE table_name = 'runs'"
                      " AND column_name = 'forwarded'"})
                     .toInt(),
                 0);
        QCOMPARE(Sql({"SELECT is_nullable FROM information_schema.columns WHERE table_name ="
                      " 'transfer_faults' AND column_name = 'received_byte'"})
                     .toString(),
                 QString("YES"));
    }

    // An administrator holds the runs table: every command ends within its
    // bound with the reason, and what the sync could not send says why.
    void heldTableLock_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::newRow("list") << QStringList{} << 2;
        // A summary of whole days adds up the day tallies, which the lock
        // on runs does not hold; one cable's summary counts its runs.
        QTest::newRow("summary") << QStringList{"--summary", "--serial", "FT0001"} << 2;
        QTest::newRow("sync") << QStringList{"--sync"} << 1;
    }
    void heldTableLock() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        const QString home = NewHome();
        StoreLocally(home, {"anna", "bo", "cy"});
        TableLock lock(server.Port());
        QVERIFY(lock.held);
        const Out r =
            Program(QStringList{"results"} + args + QStringList{"--results-db", Url()}, home);
        lock.Release();
        QCOMPARE(r.exitCode, code);
        QVERIFY2(r.err.contains("lock timeout"), r.err.constData());
        QVERIFY2(r.ms < results::kServerLockMs + 10000, qPrintable(QString("%1 ms").arg(r.ms)));
        if (code != 1) return;

        // The reason is kept beside the queue and shown with the summary.
        const results::QueueState state = Queue(home);
        QCOMPARE(state.waiting, qint64(3));
        QVERIFY2(state.lastError.contains("lock timeout"), qPrintable(state.lastError));
        QVERIFY(qAbs(state.lastErrorAt.secsTo(QDateTime::currentDateTimeUtc())) < 120);
        Out summary = Program({"results", "--summary", "--results-db", Url()}, home);
        QCOMPARE(summary.exitCode, 0);
        QVERIFY2(
            summary.out.contains("3 records wait: canceling statement due to lock timeout (since " +
                                 state.lastErrorAt.toLocalTime().toString("HH:mm").toUtf8() + ")"),
            summary.out.constData());
        Out sync = Program({"results", "--sync", "--results-db", Url()}, home);
        QCOMPARE(sync.exitCode, 0);
        QVERIFY2(sync.out.startsWith("sent 3 record(s)"), sync.out.constData());
        QVERIFY(Queue(home).lastError.isEmpty());
        summary = Program({"results", "--summary", "--results-db", Url()}, home);
        QVERIFY2(!summary.out.contains("wait"), summary.out.constData());
    }

    // Two stations whose batches share day tally rows lock them in opposite
    // orders: the server ends the deadlock by giving one transaction up. A
    // forwarder whose batch it gave up sends the batch again, and the sync
    // ends with every record sent, once.
    void deadlockedBatchIsSentAgain() {
        const QString home = NewHome();
        results::RecorderConfig config;
        QString error;
        QVERIFY(results::RecorderConfig::Resolve(Url(), "", &config, &error));
        config.localPath = LocalFile(home);
        const QDate today = QDate::currentDate();
        const QDate days[] = {today.addDays(-20), today.addDays(-19)};
        {
            results::ResultsRecorder recorder(config);
            for (const QDate &day : days) {
                testrecords::Spec spec;
                spec.started = QDateTime(day, QTime(9, 0), Qt::UTC);
                spec.station = "deadlock-line";
                spec.serial = "DL" + day.toString("MMdd");
                QVERIFY2(recorder.Store(testrecords::Make(spec), "{}", &error), qPrintable(error));
            }
        }
        // The other station holds the second day's row ...
        QSqlDatabase other = QSqlDatabase::addDatabase("QPSQL", "other-station");
        other.setHostName("127.0.0.1");
        other.setPort(server.Port());
        other.setUserName("postgres");
        other.setDatabaseName("postgres");
        QVERIFY(other.open());
        QSqlQuery q(other);
        auto tally = [&](const QDate &day) {
            return q.exec("INSERT INTO day_counts (day, station, runs, ok, ng, cancelled) VALUES ('" +
                          day.toString(Qt::ISODate) + "', 'deadlock-line', 0, 0, 0, 0)");
        };
        // The server looks for a deadlock once, deadlock_timeout after a
        // session began to wait. The forwarder's look (3 s: time for this
        // test to be waiting too, however loaded the machine) comes before
        // this session's (20 s), so the forwarder is the one given up.
        Sql({"ALTER SYSTEM SET deadlock_timeout = '3s'", "SELECT pg_reload_conf()"});
        QElapsedTimer reload;
        reload.start();
        while (Sql({"SHOW deadlock_timeout"}).toString() != "3s" && reload.elapsed() < 10000)
            QThread::msleep(20);
        QVERIFY(q.exec("SET deadlock_timeout = '20s'") && q.exec("BEGIN") && tally(days[1]));
        QProcess sync;
        sync.setProcessEnvironment(Environment(home));
        sync.start(CABLETEST_PROGRAM, {"results", "--sync", "--results-db", Url()});
        // ... and once the forwarder, holding the first day's, waits for
        // it, asks for the first day's row.
        QElapsedTimer t;
        t.start();
        while (Sql({"SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'cabletest'"
                    " AND wait_event_type = 'Lock'"})
                       .toInt() == 0 &&
               t.elapsed() < 10000)
            QThread::msleep(20);
        QVERIFY2(tally(days[0]), qPrintable(q.lastError().text()));
        QVERIFY(q.exec("ROLLBACK"));
        QVERIFY(sync.waitForFinished(30000));
        const QByteArray out = sync.readAllStandardOutput() + sync.readAllStandardError();
        QVERIFY2(sync.exitCode() == 0, out.constData());
        QVERIFY2(out.startsWith("sent 2 record(s)"), out.constData());
        QCOMPARE(OnServer("station = 'deadlock-line'"), qint64(2));
        QCOMPARE(Sql({"SELECT SUM(runs) FROM day_counts WHERE station = 'deadlock-line'"}).toInt(),
                 2);
        Sql({"ALTER SYSTEM RESET deadlock_timeout", "SELECT pg_reload_conf()"});
        q = QSqlQuery();
        other = QSqlDatabase();
        QSqlDatabase::removeDatabase("other-station");
    }

    // While one forwarder of a local file waits on the server, others
    // started for the same file do nothing: one connection per station.
    void oneForwarderPerFile() {
        const QString home = NewHome();
        StoreLocally(home, {"anna"});
        TableLock lock(server.Port());
        QVERIFY(lock.held);
        QProcess first;
        first.setProcessEnvironment(Environment(home));
        first.start(CABLETEST_PROGRAM, {"results", "--sync", "--results-db", Url()});
        QVERIFY(first.waitForStarted());
        QElapsedTimer t;
        t.start();
        while (Sql({"SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'cabletest'"
                    " AND wait_event_type = 'Lock'"})
                       .toInt() < 1 &&
               t.elapsed() < 4000)
            QThread::msleep(20);
        // Started together, so that all of them run while the first waits.
        std::vector<std::unique_ptr<QProcess>> others;
        for (int n = 0; n < 4; ++n) {
            auto p = std::make_unique<QProcess>();
            p->setProcessEnvironment(Environment(home));
            QStringList args{"results", "--sync", "--results-db", Url()};
            if (n > 0) args << "--quiet";
            p->start(CABLETEST_PROGRAM, args);
            others.push_back(std::move(p));
        }
        for (auto &p : others) {
            QVERIFY(p->waitForFinished(3000));
            QCOMPARE(p->exitCode(), 0);
        }
        QVERIFY(first.state() == QProcess::Running);
        const QByteArray told = others[0]->readAllStandardOutput();
        QVERIFY2(told.contains(QString("another cabletest (PID %1) is sending the records of")
                                   .arg(first.processId())
                                   .toUtf8()),
                 told.constData());
        for (std::size_t n = 1; n < others.size(); ++n)
            QCOMPARE(others[n]->readAllStandardOutput() + others[n]->readAllStandardError(),
                     QByteArray());
        QCOMPARE(Sql({"SELECT COUNT(*) FROM pg_stat_activity WHERE application_name = 'cabletest'"})
                     .toInt(),
                 1);
        lock.Release();
        QVERIFY(first.waitForFinished(20000));
    }

    // A proxy between program and server stops in the middle of a sync: the
    // sync gives up after the silence bound, with the reason and nothing
    // else on the terminal, and a later sync sends every record once.
    void proxyStopsMidSync() {
        const QString home = NewHome();
        FillLocally(home, 2000);
        const qint64 before = OnServer();
        Proxy proxy;
        QVERIFY(proxy.Start("127.0.0.1", 0, server.Port(), 100000));
        const QString via =
            QString("postgresql://postgres@127.0.0.1:%1/postgres").arg(proxy.Port());
        const Out r = Program({"results", "--sync", "--results-db", via}, home);
        QVERIFY(proxy.Stopped());
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QString("no answer from the server within %1 s")
                                    .arg(results::kServerSilenceMs / 1000)
                                    .toUtf8()),
                 r.err.constData());
        QVERIFY2(!r.err.contains("QSql") && !r.err.contains("QPSQL") && !r.err.contains("not open"),
                 r.err.constData());
        QVERIFY2(r.ms < results::kServerSilenceMs + 10000, qPrintable(QString("%1 ms").arg(r.ms)));
        proxy.Stop();

        const Out sync = Program({"results", "--sync", "--results-db", Url()}, home);
        QCOMPARE(sync.exitCode, 0);
        QCOMPARE(OnServer(), before + 2000);
        QCOMPARE(Queue(home).waiting, qint64(0));
    }

    // Audit events go after the records, once each: a forward repeated, one
    // killed while the server holds the events back, and one whose server
    // stored them before the local file could mark them sent (the state a
    // kill between the two leaves) send none twice.
    void eventsForwardedOnce() {
        const QString home = NewHome();
        const QStringList runs = StoreLocally(home, {"anna"});
        results::RecorderConfig config;
        QString error;
        QVERIFY(results::RecorderConfig::Resolve(Url(), "", &config, &error));
        config.localPath = LocalFile(home);
        QStringList ids;
        {
            results::ResultsRecorder recorder(config);
            for (const core::AuditKind kind :
                 {core::AuditKind::ImageLoaded, core::AuditKind::BindingChanged,
                  core::AuditKind::StationSaved}) {
                core::AuditEvent e;
                e.eventId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
                e.time = std::chrono::system_clock::now();
                e.station = "fw-events";
                e.user = "kim";
                e.kind = kind;
                e.newValue = "it's new";  // a quote in the text
                QVERIFY2(recorder.StoreEvent(e, &error), qPrintable(error));
                ids << QString::fromStdString(e.eventId);
            }
        }
        QCOMPARE(Queue(home).eventsWaiting, qint64(3));
        const QString ours = "event_id IN ('" + ids.join("', '") + "')";
        auto onServer = [&] {
            return Sql({"SELECT COUNT(*) FROM events WHERE " + ours}).toLongLong();
        };

        // Killed while the server holds the events table.
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "eventlock");
            db.setHostName("127.0.0.1");
            db.setPort(server.Port());
            db.setUserName("postgres");
            db.setDatabaseName("postgres");
            QVERIFY(db.open() && QSqlQuery(db).exec("BEGIN") &&
                    QSqlQuery(db).exec("LOCK TABLE events IN ACCESS EXCLUSIVE MODE"));
            QProcess sync;
            sync.setProcessEnvironment(Environment(home));
            sync.start(CABLETEST_PROGRAM, {"results", "--sync", "--results-db", Url()});
            QVERIFY(sync.waitForStarted());
            QElapsedTimer t;
            t.start();
            const QString sent = "run_id = '" + runs.first() + "'";
            while (OnServer(sent) == 0 && t.elapsed() < 20000) QThread::msleep(20);
            QCOMPARE(OnServer(sent), qint64(1));  // the records went first
            QThread::msleep(300);                 // the events wait for the lock
            ::kill(sync.processId(), SIGKILL);
            QVERIFY(sync.waitForFinished(5000));
            QSqlQuery(db).exec("ROLLBACK");
            db.close();
        }
        QSqlDatabase::removeDatabase("eventlock");
        QCOMPARE(onServer(), qint64(0));
        QCOMPARE(Queue(home).eventsWaiting, qint64(3));

        Out r = Program({"results", "--sync", "--results-db", Url()}, home);
        QVERIFY2(r.ended(0), r.describe());
        QVERIFY2(r.out.contains("sent 0 record(s) and 3 audit event(s)"), r.out.constData());
        QCOMPARE(onServer(), qint64(3));
        QCOMPARE(Queue(home).eventsWaiting, qint64(0));
        QCOMPARE(Sql({"SELECT new_value FROM events WHERE " + ours + " LIMIT 1"}).toString(),
                 QString("it's new"));

        r = Program({"results", "--sync", "--results-db", Url()}, home);
        QVERIFY2(r.ended(0), r.describe());
        QCOMPARE(onServer(), qint64(3));

        // Stored on the server, not marked in the local file.
        testsupport::ExecRaw("QSQLITE",
                             [&](QSqlDatabase &db) { db.setDatabaseName(LocalFile(home)); },
                             {"UPDATE events SET forwarded = NULL"});
        QCOMPARE(Queue(home).eventsWaiting, qint64(3));
        r = Program({"results", "--sync", "--results-db", Url()}, home);
        QVERIFY2(r.ended(0), r.describe());
        QCOMPARE(onServer(), qint64(3));
        QCOMPARE(Queue(home).eventsWaiting, qint64(0));

        // The server's list is the same command's.
        r = Program({"results", "--events", "--format", "json", "--results-db", Url()}, home);
        QVERIFY2(r.ended(0), r.describe());
        QCOMPARE(QJsonDocument::fromJson(r.out).array().size() >= 3, true);
        QVERIFY(r.out.contains(ids.first().toUtf8()));
    }

    // A LATIN1 server refuses a name it cannot hold: that record is set
    // aside with the reason, the others go; it stays in the local file and
    // goes once it is tried again where it can be stored.
    void refusedRecordSetAside() {
        Sql(
            {"CREATE DATABASE latin ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE "
             "template0",
             "CREATE DATABASE mended"});
        const QString home = NewHome();
        const QStringList ids = StoreLocally(home, {"Zoë", "王芳", "kim", "kim"});
        const QString latin = Url("latin");
        const QByteArray refusal = "refused by " + latin.toUtf8() +
                                   ": character with byte sequence 0xe7 0x8e 0x8b in encoding "
                                   "\"UTF8\" has no equivalent in encoding \"LATIN1\"";
        for (const QStringList &extra : {QStringList{}, QStringList{"--retry-set-aside"}}) {
            const Out r =
                Program(QStringList{"results", "--sync", "--results-db", latin} + extra, home);
            QCOMPARE(r.exitCode, 3);
            QVERIFY2(r.err.contains("run " + ids[1].toUtf8() + " set aside, " + refusal),
                     r.err.constData());
            QCOMPARE(r.err.count("set aside, "), 1);
        }
        QCOMPARE(Sql({"SELECT string_agg(operator, ',' ORDER BY started) FROM runs"}, "latin")
                     .toString(),
                 QString("Zoë,kim,kim"));
        const results::QueueState state = Queue(home);
        QCOMPARE(state.waiting, qint64(0));
        QCOMPARE(state.setAside, qint64(1));
        const Out summary = Program({"results", "--summary", "--results-db", latin}, home);
        QVERIFY2(summary.out.contains("1 record set aside"), summary.out.constData());

        const Out mended = Program(
            {"results", "--sync", "--retry-set-aside", "--results-db", Url("mended")}, home);
        QCOMPARE(mended.exitCode, 0);
        QVERIFY2(mended.out.startsWith("sent 1 record(s)"), mended.out.constData());
        QCOMPARE(Sql({"SELECT operator FROM runs"}, "mended").toString(), QString("王芳"));
        QCOMPARE(Queue(home).setAside, qint64(0));
        // Nothing was dropped from the local file.
        results::Location local;
        local.kind = results::Location::Sqlite;
        local.path = LocalFile(home);
        QString error;
        auto db = results::ResultsDb::Open(local, results::ResultsDb::Mode::ReadOnly, &error);
        QVERIFY2(db, qPrintable(error));
        std::vector<results::RunRow> rows;
        QVERIFY(db->ListRuns({}, 0, &rows, &error));
        QCOMPARE(rows.size(), std::size_t(4));
    }

    // The forwarder of a run gets the URL as the user wrote it.
    void urlReachesTheForwarder_data() {
        QTest::addColumn<QString>("host");  // where a proxy to the server listens; empty: none
        QTest::addColumn<QString>("url");   // %1: the port
        QTest::addColumn<QString>("database");
        QTest::newRow("escaped database") << ""
                                          << "postgresql://postgres@127.0.0.1:%1/my%20db"
                                          << "my db";
        QTest::newRow("escaped user") << ""
                                      << "postgresql://post%40gres@127.0.0.1:%1/postgres"
                                      << "postgres";
        QTest::newRow("IPv6 host") << "::1"
                                   << "postgresql://postgres@[::1]:%1/postgres"
                                   << "postgres";
    }
    void urlReachesTheForwarder() {
        QFETCH(QString, host);
        QFETCH(QString, url);
        QFETCH(QString, database);
        if (QTest::currentDataTag() == QByteArray("escaped database"))
            Sql({"CREATE DATABASE \"my db\""});
        if (QTest::currentDataTag() == QByteArray("escaped user"))
            Sql({"CREATE ROLE \"post@gres\" LOGIN SUPERUSER"});
        Proxy proxy;
        if (!host.isEmpty()) QVERIFY(proxy.Start(host, 0, server.Port()));
        const QString given = url.arg(host.isEmpty() ? server.Port() : proxy.Port());
        // The schema is there, so that the run's forwarder has little to do.
        results::Location where;
        QString error;
        QVERIFY2(results::ParseLocation(given, &where, &error), qPrintable(error));
        QVERIFY2(results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error),
                 qPrintable(error));
        const qint64 before = OnServer("1 = 1", database);

        const QString home = NewHome();
        const Out r = Program({"--headless", "--no-sound", "--simulate", "--items", "none",
                               "--drive-c", dir->filePath("c"), "--results-db", given},
                              home);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(OnServer("1 = 1", database), before + 1);
        QCOMPARE(Queue(home).waiting, qint64(0));
    }

    // No password where the server wants one: the message says where to
    // give it.
    void missingPasswordSaysWhere() {
        const QString hba = Sql({"SHOW hba_file"}).toString();
        QFile file(hba);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray original = file.readAll();
        file.close();
        auto write = [&](const QByteArray &text) {
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
            file.close();
            Sql({"SELECT pg_reload_conf()"});
            QThread::msleep(300);
        };
        Sql({"CREATE ROLE keyed LOGIN PASSWORD 'k3y'"});
        write("host all keyed 127.0.0.1/32 scram-sha-256\n" + original);
        QProcessEnvironment env = Environment(NewHome());
        env.remove("PGPASSWORD");
        env.insert("PGPASSFILE", dir->filePath("no-pgpass"));
        const Out r =
            Program({"results", "--results-db",
                     QString("postgresql://keyed@127.0.0.1:%1/postgres").arg(server.Port())},
                    {}, 20000, env);
        write(original);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains("no password supplied; give it in PGPASSWORD or ~/.pgpass"),
                 r.err.constData());
    }

    // A window left open sends what waits once the server can be reached,
    // without a new run; its forwarder ends with it.
    void runningProgramRetries() {
        const QString home = NewHome();
        const QStringList ids = StoreLocally(home, {"anna", "bo", "cy", "di", "ed"});
        const int port = FreePort();
        const QString url = QString("postgresql://postgres@127.0.0.1:%1/postgres").arg(port);
        QProcess window;
        window.setProcessEnvironment(Environment(home));
        window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        window.start(CABLETEST_PROGRAM, {"--simulate", "--no-sound", "--drive-c",
                                         dir->filePath("c"), "--results-db", url});
        QVERIFY(window.waitForStarted());
        QThread::msleep(1500);  // the first try found no server
        Proxy proxy;
        QVERIFY(proxy.Start("127.0.0.1", port, server.Port()));
        const QString sent = "run_id IN ('" + ids.join("', '") + "')";
        QElapsedTimer t;
        t.start();
        while (OnServer(sent) < 5 && t.elapsed() < 30000) QThread::msleep(200);
        QCOMPARE(OnServer(sent), qint64(5));
        ::kill(window.processId(), SIGTERM);
        QVERIFY(window.waitForFinished(10000));
        QCOMPARE(ProcessesWith("--results-db " + url), QList<qint64>());
    }

    // A program killed while its forwarder waits on the server takes the
    // forwarder with it.
    void forwarderDiesWithTheProgram() {
        const QString home = NewHome();
        StoreLocally(home, {"anna"});
        TableLock lock(server.Port());
        QVERIFY(lock.held);
        const QString url = Url() + "?sslmode=disable";  // a text no other case uses
        QProcess window;
        window.setProcessEnvironment(Environment(home));
        window.start(CABLETEST_PROGRAM, {"--simulate", "--no-sound", "--drive-c",
                                         dir->filePath("c"), "--results-db", url});
        QVERIFY(window.waitForStarted());
        QElapsedTimer t;
        t.start();
        while (ProcessesWith("--sync --quiet --results-db " + url).isEmpty() && t.elapsed() < 10000)
            QThread::msleep(20);
        QVERIFY(!ProcessesWith("--sync --quiet --results-db " + url).isEmpty());
        ::kill(window.processId(), SIGKILL);
        QVERIFY(window.waitForFinished(5000));
        t.restart();
        while (!ProcessesWith("--results-db " + url).isEmpty() && t.elapsed() < 1000)
            QThread::msleep(20);
        QCOMPARE(ProcessesWith("--results-db " + url), QList<qint64>());
    }
};

int ForwardMain(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    PgServer server;
    if (!server.Start()) qFatal("cannot start PostgreSQL: %s", qPrintable(server.Error()));
    Forward forward(server);
    return QTest::qExec(&forward, argc, argv);
}
TESTMAIN_ADD(ForwardMain)

#include "tst_forward.moc"
