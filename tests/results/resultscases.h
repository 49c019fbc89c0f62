// The cases every engine must pass the same way: records round-tripped,
// a retry that stores nothing twice, the list and its filters, the summary
// on a hand-made set whose answer is known, and eight processes writing at
// once. Each case gets an empty database from NewDatabase().
#pragma once

#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <optional>
#include <random>

#include "rawsql.h"
#include "records.h"
#include "resultsdb.h"

#ifndef RESULTS_WRITER
#error "RESULTS_WRITER must name the results_writer helper"
#endif

Q_DECLARE_METATYPE(core::RunRecord)

class ResultsCases : public QObject {
    Q_OBJECT
  public:
    // `url` of a new empty database for each case; `writerUrl` is what the
    // writer processes get (for a server: the URL, fed through local files).
    std::function<QString()> NewDatabase;
    // Statements that take a current database back to schema version 2, as
    // the previous release left it (no day tallies).
    QStringList DowngradeTo2;
    // And back to schema version 5 (no slot tallies: slots counted run by run).
    QStringList DowngradeTo5;
    // And back to schema version 8 (no measurements).
    QStringList DowngradeTo8;
    // And back to schema version 11 (no tallies by slot and part: a slot or
    // a part number counted run by run).
    QStringList DowngradeTo11;

  protected:
    std::unique_ptr<results::ResultsDb> OpenNew(QString *url = nullptr) {
        const QString u = NewDatabase();
        if (url) *url = u;
        results::Location where;
        QString error;
        if (!results::ParseLocation(u, &where, &error)) qFatal("%s", qPrintable(error));
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        if (!db) qFatal("%s", qPrintable(error));
        return db;
    }

    static QDateTime T(int day, int hour, int minute = 0) {
        return QDateTime(QDate(2024, 5, day), QTime(hour, minute), Qt::UTC);
    }

  public:
    // Runs `statements` on the database at `url` past the program; returns
    // the first column of the last one's rows, or "error: ...".
    static QStringList ExecRaw(const QString &url, const QStringList &statements) {
        results::Location where;
        QString error;
        if (!results::ParseLocation(url, &where, &error)) return {"error: " + error};
        const bool sqlite = where.kind == results::Location::Sqlite;
        return testsupport::ExecRaw(sqlite ? "QSQLITE" : "QPSQL",
                                    [&](QSqlDatabase &db) {
                                        db.setDatabaseName(sqlite ? where.path : where.database);
                                        db.setHostName(where.host);
                                        db.setPort(where.port);
                                        db.setUserName(where.user);
                                    },
                                    statements);
    }

  protected:
    // A summary as one text, to compare two of them whole.
    static QString Text(const results::Summary &s) {
        QString text = QString("runs %1 ok %2 ng %3 cancelled %4 cables %5 first-pass ok %6;")
                           .arg(s.runs).arg(s.ok).arg(s.ng).arg(s.cancelled).arg(s.cables)
                           .arg(s.firstPassOk);
        for (const auto &f : s.byItem) text += QString(" item %1:%2").arg(f.item).arg(f.count);
        for (const auto &f : s.byStep) text += QString(" step %1 %2:%3").arg(f.item).arg(f.step).arg(f.count);
        for (const auto &y : s.bySlot)
            text += QString(" slot %1 %2: runs %3 ok %4 ng %5 cancelled %6 first pass %7 of %8")
                        .arg(y.slot).arg(y.name).arg(y.runs).arg(y.ok).arg(y.ng).arg(y.cancelled)
                        .arg(y.firstPassOk).arg(y.cables);
        return text;
    }

  private slots:
    void roundTrip_data() {
        QTest::addColumn<core::RunRecord>("record");
        QTest::addColumn<QByteArray>("report");
        using testrecords::Spec;
        Spec good;
        QTest::newRow("OK") << testrecords::Make(good) << QByteArray(R"({"verdict":"OK","items":[]})");
        Spec failing;
        failing.verdict = core::Verdict::NG;
        failing.failedItem = 1;
        failing.step = "Baud Rate 115200";
        failing.reason = "byte 100 came back as 0x43, 0x41 was sent";
        failing.faults = true;
        QTest::newRow("NG with transfer faults") << testrecords::Make(failing) << QByteArray();
        Spec cancelled;
        cancelled.verdict = core::Verdict::Cancelled;
        cancelled.serial.clear();  // no cable identity known
        core::RunRecord r = testrecords::Make(cancelled);
        r.operatorName = "Zoë \"night shift\", O'Neil";  // quotes and non-ASCII
        r.station = "line\\3 'east'";                   // a backslash
        // What the text form of a server's bulk copy treats as its own:
        // tabs, line ends, a backslash before N (NULL there).
        r.reason = "cut\tshort\r\nby \\N";
        r.faultSwitches = "\\N";
        r.options = {};
        QTest::newRow("cancelled, no cable") << r << QByteArray(R"({"note":"ü"})");
        core::RunRecord measured = testrecords::Make(good);
        testrecords::AddMeasurements(&measured);
        QTest::newRow("OK with measurements") << measured << QByteArray();
        Spec late = failing;
        late.failedItem = 3;
        late.faults = false;
        core::RunRecord slow = testrecords::Make(late);
        testrecords::AddMeasurements(&slow, 61.0000000000001);  // fails its limits
        slow.items[3].measurements.push_back({"signal_edges.ri", -0.0, "", {}, {}});
        slow.items[3].measurements.push_back({"odd \\N\tname", 1e-300, "µs\n", {}, {}});
        QTest::newRow("NG with measurements") << slow << QByteArray();
    }

