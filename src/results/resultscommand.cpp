#include "resultscommand.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QTimeZone>
#include <cstdio>
#include <memory>

#include "recorder.h"
#include "resultsdb.h"
#include "resultsformat.h"
#include "stationfile.h"

namespace {

const char kUsage[] =
    "usage: cabletest results [--summary | --sync] [options]\n"
    "  (no mode)              list the stored runs, newest first\n"
    "  --summary              counts by verdict, first-pass yield, failures by item and step\n"
    "  --sync                 send the records that wait for the results server\n"
    "  --retry-set-aside      (--sync) try the records the server refused again\n"
    "  --since DATE|today     runs started at or after DATE (local time)\n"
    "  --until DATE           runs started before the end of DATE (a day counts in full)\n"
    "                         DATE is YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS] (local),\n"
    "                         the same with Z or +HH:MM, today or yesterday\n"
    "  --station NAME         runs of one station\n"
    "  --serial TEXT          runs of the cable with that serial number\n"
    "  --verdict OK|NG|cancelled\n"
    "  --limit N              at most N runs in the list\n"
    "  --format table|csv|json  (default table)\n"
    "  --results-db URL       none, sqlite:PATH or postgresql://USER@HOST:PORT/DB\n"
    "                         (default: [results] url of the station file, else\n"
    "                         $XDG_DATA_HOME/cabletest/results.db)\n"
    "  --config FILE          the station file (default $XDG_CONFIG_HOME/cabletest/station.ini)\n"
    "  --quiet                (--sync) print nothing unless records still wait\n"
    "exit: 0 done, 1 records still wait after --sync, 2 bad usage or no database,\n"
    "      3 records set aside after --sync\n";

int Usage(const QString &message) {
    std::fprintf(stderr, "cabletest: results: %s (see cabletest results --help)\n",
                 message.toLocal8Bit().constData());
    return 2;
}

int Fail(const QString &message) {
    std::fprintf(stderr, "cabletest: results: %s\n", message.toLocal8Bit().constData());
    return 2;
}

// `end` asks for the end of a day given as a bare date (the next midnight).
bool ParseTime(const QString &text, bool end, QDateTime *time) {
    QDate day;
    if (text == "today") day = QDate::currentDate();
    else if (text == "yesterday") day = QDate::currentDate().addDays(-1);
    else if (text.size() == 10) day = QDate::fromString(text, "yyyy-MM-dd");
    if (day.isValid()) {
        *time = (end ? day.addDays(1) : day).startOfDay().toUTC();
        return true;
    }
    if (text.size() < 16 || text[10] != 'T') return false;
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) return false;
    *time = t.toUTC();
    return true;
}

}  // namespace

bool TakeRunResultsOptions(QStringList *args, RunResultsOptions *options, QString *error) {
    for (int i = 1; i < args->size();) {
        const QString arg = args->at(i);
        if (arg != "--results-db" && arg != "--operator") {
            ++i;
            continue;
        }
        if (i + 1 >= args->size()) {
            *error = arg + " needs a value";
            return false;
        }
        const QString value = args->at(i + 1);
        if (arg == "--results-db") {
            results::Location location;
            QString why;
            if (!results::ParseLocation(value, &location, &why) || value.isEmpty()) {
                *error = "--results-db: " + (value.isEmpty() ? "needs a value" : why);
                return false;
            }
            options->resultsDb = value;
            options->hasResultsDb = true;
        } else {
            const bool control = std::any_of(value.begin(), value.end(),
                                             [](QChar c) { return c.category() == QChar::Other_Control; });
            if (value.trimmed().isEmpty() || control) {
                *error = "--operator takes a name on one line";
                return false;
            }
            options->operatorName = value;
            options->hasOperator = true;
        }
        args->remove(i, 2);
    }
    return true;
}

