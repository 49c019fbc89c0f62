#include "resultscommand.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTimeZone>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "certificate.h"
#include "exitcodes.h"
#include "measurementsformat.h"
#include "recorder.h"
#include "releasecommand.h"
#include "resultsdb.h"
#include "resultsformat.h"
#include "retestlimit.h"
#include "stationfile.h"

namespace {

// The options of `cabletest results`, one row each: the parser and the help
// text are made from this table.
struct ResultsOption {
    // The help prints names.first() and the check for repeated options looks it up, so an alias
    // such as "h" must come after it.
    QStringList names;  // the long name first
    // Must be "" and not null for a switch: the code tests *o.value, and an empty value name makes
    // QCommandLineOption a flag.
    const char *value;  // the placeholder of its value; empty for a switch
    const char *help;   // may hold '\n' for further lines
};

const ResultsOption kOptions[] = {
    {{"summary"}, "", "counts by verdict, first-pass yield, failures by item and step"},
    {{"sync"},
     "",
     "send the records that wait for the results server, and\n"
     "the messages to the factory ([cfx])"},
    {{"events"},
     "",
     "list the audit trail: what changed the meaning of an OK,\n"
     "oldest first (takes --from, --to, --kind, --station, --slot)"},
    {{"certificate"}, "RUN-ID", "write the certificate of a stored run: one page of PDF"},
    {{"out"},
     "FILE",
     "(--certificate) the file to write, or a folder to write it\n"
     "in under its own name (default: the current folder)"},
    {{"by-part"}, "", "(--summary) the figures of each part number"},
    {{"retry-set-aside"},
     "",
     "(--sync) try the records the server (and the messages the\n"
     "broker) refused again"},
    {{"release"},
     "SERIAL",
     "lift the retest limit of the cable SERIAL (takes --reason\n"
     "and --engineer; the password is read from the terminal,\n"
     "or from standard input when that is not one)"},
    {{"retests"},
     "SERIAL",
     "the NG runs of the cable SERIAL that count toward the retest\n"
     "limit of --profile NAME: on the results server, with this\n"
     "station's runs not sent yet (table or json)"},
    {{"profile"}, "NAME", "(--retests) the profile whose runs count"},
    {{"reason"}, "TEXT", "(--release) why the cable may be tested again"},
    {{"engineer"}, "USER", "(--release) the engineer who releases it"},
    {{"measurements"},
     "",
     "statistics of each measurement, or of the NAMEs after the\n"
     "options: n, mean, sd, min, max, shares marginal and failed, Cpk"},
    {{"by"},
     "day|station|slot|part",
     "(--measurements) one line per UTC day, station, slot or part"},
    {{"since"}, "DATE", "runs started at or after DATE (local time)"},
    {{"until"},
     "DATE",
     "runs started before the end of DATE (a day counts in full)\n"
     "DATE is YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS] (local),\n"
     "the same with Z or +HH:MM, today or yesterday"},
    {{"from"}, "DATE", "the same as --since"},
    {{"to"}, "DATE", "the same as --until"},
    {{"kind"},
     "KIND",
     "(--events) events of one kind: profile, unlock, lock,\n"
     "unlock-failed, binding, image-loaded, image-edited,\n"
     "image-written, station-saved, wrong-product,\n"
     "retest-released, release-failed, sign-in, sign-out"},
    {{"station"}, "NAME", "runs of one station"},
    {{"serial"}, "TEXT", "runs of the cable with that serial number"},
    {{"verdict"}, "OK|NG|cancelled|error", "runs with that verdict"},
    {{"slot"}, "N", "runs of the station's test slot N (1 to 16)"},
    {{"part"}, "TEXT", "runs tested with a profile of that part number"},
    {{"limit"}, "N", "at most N runs in the list"},
    {{"format"}, "table|csv|json", "how the list or the summary is printed (default table)"},
    {{"results-db"},
     "URL",
     "none, sqlite:PATH or postgresql://USER@HOST:PORT/DB\n"
     "(default: [results] url of the station file, else\n"
     "$XDG_DATA_HOME/cabletest/results.db)"},
    {{"config"}, "FILE", "the station file (default $XDG_CONFIG_HOME/cabletest/station.ini)"},
    {{"quiet"}, "", "(--sync) print nothing unless records still wait"},
    {{"help", "h"}, "", "print this text, then exit"},
};

QString HelpText() {
    constexpr qsizetype kHelpColumn = 25;
    QString text =
        "usage: cabletest results [--summary | --sync | --events | --certificate RUN-ID]\n"
        "                         [options]\n"
        "       cabletest results --release SERIAL --reason TEXT --engineer USER\n"
        "       cabletest results --measurements [options] [NAME...]\n"
        "       cabletest results --retests SERIAL --profile NAME [--format json]\n"
        "  (no mode)              list the stored runs, newest first\n";
    for (const ResultsOption &o : kOptions) {
        QString head = "  --" + o.names.first();
        if (*o.value) head += QString(" ") + o.value;
        const QStringList lines = QString(o.help).split('\n');
        for (const QString &line : lines) {
            text += (head.size() + 2 > kHelpColumn ? head + "\n" + QString(kHelpColumn, ' ')
                                                   : head.leftJustified(kHelpColumn)) +
                    line + "\n";
            head.clear();
        }
    }
    text += QString("%1 may also stand before the word results.\n")
                .arg(QStringList{std::begin(kResultsGlobalOptions), std::end(kResultsGlobalOptions)}
                         .join(" and "));
    text +=
        "exit: 0 done, 1 records or messages still wait after --sync, or records after\n"
        "      --release, 2 bad usage, no database, output that cannot be written or a\n"
        "      release refused, 3 records or messages set aside after --sync\n";
    return text;
}

int Usage(const QString &message) {
    std::fprintf(stderr, "%sresults: %s (see cabletest results --help)\n", core::kErrorLinePrefix,
                 results::TerminalText(message).toLocal8Bit().constData());
    return 2;
}

int Fail(const QString &message) {
    std::fprintf(stderr, "%sresults: %s\n", core::kErrorLinePrefix,
                 results::TerminalText(message).toLocal8Bit().constData());
    return 2;
}

// Writes `bytes` to standard output at once, so that a full disk or a
// closed pipe is reported with the system's reason. False after the message.
bool Print(const QByteArray &bytes) {
    // Cleared so that an older error is not blamed; EIO stands in when the failed call sets no
    // reason.
    errno = 0;
    if (std::fwrite(bytes.constData(), 1, bytes.size(), stdout) == std::size_t(bytes.size()) &&
        std::fflush(stdout) == 0)
        return true;
    Fail(QString("cannot write standard output: %1").arg(std::strerror(errno ? errno : EIO)));
    return false;
}

// What the parser refused, as one line in this program's words.
QString ParseError(const QCommandLineParser &parser, const QStringList &args) {
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        // The option as it was typed, without a value.
        for (const QString &arg : args) {
            // Words after "--" are positional, so none of them can be the unknown option.
            if (arg == "--") break;
            const QString name = arg.section('=', 0, 0);
            // Qt reports the bare name: for "--foo=3" it gives "foo", which matches "--foo" here
            // once the dashes are stripped, and the message shows "--foo".
            if (name.startsWith('-') && QString(name).remove(QRegularExpression("^--?")) == unknown.first())
                return QString("unknown option '%1'").arg(name);
        }
        return QString("unknown option '--%1'").arg(unknown.first());
    }
    // These patterns fit Qt's English wording. Any other text falls through and is shown as Qt
    // gave it.
    static const QRegularExpression missing("^Missing value after '(.*)'\\.$");
    static const QRegularExpression unexpected("^Unexpected value after '(.*)'\\.$");
    const QString text = parser.errorText();
    if (const auto m = missing.match(text); m.hasMatch()) return m.captured(1) + " needs a value";
    if (const auto m = unexpected.match(text); m.hasMatch()) return m.captured(1) + " takes no value";
    return text;
}

