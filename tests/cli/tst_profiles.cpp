// Test profiles through the program: a profile named by the station file
// sets the plan and is carried by the report and the record with its
// digests; what a run left out of its plan makes it partial; a cable of
// another product is not tested; each slot's child runs its slot's profile.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "eepromimage.h"
#include "program.h"
#include "testmain.h"

namespace {

constexpr int kLimitMs = 120000;
const char kQuick[] = "--simulate=line=instant,wait-scale=0.1";

// The simulated cable's EEPROM as it comes: every byte 0xFF.
QByteArray ErasedImage() { return testsupport::HexText(QByteArray(256, char(0xff))); }

QByteArray ProfileText(const QByteArray &part, const QByteArray &more = {}) {
    return "[profile]\npart_number=" + part +
           "\nrevision=3\ndescription=USB-A to DE-9, 1.8 m\nitems=1,2,3,5\n"
           "signals=rts,dtr,cts,dsr\neeprom=erased.txt\n" +
           more;
}

QString Sha256(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QStringList Ints(const QJsonValue &array) {
    QStringList values;
    for (const QJsonValue &v : array.toArray()) values << QString::number(v.toInt());
    return values;
}

QStringList Texts(const QJsonValue &array) {
    QStringList values;
    for (const QJsonValue &v : array.toArray()) values << v.toString();
    return values;
}

}  // namespace

class TestProfiles : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;
    int runs = 0;