    void roundTrip() {
        QFETCH(core::RunRecord, record);
        QFETCH(QByteArray, report);
        auto db = OpenNew();
        QString error;
        bool inserted = false;
        QVERIFY2(db->Store(record, report, &error, &inserted), qPrintable(error));
        QVERIFY(inserted);
        results::StoredRun back;
        QVERIFY2(db->LoadRun(QString::fromStdString(record.runId), &back, &error), qPrintable(error));
        QCOMPARE(back.record, record);
        QCOMPARE(QJsonDocument::fromJson(back.reportJson), QJsonDocument::fromJson(report));
        QVERIFY(!back.forwarded.isValid());

        // A retry, as after a lost answer: nothing new, nothing doubled.
        QVERIFY2(db->Store(record, report, &error, &inserted), qPrintable(error));
        QVERIFY(!inserted);
        std::vector<results::RunRow> rows;
        QVERIFY2(db->ListRuns({}, 0, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), std::size_t(1));
        QVERIFY2(db->LoadRun(QString::fromStdString(record.runId), &back, &error), qPrintable(error));
        QCOMPARE(back.record, record);

        // The same record in a forwarder's batch, which a server takes by
        // another way, and that batch again.
        auto batchDb = OpenNew();
        for (int round = 0; round < 2; ++round)
            QVERIFY2(batchDb->StoreBatch({{record, report, {}, {}}}, &error), qPrintable(error));
        QVERIFY2(batchDb->LoadRun(QString::fromStdString(record.runId), &back, &error),
                 qPrintable(error));
        QCOMPARE(back.record, record);
        QCOMPARE(QJsonDocument::fromJson(back.reportJson), QJsonDocument::fromJson(report));
        QVERIFY2(batchDb->ListRuns({}, 0, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), std::size_t(1));
    }

    void refusesWhatCannotBeStored() {
        auto db = OpenNew();
        QString error;
        core::RunRecord running = testrecords::Make({});
        running.verdict.reset();
        QVERIFY(!db->Store(running, {}, &error));
        QVERIFY2(error.contains(QString::fromStdString(running.runId)) && error.contains("verdict"),
                 qPrintable(error));
        QVERIFY(!db->Store(testrecords::Make({}), "{not json", &error));
        QVERIFY2(error.contains("not valid JSON"), qPrintable(error));
        results::StoredRun none;
        QVERIFY(!db->LoadRun("no-such-run", &none, &error));
        QVERIFY2(error.startsWith("no run no-such-run"), qPrintable(error));
    }

    // The set below, on 6 May 2024 (UTC) unless noted:
    //  A: NG (item 1, "115200 bps") then OK      -> first run failed
    //  B: OK                                     -> passed first time
    //  C: OK, OK again                           -> passed first time
    //  D: cancelled, then OK                     -> a cancel is no try: passed
    //  E: NG (3, "CTS") twice                    -> failed
    //  F: NG on 5 May, OK on 6 May               -> first run before the day: not counted
    //  G: NG (5, "EEPROM Content") at line-2     -> failed
    //  no serial: NG (1, "115200 bps"), NG (1, "9600 bps")  -> counted, no cable
    //  H: OK on 7 May                            -> after the day
    void FillKnownSet(results::ResultsDb &db) {
        using testrecords::Spec;
        auto ng = [](QDateTime t, QString serial, int item, QString step, QString station = "line-1") {
            Spec s;
            s.started = t;
            s.serial = serial;
            s.verdict = core::Verdict::NG;
            s.failedItem = item;
            s.step = step;
            s.reason = "reason of " + step;
            s.station = station;
            return s;
        };
        auto run = [](QDateTime t, QString serial, core::Verdict v = core::Verdict::OK) {
            Spec s;
            s.started = t;
            s.serial = serial;
            s.verdict = v;
            return s;
        };
        const std::vector<Spec> set = {
            ng(T(6, 8), "A", 1, "115200 bps"),    run(T(6, 9), "A"),
            run(T(6, 8, 10), "B"),                run(T(6, 8, 20), "C"),
            run(T(6, 10), "C"),                   run(T(6, 8, 30), "D", core::Verdict::Cancelled),
            run(T(6, 8, 40), "D"),                ng(T(6, 8, 50), "E", 3, "CTS"),
            ng(T(6, 11), "E", 3, "CTS"),          ng(T(5, 23), "F", 1, "9600 bps"),
            run(T(6, 9, 30), "F"),                ng(T(6, 12), "", 1, "115200 bps"),
            ng(T(6, 14), "", 1, "9600 bps"),      ng(T(6, 13), "G", 5, "EEPROM Content", "line-2"),
            run(T(7, 1), "H"),
        };
        for (const Spec &s : set) {
            QString error;
            if (!db.Store(testrecords::Make(s), {}, &error)) qFatal("%s", qPrintable(error));
        }
    }

    void summaryOfKnownSet_data() {
        QTest::addColumn<QString>("since");
        QTest::addColumn<QString>("until");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QList<qint64>>("expected");  // runs, OK, NG, cancelled, cables, first-pass OK
        QTest::newRow("the day") << "2024-05-06" << "2024-05-07" << "" << ""
                                 << QList<qint64>{13, 6, 6, 1, 6, 3};
        QTest::newRow("the day, line-1") << "2024-05-06" << "2024-05-07" << "line-1" << ""
                                         << QList<qint64>{12, 6, 5, 1, 5, 3};
        QTest::newRow("the day, line-2") << "2024-05-06" << "2024-05-07" << "line-2" << ""
                                         << QList<qint64>{1, 0, 1, 0, 1, 0};
        QTest::newRow("cable F, all time") << "" << "" << "" << "F" << QList<qint64>{2, 1, 1, 0, 1, 0};
        QTest::newRow("everything") << "" << "" << "" << "" << QList<qint64>{15, 7, 7, 1, 8, 4};
        QTest::newRow("nothing") << "2023-01-01" << "2023-01-02" << "" << ""
                                 << QList<qint64>{0, 0, 0, 0, 0, 0};
    }

    void summaryOfKnownSet() {
        QFETCH(QString, since);
        QFETCH(QString, until);
        QFETCH(QString, station);
        QFETCH(QString, serial);
        QFETCH(QList<qint64>, expected);
        auto db = OpenNew();
        FillKnownSet(*db);
        results::Filter f;
        if (!since.isEmpty()) f.since = QDateTime(QDate::fromString(since, Qt::ISODate), {}, Qt::UTC);
        if (!until.isEmpty()) f.until = QDateTime(QDate::fromString(until, Qt::ISODate), {}, Qt::UTC);
        f.station = station;
        f.serial = serial;
        results::Summary s;
        QString error;
        QVERIFY2(db->Summarize(f, &s, &error), qPrintable(error));
        QCOMPARE((QList<qint64>{s.runs, s.ok, s.ng, s.cancelled, s.cables, s.firstPassOk}), expected);
        if (expected[4] == 0)
            QVERIFY(!s.FirstPassYield());
        else
            QCOMPARE(*s.FirstPassYield(), double(expected[5]) / double(expected[4]));
    }