// `end` asks for the end of a day given as a bare date (the next midnight).
bool ParseTime(const QString &text, bool end, QDateTime *time) {
    QDate day;
    if (text == "today") day = QDate::currentDate();
    else if (text == "yesterday") day = QDate::currentDate().addDays(-1);
    else if (text.size() == 10) day = QDate::fromString(text, "yyyy-MM-dd");
    // The day is added before startOfDay(), so `end` gives the next local midnight even when the
    // day has 23 or 25 hours. For --until today that is tomorrow's midnight, and the filter's
    // "started < until" then takes in all of today.
    if (day.isValid()) {
        *time = (end ? day.addDays(1) : day).startOfDay().toUTC();
        return true;
    }
    // "YYYY-MM-DDTHH:MM" has 16 characters with the T at index 10; the length test comes first so
    // that text[10] exists. A ten-character text that is no real date ends here too.
    if (text.size() < 16 || text[10] != 'T') return false;
    // Without Z or an offset the time is read as local. A given time is an exact instant, so `end`
    // plays no part.
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) return false;
    *time = t.toUTC();
    return true;
}

// The certificate of stored run `runId` to `out`: a file, or a folder
// (one that exists, or a path ending in '/') to write it in under its own
// name; empty is the current folder.
int WriteCertificate(results::ResultsDb &db, const QString &runId, const QString &out) {
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return Fail("--certificate: a page is laid out with the fonts of a QGuiApplication, and "
                    "none was made");
    results::StoredRun run;
    QString error;
    if (!db.LoadRun(runId, &run, &error)) return Fail(error);
    if (!run.record.verdict) return Fail(QString("run %1 has no verdict").arg(runId));
    QString path;
    const bool folder = out.isEmpty() || out.endsWith('/') || QFileInfo(out).isDir();
    const bool written = folder ? certificate::WriteInto(run.record, out.isEmpty() ? "." : out,
                                                         &path, &error)
                                : certificate::Write(run.record, path = out, &error);
    if (!written) return Fail(error);
    return Print(QString("certificate of run %1 written to %2\n").arg(runId, path).toLocal8Bit()) ? 0
                                                                                                 : 2;
}

