#include "recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "forwardlock.h"
#include "timetext.h"

namespace results {

namespace {

std::atomic<int> queueReads{0};

QString Records(qint64 n) {
    return n == 1 ? QString("1 record") : QString("%1 records").arg(n);
}

}  // namespace

bool RecorderConfig::Resolve(const QString &option, const QString &stationUrl,
                             RecorderConfig *config, QString *error) {
    RecorderConfig c;
    const bool fromOption = !option.isEmpty();
    c.url = fromOption ? option : stationUrl;
    if (!ParseLocation(c.url, &c.target, error)) {
        *error = (fromOption ? "--results-db: " : "[results] url: ") + *error;
        return false;
    }
    if (c.target.kind == Location::Sqlite) c.localPath = c.target.path;
    if (c.target.kind == Location::Postgres) c.localPath = DefaultSqlitePath();
    *config = c;
    return true;
}

bool ReadQueueState(const QString &localPath, QueueState *state, QString *error) {
    *state = {};
    if (!QFileInfo::exists(localPath)) return true;
    const QString name = QString("cabletest-queue-%1").arg(++queueReads);
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(localPath);
        db.setConnectOptions("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000");
        auto fail = [&](const QSqlError &e) {
            *error =
                QString("cannot read the records waiting in %1: %2")
                    .arg(localPath, e.databaseText().isEmpty() ? e.driverText() : e.databaseText());
            return false;
        };
        ok = [&] {
            if (!db.open()) return fail(db.lastError());
            QSqlQuery q(db);
            q.setForwardOnly(true);
            // A file of an older schema has no set-aside records and no
            // failure noted yet.
            if (!q.exec("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN"
                        " ('forward_set_aside', 'forward_error')") ||
                !q.next())
                return fail(q.lastError());
            const bool outbox = q.value(0).toInt() == 2;
            if (!q.exec(outbox ? "SELECT COUNT(*) FROM runs WHERE forwarded IS NULL AND NOT EXISTS"
                                 " (SELECT 1 FROM forward_set_aside s WHERE s.run_id = runs.run_id)"
                               : "SELECT COUNT(*) FROM runs WHERE forwarded IS NULL") ||
                !q.next())
                return fail(q.lastError());
            state->waiting = q.value(0).toLongLong();
            if (!outbox) return true;
            if (!q.exec("SELECT COUNT(*) FROM forward_set_aside s JOIN runs r"
                        " ON r.run_id = s.run_id WHERE r.forwarded IS NULL") ||
                !q.next())
                return fail(q.lastError());
            state->setAside = q.value(0).toLongLong();
            if (!q.exec("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                        "'events'") ||
                !q.next())
                return fail(q.lastError());
            if (q.value(0).toInt() == 1) {
                if (!q.exec("SELECT COUNT(*) FROM events WHERE forwarded IS NULL") || !q.next())
                    return fail(q.lastError());
                state->eventsWaiting = q.value(0).toLongLong();
            }
            if (!q.exec("SELECT reason, since FROM forward_error")) return fail(q.lastError());
            if (q.next()) {
                state->lastError = q.value(0).toString();
                state->lastErrorAt = StoredTime(q.value(1));
            }
            if (!q.exec("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
                        "'cfx_outbox'") ||
                !q.next())
                return fail(q.lastError());
            if (q.value(0).toInt() == 0) return true;
            if (!q.exec("SELECT COUNT(*) FILTER (WHERE set_aside IS NULL),"
                        " COUNT(*) FILTER (WHERE set_aside IS NOT NULL)"
                        " FROM cfx_outbox WHERE amqp = 1 OR folder = 1") ||
                !q.next())
                return fail(q.lastError());
            state->messagesWaiting = q.value(0).toLongLong();
            state->messagesSetAside = q.value(1).toLongLong();
            if (!q.exec("SELECT reason, since FROM cfx_error")) return fail(q.lastError());
            if (q.next()) {
                state->messageError = q.value(0).toString();
                state->messageErrorAt = StoredTime(q.value(1));
            }
            return true;
        }();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

namespace {
QString Since(const QDateTime &utc) {
    const QDateTime at = utc.toLocalTime();
    if (!at.isValid()) return {};
    return " (since " +
           at.toString(at.date() == QDate::currentDate() ? "HH:mm" : "yyyy-MM-dd HH:mm") + ")";
}
}  // namespace

QString DescribeQueue(const QueueState &state) {
    QStringList parts;
    if (state.waiting > 0) {
        QString text = Records(state.waiting) + (state.waiting == 1 ? " waits" : " wait");
        if (state.lastError.isEmpty()) {
            text += " to be sent";
        } else {
            const QDateTime at = state.lastErrorAt.toLocalTime();
            text += ": " + state.lastError;
            if (at.isValid())
                text +=
                    " (since " +
                    at.toString(at.date() == QDate::currentDate() ? "HH:mm" : "yyyy-MM-dd HH:mm") +
                    ")";
        }
        parts << text;
    }
    if (state.eventsWaiting > 0)
        parts << (state.eventsWaiting == 1
                      ? QString("1 audit event waits to be sent")
                      : QString("%1 audit events wait to be sent").arg(state.eventsWaiting)) +
                     (state.waiting == 0 && !state.lastError.isEmpty() ? ": " + state.lastError
                                                                       : QString());
    if (state.setAside > 0)
        parts << Records(state.setAside) +
                     " set aside: refused by the server (cabletest results --sync names them)";
    if (state.messagesWaiting > 0)
        parts << (state.messagesWaiting == 1
                      ? QString("1 message to the factory waits")
                      : QString("%1 messages to the factory wait").arg(state.messagesWaiting)) +
                     (state.messageError.isEmpty()
                          ? QString(" to be sent")
                          : ": " + state.messageError + Since(state.messageErrorAt));
    if (state.messagesSetAside > 0)
        parts
            << (state.messagesSetAside == 1
                    ? QString("1 message to the factory set aside")
                    : QString("%1 messages to the factory set aside").arg(state.messagesSetAside)) +
                   ": refused by the broker (cabletest results --sync names them)";
    return parts.join("; ");
}

ResultsRecorder::ResultsRecorder(RecorderConfig config) : config_(std::move(config)) {}

ResultsRecorder::~ResultsRecorder() = default;

bool ResultsRecorder::OpenLocal(QString *error) {
    if (local_) return true;
    Location where;
    where.kind = Location::Sqlite;
    where.path = config_.localPath;
    local_ = ResultsDb::Open(where, ResultsDb::Mode::Create, error);
    return local_ != nullptr;
}

bool ResultsRecorder::Store(const core::RunRecord &record, const QByteArray &reportJson,
                            QString *error) {
    if (!Enabled()) return true;
    QString why;
    if (!OpenLocal(&why)) {
        *error = QString("cannot store the results of run %1: %2")
                     .arg(QString::fromStdString(record.runId), why);
        return false;
    }
    const CfxQueue queue =
        config_.SendsMessages() ? Queue(RunMessages(record, config_.cfx.handle)) : CfxQueue{};
    if (!local_->Store(record, reportJson, error, nullptr, &queue)) {
        local_.reset();  // opened afresh next time, in case the file was the trouble
        return false;
    }
    return true;
}

bool ResultsRecorder::HasRun(const QString &runId, bool *stored, QString *error) {
    *stored = false;
    if (!Enabled() || !QFileInfo::exists(config_.localPath)) return true;
    Location where;
    where.kind = Location::Sqlite;
    where.path = config_.localPath;
    // The station's other slots may be making the file at this moment (it
    // exists, but holds no schema yet, or a migration holds it): such a file
    // is read again until it answers, within the store's own bound.
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const std::unique_ptr<ResultsDb> db =
            ResultsDb::Open(where, ResultsDb::Mode::ReadOnly, error);
        StoredRun run;
        bool missing = false;
        if (db && db->LoadRun(runId, &run, error, &missing)) {
            *stored = true;
            return true;
        }
        if (db && missing) {
            error->clear();
            return true;
        }
        if (waited.elapsed() >= kSqliteBusyMs) return false;
        QThread::msleep(50);
    }
}

bool ResultsRecorder::Forward(ForwardResult *result, QString *error, bool retrySetAside) {
    *result = {};
    if (!config_.Forwards()) return true;
    if (!QFileInfo::exists(config_.localPath)) return true;  // nothing was ever stored
    ForwardLock lock;
    QString why;
    switch (lock.Take(config_.localPath + ".forward-lock", &result->busyPid, &why)) {
        case ForwardLock::Busy:
            result->busy = true;
            return true;
        case ForwardLock::Failed:
            *error = why;
            return false;
        case ForwardLock::Taken:
            break;
    }
    for (;;) {
        if (!SendWaiting(result, error, retrySetAside)) return false;
        if (!SendWaitingEvents(result, error)) return false;
        retrySetAside = false;
        // A record stored while this one finished found the lock still held
        // and its own forwarder gave up: it is sent here.
        lock.Release();
        qint64 waiting = 0;
        qint64 holder = 0;
        qint64 events = 0;
        if (!local_->CountWaiting(&waiting, &why) || !local_->CountWaitingEvents(&events, &why) ||
            waiting + events == 0 ||
            lock.Take(config_.localPath + ".forward-lock", &holder, &why) != ForwardLock::Taken)
            return true;
    }
}

namespace {
std::function<void(ForwardStep, int)> &Probe() {
    static std::function<void(ForwardStep, int)> probe;
    return probe;
}
void Reached(ForwardStep step, int batch) {
    if (Probe()) Probe()(step, batch);
}
}  // namespace

void SetForwardProbe(std::function<void(ForwardStep, int)> probe) { Probe() = std::move(probe); }

bool ResultsRecorder::SendWaiting(ForwardResult *result, QString *error, bool retrySetAside) {
    QString why;
    if (!OpenLocal(&why)) {
        *error = "cannot read the waiting records: " + why;
        return false;
    }
    const QString where = config_.target.Display();
    auto fail = [&](const QString &reason) {
        const QString text =
            reason.startsWith(where + ": ") ? reason.mid(where.size() + 2) : reason;
        QString ignored;  // the first reason is the one to report
        local_->NoteForwardError(text, &ignored);
        local_->ListSetAside(&result->setAside, &ignored);
        qint64 waiting = 0;
        if (local_->CountWaiting(&waiting, &ignored)) result->waiting = waiting;
        *error = QString("%1 record(s) wait for %2: %3").arg(result->waiting).arg(where, text);
        server_.reset();  // the connection is given back; a later try makes a new one
        return false;
    };
    if (retrySetAside && !local_->ReleaseSetAside(&why)) return fail(why);
    QStringList ids;
    if (!local_->WaitingIds(kForwardBatch, {}, &ids, &why)) return fail(why);
    if (!ids.isEmpty() && !server_) {
        server_ = ResultsDb::Open(config_.target, ResultsDb::Mode::Create, &why);
        if (!server_) return fail(why);
    }
    const bool streamed = ids.isEmpty() || server_->CanCopyFrom(*local_);
    if (streamed ? !SendStreamed(ids, result, &why) : !SendLoaded(result, &why)) return fail(why);
    if (!local_->ClearForwardError(&why) || !local_->ListSetAside(&result->setAside, &why)) {
        *error = why;
        return false;
    }
    result->waiting = 0;
    return true;
}

// Each batch's rows go from the local file to the server as they are read.
// While the server stores a batch, the batch before it (committed on the
// server) is marked sent and the next one's runs are read: a record is
// marked only after the server committed it, and one whose mark was lost
// (the forwarder killed in between) is sent again and left out by the
// server, which holds it already.
bool ResultsRecorder::SendStreamed(QStringList ids, ForwardResult *result, QString *error) {
    QStringList committed;  // on the server, not marked yet
    QString markWhy;
    auto mark = [&] {
        if (committed.isEmpty()) return true;
        const bool ok = local_->MarkForwarded(committed, &markWhy);
        committed.clear();
        return ok;
    };
    int batchNo = 0;
    while (!ids.isEmpty()) {
        ++batchNo;
        QStringList next;
        bool nextRead = false, nextOk = false, marked = true;
        QString nextWhy;
        auto afterRuns = [&] {
            if (!committed.isEmpty()) {
                marked = mark();
                Reached(ForwardStep::Marked, batchNo);
            }
        };
        auto afterLast = [&] {
            nextRead = true;
            nextOk = local_->WaitingIds(kForwardBatch, ids, &next, &nextWhy);
            Reached(ForwardStep::ReadAhead, batchNo);
        };
        bool refused = false;
        if (CopyWithRetries(ids, error, &refused, afterRuns, afterLast)) {
            Reached(ForwardStep::Committed, batchNo);
            committed = ids;
            result->sent += int(ids.size());
            if (!marked) {
                *error = markWhy;
                return false;
            }
            if (!nextRead) nextOk = local_->WaitingIds(kForwardBatch, ids, &next, &nextWhy);
            if (!nextOk) {
                mark();
                *error = nextWhy;
                return false;
            }
            ids = next;
            continue;
        }
        // The batch before is on the server whatever became of this one.
        if (!mark() || !marked) {
            *error = markWhy;
            return false;
        }
        if (!refused) return false;
        // One record of the batch is refused: each goes alone, so that only
        // the refused ones are set aside.
        for (const QString &id : ids) {
            const auto send = [&](QString *why, bool *refusedOne) {
                return CopyWithRetries({id}, why, refusedOne, {}, {});
            };
            if (!SendAlone(id, send, result, error)) return false;
        }
        if (!local_->WaitingIds(kForwardBatch, {}, &ids, error)) return false;
    }
    if (!mark()) {
        *error = markWhy;
        return false;
    }
    return true;
}

bool ResultsRecorder::CopyWithRetries(const QStringList &ids, QString *error, bool *refused,
                                      const std::function<void()> &afterRuns,
                                      const std::function<void()> &afterLast) {
    // As StoreWithRetries.
    for (int attempt = 1;; ++attempt) {
        bool conflict = false;
        if (server_->CopyBatchFrom(*local_, ids, error, refused, &conflict, afterRuns, afterLast))
            return true;
        if (!conflict || attempt == kConflictAttempts) return false;
        const int pauseMs = 50 * attempt + int(QRandomGenerator::global()->bounded(100 * attempt));
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

// Where the server's connection cannot stream (no COPY): the records are
// loaded, then sent; the next batch is read while the server stores the
// one before.
bool ResultsRecorder::SendAlone(const QString &id,
                                const std::function<bool(QString *, bool *)> &send,
                                ForwardResult *result, QString *error) {
    QString why;
    bool refused = false;
    if (send(&why, &refused)) {
        if (!local_->MarkForwarded({id}, error)) return false;
        ++result->sent;
        return true;
    }
    if (!refused) {
        *error = why;
        return false;
    }
    return local_->SetAside(id, why, error);
}

bool ResultsRecorder::SendLoaded(ForwardResult *result, QString *error) {
    std::vector<StoredRun> next;
    bool nextLoaded = false;
    QString nextWhy;
    for (;;) {
        std::vector<StoredRun> batch;
        if (nextLoaded) {
            batch = std::move(next);
            nextLoaded = false;
        } else if (!local_->LoadWaiting(kForwardBatch, &batch, error)) {
            return false;
        }
        if (batch.empty()) return true;
        bool refused = false;
        QStringList ids;
        for (const StoredRun &run : batch) ids << QString::fromStdString(run.record.runId);
        bool nextOk = false;
        auto readNext = [&] {
            if (nextLoaded) return;
            nextLoaded = true;
            nextOk = local_->LoadWaiting(kForwardBatch, &next, &nextWhy, ids);
        };
        if (StoreWithRetries(batch, error, &refused, readNext)) {
            if (!local_->MarkForwarded(ids, error)) return false;
            result->sent += int(batch.size());
            if (nextLoaded && !nextOk) {
                *error = nextWhy;
                return false;
            }
            continue;
        }
        nextLoaded = false;  // read beside a batch that did not go: read again
        if (!refused) return false;
        for (const StoredRun &run : batch) {
            const auto send = [&](QString *why, bool *refusedOne) {
                return StoreWithRetries({run}, why, refusedOne);
            };
            if (!SendAlone(QString::fromStdString(run.record.runId), send, result, error))
                return false;
        }
    }
}

bool ResultsRecorder::StoreWithRetries(const std::vector<StoredRun> &batch, QString *error,
                                       bool *refused, const std::function<void()> &meanwhile) {
    // A transaction the server gave up for a concurrent one (a deadlock
    // between stations whose batches share tally rows) stored nothing: it
    // is sent again after a short pause of random length, so that the two
    // do not meet again in step.
    for (int attempt = 1;; ++attempt) {
        bool conflict = false;
        if (server_->StoreBatch(batch, error, refused, &conflict, meanwhile)) return true;
        if (!conflict || attempt == kConflictAttempts) return false;
        const int pauseMs = 50 * attempt + int(QRandomGenerator::global()->bounded(100 * attempt));
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
}

// The audit trail's events go after the records, in transactions of their
// own; an event id the server has already is left as it is, so an event sent
// but not yet marked (a forwarder killed in between) is not doubled.
bool ResultsRecorder::StoreEvent(const core::AuditEvent &event, QString *error) {
    if (!Enabled()) return true;
    QString why;
    if (!OpenLocal(&why)) {
        *error = QString("cannot store the %1 event: %2").arg(core::AuditKindText(event.kind), why);
        return false;
    }
    const CfxQueue queue =
        config_.SendsMessages() ? Queue(EventMessages(event, config_.cfx.handle)) : CfxQueue{};
    if (!local_->StoreEvents({event}, error, &queue)) {
        local_.reset();
        return false;
    }
    return true;
}

bool ResultsRecorder::SendWaitingEvents(ForwardResult *result, QString *error) {
    QString why;
    auto fail = [&] {
        const QString where = config_.target.Display();
        const QString text = why.startsWith(where + ": ") ? why.mid(where.size() + 2) : why;
        QString ignored;
        local_->NoteForwardError(text, &ignored);
        qint64 waiting = 0;
        local_->CountWaitingEvents(&waiting, &ignored);
        *error = QString("%1 audit event(s) wait for %2: %3").arg(waiting).arg(where, text);
        server_.reset();
        return false;
    };
    for (;;) {
        std::vector<core::AuditEvent> batch;
        if (!local_->LoadWaitingEvents(kEventBatch, &batch, &why)) return fail();
        if (batch.empty()) return true;
        if (!server_) {
            server_ = ResultsDb::Open(config_.target, ResultsDb::Mode::Create, &why);
            if (!server_) return fail();
        }
        QStringList ids;
        for (const core::AuditEvent &e : batch) ids << QString::fromStdString(e.eventId);
        if (!server_->StoreEvents(batch, &why) || !local_->MarkEventsForwarded(ids, &why))
            return fail();
        result->eventsSent += int(batch.size());
    }
}

bool ResultsRecorder::CountWaiting(qint64 *count, QString *error) {
    *count = 0;
    if (!config_.Forwards()) return true;
    return OpenLocal(error) && local_->CountWaiting(count, error);
}

BackgroundForwarder::BackgroundForwarder(RecorderConfig config, QString program)
    : config_(std::move(config)), program_(std::move(program)) {
    retry_.setSingleShot(true);
    QObject::connect(&retry_, &QTimer::timeout, [this] { Start(); });
    QObject::connect(&process_, &QProcess::finished, [this] { Ended(); });
    QObject::connect(&process_, &QProcess::errorOccurred, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) Ended();
    });
    process_.setProgram(program_);
    // The URL as the user gave it: the child parses it the same way.
    QStringList arguments{"results", "--sync", "--quiet"};
    // Without one the child takes the station file's, as this program did.
    if (!config_.url.isEmpty()) arguments << "--results-db" << config_.url;
    // The child reads [cfx] where this program did.
    if (config_.SendsMessages() && !config_.stationFile.isEmpty())
        arguments << "--config" << config_.stationFile;
    process_.setArguments(arguments);
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QProcess::nullDevice());
    const pid_t parent = ::getpid();
    process_.setChildProcessModifier([parent] {
        // Killed with the program, however the program ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
    });
}

BackgroundForwarder::~BackgroundForwarder() {
    Finish(0);
}

void BackgroundForwarder::Kick() {
    if ((!config_.Forwards() && !config_.SendsMessages()) || finished_) return;
    retry_.stop();
    if (process_.state() != QProcess::NotRunning)
        again_ = true;
    else
        Start();
}

void BackgroundForwarder::Start() {
    if (finished_) return;
    again_ = false;
    process_.start();
}

void BackgroundForwarder::Ended() {
    if (finished_) return;
    QueueState state;
    QString why;
    const bool waits = !ReadQueueState(config_.localPath, &state, &why) ||
                       (config_.Forwards() && (state.waiting > 0 || state.eventsWaiting > 0)) ||
                       (config_.SendsMessages() && state.messagesWaiting > 0);
    if (again_) {
        Start();
    } else if (waits) {
        delayMs_ = delayMs_ == 0 ? kRetryFirstMs : std::min(2 * delayMs_, kRetryMaxMs);
        retry_.start(delayMs_);
    } else {
        delayMs_ = 0;
    }
}

void BackgroundForwarder::Finish(int graceMs) {
    // Within the grace a child that ends may start the one more try a
    // Kick() asked for meanwhile.
    QElapsedTimer t;
    t.start();
    while (!finished_ && process_.state() != QProcess::NotRunning && t.elapsed() < graceMs)
        process_.waitForFinished(int(graceMs - t.elapsed()));
    finished_ = true;
    retry_.stop();
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(5000);
}

}  // namespace results