int RunResultsCommand(const QStringList &args) {
    // Qt SQL loads its drivers as plug-ins, which wants an application object.
    std::unique_ptr<QCoreApplication> app;
    static int argc = 1;
    static char name[] = "cabletest";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);

    enum { List, Summarize, Sync } mode = List;
    results::Filter filter;
    results::Format format = results::Format::Table;
    QString resultsDb, config;
    bool hasResultsDb = false, quiet = false, retrySetAside = false;
    int limit = 0;
    for (int i = 0; i < args.size(); ++i) {
        const QString arg = args[i];
        QString v;
        auto value = [&] {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--summary" || arg == "--sync") {
            if (mode != List) return Usage("--summary and --sync go alone");
            mode = arg == "--summary" ? Summarize : Sync;
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--retry-set-aside") {
            retrySetAside = true;
        } else if (arg == "--since" || arg == "--until") {
            if (!value()) return Usage(arg + " needs a value");
            QDateTime &bound = arg == "--since" ? filter.since : filter.until;
            if (!ParseTime(v, arg == "--until", &bound))
                return Usage(QString("%1 takes YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS][Z], today or "
                                     "yesterday, got '%2'")
                                 .arg(arg, v));
        } else if (arg == "--station" || arg == "--serial") {
            if (!value() || v.isEmpty()) return Usage(arg + " needs a value");
            (arg == "--station" ? filter.station : filter.serial) = v;
        } else if (arg == "--verdict") {
            if (!value()) return Usage(arg + " needs a value");
            core::Verdict verdict{};
            bool found = false;
            for (core::Verdict c : {core::Verdict::OK, core::Verdict::NG, core::Verdict::Cancelled})
                if (v.compare(core::VerdictName(c), Qt::CaseInsensitive) == 0) {
                    verdict = c;
                    found = true;
                }
            if (!found) return Usage(QString("--verdict takes OK, NG or cancelled, got '%1'").arg(v));
            filter.verdict = verdict;
        } else if (arg == "--format") {
            if (!value() || !results::ParseFormat(v, &format))
                return Usage(QString("--format takes table, csv or json, got '%1'").arg(v));
        } else if (arg == "--limit") {
            bool ok = false;
            if (value()) limit = v.toInt(&ok);
            if (!ok || limit < 1) return Usage(QString("--limit takes a count from 1, got '%1'").arg(v));
        } else if (arg == "--results-db") {
            if (!value() || v.isEmpty()) return Usage("--results-db needs a value");
            resultsDb = v;
            hasResultsDb = true;
        } else if (arg == "--config") {
            if (!value() || v.isEmpty()) return Usage("--config needs a file");
            config = v;
        } else {
            return Usage(QString("unknown option '%1'").arg(arg));
        }
    }
    if (filter.since.isValid() && filter.until.isValid() && filter.since >= filter.until)
        return Usage("--since must lie before --until");
    if (retrySetAside && mode != Sync) return Usage("--retry-set-aside goes with --sync");

    // The station file matters only for its [results] url.
    StationSettings station;
    QString error;
    if ((!hasResultsDb || !config.isEmpty()) &&
        !LoadStationFile(config.isEmpty() ? DefaultStationFilePath() : config, &station, &error))
        return Fail(error);
    results::RecorderConfig where;
    if (!results::RecorderConfig::Resolve(hasResultsDb ? resultsDb : QString(), station.resultsUrl,
                                          &where, &error))
        return Fail(error);

    if (mode == Sync) {
        if (!where.Forwards()) {
            if (!quiet)
                std::printf("no results server is configured (%s): nothing to send\n",
                            where.target.Display().toLocal8Bit().constData());
            return 0;
        }
        results::ResultsRecorder recorder(where);
        results::ForwardResult sent;
        const bool ok = recorder.Forward(&sent, &error, retrySetAside);
        if (sent.busy) {
            // The forwarder that runs sends these records too.
            if (!quiet)
                std::printf("another cabletest%s is sending the records of %s; nothing done\n",
                            sent.busyPid > 0 ? qPrintable(QString(" (PID %1)").arg(sent.busyPid)) : "",
                            where.localPath.toLocal8Bit().constData());
            return 0;
        }
        for (const results::SetAsideRun &run : sent.setAside)
            std::fprintf(stderr, "cabletest: results: run %s set aside, refused by %s: %s\n",
                         run.runId.toLocal8Bit().constData(),
                         where.target.Display().toLocal8Bit().constData(),
                         run.reason.toLocal8Bit().constData());
        if (!ok) {
            std::fprintf(stderr, "cabletest: results: sent %d record(s); %s\n", sent.sent,
                         error.toLocal8Bit().constData());
            return 1;
        }
        if (!sent.setAside.empty()) {
            std::fprintf(stderr,
                         "cabletest: results: sent %d record(s); %d set aside wait for "
                         "--sync --retry-set-aside once the server takes them\n",
                         sent.sent, int(sent.setAside.size()));
            return 3;
        }
        if (!quiet)
            std::printf("sent %d record(s) to %s; none waits\n", sent.sent,
                        where.target.Display().toLocal8Bit().constData());
        return 0;
    }

    // With a server, what waits in the local file is said beside the summary.
    QString queueLine;
    if (mode == Summarize && where.Forwards()) {
        results::QueueState queue;
        QString why;
        queueLine = results::ReadQueueState(where.localPath, &queue, &why)
                        ? results::DescribeQueue(queue)
                        : why;
    }
    auto sayQueue = [&](bool onStdout) {
        if (queueLine.isEmpty()) return;
        const QByteArray line = (queueLine + "\n").toLocal8Bit();
        std::fputs(line.constData(), onStdout ? stdout : stderr);
    };

    if (where.target.kind == results::Location::None)
        return Fail("--results-db none: no results are stored, so none can be shown");
    auto db = results::ResultsDb::Open(where.target, results::ResultsDb::Mode::Existing, &error);
    if (!db) {
        const int code = Fail(error);
        sayQueue(false);
        return code;
    }
    QByteArray out;
    if (mode == Summarize) {
        results::Summary summary;
        if (!db->Summarize(filter, &summary, &error)) {
            const int code = Fail(error);
            sayQueue(false);
            return code;
        }
        out = results::FormatSummary(summary, format);
    } else {
        std::vector<results::RunRow> rows;
        if (!db->ListRuns(filter, limit, &rows, &error)) return Fail(error);
        out = results::FormatRuns(rows, format);
    }
    std::fwrite(out.constData(), 1, out.size(), stdout);
    if (format == results::Format::Table) {
        if (!queueLine.isEmpty()) std::fputs("\n", stdout);
        sayQueue(true);
    } else {
        sayQueue(false);  // machine-read output stays as it is
    }
    return std::fflush(stdout) == 0 ? 0 : 2;
}