// Whether `args` ask for a certificate, before they are parsed: laying one
// out needs a QGuiApplication, which must be made first.
bool AsksForCertificate(const QStringList &args) {
    for (const QString &arg : args) {
        if (arg == "--") break;
        const QString name = arg.section('=', 0, 0);
        if (name == "--certificate" || name == "-certificate") return true;
    }
    return false;
}

// Sends the waiting records to the server; the exit code of --sync.
int SyncRecords(const results::RecorderConfig &where, bool retrySetAside, bool quiet) {
    QString error;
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
        std::fprintf(stderr, "%sresults: run %s set aside, refused by %s: %s\n",
                     core::kErrorLinePrefix, run.runId.toLocal8Bit().constData(),
                     where.target.Display().toLocal8Bit().constData(),
                     results::TerminalText(run.reason).toLocal8Bit().constData());
    if (!ok) {
        std::fprintf(stderr, "%sresults: sent %d record(s); %s\n", core::kErrorLinePrefix,
                     sent.sent, error.toLocal8Bit().constData());
        return 1;
    }
    if (!sent.setAside.empty()) {
        std::fprintf(stderr,
                     "%sresults: sent %d record(s); %d set aside wait for "
                     "--sync --retry-set-aside once the server takes them\n",
                     core::kErrorLinePrefix, sent.sent, int(sent.setAside.size()));
        return 3;
    }
    if (!quiet)
        std::printf("sent %d record(s)%s to %s; none waits\n", sent.sent,
                    sent.eventsSent > 0
                        ? qPrintable(QString(" and %1 audit event(s)").arg(sent.eventsSent))
                        : "",
                    where.target.Display().toLocal8Bit().constData());
    return 0;
}