    void Write(const QString &name, const QByteArray &bytes) {
        QFile f(dir->filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    QString Path(const QString &name) const { return dir->filePath(name); }
    QString Db() const { return "sqlite:" + dir->filePath("results.db"); }

    testsupport::ProgramResult Run(const QStringList &args) {
        testsupport::Launch launch{args};
        launch.env = testsupport::ProgramEnvironment();
        launch.workDir = dir->path();
        return testsupport::Run(CABLETEST_PROGRAM, launch, kLimitMs);
    }

    // A headless run; its report.
    QJsonObject Report(const QStringList &args, int code = 0) {
        const QString report = Path(QString("report-%1.json").arg(++runs));
        const testsupport::ProgramResult r =
            Run(QStringList{"--headless", "--no-sound", "--results-db", Db(), "--report", report} +
                args);
        if (!r.ended(code)) {
            qWarning("%s", r.describe().constData());
            return {};
        }
        QFile f(report);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    // The audit trail's events of `kind`, as results --events lists them.
    QJsonArray Events(const QString &kind) {
        const testsupport::ProgramResult r =
            Run({"results", "--results-db", Db(), "--events", "--kind", kind, "--format", "json"});
        if (!r.ended(0)) {
            qWarning("%s", r.describe().constData());
            return {};
        }
        return QJsonDocument::fromJson(r.out).array();
    }

    QJsonArray Stored(const QStringList &filter = {}) {
        const testsupport::ProgramResult r =
            Run(QStringList{"results", "--results-db", Db(), "--format", "json"} + filter);
        if (!r.ended(0)) {
            qWarning("%s", r.describe().constData());
            return {};
        }
        return QJsonDocument::fromJson(r.out).array();
    }

  private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(QDir(dir->path()).mkdir("profiles"));
        Write("profiles/erased.txt", ErasedImage());
        Write("profiles/QX.ini", ProfileText("QX7150-USB-A"));
        Write("profiles/other.ini", ProfileText("QX7140-USB-B"));
        Write("erased.txt", ErasedImage());
        Write("st.ini", "[station]\nname=line-3\nprofiles=profiles\nprofile=QX\n");
        Write("plain.ini", "[station]\nname=line-3\n");
    }
    void cleanup() { dir.reset(); }

    // The station's profile sets the plan; the report names it with the
    // digests of its file and its expected image, and the run is full. The
    // record carries its part number, which --part selects.
    void stationProfileIsRecorded() {
        const QJsonObject report = Report({kQuick, "--config", Path("st.ini")});
        QVERIFY(!report.isEmpty());
        QCOMPARE(report["verdict"].toString(), QString("OK"));
        const QJsonObject profile = report["profile"].toObject();
        QCOMPARE(profile["name"].toString(), QString("QX"));
        QCOMPARE(profile["part_number"].toString(), QString("QX7150-USB-A"));
        QCOMPARE(profile["revision"].toString(), QString("3"));
        QCOMPARE(profile["sha256"].toString(), Sha256(ProfileText("QX7150-USB-A")));
        QCOMPARE(profile["image_sha256"].toString(), Sha256(ErasedImage()));
        QCOMPARE(report["image_sha256"].toString(), Sha256(ErasedImage()));
        QCOMPARE(report["plan"].toString(), QString("full"));
        QVERIFY(!report.contains("left_out"));
        QVERIFY(!report.contains("eeprom"));

        // --profile stands over the station's profile=.
        QCOMPARE(Report({kQuick, "--config", Path("st.ini"), "--profile", "other"})["profile"]
                     .toObject()["part_number"]
                     .toString(),
                 QString("QX7140-USB-B"));
        const QJsonArray qx = Stored({"--part", "QX7150-USB-A"});
        QCOMPARE(qx.size(), qsizetype(1));
        QCOMPARE(qx[0].toObject()["revision"].toString(), QString("3"));
        QVERIFY(!qx[0].toObject().contains("plan"));  // only a partial plan is marked
        QCOMPARE(Stored({"--part", "QX7140-USB-B"}).size(), qsizetype(1));
        QCOMPARE(Stored({"--part", "QX7150"}).size(), qsizetype(0));  // exact
    }

    // The summary by part number: each part's figures as --part gives them,
    // its partial runs apart, and the runs without a profile said.
    void summaryByPart() {
        QVERIFY(!Report({kQuick, "--config", Path("st.ini")}).isEmpty());
        QVERIFY(!Report({kQuick + QString(",usb-serial=N1,cut=tx"), "--config", Path("st.ini")}, 1)
                     .isEmpty());
        QVERIFY(!Report({kQuick, "--config", Path("st.ini"), "--items", "1,2"}).isEmpty());
        QVERIFY(!Report({kQuick + QString(",usb-serial=B1"), "--config", Path("st.ini"),
                         "--profile", "other"})
                     .isEmpty());
        QVERIFY(!Report({kQuick + QString(",usb-serial=P1"), "--config", Path("plain.ini"),
                         "--eeprom-text", "erased.txt"})
                     .isEmpty());
        const testsupport::ProgramResult table =
            Run({"results", "--results-db", Db(), "--summary", "--by-part"});
        EXPECT_EXIT(table, 0);
        QCOMPARE(
            table.outLines(),
            (QStringList{"PART          RUNS  OK  NG  CANCELLED  FIRST-PASS YIELD  PARTIAL PLAN",
                         "QX7140-USB-B  1     1   0   0          100.0 % (1 of 1)  0",
                         "QX7150-USB-A  2     1   1   0          50.0 % (1 of 2)   1",
                         "1 run without a profile is in no part's figures"}));
        const testsupport::ProgramResult one =
            Run({"results", "--results-db", Db(), "--summary", "--by-part", "--part",
                 "QX7150-USB-A", "--format", "json"});
        EXPECT_EXIT(one, 0);
        const QJsonObject json = QJsonDocument::fromJson(one.out).object();
        QCOMPARE(json["by_part"].toArray().size(), qsizetype(1));
        QCOMPARE(json["by_part"][0]["ng"].toInt(), 1);
        QCOMPARE(json["by_part"][0]["partial_plan_runs"].toInt(), 1);
        QCOMPARE(json["runs_without_profile"].toInt(), 0);
        const testsupport::ProgramResult alone =
            Run({"results", "--results-db", Db(), "--by-part"});
        EXPECT_EXIT(alone, 2);
        QCOMPARE(alone.errLines(), QStringList{"cabletest: results: --by-part goes with --summary "
                                               "(see cabletest results --help)"});
    }

    // What a run leaves out of its plan - the profile's, or without one all
    // items, the default rows and an expected image - makes it partial, in
    // the report and in the record.
    void partialPlan_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("items");    // left out
        QTest::addColumn<QStringList>("rows");  // left out
        QTest::addColumn<bool>("noImage");
        // Named relative to the run's folder: the data come before init().
        const QString st = "st.ini", plain = "plain.ini";
        QTest::newRow("--items none") << QStringList{"--config", plain, "--items", "none"}
                                      << QStringList{"1", "2", "3", "5"} << QStringList{} << false;
        QTest::newRow("no expected image")
            << QStringList{"--config", plain} << QStringList{} << QStringList{} << true;
        QTest::newRow("profile, one item unticked")
            << QStringList{"--config", st, "--items", "1,2,3"} << QStringList{"5"} << QStringList{}
            << false;
        QTest::newRow("profile, one row unticked")
            << QStringList{"--config", st, "--signals", "rts,dtr,cts"} << QStringList{}
            << QStringList{"dsr"} << false;
        QTest::newRow("items and rows")
            << QStringList{"--config", plain, "--eeprom-text", "erased.txt", "--items", "1,3,5",
                           "--signals", "rts"}
            << QStringList{"2"} << QStringList{"dtr", "cts", "dsr"} << false;
        // Rows more than the plan's are no harm.
        QTest::newRow("full: image loaded, extra row")
            << QStringList{"--config", plain, "--eeprom-text", "erased.txt", "--signals", "all"}
            << QStringList{} << QStringList{} << false;
    }
    void partialPlan() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, items);
        QFETCH(QStringList, rows);
        QFETCH(bool, noImage);
        const QJsonObject report = Report(QStringList{kQuick} + args);
        QVERIFY(!report.isEmpty());
        QCOMPARE(report["verdict"].toString(), QString("OK"));
        const bool full = items.isEmpty() && rows.isEmpty() && !noImage;
        QCOMPARE(report["plan"].toString(), QString(full ? "full" : "partial"));
        const QJsonObject left = report["left_out"].toObject();
        QCOMPARE(Ints(left["items"]), items);
        QCOMPARE(Texts(left["signals"]), rows);
        QCOMPARE(left["expected_image"].toBool(), noImage);
        QCOMPARE(report["eeprom"].toString(),
                 QString(noImage ? "not compared (no expected image)" : ""));