    void paretoOfKnownSet() {
        auto db = OpenNew();
        FillKnownSet(*db);
        results::Filter day;
        day.since = T(6, 0);
        day.until = T(7, 0);
        results::Summary s;
        QString error;
        QVERIFY2(db->Summarize(day, &s, &error), qPrintable(error));
        QStringList items, steps;
        for (const auto &f : s.byItem) items << QString("%1:%2").arg(f.item).arg(f.count);
        for (const auto &f : s.byStep) steps << QString("%1 %2:%3").arg(f.item).arg(f.step).arg(f.count);
        QCOMPARE(items, (QStringList{"1:3", "3:2", "5:1"}));
        QCOMPARE(steps, (QStringList{"1 115200 bps:2", "3 CTS:2", "1 9600 bps:1", "5 EEPROM Content:1"}));
    }

    // Only the first failure of each NG run counts: a port that did not
    // open fails item 0, then closing it (4) and the EEPROM check (5).
    void paretoCountsFirstFailures() {
        auto db = OpenNew();
        using testrecords::Spec;
        auto ng = [](int hour, int item, QString step, QList<int> also) {
            Spec s;
            s.started = T(6, hour);
            s.verdict = core::Verdict::NG;
            s.failedItem = item;
            s.step = step;
            s.alsoFailed = also;
            return s;
        };
        Spec cancelled = ng(12, 2, "8N1", {});
        cancelled.verdict = core::Verdict::Cancelled;
        QString error;
        for (const Spec &s : {ng(8, 0, "Open COM Ports", {4, 5}), ng(9, 0, "Open COM Ports", {4}),
                              ng(10, 1, "9600 bps", {3}), cancelled})
            QVERIFY2(db->Store(testrecords::Make(s), {}, &error), qPrintable(error));
        for (const std::optional<core::Verdict> verdict :
             {std::optional<core::Verdict>(), std::optional(core::Verdict::NG)}) {
            results::Filter f;
            f.verdict = verdict;
            results::Summary s;
            QVERIFY2(db->Summarize(f, &s, &error), qPrintable(error));
            QCOMPARE(Text(s).section(';', 1), QString(" item 0:2 item 1:1 step 0 Open COM Ports:2 step 1 9600 bps:1"));
        }
        results::Filter onlyCancelled;
        onlyCancelled.verdict = core::Verdict::Cancelled;
        results::Summary s;
        QVERIFY2(db->Summarize(onlyCancelled, &s, &error), qPrintable(error));
        QCOMPARE(s.runs, qint64(1));
        QVERIFY(s.byItem.empty() && s.byStep.empty());
        // The list still names each run's first failure.
        std::vector<results::RunRow> rows;
        QVERIFY2(db->ListRuns({}, 0, &rows, &error), qPrintable(error));
        QCOMPARE(rows.back().failedItem, 0);
    }

    // A forwarder's batch (multi-row inserts, all rows of a statement in
    // view of each trigger) keeps the tallies as single stores do: each NG
    // run counts once, at its first failure, also beside a run of the same
    // day whose first failure is where this one failed later.
    void batchKeepsTheTallies() {
        auto db = OpenNew();
        using testrecords::Spec;
        auto ng = [](int hour, int item, QString step, QList<int> also) {
            Spec s;
            s.started = T(6, hour);
            s.serial = QString("B%1").arg(hour);
            s.verdict = core::Verdict::NG;
            s.failedItem = item;
            s.step = step;
            s.alsoFailed = also;
            return s;
        };
        Spec ok;
        ok.started = T(6, 11);
        std::vector<results::StoredRun> batch;
        for (const Spec &s : {ng(8, 4, "Close COM Ports", {}), ng(9, 0, "Open COM Ports", {4, 5}),
                              ng(10, 0, "Open COM Ports", {4}), ok})
            batch.push_back({testrecords::Make(s), {}, {}, {}});
        QString error;
        QVERIFY2(db->StoreBatch(batch, &error), qPrintable(error));
        // Sent again (its mark was lost): the server keeps the first copy,
        // and counts nothing twice.
        QVERIFY2(db->StoreBatch(batch, &error), qPrintable(error));
        const QString expected =
            "runs 4 ok 1 ng 3 cancelled 0 cables 4 first-pass ok 1; item 0:2 item 4:1"
            " step 0 Open COM Ports:2 step 4 Close COM Ports:1";
        results::Summary s;
        QVERIFY2(db->Summarize({}, &s, &error), qPrintable(error));  // from the day tallies
        QCOMPARE(Text(s), expected);
        results::Filter partial;  // counted run by run
        partial.since = T(6, 7);
        partial.until = T(6, 12);
        QVERIFY2(db->Summarize(partial, &s, &error), qPrintable(error));
        QCOMPARE(Text(s), expected);
    }