// Delivers the waiting messages to the factory; the exit code of --sync.
int SyncMessages(const results::RecorderConfig &where, bool retrySetAside, bool quiet) {
    QString error;
    results::ResultsRecorder recorder(where);
    results::ForwardResult sent;
    const bool ok = recorder.SendMessages(&sent, &error, retrySetAside);
    if (sent.busy) {
        if (!quiet)
            std::printf("another cabletest%s is sending the messages of %s; nothing done\n",
                        sent.busyPid > 0 ? qPrintable(QString(" (PID %1)").arg(sent.busyPid)) : "",
                        where.localPath.toLocal8Bit().constData());
        return 0;
    }
    for (const results::SetAsideMessage &m : sent.messagesSetAside)
        std::fprintf(stderr, "%sresults: message %s (%s) set aside: %s\n", core::kErrorLinePrefix,
                     m.uniqueId.toLocal8Bit().constData(), m.messageName.toLocal8Bit().constData(),
                     results::TerminalText(m.reason).toLocal8Bit().constData());
    if (!ok) {
        std::fprintf(stderr, "%sresults: delivered %d message(s); %s\n", core::kErrorLinePrefix,
                     sent.messagesSent, results::TerminalText(error).toLocal8Bit().constData());
        return 1;
    }
    if (!sent.messagesSetAside.empty()) {
        std::fprintf(stderr,
                     "%sresults: delivered %d message(s); %d set aside wait for "
                     "--sync --retry-set-aside\n",
                     core::kErrorLinePrefix, sent.messagesSent, int(sent.messagesSetAside.size()));
        return 3;
    }
    if (!quiet)
        std::printf("delivered %d message(s) to the factory; none waits\n", sent.messagesSent);
    return 0;
}

