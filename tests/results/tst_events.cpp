// The audit trail in an SQLite results file, and `cabletest results
// --events` over it: each format, the filters, bad input, an event stored
// twice, a file written before the trail was kept (read as it is, migrated
// by the next store), and the image events a run without a window logs.
#include <pwd.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QTest>

#include "auditevent.h"
#include "program.h"
#include "rawsql.h"
#include "recorder.h"
#include "testmain.h"

namespace {

using Out = testsupport::ProgramResult;

core::AuditEvent Event(const char *id, const QString &utc, core::AuditKind kind, int slot,
                       std::string oldValue, std::string newValue, std::string detail) {
    core::AuditEvent e;
    e.eventId = id;
    e.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(
        QDateTime::fromString(utc, Qt::ISODateWithMs).toMSecsSinceEpoch()));
    e.station = "line-4";
    e.slot = slot;
    e.user = "kim";
    e.kind = kind;
    e.oldValue = std::move(oldValue);
    e.newValue = std::move(newValue);
    e.detail = std::move(detail);
    return e;
}

}  // namespace

class Events : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    int files = 0;

    Out Run(const QStringList &args) {
        testsupport::Launch how;
        how.args = args;
        how.env = testsupport::ProgramEnvironment();
        how.env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        how.env.insert("XDG_DATA_HOME", dir.filePath("data"));
        how.env.insert("TZ", "UTC");
        how.workDir = dir.path();
        return testsupport::Run(CABLETEST_PROGRAM, how, 60000);
    }
    QString NewFile() { return dir.filePath(QString("events-%1.db").arg(++files)); }

    static results::RecorderConfig Config(const QString &path) {
        results::RecorderConfig config;
        QString error;
        if (!results::RecorderConfig::Resolve("sqlite:" + path, {}, &config, &error))
            qFatal("%s", qPrintable(error));
        return config;
    }
    static void Store(const QString &path, const std::vector<core::AuditEvent> &events) {
        results::ResultsRecorder recorder(Config(path));
        for (const core::AuditEvent &e : events) {
            QString error;
            QVERIFY2(recorder.StoreEvent(e, &error), qPrintable(error));
        }
    }
    // Three events, stored newest first; the list is oldest first.
    QString Filled() {
        const QString path = NewFile();
        Store(path, {Event("e3", "2024-05-07T10:00:00.000Z", core::AuditKind::StationSaved, 0, "",
                           "", "/etc/cabletest/station.ini"),
                     Event("e2", "2024-05-06T12:00:00.000Z", core::AuditKind::BindingChanged, 2,
                           "/dev/ttyUSB0", "socket:pci-0000:00:14.0-usb-0:2:1.0", "device"),
                     Event("e1", "2024-05-06T08:30:00.250Z", core::AuditKind::ImageLoaded, 0, "",
                           "ab12", "C:\\eeprom, \"new\".txt")});
        return path;
    }
    static QStringList Ids(const Out &r) {
        QStringList ids;
        for (const QJsonValue &v : QJsonDocument::fromJson(r.out).array())
            ids << v.toObject().value("event_id").toString();
        return ids;
    }

  private Q_SLOTS:
    void eachFormat() {
        const QString db = "sqlite:" + Filled();
        const Out json = Run({"results", "--events", "--format", "json", "--results-db", db});
        QVERIFY2(json.ended(0), json.describe());
        const QJsonArray list = QJsonDocument::fromJson(json.out).array();
        QCOMPARE(Ids(json), (QStringList{"e1", "e2", "e3"}));
        QCOMPARE(list[1].toObject(), (QJsonObject{{"event_id", "e2"},
                                                  {"time", "2024-05-06T12:00:00.000Z"},
                                                  {"station", "line-4"},
                                                  {"slot", 2},
                                                  {"user", "kim"},
                                                  {"kind", "binding"},
                                                  {"old", "/dev/ttyUSB0"},
                                                  {"new", "socket:pci-0000:00:14.0-usb-0:2:1.0"},
                                                  {"detail", "device"}}));
        QVERIFY(list[0].toObject().value("slot").isNull());

        const Out csv = Run({"results", "--events", "--format", "csv", "--results-db", db});
        QVERIFY2(csv.ended(0), csv.describe());
        QCOMPARE(csv.out.split('\n').first(),
                 QByteArray("time,station,slot,user,kind,old,new,detail,event_id\r"));
        QVERIFY2(csv.out.contains("2024-05-06T08:30:00.250+00:00,line-4,,kim,image-loaded,,ab12,"
                                  "\"C:\\eeprom, \"\"new\"\".txt\",e1\r\n"),
                 csv.out.constData());

        const Out table = Run({"results", "--events", "--results-db", db});
        QVERIFY2(table.ended(0), table.describe());
        const QStringList lines = table.outLines();
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines[0].startsWith("TIME "));
        QVERIFY2(
            lines[2].contains(QRegularExpression("^2024-05-06 12:00:00 +line-4 +2 +kim +binding "
                                                 "+/dev/ttyUSB0 +socket:\\S+ +device$")),
            qPrintable(lines[2]));
        QVERIFY2(lines[3].contains(" - ") && lines[3].endsWith("/etc/cabletest/station.ini"),
                 qPrintable(lines[3]));
        QCOMPARE(lines[4], QString("3 event(s)"));
    }

    void filters_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("kind") << QStringList{"--kind", "binding"} << QStringList{"e2"};
        QTest::newRow("from a day") << QStringList{"--from", "2024-05-07"} << QStringList{"e3"};
        QTest::newRow("to a day, in full")
            << QStringList{"--to", "2024-05-06"} << QStringList{"e1", "e2"};
        QTest::newRow("since/until")
            << QStringList{"--since", "2024-05-06T09:00", "--until", "2024-05-06T12:00:00.001Z"}
            << QStringList{"e2"};
        QTest::newRow("slot") << QStringList{"--slot", "2"} << QStringList{"e2"};
        QTest::newRow("station") << QStringList{"--station", "line-9"} << QStringList{};
        QTest::newRow("no kind stored") << QStringList{"--kind", "unlock-failed"} << QStringList{};
    }
    void filters() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, ids);
        static const QString db = "sqlite:" + Filled();
        const Out r =
            Run(QStringList{"results", "--events", "--format", "json", "--results-db", db} + args);
        QVERIFY2(r.ended(0), r.describe());
        QCOMPARE(Ids(r), ids);
    }

    void badInput_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("kind without events")
            << QStringList{"--kind", "lock"} << "--kind goes with --events";
        QTest::newRow("unknown kind") << QStringList{"--events", "--kind", "locked"}
                                      << "--kind takes profile, unlock, lock, unlock-failed,";
        QTest::newRow("with summary") << QStringList{"--events", "--summary"}
                                      << "--events goes alone, without --summary or --sync";
        QTest::newRow("serial") << QStringList{"--events", "--serial", "A1"}
                                << "--serial does not go with --events";
        QTest::newRow("from and since")
            << QStringList{"--events", "--from", "today", "--since", "today"}
            << "--from and --since are the same option";
        QTest::newRow("bad date") << QStringList{"--events", "--to", "May"}
                                  << "--to takes YYYY-MM-DD";
    }
    void badInput() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Out r = Run(QStringList{"results", "--results-db", "sqlite:" + NewFile()} + args);
        QVERIFY2(r.ended(2), r.describe());
        QVERIFY2(r.err.startsWith("cabletest: results: " + message.toUtf8()), r.err.constData());
        QCOMPARE(r.errLines().size(), 1);
    }

    // A retry of the same event (its id) leaves one; every kind goes in and
    // comes out under its own name.
    void everyKindOnceEach() {
        const QString path = NewFile();
        std::vector<core::AuditEvent> events;
        for (const core::AuditKindName &k : core::kAuditKinds)
            events.push_back(Event(k.name, "2024-05-06T08:00:00.000Z", k.kind, 0, "", "", ""));
        Store(path, events);
        Store(path, events);
        const Out r =
            Run({"results", "--events", "--format", "json", "--results-db", "sqlite:" + path});
        QVERIFY2(r.ended(0), r.describe());
        const QJsonArray list = QJsonDocument::fromJson(r.out).array();
        QCOMPARE(list.size(), qsizetype(core::kAuditKinds.size()));
        for (const QJsonValue &v : list)
            QCOMPARE(v.toObject().value("kind").toString(),
                     v.toObject().value("event_id").toString());
    }

    // A file of the schema before the trail: the list reads it as it is
    // (no events, nothing written); the next store migrates it.
    void olderFileMigrated() {
        const QString path = Filled();
        testsupport::ExecRaw("QSQLITE", [&](QSqlDatabase &db) { db.setDatabaseName(path); },
                             {"DROP TRIGGER runs_tally_parts", "DROP TRIGGER cable_first_parts_added",
                              "DROP TRIGGER cable_first_parts_moved",
                              "DROP TRIGGER items_first_failure_parts", "DROP TABLE part_days",
                              "DROP TABLE part_failures", "DROP TRIGGER day_failures_added",
                              "DROP TRIGGER day_failures_changed", "DROP TABLE month_failures",
                              "DROP INDEX runs_operator",
                              "ALTER TABLE runs DROP COLUMN operator_id",
                              "ALTER TABLE runs DROP COLUMN label",
                              "ALTER TABLE runs DROP COLUMN label_serial",
                              "ALTER TABLE runs DROP COLUMN label_reason",
                              "DROP TABLE cfx_outbox",
                              "DROP TABLE cfx_error",
                              "DROP TABLE measurements",
                              "DROP TABLE measurement_days",
                              "DROP INDEX runs_part",
                              "DROP INDEX runs_partial",
                              "ALTER TABLE runs DROP COLUMN profile_name",
                              "ALTER TABLE runs DROP COLUMN part_number",
                              "ALTER TABLE runs DROP COLUMN revision",
                              "ALTER TABLE runs DROP COLUMN profile_sha256",
                              "ALTER TABLE runs DROP COLUMN profile_image_sha256",
                              "ALTER TABLE runs DROP COLUMN profile_items",
                              "ALTER TABLE runs DROP COLUMN profile_signals",
                              "ALTER TABLE runs DROP COLUMN image_sha256",
                              "ALTER TABLE runs DROP COLUMN plan",
                              "ALTER TABLE runs DROP COLUMN plan_left_out",
                              "ALTER TABLE runs DROP COLUMN eeprom_note",
                              "DROP TABLE events",
                              "UPDATE schema_version SET version = 6"});
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        const Out r = Run({"results", "--events", "--results-db", "sqlite:" + path});
        QVERIFY2(r.ended(0), r.describe());
        QCOMPARE(r.outLines().last(), QString("0 event(s)"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        file.close();
        Store(path,
              {Event("e9", "2024-05-08T08:00:00.000Z", core::AuditKind::Locked, 0, "kim", "", "")});
        const Out after =
            Run({"results", "--events", "--format", "json", "--results-db", "sqlite:" + path});
        QCOMPARE(Ids(after), QStringList{"e9"});
    }

    // A run without a window logs the image it was given and the image it
    // wrote, by the SHA-256 of the text it compares, as the Unix user.
    void headlessRunLogsItsImage() {
        const QString image = dir.filePath("image.txt");
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("01 02 03 04\n");  // a lone LF ends a line too
        file.close();
        const QString sha =
            QCryptographicHash::hash("01 02 03 04\r\n", QCryptographicHash::Sha256).toHex();
        const QString db = "sqlite:" + NewFile();
        const QStringList run{
            "--headless",      "--simulate",   "--no-sound", "--items",       "none", "--drive-c",
            dir.filePath("c"), "--results-db", db,           "--eeprom-text", image};
        QVERIFY2(Run(run + QStringList{"--write-eeprom"}).ended(0), "the run failed");
        const Out r = Run({"results", "--events", "--format", "json", "--results-db", db});
        const QJsonArray list = QJsonDocument::fromJson(r.out).array();
        QCOMPARE(list.size(), 2);
        const passwd *pw = ::getpwuid(::geteuid());
        QVERIFY(pw);
        const QJsonObject loaded = list[0].toObject(), written = list[1].toObject();
        QCOMPARE(loaded.value("kind").toString(), QString("image-loaded"));
        QCOMPARE(loaded.value("new").toString(), sha);
        QCOMPARE(loaded.value("detail").toString(), image);
        QCOMPARE(loaded.value("user").toString(), QString::fromLocal8Bit(pw->pw_name));
        QCOMPARE(written.value("kind").toString(), QString("image-written"));
        QCOMPARE(written.value("new").toString(), sha);
    }

    // An event that cannot be stored is said on standard error, one line.
    void unstoredEventIsSaid() {
        const QString folder = dir.filePath("a-folder.db");
        QVERIFY(QDir().mkpath(folder));
        const QString image = dir.filePath("image2.txt");
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("01\n");
        file.close();
        const Out r =
            Run({"--headless", "--simulate", "--no-sound", "--items", "none", "--drive-c",
                 dir.filePath("c"), "--results-db", "sqlite:" + folder, "--eeprom-text", image});
        QVERIFY2(r.err.contains("cabletest: audit event image-loaded not stored: "),
                 r.err.constData());
    }
};

int EventsMain(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    Events events;
    return QTest::qExec(&events, argc, argv);
}
TESTMAIN_ADD(EventsMain)

#include "tst_events.moc"