        const QJsonArray stored = Stored();
        QCOMPARE(stored.size(), qsizetype(1));
        QCOMPARE(stored[0].toObject()["plan"].toString(), QString(full ? "" : "partial"));
        const testsupport::ProgramResult list = Run({"results", "--results-db", Db()});
        EXPECT_EXIT(list, 0);
        QCOMPARE(list.out.contains(" OK (partial) "), !full);
        const testsupport::ProgramResult summary =
            Run({"results", "--results-db", Db(), "--summary"});
        EXPECT_EXIT(summary, 0);
        QCOMPARE(summary.out.contains("\n1 run with a partial plan is not counted\n"), !full);
        QVERIFY2(summary.out.startsWith(full ? "Runs: 1   OK: 1 " : "Runs: 0   OK: 0 "),
                 summary.out.constData());
    }

    // An image loaded over the profile's is not the plan the profile asks
    // for: the run is partial, its record says so and keeps both digests.
    void otherImageIsPartial() {
        Write("other.txt", testsupport::HexText(QByteArray(256, char(0x11))));
        const QJsonObject report =
            Report({kQuick, "--config", Path("st.ini"), "--eeprom-text", "other.txt"}, 1);
        QCOMPARE(report["verdict"].toString(), QString("NG"));
        QCOMPARE(report["plan"].toString(), QString("partial"));
        const QJsonObject left = report["left_out"].toObject();
        QVERIFY(left["other_image"].toBool());
        QVERIFY(!left["expected_image"].toBool());
        QCOMPARE(left["items"].toArray().size(), qsizetype(0));
        QCOMPARE(report["profile"].toObject()["image_sha256"].toString(), Sha256(ErasedImage()));
        QVERIFY(report["image_sha256"].toString() != Sha256(ErasedImage()));
        QCOMPARE(Stored()[0].toObject()["plan"].toString(), QString("partial"));
        // The profile's own image, given again, is its plan.
        QCOMPARE(Report({kQuick, "--config", Path("st.ini"), "--eeprom-text", "erased.txt"})["plan"]
                     .toString(),
                 QString("full"));
    }

    // A partial run is no tested cable and no first try: a cable whose
    // first run left items out is judged by its first full run, in the
    // summary from the day tallies, of one serial number and of one part.
    void partialRunsAreLeftOutOfTheYields() {
        const QString cable = QString(kQuick) + ",usb-serial=A0001";
        for (const QStringList &run :
             {QStringList{cable, "--items", "none"}, QStringList{cable + ",cut=rx"},
              QStringList{cable}, QStringList{QString(kQuick) + ",usb-serial=B0001", "--items", "1"}}) {
            const testsupport::ProgramResult r =
                Run(QStringList{"--headless", "--config", "st.ini", "--results-db", Db()} + run);
            QVERIFY2(r.ended(0) || r.ended(1), r.describe().constData());
        }
        for (const QStringList &filter :
             {QStringList{}, QStringList{"--serial", "A0001"}, QStringList{"--part", "QX7150-USB-A"},
              QStringList{"--since", "today"}}) {
            const testsupport::ProgramResult r =
                Run(QStringList{"results", "--results-db", Db(), "--summary"} + filter);
            EXPECT_EXIT(r, 0);
            const QStringList lines = r.outLines();
            QVERIFY2(lines.size() > 3, r.out.constData());
            QCOMPARE(lines[0], QString("Runs: 2   OK: 1   NG: 1   cancelled: 0"));
            QCOMPARE(lines[1], QString("First-pass yield: 0.0 % (0 of 1 cables)"));
            QCOMPARE(lines[2], QString(filter.contains("--serial")
                                           ? "1 run with a partial plan is not counted"
                                           : "2 runs with a partial plan are not counted"));
        }
    }

    // A cable whose USB id the profile's match= refuses is not tested: one
    // line, exit status 2, nothing stored. The same profile tests a cable
    // with that id.
    void wrongProductIsNotTested() {
        Write("profiles/QX.ini", ProfileText("QX7150-USB-A", "match=usb:0403:6001\n"));
        const testsupport::ProgramResult wrong =
            Run({"--headless", kQuick, "--config", Path("st.ini"), "--results-db", Db()});
        EXPECT_EXIT(wrong, 2);
        QCOMPARE(wrong.errLines(), QStringList{"cabletest: Wrong product: this cable is "
                                               "1209:0001, profile QX expects 0403:6001"});
        QVERIFY2(!wrong.out.contains("[0]"), wrong.out.constData());  // no item ran
        QCOMPARE(Stored().size(), qsizetype(0));
        const QJsonArray refused = Events("wrong-product");
        QCOMPARE(refused.size(), qsizetype(1));
        QCOMPARE(refused[0]["old"].toString(), QString("0403:6001"));
        QCOMPARE(refused[0]["new"].toString(), QString("1209:0001"));
        QCOMPARE(refused[0]["station"].toString(), QString("line-3"));

        const QJsonObject right =
            Report({QString(kQuick) + ",usb-id=0403:6001", "--config", Path("st.ini")});
        QCOMPARE(right["verdict"].toString(), QString("OK"));
        QCOMPARE(right["plan"].toString(), QString("full"));
        QCOMPARE(Stored().size(), qsizetype(1));
    }

    // A profile that cannot be had ends the program before any run, with
    // one line that says which and why.
    void profileRefusals_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("line");
        QTest::newRow("not in the folder")
            << QStringList{"--config", "st.ini", "--profile", "nope"}
            << "cabletest: --profile: no profile nope in %1/profiles (no %1/profiles/nope.ini)";
        QTest::newRow("no folder") << QStringList{"--config", "plain.ini", "--profile", "QX"}
                                   << "cabletest: --profile QX: plain.ini names no folder of "
                                      "profiles ([station] profiles=)";
        QTest::newRow("unknown key")
            << QStringList{"--config", "st.ini", "--profile", "bad"}
            << "cabletest: --profile: %1/profiles/bad.ini:3: [profile] colour: unknown key; "
               "[profile] takes part_number, revision, description, items, signals, eeprom, "
               "write_eeprom, match, retests, label and serial_from";
        QTest::newRow("image missing")
            << QStringList{"--config", "st.ini", "--profile", "noimage"} << "";
    }
    void profileRefusals() {
        QFETCH(QStringList, args);
        QFETCH(QString, line);
        Write("profiles/bad.ini", "[profile]\npart_number=X\ncolour=red\n");
        Write("profiles/noimage.ini", "[profile]\npart_number=X\neeprom=missing.txt\n");
        const testsupport::ProgramResult r =
            Run(QStringList{"--headless", kQuick, "--results-db", Db()} + args);
        EXPECT_EXIT(r, 2);
        QCOMPARE(r.errLines().size(), qsizetype(1));
        if (line.isEmpty())
            QVERIFY2(r.err.contains("noimage.ini") && r.err.contains("missing.txt"), r.err.constData());
        else
            QCOMPARE(r.errLines()[0], line.arg(QDir(dir->path()).canonicalPath()));
        QVERIFY(r.out.isEmpty());
    }

    // A profile's [limits] through the program: a latency above its limit
    // fails its item with the measurement as the reason (exit status 1); one
    // in the marginal band passes, marked in the progress line, the report
    // and the trace's run events; without limits nothing is judged.
    void limitsJudgeTheRun() {
        Write("profiles/lim.ini", ProfileText("QX7150-USB-A",
                                              "[limits]\nsignal_latency_ms=0..1000 marginal=20\n"
                                              "signal_latency_ms.dtr=..20\n"));
        const QString late = QString(kQuick) + ",signal-delay=";
        QJsonObject report =
            Report({late + "dtr:60", "--config", Path("st.ini"), "--profile", "lim"}, 1);
        QCOMPARE(report["verdict"].toString(), QString("NG"));
        QJsonObject signal = report["items"].toArray()[3].toObject();
        QCOMPARE(signal["result"].toString(), QString("failed"));
        QVERIFY2(signal["reason"].toString().startsWith("signal_latency_ms.dtr ") &&
                     signal["reason"].toString().endsWith(" ms above the high limit 20"),
                 qPrintable(signal["reason"].toString()));
        QCOMPARE(signal["last_caption"].toString(), QString("DTR Signal testing..."));
        for (const QJsonValue &v : signal["measurements"].toArray()) {
            const QJsonObject m = v.toObject();
            if (m["name"] != "signal_latency_ms.dtr") continue;
            QCOMPARE(m["outcome"].toString(), QString("failed"));
            QCOMPARE(m["limits"].toObject(), (QJsonObject{{"high", 20}}));
        }

        const testsupport::ProgramResult r =
            Run({"--headless", "--no-sound", "--results-db", Db(), late + "rts:40", "--config",
                 Path("st.ini"), "--profile", "lim", "--trace", Path("trace.jsonl"), "--report",
                 Path("marginal.json")});
        QVERIFY2(r.ended(0), r.describe().constData());
        const QStringList lines = r.outLines().filter("[3] Check Signal Events: passed");
        QCOMPARE(lines.size(), qsizetype(1));
        QVERIFY2(lines[0].contains(", marginal: signal_latency_ms.rts ") &&
                     lines[0].endsWith(" ms in the marginal band (0..1000 marginal=20)"),
                 qPrintable(lines[0]));
        QFile f(Path("marginal.json"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        signal = QJsonDocument::fromJson(f.readAll()).object()["items"].toArray()[3].toObject();
        QCOMPARE(signal["result"].toString(), QString("passed"));
        QCOMPARE(signal["marginal"].toBool(), true);
        QFile trace(Path("trace.jsonl"));
        QVERIFY(trace.open(QIODevice::ReadOnly));
        QStringList notes;
        for (const QByteArray &line : trace.readAll().split('\n')) {
            const QJsonObject e = QJsonDocument::fromJson(line).object();
            if (e["ev"] == "run.item_ended" && e["item"] == 3)
                for (const QJsonValue &n : e["marginal"].toArray()) notes << n.toString();
        }
        QCOMPARE(notes.size(), qsizetype(1));
        QVERIFY2(notes[0].startsWith("signal_latency_ms.rts "), qPrintable(notes[0]));

        // The same late line without limits: recorded, not judged.
        report = Report({late + "dtr:60", "--config", Path("st.ini")});
        QCOMPARE(report["verdict"].toString(), QString("OK"));
        for (const QJsonValue &v :
             report["items"].toArray()[3].toObject()["measurements"].toArray())
            QCOMPARE(v.toObject()["outcome"].toString(), QString("not judged"));
    }

    // A slot whose cable is of another product than its profile's starts no
    // child: its line says why, once; the other slot's cable of the right
    // product is tested.
    void wrongProductOnASlotStartsNothing() {
        Write("profiles/QX.ini", ProfileText("QX7150-USB-A", "match=usb:0403:6001\n"));
        Write("slots.ini",
              "[station]\nname=line-3\nsettle_ms=0\nprofiles=profiles\nprofile=QX\n"
              "[slot1]\ndevice=/dev/ttyS12\nconnect=/dev/ttyS13\n"
              "simulate=line=instant,wait-scale=0.1,cycle=0:0,usb-id=0403:6001\n"
              "[slot2]\ndevice=/dev/ttyS14\nconnect=/dev/ttyS15\n"
              "simulate=line=instant,wait-scale=0.1,cycle=0:0,usb-serial=B0001,usb-id=0403:6015\n");
        const testsupport::ProgramResult r = Run({"--headless", "--station", "--simulate",
                                                  "--config", Path("slots.ini"), "--results-db",
                                                  Db(), "--runs", "3"});
        EXPECT_EXIT(r, 0);
        QCOMPARE(r.outLines().filter("[slot 2]"),
                 (QStringList{"[slot 2] waiting for cable",
                              "[slot 2] not started: Wrong product: this cable is 0403:6015, "
                              "profile QX expects 0403:6001"}));
        QCOMPARE(Stored({"--slot", "2"}).size(), qsizetype(0));
        QCOMPARE(Stored({"--slot", "1"}).size(), qsizetype(3));
        // On the trail once, as it is said once.
        const QJsonArray refused = Events("wrong-product");
        QCOMPARE(refused.size(), qsizetype(1));
        QCOMPARE(refused[0]["slot"].toInt(), 2);
        QCOMPARE(refused[0]["new"].toString(), QString("0403:6015"));
    }

    // A locked station keeps the profile its station file names: --profile
    // is refused there; where the file names none, the operator picks one.
    void lockedStationKeepsItsProfile() {
        Write("locked.ini", "[station]\nname=line-3\nprofiles=profiles\nprofile=QX\nlocked=true\n"
                            "engineers=qa\n");
        Write("open.ini", "[station]\nname=line-3\nprofiles=profiles\nlocked=true\nengineers=qa\n");
        const testsupport::ProgramResult fixed = Run(
            {"--headless", kQuick, "--config", "locked.ini", "--results-db", Db(), "--profile", "other"});
        EXPECT_EXIT(fixed, 2);
        QCOMPARE(fixed.errLines(),
                 QStringList{"cabletest: the station is locked: --profile would change the "
                             "station's profile (an engineer unlocks the station in the window)"});
        QCOMPARE(Report({kQuick, "--config", "locked.ini"})["profile"].toObject()["name"].toString(),
                 QString("QX"));
        QCOMPARE(Report({kQuick, "--config", "open.ini", "--profile", "other"})["profile"]
                     .toObject()["name"]
                     .toString(),
                 QString("other"));
    }

    // A slot's profile that does not load stops the station before any run,
    // with one line naming the slot.
    void brokenSlotProfileStopsTheStation() {
        Write("profiles/bad.ini", "[profile]\npart_number=X\ncolour=red\n");
        Write("slots.ini",
              "[station]\nname=line-3\nsettle_ms=0\nprofiles=profiles\nprofile=QX\n"
              "[slot1]\ndevice=/dev/ttyS12\nconnect=/dev/ttyS13\nsimulate=line=instant\n"
              "[slot2]\ndevice=/dev/ttyS14\nconnect=/dev/ttyS15\nsimulate=line=instant\n"
              "profile=bad\n");
        const testsupport::ProgramResult r = Run({"--headless", "--station", "--simulate",
                                                  "--config", Path("slots.ini"), "--results-db",
                                                  Db(), "--runs", "2"});
        EXPECT_EXIT(r, 2);
        QCOMPARE(r.errLines().size(), qsizetype(1));
        QVERIFY2(r.err.startsWith("cabletest: [slot2] profile: ") &&
                     r.err.contains("bad.ini:3: [profile] colour: unknown key"),
                 r.err.constData());
        QVERIFY(r.out.isEmpty());
        QCOMPARE(Stored().size(), qsizetype(0));
    }

    // A station of two slots: each child runs its slot's profile=, or the
    // station's where the slot names none; the records say which.
    void slotsRunTheirProfiles() {
        Write("slots.ini",
              "[station]\nname=line-3\nsettle_ms=0\nprofiles=profiles\nprofile=QX\n"
              "[slot1]\ndevice=/dev/ttyS12\nconnect=/dev/ttyS13\n"
              "simulate=line=instant,wait-scale=0.1,cycle=0:0\nprofile=other\n"
              "[slot2]\ndevice=/dev/ttyS14\nconnect=/dev/ttyS15\n"
              "simulate=line=instant,wait-scale=0.1,cycle=0:0,usb-serial=B0001\n");
        const testsupport::ProgramResult r = Run({"--headless", "--station", "--simulate",
                                                  "--config", Path("slots.ini"), "--results-db",
                                                  Db(), "--runs", "4"});
        EXPECT_EXIT(r, 0);
        for (int slot : {1, 2}) {
            const QJsonArray runs = Stored({"--slot", QString::number(slot)});
            QVERIFY2(!runs.isEmpty(), r.out.constData());
            for (const QJsonValue &run : runs) {
                QCOMPARE(run.toObject()["part_number"].toString(),
                         QString(slot == 1 ? "QX7140-USB-B" : "QX7150-USB-A"));
                QCOMPARE(run.toObject()["verdict"].toString(), QString("OK"));
                QVERIFY(!run.toObject().contains("plan"));
            }
        }
    }
};

TEST_GUILESS_MAIN(TestProfiles)
#include "tst_profiles.moc"