int RunCommand(const QStringList &args) {
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const ResultsOption &o : kOptions)
        parser.addOption(QCommandLineOption(o.names, o.help, o.value));
    if (!parser.parse(QStringList{"cabletest"} + args)) return Usage(ParseError(parser, args));
    const bool measurements = parser.isSet("measurements");
    if (!measurements && !parser.positionalArguments().isEmpty())
        return Usage(QString("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    for (const ResultsOption &o : kOptions)
        if (*o.value && parser.values(o.names.first()).size() > 1)
            return Usage(QString("--%1 is given more than once").arg(o.names.first()));
    if (parser.isSet("help")) return Print(HelpText().toUtf8()) ? 0 : 2;

    // The one value of an option that takes one, empty when not given.
    auto value = [&](const char *name) { return parser.value(name); };

    enum { List, Summarize, Sync, Events, Certificate } mode = List;
    if (parser.isSet("summary") && parser.isSet("sync")) return Usage("--summary and --sync go alone");
    if (parser.isSet("certificate")) {
        for (const char *name :
             {"summary",      "sync",  "events",  "since",           "until",   "from",
              "to",           "kind",  "station", "serial",          "verdict", "slot",
              "part",         "limit", "format",  "retry-set-aside", "quiet",   "by-part",
              "measurements", "by"})
            if (parser.isSet(name))
                return Usage(QString("--%1 does not go with --certificate").arg(name));
        if (value("certificate").isEmpty()) return Usage("--certificate needs a value");
        mode = Certificate;
    } else if (parser.isSet("out")) {
        return Usage("--out goes with --certificate");
    }
    if (parser.isSet("events") && (parser.isSet("summary") || parser.isSet("sync")))
        return Usage("--events goes alone, without --summary or --sync");
    // A release goes alone: it changes what the other modes read.
    const bool release = parser.isSet("release");
    if (release) {
        for (const ResultsOption &o : kOptions)
            if (parser.isSet(o.names.first()) &&
                !QStringList{"release", "reason", "engineer", "config", "results-db"}.contains(
                    o.names.first()))
                return Usage(QString("--%1 does not go with --release").arg(o.names.first()));
        for (const char *name : {"release", "reason", "engineer"})
            if (value(name).trimmed().isEmpty())
                return Usage(QString("--release needs --%1 with a value")
                                 .arg(std::strcmp(name, "release") == 0 ? "release SERIAL" : name));
    } else {
        for (const char *name : {"reason", "engineer"})
            if (parser.isSet(name)) return Usage(QString("--%1 goes with --release").arg(name));
    }
    const bool retests = parser.isSet("retests");
    if (retests) {
        for (const ResultsOption &o : kOptions)
            if (parser.isSet(o.names.first()) &&
                !QStringList{"retests", "profile", "format", "config", "results-db"}.contains(
                    o.names.first()))
                return Usage(QString("--%1 does not go with --retests").arg(o.names.first()));
        for (const char *name : {"retests", "profile"})
            if (value(name).trimmed().isEmpty())
                return Usage(QString("--retests needs --%1 with a value")
                                 .arg(std::strcmp(name, "retests") == 0 ? "retests SERIAL" : name));
    } else if (parser.isSet("profile")) {
        return Usage("--profile goes with --retests");
    }
    if (parser.isSet("summary")) mode = Summarize;
    if (parser.isSet("sync")) mode = Sync;
    if (parser.isSet("events")) mode = Events;
    if (measurements && (parser.isSet("summary") || parser.isSet("sync") || parser.isSet("events")))
        return Usage("--measurements goes alone, without --summary, --sync or --events");
    results::MeasurementGroup by = results::MeasurementGroup::None;
    if (parser.isSet("by")) {
        if (!measurements) return Usage("--by goes with --measurements");
        if (!results::ParseMeasurementGroup(value("by"), &by))
            return Usage(
                QString("--by takes day, station, slot or part, got '%1'").arg(value("by")));
    }
    if (measurements && parser.isSet("limit"))
        return Usage("--limit does not go with --measurements");
    // --from and --to are other names of --since and --until.
    for (const auto &[alias, name] : {std::pair{"from", "since"}, std::pair{"to", "until"}})
        if (parser.isSet(alias) && parser.isSet(name))
            return Usage(QString("--%1 and --%2 are the same option").arg(alias, name));
    auto timeOption = [&](const char *name) {
        return parser.isSet(name) ? name : std::strcmp(name, "since") == 0 ? "from" : "to";
    };
    const bool quiet = parser.isSet("quiet");
    const bool retrySetAside = parser.isSet("retry-set-aside");

    results::Filter filter;
    for (const char *base : {"since", "until"}) {
        const char *name = timeOption(base);
        if (!parser.isSet(name)) continue;
        const bool until = std::strcmp(base, "until") == 0;
        if (!ParseTime(value(name), until, until ? &filter.until : &filter.since))
            return Usage(QString("--%1 takes YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS][Z], today or "
                                 "yesterday, got '%2'")
                             .arg(name, value(name)));
    }
    for (const char *name : {"station", "serial", "part", "results-db", "config"})
        if (parser.isSet(name) && value(name).isEmpty())
            return Usage(QString("--%1 needs a value").arg(name));
    filter.station = value("station");
    filter.serial = value("serial");
    filter.partNumber = value("part");
    if (parser.isSet("verdict")) {
        bool found = false;
        for (core::Verdict c : {core::Verdict::OK, core::Verdict::NG, core::Verdict::Cancelled,
                                core::Verdict::Error})
            if (value("verdict").compare(core::VerdictName(c), Qt::CaseInsensitive) == 0) {
                filter.verdict = c;
                found = true;
            }
        if (!found)
            return Usage(
                QString("--verdict takes OK, NG, cancelled or error, got '%1'").arg(value("verdict")));
    }
    if (parser.isSet("slot")) {
        bool ok = false;
        const int slot = value("slot").toInt(&ok);
        if (!ok || slot < 1 || slot > 16)
            return Usage(QString("--slot takes a slot number from 1 to 16, got '%1'").arg(value("slot")));
        filter.slot = slot;
    }
    results::Format format = results::Format::Table;
    if (parser.isSet("format") && !results::ParseFormat(value("format"), &format))
        return Usage(QString("--format takes table, csv or json, got '%1'").arg(value("format")));
    int limit = 0;
    if (parser.isSet("limit")) {
        bool ok = false;
        limit = value("limit").toInt(&ok);
        if (!ok || limit < 1)
            return Usage(QString("--limit takes a count from 1, got '%1'").arg(value("limit")));
    }
    if (filter.since.isValid() && filter.until.isValid() && filter.since >= filter.until)
        return Usage("--since must lie before --until");
    if (retrySetAside && mode != Sync) return Usage("--retry-set-aside goes with --sync");
    if (parser.isSet("by-part") && mode != Summarize) return Usage("--by-part goes with --summary");
    results::EventFilter eventFilter;
    if (mode == Events) {
        for (const char *name : {"serial", "verdict", "limit"})
            if (parser.isSet(name))
                return Usage(QString("--%1 does not go with --events").arg(name));
        eventFilter.since = filter.since;
        eventFilter.until = filter.until;
        eventFilter.station = filter.station;
        eventFilter.slot = filter.slot;
    }
    if (parser.isSet("kind")) {
        if (mode != Events) return Usage("--kind goes with --events");
        core::AuditKind kind{};
        if (!core::ParseAuditKind(value("kind").toStdString(), &kind)) {
            QStringList names;
            for (const core::AuditKindName &k : core::kAuditKinds) names << k.name;
            return Usage(QString("--kind takes %1, got '%2'").arg(names.join(", "), value("kind")));
        }
        eventFilter.kind = kind;
    }

    // The station file matters only for its [results] url.
    const QString config = value("config"), resultsDb = value("results-db");
    const bool hasResultsDb = parser.isSet("results-db");
    StationSettings station;
    QString error;
    if ((!hasResultsDb || !config.isEmpty()) &&
        !LoadStationFile(config.isEmpty() ? DefaultStationFilePath() : config, &station, &error))
        return Fail(error);
    results::RecorderConfig where;
    if (!results::RecorderConfig::Resolve(hasResultsDb ? resultsDb : QString(), station.resultsUrl,
                                          &where, &error))
        return Fail(error);

    if (retests) {
        if (format == results::Format::Csv) return Usage("--retests prints a table or json");
        results::RetestCount count;
        if (!results::CountRetests(where, value("retests"), value("profile"), &count, &error))
            return Fail(error);
        return Print(results::FormatRetests(count, where.Forwards(), format)) ? 0 : 2;
    }
    if (release)
        return results::RunRelease(where, station,
                                   {value("release"), value("reason"), value("engineer")});
    if (!where.UseCfx(station.cfx, station.name,
                      config.isEmpty() ? DefaultStationFilePath() : config, &error))
        return Fail(error);

    if (mode == Sync) {
        if (!where.Forwards() && !where.SendsMessages()) {
            if (!quiet)
                std::printf("no results server is configured (%s): nothing to send\n",
                            where.target.Display().toLocal8Bit().constData());
            return 0;
        }
        const int records = where.Forwards() ? SyncRecords(where, retrySetAside, quiet) : 0;
        const int messages = where.SendsMessages() ? SyncMessages(where, retrySetAside, quiet) : 0;
        return records == 1 || messages == 1 ? 1 : std::max(records, messages);
    }

    // With a server, what waits in the local file is said beside the summary.
    QString queueLine;
    if (mode == Summarize && (where.Forwards() || where.SendsMessages())) {
        results::QueueState queue;
        QString why;
        const bool read = results::ReadQueueState(where.localPath, &queue, &why);
        // Without a server every record is the file's own: none waits.
        if (read && !where.Forwards()) {
            const results::QueueState all = queue;
            queue = {};
            queue.messagesWaiting = all.messagesWaiting;
            queue.messagesSetAside = all.messagesSetAside;
            queue.messageError = all.messageError;
            queue.messageErrorAt = all.messageErrorAt;
        }
        // The reasons come from the server: shown like the table's cells.
        queueLine = results::TerminalText(read ? results::DescribeQueue(queue) : why);
    }
    // On standard error where the table is not printed or is read by a machine.
    auto sayQueue = [&] {
        if (!queueLine.isEmpty()) std::fputs((queueLine + "\n").toLocal8Bit().constData(), stderr);
    };

    if (where.target.kind == results::Location::None)
        return Fail("--results-db none: no results are stored, so none can be shown");
    // A reader never changes the database: an older schema is read as it
    // is, and nothing is created.
    auto db = results::ResultsDb::Open(where.target, results::ResultsDb::Mode::ReadOnly, &error);
    if (!db) {
        const int code = Fail(error);
        sayQueue();
        return code;
    }
    if (mode == Certificate) return WriteCertificate(*db, value("certificate"), value("out"));
    if (measurements) {
        std::vector<results::MeasurementStat> stats;
        std::vector<results::MeasurementGroup> groups;
        if (by != results::MeasurementGroup::None) groups.push_back(by);
        if (!db->MeasurementStats(filter, parser.positionalArguments(), groups, &stats, &error))
            return Fail(error);
        if (!Print(results::FormatMeasurements(stats, by, format))) return 2;
    } else if (mode == Summarize && parser.isSet("by-part")) {
        results::Summary all;
        std::vector<results::PartYield> parts;
        if (!db->SummarizeByPart(filter, &parts, &error) ||
            (filter.partNumber.isEmpty() && !db->Summarize(filter, &all, &error)))
            return Fail(error);
        // Runs without a profile: those of the whole range that no part has.
        qint64 others = 0;
        if (filter.partNumber.isEmpty()) {
            others = all.runs;
            for (const results::PartYield &p : parts) others -= p.summary.runs;
        }
        if (!Print(results::FormatPartSummary(parts, others, format))) return 2;
    } else if (mode == Summarize) {
        results::Summary summary;
        if (!db->Summarize(filter, &summary, &error) ||
            !db->CountPartialRuns(filter, &summary.partialRuns, &error)) {
            const int code = Fail(error);
            sayQueue();
            return code;
        }
        if (!Print(results::FormatSummary(summary, format))) return 2;
    } else if (mode == Events) {
        std::vector<results::StoredEvent> events;
        if (!db->ListEvents(eventFilter, &events, &error)) return Fail(error);
        if (!Print(results::FormatEvents(events, format))) return 2;
    } else {
        // Written as it is read, so that a list of any length fits in memory
        // and its first lines come at once. Print() says why output failed.
        bool printed = true;
        results::RunsWriter writer(format, [&](const QByteArray &piece) {
            return printed = Print(piece);
        });
        if (!db->ForEachRun(
                filter, limit,
                [&](const results::RunRow &row, QString *) { return writer.Add(row); }, &error))
            return printed ? Fail(error) : 2;
        if (!writer.Finish()) return 2;
    }
    if (format != results::Format::Table) {
        sayQueue();  // machine-read output stays as it is
        return 0;
    }
    return queueLine.isEmpty() || Print(("\n" + queueLine + "\n").toLocal8Bit()) ? 0 : 2;
}

}  // namespace