    // A station with test slots: the summary gives each slot its own counts
    // and first-pass yield (a cable counts on the slot of its first run),
    // the list names each run's slot, and a summary of one slot has no
    // slot rows.
    void yieldPerSlot() {
        auto db = OpenNew();
        QString error;
        struct Run {
            int slot;
            QString serial;
            core::Verdict verdict;
        };
        const Run runs[] = {
            {1, "SA1", core::Verdict::OK}, {1, "SA2", core::Verdict::OK},
            {1, "SA3", core::Verdict::NG}, {2, "SB1", core::Verdict::NG},
            {2, "SB2", core::Verdict::NG}, {2, "SB1", core::Verdict::OK},  // SB1 again, passes
            {3, "SA3", core::Verdict::OK},  // slot 1's failed cable, passes on slot 3
            {0, "SC1", core::Verdict::OK},  // a one-pair run of the same station
        };
        QDateTime t = T(6, 8);
        for (const Run &run : runs) {
            testrecords::Spec spec;
            spec.started = (t = t.addSecs(60));
            spec.slot = run.slot;
            spec.serial = run.serial;
            spec.verdict = run.verdict;
            if (run.verdict == core::Verdict::NG) {
                spec.failedItem = 3;
                spec.step = "CTS Signal testing...";
            }
            QVERIFY2(db->Store(testrecords::Make(spec), {}, &error), qPrintable(error));
        }
        results::Summary s;
        QVERIFY2(db->Summarize({}, &s, &error), qPrintable(error));
        QCOMPARE(s.runs, qint64(8));
        QStringList perSlot;
        for (const results::SlotYield &y : s.bySlot)
            perSlot << QString("%1 %2: runs %3 ok %4 ng %5 first pass %6 of %7")
                         .arg(y.slot).arg(y.name).arg(y.runs).arg(y.ok).arg(y.ng)
                         .arg(y.firstPassOk).arg(y.cables);
        QCOMPARE(perSlot, (QStringList{"1 Slot 1: runs 3 ok 2 ng 1 first pass 2 of 3",
                                     "2 Slot 2: runs 3 ok 1 ng 2 first pass 0 of 2",
                                     "3 Slot 3: runs 1 ok 1 ng 0 first pass 0 of 0"}));
        QCOMPARE(s.bySlot[1].FirstPassYield(), std::optional<double>(0.0));
        QCOMPARE(s.bySlot[2].FirstPassYield(), std::optional<double>());

        results::Filter one;
        one.slot = 2;
        QVERIFY2(db->Summarize(one, &s, &error), qPrintable(error));
        QCOMPARE(s.runs, qint64(3));
        QVERIFY(s.bySlot.empty());

        std::vector<results::RunRow> rows;
        QVERIFY2(db->ListRuns({}, 0, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), std::size_t(8));
        QCOMPARE(rows.front().slot, 0);  // the newest: the one-pair run
        QCOMPARE(rows[1].slot, 3);
        QCOMPARE(rows[1].slotName, QString("Slot 3"));
    }

