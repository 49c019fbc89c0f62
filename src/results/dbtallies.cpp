#include "dbtallies.h"

namespace results {

namespace {

QString Day(const Types &t, const QString &column) { return QString(t.day).replace("X", column); }

}  // namespace

std::vector<QString> TallySteps(const Types &t) {
    auto day = [&](const char *column) { return Day(t, column); };
    std::vector<QString> steps{
        "CREATE TABLE day_counts (day TEXT NOT NULL, station TEXT NOT NULL,"
        " runs BIGINT NOT NULL, ok BIGINT NOT NULL, ng BIGINT NOT NULL,"
        " cancelled BIGINT NOT NULL, PRIMARY KEY (day, station))",
        QString("CREATE TABLE cable_first (serial TEXT PRIMARY KEY, started %1 NOT NULL,"
                " run_id TEXT NOT NULL, verdict TEXT NOT NULL, station TEXT NOT NULL)")
            .arg(t.time),
        "CREATE TABLE day_first (day TEXT NOT NULL, station TEXT NOT NULL,"
        " cables BIGINT NOT NULL, first_ok BIGINT NOT NULL, PRIMARY KEY (day, station))",
        "CREATE TABLE day_failures (day TEXT NOT NULL, station TEXT NOT NULL,"
        " idx INTEGER NOT NULL, step TEXT NOT NULL, runs BIGINT NOT NULL,"
        " PRIMARY KEY (day, station, idx, step))",
    };
    // The triggers come before the tallies of the runs already stored: on
    // a server, creating them locks out new runs until the migration
    // commits, so none is missed or counted twice.
    if (t.postgres) {
        steps.insert(steps.end(), {
            "CREATE OR REPLACE FUNCTION cabletest_tally_run() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN"
            " INSERT INTO day_counts AS c (day, station, runs, ok, ng, cancelled) VALUES (" +
                day("NEW.started") +
                ", NEW.station, 1, (NEW.verdict = 'OK')::int, (NEW.verdict = 'NG')::int,"
                " (NEW.verdict = 'cancelled')::int)"
                " ON CONFLICT (day, station) DO UPDATE SET runs = c.runs + 1, ok = c.ok + EXCLUDED.ok,"
                " ng = c.ng + EXCLUDED.ng, cancelled = c.cancelled + EXCLUDED.cancelled;"
                " IF NEW.verdict IN ('OK', 'NG') AND NEW.cable_serial <> '' THEN"
                " INSERT INTO cable_first AS f (serial, started, run_id, verdict, station)"
                " VALUES (NEW.cable_serial, NEW.started, NEW.run_id, NEW.verdict, NEW.station)"
                " ON CONFLICT (serial) DO UPDATE SET started = EXCLUDED.started,"
                " run_id = EXCLUDED.run_id, verdict = EXCLUDED.verdict, station = EXCLUDED.station"
                " WHERE EXCLUDED.started < f.started"
                " OR (EXCLUDED.started = f.started AND EXCLUDED.run_id < f.run_id);"
                " END IF; RETURN NULL; END $$",
            "CREATE TRIGGER runs_tally AFTER INSERT ON runs FOR EACH ROW"
            " EXECUTE FUNCTION cabletest_tally_run()",
            "CREATE OR REPLACE FUNCTION cabletest_tally_first() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN"
            " IF TG_OP = 'UPDATE' THEN"
            " UPDATE day_first SET cables = cables - 1,"
            " first_ok = first_ok - (OLD.verdict = 'OK')::int WHERE day = " +
                day("OLD.started") +
                " AND station = OLD.station; END IF;"
                " INSERT INTO day_first AS d (day, station, cables, first_ok) VALUES (" +
                day("NEW.started") +
                ", NEW.station, 1, (NEW.verdict = 'OK')::int) ON CONFLICT (day, station)"
                " DO UPDATE SET cables = d.cables + 1, first_ok = d.first_ok + EXCLUDED.first_ok;"
                " RETURN NULL; END $$",
            "CREATE TRIGGER cable_first_tally AFTER INSERT OR UPDATE ON cable_first FOR EACH ROW"
            " EXECUTE FUNCTION cabletest_tally_first()",
            // Once per statement over the rows it added: a forwarder's
            // multi-row insert puts all items of a run in view of every row
            // trigger, so a row trigger would take the later failures of the
            // same statement for ones counted before. Each NG run's lowest
            // failed item among the added rows counts unless an earlier
            // statement stored a lower one; one stored before at a higher
            // item is taken back.
            "CREATE OR REPLACE FUNCTION cabletest_tally_failure() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ DECLARE first RECORD; run RECORD; before RECORD; BEGIN"
            " FOR first IN SELECT DISTINCT ON (a.run_id) a.run_id, a.idx, a.last_caption"
            " FROM added a WHERE a.result = 'failed' ORDER BY a.run_id, a.idx LOOP"
            " SELECT started, station INTO run FROM runs"
            " WHERE run_id = first.run_id AND verdict = 'NG';"
            " IF NOT FOUND THEN CONTINUE; END IF;"
            " SELECT i.idx, i.last_caption INTO before FROM items i WHERE i.run_id = first.run_id"
            " AND i.result = 'failed' AND NOT EXISTS (SELECT 1 FROM added a"
            " WHERE a.run_id = i.run_id AND a.idx = i.idx) ORDER BY i.idx LIMIT 1;"
            " IF FOUND THEN"
            " IF before.idx < first.idx THEN CONTINUE; END IF;"
            " UPDATE day_failures SET runs = runs - 1 WHERE day = " +
                day("run.started") +
                " AND station = run.station AND idx = before.idx AND step = before.last_caption;"
                " END IF;"
                " INSERT INTO day_failures AS f (day, station, idx, step, runs) VALUES (" +
                day("run.started") +
                ", run.station, first.idx, first.last_caption, 1)"
                " ON CONFLICT (day, station, idx, step) DO UPDATE SET runs = f.runs + 1;"
                " END LOOP; RETURN NULL; END $$",
            "CREATE TRIGGER items_first_failure AFTER INSERT ON items REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_failure()",
        });
    } else {
        steps.insert(steps.end(), {
            "CREATE TRIGGER runs_tally AFTER INSERT ON runs BEGIN"
            " INSERT INTO day_counts (day, station, runs, ok, ng, cancelled) VALUES (" +
                day("NEW.started") +
                ", NEW.station, 1, NEW.verdict = 'OK', NEW.verdict = 'NG',"
                " NEW.verdict = 'cancelled')"
                " ON CONFLICT (day, station) DO UPDATE SET runs = runs + 1, ok = ok + excluded.ok,"
                " ng = ng + excluded.ng, cancelled = cancelled + excluded.cancelled;"
                " INSERT INTO cable_first (serial, started, run_id, verdict, station)"
                " SELECT NEW.cable_serial, NEW.started, NEW.run_id, NEW.verdict, NEW.station"
                " WHERE NEW.verdict IN ('OK', 'NG') AND NEW.cable_serial <> ''"
                " ON CONFLICT (serial) DO UPDATE SET started = excluded.started,"
                " run_id = excluded.run_id, verdict = excluded.verdict, station = excluded.station"
                " WHERE excluded.started < cable_first.started OR"
                " (excluded.started = cable_first.started AND excluded.run_id < cable_first.run_id);"
                " END",
            "CREATE TRIGGER cable_first_added AFTER INSERT ON cable_first BEGIN"
            " INSERT INTO day_first (day, station, cables, first_ok) VALUES (" +
                day("NEW.started") +
                ", NEW.station, 1, NEW.verdict = 'OK') ON CONFLICT (day, station)"
                " DO UPDATE SET cables = cables + 1, first_ok = first_ok + excluded.first_ok; END",
            "CREATE TRIGGER cable_first_moved AFTER UPDATE ON cable_first BEGIN"
            " UPDATE day_first SET cables = cables - 1, first_ok = first_ok - (OLD.verdict = 'OK')"
            " WHERE day = " +
                day("OLD.started") +
                " AND station = OLD.station;"
                " INSERT INTO day_first (day, station, cables, first_ok) VALUES (" +
                day("NEW.started") +
                ", NEW.station, 1, NEW.verdict = 'OK') ON CONFLICT (day, station)"
                " DO UPDATE SET cables = cables + 1, first_ok = first_ok + excluded.first_ok; END",
            "CREATE TRIGGER items_first_failure AFTER INSERT ON items"
            " WHEN NEW.result = 'failed' AND NOT EXISTS (SELECT 1 FROM items j"
            " WHERE j.run_id = NEW.run_id AND j.result = 'failed' AND j.idx < NEW.idx) BEGIN"
            // A failed item after this one was the run's first so far.
            " UPDATE day_failures SET runs = runs - 1 WHERE (day, station, idx, step) IN"
            " (SELECT " +
                day("r.started") +
                ", r.station, i.idx, i.last_caption FROM runs r JOIN items i"
                " ON i.run_id = r.run_id WHERE r.run_id = NEW.run_id AND r.verdict = 'NG'"
                " AND i.result = 'failed' AND i.idx > NEW.idx ORDER BY i.idx LIMIT 1);"
                " INSERT INTO day_failures (day, station, idx, step, runs) SELECT " +
                day("r.started") +
                ", r.station, NEW.idx, NEW.last_caption, 1 FROM runs r"
                " WHERE r.run_id = NEW.run_id AND r.verdict = 'NG'"
                " ON CONFLICT (day, station, idx, step) DO UPDATE SET runs = runs + 1; END",
        });
    }
    steps.insert(steps.end(), {
        "INSERT INTO day_counts (day, station, runs, ok, ng, cancelled) SELECT " + day("started") +
            ", station, COUNT(*), SUM(CASE WHEN verdict = 'OK' THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN verdict = 'NG' THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN verdict = 'cancelled' THEN 1 ELSE 0 END) FROM runs GROUP BY " +
            day("started") + ", station",
        // Fills day_first through its trigger.
        "INSERT INTO cable_first (serial, started, run_id, verdict, station)"
        " SELECT r.cable_serial, r.started, r.run_id, r.verdict, r.station FROM runs r"
        " WHERE r.verdict IN ('OK', 'NG') AND r.cable_serial <> ''"
        " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
        " AND p.started < r.started AND p.verdict IN ('OK', 'NG'))"
        " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
        " AND p.started = r.started AND p.verdict IN ('OK', 'NG') AND p.run_id < r.run_id)",
        "INSERT INTO day_failures (day, station, idx, step, runs) SELECT " + day("r.started") +
            ", r.station, i.idx, i.last_caption, COUNT(*) FROM runs r JOIN items i"
            " ON i.run_id = r.run_id AND i.result = 'failed' WHERE r.verdict = 'NG'"
            " AND NOT EXISTS (SELECT 1 FROM items j WHERE j.run_id = r.run_id"
            " AND j.result = 'failed' AND j.idx < i.idx) GROUP BY " +
            day("r.started") + ", r.station, i.idx, i.last_caption",
    });
    return steps;
}

std::vector<QString> ServerStatementTallySteps(const Types &t) {
    auto day = [&](const char *column) { return Day(t, column); };
    // The cables' first runs in the transition table `added`, counted
    // into their days.
    const QString addFirsts =
        "INSERT INTO day_first AS d (day, station, cables, first_ok) SELECT " +
        day("a.started") +
        ", a.station, COUNT(*), COUNT(*) FILTER (WHERE a.verdict = 'OK') FROM added a"
        " GROUP BY 1, 2 ORDER BY 1, 2 ON CONFLICT (day, station)"
        " DO UPDATE SET cables = d.cables + EXCLUDED.cables,"
        " first_ok = d.first_ok + EXCLUDED.first_ok;";
    return {
        "DROP TRIGGER runs_tally ON runs",
        "DROP FUNCTION cabletest_tally_run()",
        "DROP TRIGGER cable_first_tally ON cable_first",
        "DROP FUNCTION cabletest_tally_first()",
        "CREATE FUNCTION cabletest_tally_runs() RETURNS trigger"
        " LANGUAGE plpgsql AS $$ BEGIN"
        " INSERT INTO day_counts AS c (day, station, runs, ok, ng, cancelled) SELECT " +
            day("a.started") +
            ", a.station, COUNT(*), COUNT(*) FILTER (WHERE a.verdict = 'OK'),"
            " COUNT(*) FILTER (WHERE a.verdict = 'NG'),"
            " COUNT(*) FILTER (WHERE a.verdict = 'cancelled') FROM added a"
            " GROUP BY 1, 2 ORDER BY 1, 2"
            " ON CONFLICT (day, station) DO UPDATE SET runs = c.runs + EXCLUDED.runs,"
            " ok = c.ok + EXCLUDED.ok, ng = c.ng + EXCLUDED.ng,"
            " cancelled = c.cancelled + EXCLUDED.cancelled;"
            // Each cable's earliest run among the added ones.
            " INSERT INTO cable_first AS f (serial, started, run_id, verdict, station)"
            " SELECT DISTINCT ON (a.cable_serial) a.cable_serial, a.started, a.run_id,"
            " a.verdict, a.station FROM added a"
            " WHERE a.verdict IN ('OK', 'NG') AND a.cable_serial <> ''"
            " ORDER BY a.cable_serial, a.started, a.run_id"
            " ON CONFLICT (serial) DO UPDATE SET started = EXCLUDED.started,"
            " run_id = EXCLUDED.run_id, verdict = EXCLUDED.verdict, station = EXCLUDED.station"
            " WHERE EXCLUDED.started < f.started"
            " OR (EXCLUDED.started = f.started AND EXCLUDED.run_id < f.run_id);"
            " RETURN NULL; END $$",
        "CREATE TRIGGER runs_tally AFTER INSERT ON runs REFERENCING NEW TABLE AS added"
        " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_runs()",
        // A cable's first run that arrives adds to its day; one that
        // moves to an earlier run leaves its old day for the new one.
        "CREATE FUNCTION cabletest_tally_first_added() RETURNS trigger"
        " LANGUAGE plpgsql AS $$ BEGIN " +
            addFirsts + " RETURN NULL; END $$",
        "CREATE TRIGGER cable_first_added AFTER INSERT ON cable_first"
        " REFERENCING NEW TABLE AS added"
        " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_first_added()",
        "CREATE FUNCTION cabletest_tally_first_moved() RETURNS trigger"
        " LANGUAGE plpgsql AS $$ BEGIN"
        " UPDATE day_first AS d SET cables = d.cables - o.cables, first_ok = d.first_ok - o.ok"
        " FROM (SELECT " +
            day("r.started") +
            " AS day, r.station, COUNT(*) AS cables,"
            " COUNT(*) FILTER (WHERE r.verdict = 'OK') AS ok FROM removed r GROUP BY 1, 2) o"
            " WHERE d.day = o.day AND d.station = o.station; " +
            addFirsts + " RETURN NULL; END $$",
        "CREATE TRIGGER cable_first_moved AFTER UPDATE ON cable_first"
        " REFERENCING OLD TABLE AS removed NEW TABLE AS added"
        " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_first_moved()",
    };
}

std::vector<QString> SlotTallySteps(const Types &t) {
    auto day = [&](const char *column) { return Day(t, column); };
    // The counts of runs on a slot, from the rows (values, or a SELECT's
    // columns) day, station, slot, runs, ok, ng, cancelled, latest, name;
    // the name is the one of the latest run.
    const QString addRuns =
        " ON CONFLICT (day, station, slot) DO UPDATE SET runs = s.runs + EXCLUDED.runs,"
        " ok = s.ok + EXCLUDED.ok, ng = s.ng + EXCLUDED.ng,"
        " cancelled = s.cancelled + EXCLUDED.cancelled,"
        " slot_name = CASE WHEN EXCLUDED.latest >= s.latest THEN EXCLUDED.slot_name"
        " ELSE s.slot_name END,"
        " latest = CASE WHEN EXCLUDED.latest >= s.latest THEN EXCLUDED.latest ELSE s.latest END";
    const QString slotColumns =
        "INSERT INTO slot_days (day, station, slot, runs, ok, ng, cancelled, cables,"
        " first_ok, latest, slot_name) ";
    const QString slotColumnsAs = QString(slotColumns).replace("slot_days", "slot_days AS s");
    std::vector<QString> steps{
        QString("CREATE TABLE slot_days (day TEXT NOT NULL, station TEXT NOT NULL,"
                " slot INTEGER NOT NULL, runs BIGINT NOT NULL, ok BIGINT NOT NULL,"
                " ng BIGINT NOT NULL, cancelled BIGINT NOT NULL, cables BIGINT NOT NULL,"
                " first_ok BIGINT NOT NULL, latest %1 NOT NULL, slot_name TEXT,"
                " PRIMARY KEY (day, station, slot))%2")
            .arg(t.time)
            // In SQLite the rows in the key's order, so that a range of days
            // reads no second tree.
            .arg(t.postgres ? "" : " WITHOUT ROWID"),
    };
    // The triggers are made anew around the tallies of the runs stored
    // already (a migration is one transaction: no run comes in between).
    if (t.postgres)
        steps.insert(steps.end(), {
            "DROP TRIGGER IF EXISTS runs_tally ON runs",
            "DROP TRIGGER IF EXISTS cable_first_added ON cable_first",
            "DROP TRIGGER IF EXISTS cable_first_moved ON cable_first",
        });
    else
        steps.insert(steps.end(), {
            "DROP TRIGGER IF EXISTS runs_tally",
            "DROP TRIGGER IF EXISTS cable_first_added",
            "DROP TRIGGER IF EXISTS cable_first_moved",
        });
    const QString latestName =
        t.postgres ? "(array_agg(slot_name ORDER BY started DESC, run_id DESC))[1]"
                   : "slot_name";  // SQLite takes a bare column from the row of the MAX()
    steps.insert(steps.end(), {
        "ALTER TABLE cable_first ADD COLUMN slot INTEGER",
        "UPDATE cable_first SET slot = (SELECT r.slot FROM runs r WHERE r.run_id = cable_first.run_id)",
        slotColumns + "SELECT " + day("started") +
            ", station, slot, COUNT(*), SUM(CASE WHEN verdict = 'OK' THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN verdict = 'NG' THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN verdict = 'cancelled' THEN 1 ELSE 0 END), 0, 0, MAX(started), " +
            latestName + " FROM runs WHERE slot IS NOT NULL GROUP BY " + day("started") +
            ", station, slot",
        "UPDATE slot_days SET cables = n.cables, first_ok = n.ok FROM (SELECT " +
            day("started") +
            " AS day, station, slot, COUNT(*) AS cables,"
            " SUM(CASE WHEN verdict = 'OK' THEN 1 ELSE 0 END) AS ok FROM cable_first"
            " WHERE slot IS NOT NULL GROUP BY 1, 2, 3) n"
            " WHERE slot_days.day = n.day AND slot_days.station = n.station"
            " AND slot_days.slot = n.slot",
    });
    if (t.postgres) {
        // Cables whose first run arrived (`added`) or left (`removed`), by
        // day and station, and by slot.
        auto firsts = [&](const char *table, const char *sign) {
            const QString d = day("a.started");
            return QString(
                       "INSERT INTO day_first AS d (day, station, cables, first_ok) SELECT %1,"
                       " a.station, %3COUNT(*), %3COUNT(*) FILTER (WHERE a.verdict = 'OK')"
                       " FROM %2 a GROUP BY 1, 2 ORDER BY 1, 2 ON CONFLICT (day, station)"
                       " DO UPDATE SET cables = d.cables + EXCLUDED.cables,"
                       " first_ok = d.first_ok + EXCLUDED.first_ok;"
                       " UPDATE slot_days AS s SET cables = s.cables + %3n.cables,"
                       " first_ok = s.first_ok + %3n.ok FROM (SELECT %1 AS day, a.station,"
                       " a.slot, COUNT(*) AS cables, COUNT(*) FILTER (WHERE a.verdict = 'OK')"
                       " AS ok FROM %2 a WHERE a.slot IS NOT NULL GROUP BY 1, 2, 3) n"
                       " WHERE s.day = n.day AND s.station = n.station AND s.slot = n.slot;")
                .arg(d, table, sign);
        };
        steps.insert(steps.end(), {
            "CREATE OR REPLACE FUNCTION cabletest_tally_runs() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN"
            " INSERT INTO day_counts AS c (day, station, runs, ok, ng, cancelled) SELECT " +
                day("a.started") +
                ", a.station, COUNT(*), COUNT(*) FILTER (WHERE a.verdict = 'OK'),"
                " COUNT(*) FILTER (WHERE a.verdict = 'NG'),"
                " COUNT(*) FILTER (WHERE a.verdict = 'cancelled') FROM added a"
                " GROUP BY 1, 2 ORDER BY 1, 2"
                " ON CONFLICT (day, station) DO UPDATE SET runs = c.runs + EXCLUDED.runs,"
                " ok = c.ok + EXCLUDED.ok, ng = c.ng + EXCLUDED.ng,"
                " cancelled = c.cancelled + EXCLUDED.cancelled; " +
                slotColumnsAs + "SELECT " + day("a.started") +
                ", a.station, a.slot, COUNT(*), COUNT(*) FILTER (WHERE a.verdict = 'OK'),"
                " COUNT(*) FILTER (WHERE a.verdict = 'NG'),"
                " COUNT(*) FILTER (WHERE a.verdict = 'cancelled'), 0, 0, MAX(a.started),"
                " (array_agg(a.slot_name ORDER BY a.started DESC, a.run_id DESC))[1]"
                " FROM added a WHERE a.slot IS NOT NULL GROUP BY 1, 2, 3 ORDER BY 1, 2, 3" +
                addRuns +
                ";"
                // Each cable's earliest run among the added ones.
                " INSERT INTO cable_first AS f (serial, started, run_id, verdict, station, slot)"
                " SELECT DISTINCT ON (a.cable_serial) a.cable_serial, a.started, a.run_id,"
                " a.verdict, a.station, a.slot FROM added a"
                " WHERE a.verdict IN ('OK', 'NG') AND a.cable_serial <> ''"
                " ORDER BY a.cable_serial, a.started, a.run_id"
                " ON CONFLICT (serial) DO UPDATE SET started = EXCLUDED.started,"
                " run_id = EXCLUDED.run_id, verdict = EXCLUDED.verdict,"
                " station = EXCLUDED.station, slot = EXCLUDED.slot"
                " WHERE EXCLUDED.started < f.started"
                " OR (EXCLUDED.started = f.started AND EXCLUDED.run_id < f.run_id);"
                " RETURN NULL; END $$",
            "CREATE TRIGGER runs_tally AFTER INSERT ON runs REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_runs()",
            "CREATE OR REPLACE FUNCTION cabletest_tally_first_added() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN " +
                firsts("added", "") + " RETURN NULL; END $$",
            "CREATE TRIGGER cable_first_added AFTER INSERT ON cable_first"
            " REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_first_added()",
            "CREATE OR REPLACE FUNCTION cabletest_tally_first_moved() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN " +
                firsts("removed", "-") + " " + firsts("added", "") + " RETURN NULL; END $$",
            "CREATE TRIGGER cable_first_moved AFTER UPDATE ON cable_first"
            " REFERENCING OLD TABLE AS removed NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_first_moved()",
            // One statement over the added items: each NG run's lowest failed
            // item among them (`firsts`, with the items added), and its lowest
            // failed item stored by an earlier statement (`earlier`: the run's
            // failed items through the index, less the ones added), so that
            // the work grows with the rows. The first counts unless `earlier`
            // is lower; one above it is taken back.
            "CREATE OR REPLACE FUNCTION cabletest_tally_failure() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN"
            " WITH firsts AS (SELECT a.run_id, MIN(a.idx) AS idx,"
            " (array_agg(a.last_caption ORDER BY a.idx))[1] AS last_caption,"
            " array_agg(a.idx) AS added FROM added a WHERE a.result = 'failed' GROUP BY a.run_id),"
            " ng AS (SELECT f.run_id, f.idx, f.last_caption, f.added, " +
                day("r.started") +
                " AS day, r.station FROM firsts f JOIN runs r ON r.run_id = f.run_id"
                " WHERE r.verdict = 'NG'),"
                " earlier AS (SELECT DISTINCT ON (i.run_id) i.run_id, i.idx, i.last_caption"
                " FROM ng JOIN items i ON i.run_id = ng.run_id AND i.result = 'failed'"
                " WHERE i.idx <> ALL (ng.added) ORDER BY i.run_id, i.idx),"
                " changes AS (SELECT ng.day, ng.station, ng.idx, ng.last_caption AS step, 1 AS n"
                " FROM ng LEFT JOIN earlier b ON b.run_id = ng.run_id"
                " WHERE b.run_id IS NULL OR b.idx > ng.idx"
                " UNION ALL SELECT ng.day, ng.station, b.idx, b.last_caption, -1"
                " FROM ng JOIN earlier b ON b.run_id = ng.run_id WHERE b.idx > ng.idx)"
                " INSERT INTO day_failures AS f (day, station, idx, step, runs)"
                " SELECT day, station, idx, step, SUM(n) FROM changes GROUP BY 1, 2, 3, 4"
                " ORDER BY 1, 2, 3, 4 ON CONFLICT (day, station, idx, step)"
                " DO UPDATE SET runs = f.runs + EXCLUDED.runs;"
                " RETURN NULL; END $$",
        });
    } else {
        const QString dNew = day("NEW.started"), dOld = day("OLD.started");
        const QString addFirst =
            " INSERT INTO day_first (day, station, cables, first_ok) VALUES (" + dNew +
            ", NEW.station, 1, NEW.verdict = 'OK') ON CONFLICT (day, station)"
            " DO UPDATE SET cables = cables + 1, first_ok = first_ok + excluded.first_ok;"
            " UPDATE slot_days SET cables = cables + 1, first_ok = first_ok + (NEW.verdict = 'OK')"
            " WHERE day = " +
            dNew + " AND station = NEW.station AND slot = NEW.slot;";
        QString addRunsSqlite = addRuns;
        addRunsSqlite.replace("s.", "");
        steps.insert(steps.end(), {
            "CREATE TRIGGER runs_tally AFTER INSERT ON runs BEGIN"
            " INSERT INTO day_counts (day, station, runs, ok, ng, cancelled) VALUES (" +
                dNew +
                ", NEW.station, 1, NEW.verdict = 'OK', NEW.verdict = 'NG',"
                " NEW.verdict = 'cancelled')"
                " ON CONFLICT (day, station) DO UPDATE SET runs = runs + 1, ok = ok + excluded.ok,"
                " ng = ng + excluded.ng, cancelled = cancelled + excluded.cancelled; " +
                slotColumns + "SELECT " + dNew +
                ", NEW.station, NEW.slot, 1, NEW.verdict = 'OK', NEW.verdict = 'NG',"
                " NEW.verdict = 'cancelled', 0, 0, NEW.started, NEW.slot_name"
                " WHERE NEW.slot IS NOT NULL" +
                addRunsSqlite +
                ";"
                " INSERT INTO cable_first (serial, started, run_id, verdict, station, slot)"
                " SELECT NEW.cable_serial, NEW.started, NEW.run_id, NEW.verdict, NEW.station,"
                " NEW.slot WHERE NEW.verdict IN ('OK', 'NG') AND NEW.cable_serial <> ''"
                " ON CONFLICT (serial) DO UPDATE SET started = excluded.started,"
                " run_id = excluded.run_id, verdict = excluded.verdict,"
                " station = excluded.station, slot = excluded.slot"
                " WHERE excluded.started < cable_first.started OR"
                " (excluded.started = cable_first.started AND excluded.run_id < cable_first.run_id);"
                " END",
            "CREATE TRIGGER cable_first_added AFTER INSERT ON cable_first BEGIN" + addFirst +
                " END",
            "CREATE TRIGGER cable_first_moved AFTER UPDATE ON cable_first BEGIN"
            " UPDATE day_first SET cables = cables - 1, first_ok = first_ok - (OLD.verdict = 'OK')"
            " WHERE day = " +
                dOld +
                " AND station = OLD.station;"
                " UPDATE slot_days SET cables = cables - 1, first_ok = first_ok - (OLD.verdict = 'OK')"
                " WHERE day = " +
                dOld + " AND station = OLD.station AND slot = OLD.slot;" + addFirst + " END",
        });
    }
    return steps;
}

std::vector<QString> PartTallySteps(const Types &t) {
    auto day = [&](const char *column) { return Day(t, column); };
    const QString key = "day, station, slot, part_number";
    const QString columns = "INSERT INTO part_days AS s (" + key +
                            ", runs, ok, ng, cancelled, cables, first_ok, latest, slot_name) ";
    // Runs added to a row; the slot's name is the one of its latest run.
    const QString addRuns =
        " ON CONFLICT (" + key +
        ") DO UPDATE SET runs = s.runs + EXCLUDED.runs,"
        " ok = s.ok + EXCLUDED.ok, ng = s.ng + EXCLUDED.ng,"
        " cancelled = s.cancelled + EXCLUDED.cancelled,"
        " slot_name = CASE WHEN EXCLUDED.latest >= s.latest THEN EXCLUDED.slot_name"
        " ELSE s.slot_name END,"
        " latest = CASE WHEN EXCLUDED.latest >= s.latest THEN EXCLUDED.latest ELSE s.latest END";
    // First runs added to (or taken from) a row. The row may not hold the
    // run's own count yet: which trigger of a statement runs first is not
    // for the tallies to rely on.
    const QString addFirsts = " ON CONFLICT (" + key +
                              ") DO UPDATE SET cables = s.cables + EXCLUDED.cables,"
                              " first_ok = s.first_ok + EXCLUDED.first_ok";
    const char *const rowid = t.postgres ? "" : " WITHOUT ROWID";
    std::vector<QString> steps{
        QString("CREATE TABLE part_days (day TEXT NOT NULL, station TEXT NOT NULL,"
                " slot INTEGER NOT NULL, part_number TEXT NOT NULL, runs BIGINT NOT NULL,"
                " ok BIGINT NOT NULL, ng BIGINT NOT NULL, cancelled BIGINT NOT NULL,"
                " cables BIGINT NOT NULL, first_ok BIGINT NOT NULL, latest %1 NOT NULL,"
                " slot_name TEXT, PRIMARY KEY (day, station, slot, part_number))%2")
            .arg(t.time, rowid),
        QString("CREATE TABLE part_failures (day TEXT NOT NULL, station TEXT NOT NULL,"
                " slot INTEGER NOT NULL, part_number TEXT NOT NULL, idx INTEGER NOT NULL,"
                " step TEXT NOT NULL, runs BIGINT NOT NULL,"
                " PRIMARY KEY (day, station, slot, part_number, idx, step))%1")
            .arg(rowid),
    };
    if (t.postgres) {
        // Cables whose first run arrived (`added`) or left (`removed`).
        auto firsts = [&](const char *table, const char *sign) {
            return columns + "SELECT " + day("a.started") +
                   ", a.station, COALESCE(a.slot, 0), COALESCE(r.part_number, ''), 0, 0, 0, 0, " +
                   sign + "COUNT(*), " + sign +
                   "COUNT(*) FILTER (WHERE a.verdict = 'OK'), MAX(a.started),"
                   " (array_agg(r.slot_name ORDER BY a.started DESC, a.run_id DESC))[1]"
                   " FROM " + table + " a JOIN runs r ON r.run_id = a.run_id"
                   " GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4" + addFirsts + ";";
        };
        steps.insert(steps.end(), {
            "CREATE FUNCTION cabletest_tally_parts() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN " +
                columns + "SELECT " + day("a.started") +
                ", a.station, COALESCE(a.slot, 0), COALESCE(a.part_number, ''), COUNT(*),"
                " COUNT(*) FILTER (WHERE a.verdict = 'OK'),"
                " COUNT(*) FILTER (WHERE a.verdict = 'NG'),"
                " COUNT(*) FILTER (WHERE a.verdict = 'cancelled'), 0, 0, MAX(a.started),"
                " (array_agg(a.slot_name ORDER BY a.started DESC, a.run_id DESC))[1]"
                " FROM added a GROUP BY 1, 2, 3, 4 ORDER BY 1, 2, 3, 4" +
                addRuns + "; RETURN NULL; END $$",
            "CREATE TRIGGER runs_tally_parts AFTER INSERT ON runs REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_parts()",
            "CREATE FUNCTION cabletest_tally_first_parts_added() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN " +
                firsts("added", "") + " RETURN NULL; END $$",
            "CREATE TRIGGER cable_first_parts_added AFTER INSERT ON cable_first"
            " REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_first_parts_added()",
            "CREATE FUNCTION cabletest_tally_first_parts_moved() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN " +
                firsts("removed", "-") + " " + firsts("added", "") + " RETURN NULL; END $$",
            "CREATE TRIGGER cable_first_parts_moved AFTER UPDATE ON cable_first"
            " REFERENCING OLD TABLE AS removed NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_first_parts_moved()",
            // As day_failures (cabletest_tally_failure), by slot and part.
            "CREATE FUNCTION cabletest_tally_failure_parts() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN"
            " WITH firsts AS (SELECT a.run_id, MIN(a.idx) AS idx,"
            " (array_agg(a.last_caption ORDER BY a.idx))[1] AS last_caption,"
            " array_agg(a.idx) AS added FROM added a WHERE a.result = 'failed' GROUP BY a.run_id),"
            " ng AS (SELECT f.run_id, f.idx, f.last_caption, f.added, " +
                day("r.started") +
                " AS day, r.station, COALESCE(r.slot, 0) AS slot,"
                " COALESCE(r.part_number, '') AS part FROM firsts f JOIN runs r"
                " ON r.run_id = f.run_id WHERE r.verdict = 'NG'),"
                " earlier AS (SELECT DISTINCT ON (i.run_id) i.run_id, i.idx, i.last_caption"
                " FROM ng JOIN items i ON i.run_id = ng.run_id AND i.result = 'failed'"
                " WHERE i.idx <> ALL (ng.added) ORDER BY i.run_id, i.idx),"
                " changes AS (SELECT ng.day, ng.station, ng.slot, ng.part, ng.idx,"
                " ng.last_caption AS step, 1 AS n"
                " FROM ng LEFT JOIN earlier b ON b.run_id = ng.run_id"
                " WHERE b.run_id IS NULL OR b.idx > ng.idx"
                " UNION ALL SELECT ng.day, ng.station, ng.slot, ng.part, b.idx, b.last_caption, -1"
                " FROM ng JOIN earlier b ON b.run_id = ng.run_id WHERE b.idx > ng.idx)"
                " INSERT INTO part_failures AS f (" +
                key +
                ", idx, step, runs)"
                " SELECT day, station, slot, part, idx, step, SUM(n) FROM changes"
                " GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6 ON CONFLICT (" +
                key +
                ", idx, step) DO UPDATE SET runs = f.runs + EXCLUDED.runs;"
                " RETURN NULL; END $$",
            "CREATE TRIGGER items_first_failure_parts AFTER INSERT ON items"
            " REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_failure_parts()",
        });
    } else {
        QString runsSqlite = addRuns, firstsSqlite = addFirsts,
                columnsSqlite = QString(columns).replace(" AS s", "");
        runsSqlite.replace("s.", "").replace("EXCLUDED.", "excluded.");
        firstsSqlite.replace("s.", "").replace("EXCLUDED.", "excluded.");
        const QString dNew = day("NEW.started");
        const QString addFirst = columnsSqlite + "SELECT " + dNew +
                                 ", NEW.station, COALESCE(NEW.slot, 0),"
                                 " COALESCE(r.part_number, ''), 0, 0, 0, 0, 1, NEW.verdict = 'OK',"
                                 " r.started, r.slot_name FROM runs r WHERE r.run_id = NEW.run_id" +
                                 firstsSqlite + ";";
        const QString runOf = [&] {
            return QString(day("r.started")) +
                   ", r.station, COALESCE(r.slot, 0), COALESCE(r.part_number, '')";
        }();
        steps.insert(steps.end(), {
            "CREATE TRIGGER runs_tally_parts AFTER INSERT ON runs BEGIN " + columnsSqlite +
                "VALUES (" + dNew +
                ", NEW.station, COALESCE(NEW.slot, 0), COALESCE(NEW.part_number, ''), 1,"
                " NEW.verdict = 'OK', NEW.verdict = 'NG', NEW.verdict = 'cancelled', 0, 0,"
                " NEW.started, NEW.slot_name)" +
                runsSqlite + "; END",
            "CREATE TRIGGER cable_first_parts_added AFTER INSERT ON cable_first BEGIN " +
                addFirst + " END",
            "CREATE TRIGGER cable_first_parts_moved AFTER UPDATE ON cable_first BEGIN"
            " UPDATE part_days SET cables = cables - 1, first_ok = first_ok - (OLD.verdict = 'OK')"
            " WHERE (" +
                key + ") IN (SELECT " + day("OLD.started") +
                ", OLD.station, COALESCE(OLD.slot, 0), COALESCE(r.part_number, '')"
                " FROM runs r WHERE r.run_id = OLD.run_id); " +
                addFirst + " END",
            // As items_first_failure, by slot and part.
            "CREATE TRIGGER items_first_failure_parts AFTER INSERT ON items"
            " WHEN NEW.result = 'failed' AND NOT EXISTS (SELECT 1 FROM items j"
            " WHERE j.run_id = NEW.run_id AND j.result = 'failed' AND j.idx < NEW.idx) BEGIN"
            " UPDATE part_failures SET runs = runs - 1 WHERE (" +
                key + ", idx, step) IN (SELECT " + runOf +
                ", i.idx, i.last_caption FROM runs r JOIN items i"
                " ON i.run_id = r.run_id WHERE r.run_id = NEW.run_id AND r.verdict = 'NG'"
                " AND i.result = 'failed' AND i.idx > NEW.idx ORDER BY i.idx LIMIT 1);"
                " INSERT INTO part_failures (" +
                key + ", idx, step, runs) SELECT " + runOf +
                ", NEW.idx, NEW.last_caption, 1 FROM runs r"
                " WHERE r.run_id = NEW.run_id AND r.verdict = 'NG'"
                " ON CONFLICT (" +
                key + ", idx, step) DO UPDATE SET runs = runs + 1; END",
        });
    }
    // The tallies of the runs stored already, after the triggers (as in
    // TallySteps: on a server they lock out new runs until this commits).
    const QString latestName =
        t.postgres ? "(array_agg(slot_name ORDER BY started DESC, run_id DESC))[1]"
                   : "slot_name";  // SQLite takes a bare column from the row of the MAX()
    const QString runKey =
        day("started") + ", station, COALESCE(slot, 0), COALESCE(part_number, '')";
    steps.insert(steps.end(), {
        QString(columns).replace(" AS s", "") + "SELECT " + runKey +
            ", COUNT(*), SUM(CASE WHEN verdict = 'OK' THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN verdict = 'NG' THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN verdict = 'cancelled' THEN 1 ELSE 0 END), 0, 0, MAX(started), " +
            latestName + " FROM runs GROUP BY " + runKey,
        "UPDATE part_days SET cables = n.cables, first_ok = n.ok FROM (SELECT " +
            day("f.started") +
            " AS day, f.station, COALESCE(f.slot, 0) AS slot,"
            " COALESCE(r.part_number, '') AS part, COUNT(*) AS cables,"
            " SUM(CASE WHEN f.verdict = 'OK' THEN 1 ELSE 0 END) AS ok FROM cable_first f"
            " JOIN runs r ON r.run_id = f.run_id GROUP BY 1, 2, 3, 4) n"
            " WHERE part_days.day = n.day AND part_days.station = n.station"
            " AND part_days.slot = n.slot AND part_days.part_number = n.part",
        "INSERT INTO part_failures (" + key + ", idx, step, runs) SELECT " + day("r.started") +
            ", r.station, COALESCE(r.slot, 0), COALESCE(r.part_number, ''), i.idx,"
            " i.last_caption, COUNT(*) FROM runs r JOIN items i"
            " ON i.run_id = r.run_id AND i.result = 'failed' WHERE r.verdict = 'NG'"
            " AND NOT EXISTS (SELECT 1 FROM items j WHERE j.run_id = r.run_id"
            " AND j.result = 'failed' AND j.idx < i.idx) GROUP BY 1, 2, 3, 4, 5, 6",
    });
    return steps;
}

std::vector<QString> MonthTallySteps(const Types &t) {
    const QString upsert =
        "INSERT INTO month_failures AS m (month, station, idx, step, runs) VALUES"
        " (substr(NEW.day, 1, 7), NEW.station, NEW.idx, NEW.step, %1)"
        " ON CONFLICT (month, station, idx, step) DO UPDATE SET runs = m.runs + EXCLUDED.runs;";
    std::vector<QString> steps{
        QString("CREATE TABLE month_failures (month TEXT NOT NULL, station TEXT NOT NULL,"
                " idx INTEGER NOT NULL, step TEXT NOT NULL, runs BIGINT NOT NULL,"
                " PRIMARY KEY (month, station, idx, step))%1")
            .arg(t.postgres ? "" : " WITHOUT ROWID"),
    };
    // A row of each change of a day's row: the day tallies' own order, so
    // that batches that share rows still take them in one order.
    if (t.postgres) {
        steps.insert(steps.end(), {
            "CREATE FUNCTION cabletest_tally_months() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN " +
                upsert.arg("NEW.runs - CASE WHEN TG_OP = 'UPDATE' THEN OLD.runs ELSE 0 END") +
                " RETURN NULL; END $$",
            "CREATE TRIGGER day_failures_months AFTER INSERT OR UPDATE ON day_failures"
            " FOR EACH ROW EXECUTE FUNCTION cabletest_tally_months()",
        });
    } else {
        QString sqlite = upsert;
        sqlite.replace(" AS m", "").replace("m.runs", "runs").replace("EXCLUDED.", "excluded.");
        steps.insert(steps.end(), {
            "CREATE TRIGGER day_failures_added AFTER INSERT ON day_failures BEGIN " +
                sqlite.arg("NEW.runs") + " END",
            "CREATE TRIGGER day_failures_changed AFTER UPDATE ON day_failures BEGIN " +
                sqlite.arg("NEW.runs - OLD.runs") + " END",
        });
    }
    steps.push_back(
        "INSERT INTO month_failures (month, station, idx, step, runs)"
        " SELECT substr(day, 1, 7), station, idx, step, SUM(runs) FROM day_failures"
        " GROUP BY 1, 2, 3, 4");
    return steps;
}

}  // namespace results