int RunResultsCommand(const QStringList &args) {
    // Qt SQL loads its drivers as plug-ins, which wants an application object.
    std::unique_ptr<QCoreApplication> app;
    static int argc = 1;
    static char name[] = "cabletest";
    static char *argv[] = {name, nullptr};
    // A certificate is laid out with the fonts of a QGuiApplication; the
    // minimal platform (with its fonts enabled) gives them without a display
    // and opens no window.
    static char platformOption[] = "-platform", minimal[] = "minimal:enable_fonts";
    static char *guiArgv[] = {name, platformOption, minimal, nullptr};
    static int guiArgc = 3;
    if (!QCoreApplication::instance()) {
        if (AsksForCertificate(args)) {
            // What the platform says of itself (a missing XDG_RUNTIME_DIR)
            // is no news to the one who asked for a file; what failed is
            // said by the command's own line.
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
                if (type >= QtCriticalMsg)
                    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
            });
            app = std::make_unique<QGuiApplication>(guiArgc, guiArgv);
        }
        else
            app = std::make_unique<QCoreApplication>(argc, argv);
    }
    const int code = RunCommand(args);
    // Whatever was printed without Print() is checked here.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return code;
    if (code != 2)  // Print() has said it already
        Fail(QString("cannot write standard output: %1").arg(std::strerror(errno ? errno : EIO)));
    return code == 0 ? 2 : code;
}