    // The day tallies kept by each store give the same summaries as
    // counting run by run, for ranges with whole and partial days, runs
    // stored out of order (a cable's earlier run arriving late), and each
    // filter, by slot too (one station has test slots, the others none);
    // so do the tallies a migration builds for an older database. All 256
    // in one batch is one statement per table (a bulk load).
    void dayTalliesAgreeWithRuns_data() {
        QTest::addColumn<int>("batch");
        QTest::newRow("one by one") << 1;
        QTest::newRow("in batches") << 40;  // as a forwarder sends them
        QTest::newRow("one statement") << 256;
    }
    void dayTalliesAgreeWithRuns() {
        QFETCH(int, batch);
        QString url;
        auto db = OpenNew(&url);
        QRandomGenerator rng(7140);
        std::vector<testrecords::Spec> specs;
        for (int n = 0; n < 256; ++n) {
            testrecords::Spec s;
            const int day = 3 + int(rng.bounded(6));
            // Some runs start exactly at midnight, on a day's edge.
            const qint64 ms = rng.bounded(8) == 0 ? 0 : qint64(rng.bounded(86400000));
            s.started = QDateTime(QDate(2024, 5, day), QTime(0, 0), Qt::UTC).addMSecs(ms);
            // A few in the months before and after, for the whole months.
            if (rng.bounded(8) == 0) s.started = s.started.addDays(rng.bounded(2) ? -10 : 27);
            s.station = QString("line-%1").arg(1 + rng.bounded(3));
            if (s.station == "line-3") s.slot = 1 + int(rng.bounded(4));
            if (const quint32 part = rng.bounded(3); part > 0)
                s.partNumber = QString("CT-%1").arg(part);
            s.serial = rng.bounded(10) == 0 ? QString() : QString("SN%1").arg(rng.bounded(70));
            const quint32 dice = rng.bounded(10);
            s.verdict = dice < 6 ? core::Verdict::OK : dice < 9 ? core::Verdict::NG : core::Verdict::Cancelled;
            if (s.verdict != core::Verdict::OK && (s.verdict == core::Verdict::NG || rng.bounded(2))) {
                s.failedItem = int(rng.bounded(core::kItemCount));
                s.step = QString("step %1").arg(rng.bounded(2));
                if (s.failedItem == 0) s.alsoFailed = {4, 5};
            }
            // Now and then a second run of a cable at the same millisecond.
            if (n > 0 && rng.bounded(15) == 0) {
                s.started = specs.back().started;
                s.serial = specs.back().serial;
            }
            specs.push_back(s);
        }
        // Stored in random order, as records from several stations arrive,
        // and some twice, as a forwarder whose mark was lost sends them again.
        std::shuffle(specs.begin(), specs.end(), std::mt19937(7140));
        std::vector<core::RunRecord> records;
        for (const auto &s : specs) records.push_back(testrecords::Make(s));
        QString error;
        if (batch == 1) {
            for (const auto &r : records) QVERIFY2(db->Store(r, {}, &error), qPrintable(error));
        } else {
            for (std::size_t i = 0; i < records.size(); i += batch) {
                std::vector<results::StoredRun> runs;
                for (std::size_t k = i; k < std::min(records.size(), i + batch); ++k)
                    runs.push_back({records[k], {}, {}, {}});
                QVERIFY2(db->StoreBatch(runs, &error), qPrintable(error));
            }
        }
        for (std::size_t i = 0; i < records.size(); i += 7) {
            bool inserted = true;
            QVERIFY2(db->Store(records[i], {}, &error, &inserted), qPrintable(error));
            QVERIFY(!inserted);
        }

        const QDateTime at = T(4, 13, 27).addMSecs(500);
        std::vector<results::Filter> filters;
        auto add = [&](QDateTime since, QDateTime until, QString station = {},
                       std::optional<core::Verdict> verdict = {}, QString serial = {}) {
            results::Filter f;
            f.since = since;
            f.until = until;
            f.station = station;
            f.verdict = verdict;
            f.serial = serial;
            filters.push_back(f);
        };
        add({}, {});
        add(T(4, 0), T(7, 0));                       // whole days only
        add(at, T(7, 6, 30));                        // partial days at both ends
        add(at, at.addSecs(3600));                   // within one day
        add(at, {});
        add({}, at);
        add(T(5, 0), T(5, 0).addMSecs(1));           // a midnight itself
        add(at, T(8, 12), "line-2");
        add(at, T(8, 12), "line-3");
        add(T(4, 0), T(8, 0), "line-3");
        add(at, T(7, 6, 30), "line-3", core::Verdict::NG);
        for (core::Verdict v : {core::Verdict::OK, core::Verdict::NG, core::Verdict::Cancelled})
            add(at, T(8, 12), {}, v);
        add(T(4, 0), T(9, 0), "line-1", core::Verdict::NG);
        // Whole months and the days at their ends.
        const QDateTime april = QDateTime(QDate(2024, 4, 25), QTime(13, 0), Qt::UTC),
                        june = QDateTime(QDate(2024, 6, 2), QTime(9, 0), Qt::UTC);
        add(april, june);
        add(T(1, 0), {});
        add({}, QDateTime(QDate(2024, 6, 1), QTime(0, 0), Qt::UTC));
        add(QDateTime(QDate(2024, 4, 1), QTime(0, 0), Qt::UTC), june, "line-1", core::Verdict::NG);
        add({}, {}, {}, {}, specs.front().serial.isEmpty() ? "SN1" : specs.front().serial);
        // One slot, one part number, and both: from the tallies by slot and
        // part (counted run by run before schema 12; schema 2 has neither).
        std::vector<results::Filter> partFilters;
        for (const results::Filter &f : std::vector<results::Filter>(filters.begin(), filters.end() - 1)) {
            results::Filter slot = f, part = f, both = f;
            slot.slot = 2;
            part.partNumber = "CT-1";
            both.slot = 3;
            both.partNumber = "CT-2";
            partFilters.insert(partFilters.end(), {slot, part, both});
        }

        auto summaries = [&](results::ResultsDb &d) {
            QStringList texts;
            for (const results::Filter &f : filters) {
                results::Summary s;
                QString why;
                if (!d.Summarize(f, &s, &why)) return QStringList{"error: " + why};
                texts << Text(s);
            }
            return texts;
        };
        // The summaries by part number, each whole (its slots too).
        auto byPart = [&](results::ResultsDb &d) {
            QStringList texts;
            for (const results::Filter &f : partFilters) {
                results::Summary s;
                QString why;
                if (!d.Summarize(f, &s, &why)) return QStringList{"error: " + why};
                texts << Text(s);
            }
            for (const results::Filter &f : filters) {
                std::vector<results::PartYield> parts;
                QString why;
                if (!d.SummarizeByPart(f, &parts, &why)) return QStringList{"error: " + why};
                QString text = "parts:";
                for (const auto &p : parts) text += " " + p.partNumber + " " + Text(p.summary);
                texts << text;
            }
            return texts;
        };
        const QStringList tallied = summaries(*db);
        QVERIFY2(tallied.first().startsWith("runs 256 "), qPrintable(tallied.first()));
        QVERIFY2(tallied.first().contains(" slot 4 Slot 4: "), qPrintable(tallied.first()));
        const QStringList partsTallied = byPart(*db);
        QVERIFY2(partsTallied[1].contains(" slot 2 Slot 2: runs "), qPrintable(partsTallied[1]));
        QVERIFY2(partsTallied[partFilters.size()].startsWith("parts: CT-1 runs "),
                 qPrintable(partsTallied[partFilters.size()]));
        db.reset();

        results::Location where;
        QVERIFY(results::ParseLocation(url, &where, &error));
        // Without the tallies by slot and part, those counted run by run;
        // a store migrates it and builds them from the runs.
        QStringList downgraded = ExecRaw(url, DowngradeTo11);
        QVERIFY2(downgraded.isEmpty(), qPrintable(downgraded.join(' ')));
        db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->SchemaVersion(), 11);
        const QStringList partsCounted = byPart(*db);
        for (int i = 0; i < partsTallied.size(); ++i) QCOMPARE(partsCounted[i], partsTallied[i]);
        db.reset();
        db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->SchemaVersion(), results::kSchemaVersion);
        const QStringList partsRebuilt = byPart(*db);
        for (int i = 0; i < partsTallied.size(); ++i) QCOMPARE(partsRebuilt[i], partsTallied[i]);
        db.reset();
        // Without the slot tallies, the slots counted run by run.
        downgraded = ExecRaw(url, DowngradeTo5);
        QVERIFY2(downgraded.isEmpty(), qPrintable(downgraded.join(' ')));
        db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->SchemaVersion(), 5);
        const QStringList bySlotRuns = summaries(*db);
        for (int i = 0; i < tallied.size(); ++i) QCOMPARE(bySlotRuns[i], tallied[i]);
        db.reset();
        // A store migrates it and builds the slot tallies from the runs.
        db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->SchemaVersion(), results::kSchemaVersion);
        const QStringList slotsRebuilt = summaries(*db);
        for (int i = 0; i < tallied.size(); ++i) QCOMPARE(slotsRebuilt[i], tallied[i]);
        db.reset();

        // The previous release's schema, counted run by run by a reader
        // that leaves it as it is.
        downgraded = ExecRaw(url, DowngradeTo2);
        QVERIFY2(downgraded.isEmpty(), qPrintable(downgraded.join(' ')));
        db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->SchemaVersion(), 2);
        // (That schema has no slots.)
        const QStringList counted = summaries(*db);
        for (int i = 0; i < tallied.size(); ++i)
            QCOMPARE(counted[i], tallied[i].section(" slot ", 0, 0));
        db.reset();
        QCOMPARE(ExecRaw(url, {"SELECT version FROM schema_version"}), QStringList{"2"});

        // A store migrates it and builds the tallies from the runs (the
        // slots went with that schema).
        db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->SchemaVersion(), results::kSchemaVersion);
        const QStringList rebuilt = summaries(*db);
        for (int i = 0; i < tallied.size(); ++i)
            QCOMPARE(rebuilt[i], tallied[i].section(" slot ", 0, 0));
    }

  protected:
    // One value of the known set of measurements.
    struct KnownValue {
        QDateTime started;
        QString station;
        int slot;
        double value;
        core::Verdict verdict = core::Verdict::OK;
    };
    // The known set: the rts latency of two slots of line-1 and of line-2
    // (no slot) over four days, slot 2 drifting up into the marginal band
    // and past the limit; the limits are narrowed on the last day. Each
    // run also has an unjudged EEPROM read time.
    static std::vector<KnownValue> KnownValues() {
        std::vector<KnownValue> v;
        const double slot1[] = {10.5, 11.25, 9.75, 10.0, 10.125, 11.0, 9.5, 10.75};
        const double slot2[] = {12.0, 15.5, 22.0, 28.25, 36.5, 41.0, 44.5, 52.0};
        const double line2[] = {20.0, 20.0, 19.5, 21.5};
        for (int k = 0; k < 8; ++k) {
            v.push_back({T(5 + k / 2, 6 + 7 * (k % 2), 10), "line-1", 1, slot1[k]});
            v.push_back({T(5 + k / 2, 6 + 7 * (k % 2), 20), "line-1", 2, slot2[k],
                         slot2[k] > 45 ? core::Verdict::NG : core::Verdict::OK});
        }
        for (int k = 0; k < 4; ++k) v.push_back({T(5 + k, 9), "line-2", 0, line2[k]});
        return v;
    }
    static core::MeasurementLimits KnownLimits(const QDateTime &t) {
        return t.date().day() < 8 ? core::MeasurementLimits{0, 50, {}, 40}
                                  : core::MeasurementLimits{0, 45, {}, 35};
    }
    void FillKnownMeasurements(results::ResultsDb &db) {
        QString error;
        std::vector<results::StoredRun> batch;
        for (const KnownValue &k : KnownValues()) {
            testrecords::Spec spec;
            spec.started = k.started;
            spec.station = k.station;
            spec.slot = k.slot;
            spec.verdict = k.verdict;
            if (k.verdict == core::Verdict::NG) spec.failedItem = 3, spec.step = "Signal Test";
            core::RunRecord r = testrecords::Make(spec);
            const core::MeasurementLimits limits = KnownLimits(k.started);
            r.items[3].measurements.push_back({"signal_latency_ms.rts", k.value, "ms", limits,
                                               core::JudgeMeasurement(k.value, limits)});
            r.items[5].measurements.push_back({"eeprom.read_ms", 800 + k.value, "ms", {}, {}});
            // Half one by one, half in a forwarder's batch: both ways keep
            // the tallies.
            if (k.slot == 2)
                batch.push_back({r, {}, {}, {}});
            else
                QVERIFY2(db.Store(r, {}, &error), qPrintable(error));
        }
        QVERIFY2(db.StoreBatch(batch, &error), qPrintable(error));
    }
    // The statistics of `values`, worked out here in two passes.
    struct Expected {
        qint64 n = 0;
        double mean = 0, sd = 0, min = 0, max = 0, marginal = 0, failed = 0;
        std::optional<double> cpk;
        bool changed = false;
    };
    static Expected Expect(const std::vector<KnownValue> &values) {
        Expected e;
        e.n = qint64(values.size());
        double sum = 0;
        e.min = e.max = values.front().value;
        QDateTime latest;
        core::MeasurementLimits limits;
        for (const KnownValue &k : values) {
            sum += k.value;
            e.min = std::min(e.min, k.value);
            e.max = std::max(e.max, k.value);
            const core::MeasurementLimits l = KnownLimits(k.started);
            const core::MeasurementOutcome o = core::JudgeMeasurement(k.value, l);
            e.marginal += o == core::MeasurementOutcome::Marginal;
            e.failed += o == core::MeasurementOutcome::Failed;
            if (latest.isValid() && !(l == limits)) e.changed = true;
            if (!latest.isValid() || k.started > latest) latest = k.started, limits = l;
        }
        e.mean = sum / double(e.n);
        double squares = 0;
        for (const KnownValue &k : values) squares += (k.value - e.mean) * (k.value - e.mean);
        e.sd = std::sqrt(squares / double(e.n - 1));
        e.cpk = std::min(*limits.high - e.mean, e.mean - *limits.low) / (3 * e.sd);
        e.marginal /= double(e.n);
        e.failed /= double(e.n);
        return e;
    }
    static void CompareStat(const results::MeasurementStat &s, const Expected &e) {
        const results::MeasurementTally &t = s.tally;
        const QString what = s.name + " " + s.group.join('/');
        auto near = [](double a, double b) {
            return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
        };
        QVERIFY2(t.n == e.n,
                 qPrintable(QString("%1: n %2, expected %3").arg(what).arg(t.n).arg(e.n)));
        QVERIFY2(near(t.Mean(), e.mean), qPrintable(QString("%1: mean %2, expected %3")
                                                        .arg(what)
                                                        .arg(t.Mean(), 0, 'g', 17)
                                                        .arg(e.mean, 0, 'g', 17)));
        QVERIFY2(t.StandardDeviation() && near(*t.StandardDeviation(), e.sd),
                 qPrintable(what + ": sd"));
        QCOMPARE(t.min, e.min);
        QCOMPARE(t.max, e.max);
        QVERIFY2(near(double(t.marginal) / double(t.n), e.marginal),
                 qPrintable(what + ": marginal"));
        QVERIFY2(near(double(t.failed) / double(t.n), e.failed), qPrintable(what + ": failed"));
        QVERIFY2(t.Cpk() && near(*t.Cpk(), *e.cpk), qPrintable(QString("%1: Cpk %2, expected %3")
                                                                   .arg(what)
                                                                   .arg(t.Cpk().value_or(-1))
                                                                   .arg(*e.cpk)));
        QCOMPARE(t.limitsChanged, e.changed);
    }

  private slots:
    void measurementStatsOfKnownSet() {
        auto db = OpenNew();
        FillKnownMeasurements(*db);
        if (QTest::currentTestFailed()) return;
        const std::vector<KnownValue> all = KnownValues();
        auto where = [&](const std::function<bool(const KnownValue &)> &keep) {
            std::vector<KnownValue> out;
            std::copy_if(all.begin(), all.end(), std::back_inserter(out), keep);
            return out;
        };
        const QStringList rts{"signal_latency_ms.rts"};
        QString error;
        std::vector<results::MeasurementStat> stats;
        using G = results::MeasurementGroup;

        QVERIFY2(db->MeasurementStats({}, {}, {}, &stats, &error), qPrintable(error));
        QCOMPARE(stats.size(), std::size_t(2));
        QCOMPARE(stats[0].name, QString("eeprom.read_ms"));
        QVERIFY(!stats[0].tally.Cpk());  // not judged: no limits
        QCOMPARE(stats[0].tally.marginal + stats[0].tally.failed, qint64(0));
        QCOMPARE(stats[1].name, rts.first());
        CompareStat(stats[1], Expect(all));
        QCOMPARE(stats[1].tally.high, std::optional<double>(45));
        QCOMPARE(stats[1].tally.unit, QString("ms"));

        QVERIFY2(db->MeasurementStats({}, rts, {G::Slot}, &stats, &error), qPrintable(error));
        QCOMPARE(stats.size(), std::size_t(3));
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(stats[i].group, QStringList{i == 0 ? QString() : QString::number(i)});
            CompareStat(stats[i], Expect(where([&](const KnownValue &k) { return k.slot == i; })));
        }
        QVERIFY2(db->MeasurementStats({}, rts, {G::Day, G::Station}, &stats, &error),
                 qPrintable(error));
        QCOMPARE(stats.size(), std::size_t(8));
        QCOMPARE(stats[7].group, (QStringList{"2024-05-08", "line-2"}));
        CompareStat(stats[0], Expect(where([&](const KnownValue &k) {
                        return k.started.date().day() == 5 && k.station == "line-1";
                    })));

        // A range of partial days: the days between from the tallies, the
        // ends value by value; a verdict, the values alone; and a part
        // number that no run has.
        results::Filter f;
        f.since = T(5, 12);
        f.until = T(8, 8);
        f.station = "line-1";
        QVERIFY2(db->MeasurementStats(f, rts, {}, &stats, &error), qPrintable(error));
        QCOMPARE(stats.size(), std::size_t(1));
        CompareStat(stats[0], Expect(where([&](const KnownValue &k) {
                        return k.started >= f.since && k.started < f.until && k.station == "line-1";
                    })));
        f = {};
        f.until = T(8, 0);
        QVERIFY2(db->MeasurementStats(f, rts, {}, &stats, &error), qPrintable(error));
        CompareStat(stats.at(0),
                    Expect(where([&](const KnownValue &k) { return k.started < f.until; })));
        QVERIFY(!stats[0].tally.limitsChanged);
        f = {};
        f.verdict = core::Verdict::OK;
        f.slot = 2;
        QVERIFY2(db->MeasurementStats(f, rts, {}, &stats, &error), qPrintable(error));
        CompareStat(stats.at(0), Expect(where([&](const KnownValue &k) {
                        return k.slot == 2 && k.verdict == core::Verdict::OK;
                    })));
        f = {};
        f.partNumber = "P-9";
        QVERIFY2(db->MeasurementStats(f, rts, {}, &stats, &error), qPrintable(error));
        QVERIFY(stats.empty());

        QStringList names;
        QVERIFY2(db->MeasurementNames(&names, &error), qPrintable(error));
        QCOMPARE(names, (QStringList{"eeprom.read_ms", "signal_latency_ms.rts"}));
        std::vector<results::MeasurementValue> values;
        f = {};
        f.slot = 2;
        QVERIFY2(db->MeasurementValues(f, rts.first(), 3, &values, &error), qPrintable(error));
        QCOMPARE(values.size(), std::size_t(3));
        QCOMPARE(values.back().value, 52.0);
        QCOMPARE(values.front().value, 41.0);
        QCOMPARE(values.front().slot, 2);
    }

    // A database of schema 8 takes measurements after the migration; its
    // runs have none.
    void measurementsAfterMigrationFrom8() {
        QString url;
        auto db = OpenNew(&url);
        QString error;
        const core::RunRecord before = testrecords::Make({});
        QVERIFY2(db->Store(before, {}, &error), qPrintable(error));
        db.reset();
        const QStringList downgraded = ExecRaw(url, DowngradeTo8);
        QVERIFY2(downgraded.isEmpty(), qPrintable(downgraded.join(' ')));
        results::Location where;
        QVERIFY(results::ParseLocation(url, &where, &error));
        db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->SchemaVersion(), 8);
        std::vector<results::MeasurementStat> stats;
        QVERIFY2(db->MeasurementStats({}, {}, {}, &stats, &error), qPrintable(error));
        QVERIFY(stats.empty());
        results::StoredRun back;
        QVERIFY2(db->LoadRun(QString::fromStdString(before.runId), &back, &error),
                 qPrintable(error));
        QCOMPARE(back.record, before);
        db.reset();

        db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->SchemaVersion(), results::kSchemaVersion);
        core::RunRecord after = testrecords::Make({});
        testrecords::AddMeasurements(&after, 20);
        QVERIFY2(db->Store(after, {}, &error), qPrintable(error));
        QVERIFY2(db->LoadRun(QString::fromStdString(after.runId), &back, &error),
                 qPrintable(error));
        QCOMPARE(back.record, after);
        QVERIFY2(db->LoadRun(QString::fromStdString(before.runId), &back, &error),
                 qPrintable(error));
        QCOMPARE(back.record, before);
        QVERIFY2(db->MeasurementStats({}, {"signal_latency_ms.rts"}, {}, &stats, &error),
                 qPrintable(error));
        QCOMPARE(stats.size(), std::size_t(1));
        QCOMPARE(stats[0].tally.n, qint64(1));
        QCOMPARE(stats[0].tally.Mean(), 20.0);
    }

    // A reader creates nothing; a database holding another program's
    // tables is refused by a reader and a writer alike.
    void readerCreatesNothingForeignRefused() {
        const QString url = NewDatabase();
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation(url, &where, &error));
        QVERIFY(!results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error));
        QVERIFY2(error.contains("no results stored yet"), qPrintable(error));
        const QString tables = where.kind == results::Location::Sqlite
                                   ? "SELECT name FROM sqlite_master"
                                   : "SELECT table_name FROM information_schema.tables"
                                     " WHERE table_schema = current_schema()";
        QCOMPARE(ExecRaw(url, {tables}), QStringList());

        QCOMPARE(ExecRaw(url, {"CREATE TABLE runs (serial TEXT)"}), QStringList());
        const QString name = where.kind == results::Location::Sqlite ? where.path : where.Display();
        for (auto mode : {results::ResultsDb::Mode::ReadOnly, results::ResultsDb::Mode::Create}) {
            QVERIFY(!results::ResultsDb::Open(where, mode, &error));
            QCOMPARE(error, name + " is not a cabletest results database");
        }
        QCOMPARE(ExecRaw(url, {tables}), QStringList{"runs"});
    }

    void listWithFilters() {
        auto db = OpenNew();
        FillKnownSet(*db);
        QString error;
        std::vector<results::RunRow> rows;
        results::Filter day;
        day.since = T(6, 0);
        day.until = T(7, 0);
        QVERIFY2(db->ListRuns(day, 0, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), std::size_t(13));
        for (std::size_t i = 1; i < rows.size(); ++i) QVERIFY(rows[i - 1].started >= rows[i].started);
        QCOMPARE(rows.front().started, T(6, 14));
        QCOMPARE(rows.back().started, T(6, 8));
        QCOMPARE(rows.back().serial, QString("A"));
        QCOMPARE(rows.back().verdict, core::Verdict::NG);
        QCOMPARE(rows.back().failedItem, 1);
        QCOMPARE(rows.back().failedStep, QString("115200 bps"));
        QCOMPARE(rows.back().failedReason, QString("reason of 115200 bps"));
        QCOMPARE(rows.back().durationMs, qint64(12345));
        QCOMPARE(rows.back().ended, T(6, 8).addMSecs(12345));

        results::Filter e;
        e.serial = "E";
        QVERIFY2(db->ListRuns(e, 0, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), std::size_t(2));
        for (const auto &row : rows) QCOMPARE(row.failedStep, QString("CTS"));

        results::Filter cancelled;
        cancelled.verdict = core::Verdict::Cancelled;
        QVERIFY2(db->ListRuns(cancelled, 0, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0].serial, QString("D"));
        QCOMPARE(rows[0].failedItem, -1);

        QVERIFY2(db->ListRuns({}, 3, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), std::size_t(3));
        QCOMPARE(rows[0].serial, QString("H"));

        QStringList stations;
        QVERIFY2(db->ListStations(&stations, &error), qPrintable(error));
        QCOMPARE(stations, (QStringList{"line-1", "line-2"}));
    }

    // A list longer than a page goes on after each page's last run, also
    // among runs started in the same millisecond (the run id decides), and
    // a limit past a page boundary stops there.
    void listPagesThroughTies() {
        auto db = OpenNew();
        const int count = 2 * results::kListPage + 500;
        std::vector<results::StoredRun> runs;
        for (int n = 0; n < count; ++n) {
            testrecords::Spec s;
            // Three instants for most runs, so that pages end inside ties.
            s.started = n % 5 == 0 ? T(6, 8).addMSecs(n) : T(6, 8 + n % 3);
            s.serial = QString("P%1").arg(n);
            runs.push_back({testrecords::Make(s), {}, {}, {}});
        }
        QString error;
        QVERIFY2(db->StoreBatch(runs, &error), qPrintable(error));
        std::vector<results::RunRow> rows;
        QVERIFY2(db->ListRuns({}, 0, &rows, &error), qPrintable(error));
        QCOMPARE(int(rows.size()), count);
        QSet<QString> ids;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            ids.insert(rows[i].runId);
            if (i > 0)
                QVERIFY2(rows[i - 1].started > rows[i].started ||
                             (rows[i - 1].started == rows[i].started && rows[i - 1].runId > rows[i].runId),
                         qPrintable(QString("out of order at %1").arg(i)));
        }
        QCOMPARE(int(ids.size()), count);

        std::vector<results::RunRow> first;
        QVERIFY2(db->ListRuns({}, results::kListPage + 7, &first, &error), qPrintable(error));
        QCOMPARE(int(first.size()), results::kListPage + 7);
        for (std::size_t i = 0; i < first.size(); ++i) QCOMPARE(first[i].runId, rows[i].runId);

        // The reader stops the list, with its reason.
        int seen = 0;
        const bool ok = db->ForEachRun(
            {}, 0,
            [&](const results::RunRow &, QString *why) {
                if (++seen < 3) return true;
                *why = "enough";
                return false;
            },
            &error);
        QVERIFY(!ok);
        QCOMPARE(seen, 3);
        QCOMPARE(error, QString("enough"));
    }

    // Eight stations (processes) store 200 records each at the same time.
    void eightWritersAtOnce() {
        // Eight stations' stores overlapping all the time; enough of them to
        // interleave, few enough that no writer waits out the store's lock
        // bound on a slow (sanitizer) build with other suites running.
        const int kPerWriter = 60;
        QString url;
        auto db = OpenNew(&url);
        QTemporaryDir homes;
        std::vector<std::unique_ptr<QProcess>> writers;
        for (int w = 0; w < 8; ++w) {
            auto p = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_DATA_HOME", homes.filePath(QString("station-%1").arg(w)));
            p->setProcessEnvironment(env);
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            p->start(RESULTS_WRITER, {url, QString::number(kPerWriter), QString("writer-%1").arg(w)});
            writers.push_back(std::move(p));
        }
        for (auto &p : writers) {
            QVERIFY(p->waitForFinished(300000));
            QCOMPARE(p->exitStatus(), QProcess::NormalExit);
            QCOMPARE(p->exitCode(), 0);
        }
        std::vector<results::RunRow> rows;
        QString error;
        QVERIFY2(db->ListRuns({}, 0, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), std::size_t(8 * kPerWriter));
        QSet<QString> ids, serials;
        QMap<QString, int> perStation;
        for (const auto &row : rows) {
            ids.insert(row.runId);
            serials.insert(row.serial);
            ++perStation[row.station];
        }
        QCOMPARE(ids.size(), 8 * kPerWriter);
        QCOMPARE(serials.size(), 8 * kPerWriter);
        for (int w = 0; w < 8; ++w) QCOMPARE(perStation.value(QString("writer-%1").arg(w)), kPerWriter);
    }
};
