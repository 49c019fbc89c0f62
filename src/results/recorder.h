// Stores the record of every run that ends, where the operator chose:
// nowhere, an SQLite file, or a shared PostgreSQL server fed through the
// local SQLite file (store and forward). A record is committed locally
// before Store() returns; sending it on to the server never holds up a run.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "cfxsettings.h"
#include "resultsdb.h"

namespace results {

struct RecorderConfig {
    Location target;    // what --results-db / [results] url chose
    QString url;        // that text as the user gave it (the forwarder gets it unchanged)
    QString localPath;  // the SQLite file every record is committed to first
    // --results-db when given (it wins), else the station file's [results]
    // url, else the default SQLite file. False with one line in *error.
    static bool Resolve(const QString &option, const QString &stationUrl, RecorderConfig *config,
                        QString *error);
    bool Forwards() const { return target.kind == Location::Postgres; }
    // The station's messages to the factory ([cfx]; handle defaulted to the
    // station's name), and the station file the sender reads them from.
    CfxSettings cfx;
    QString stationFile;
    // Takes [cfx] of the station file at `path`. False with one line when
    // messages are asked for but nothing is stored (the outbox is the
    // results file).
    bool UseCfx(const CfxSettings &settings, const QString &stationName, const QString &path,
                QString *error);
    bool SendsMessages() const { return cfx.Enabled(); }
};

struct ForwardResult {
    int sent = 0;        // records the server took now (or already had)
    qint64 waiting = 0;  // records still waiting afterwards (not counting those set aside)
    std::vector<SetAsideRun> setAside;  // records set aside, now or before
    bool busy = false;   // another forwarder of the local file was running: nothing done
    qint64 busyPid = 0;  // its process id when known
    int eventsSent = 0;  // audit events the server took now (or already had)
    // Messages to the factory (SendMessages): delivered now, still waiting,
    // set aside (now or before).
    int messagesSent = 0;
    qint64 messagesWaiting = 0;
    std::vector<SetAsideMessage> messagesSetAside;
};

// The outbox of a local file that feeds a server, for a view: records that
// wait to be sent, records set aside (refused by the server for their
// content), and why forwarding last failed and since when it has failed
// (empty and invalid once it worked again). Reads the file only; a file
// that does not exist yet has an empty outbox.
struct QueueState {
    qint64 waiting = 0;
    qint64 setAside = 0;
    qint64 eventsWaiting = 0;  // audit events not yet sent
    QString lastError;
    QDateTime lastErrorAt;
    // Messages to the factory that wait, and why sending them last failed.
    qint64 messagesWaiting = 0;
    qint64 messagesSetAside = 0;
    QString messageError;
    QDateTime messageErrorAt;
};
bool ReadQueueState(const QString &localPath, QueueState *state, QString *error);

// One line on the outbox for a person, e.g. "12 records wait: connection
// refused (since 14:02)" and "1 record set aside ..."; empty when nothing
// waits. Times are local, with the day when it is not today.
QString DescribeQueue(const QueueState &state);

class ResultsRecorder {
  public:
    explicit ResultsRecorder(RecorderConfig config);
    ~ResultsRecorder();

    const RecorderConfig &Config() const { return config_; }
    bool Enabled() const { return config_.target.kind != Location::None; }

    // Commits the record (and the report JSON, may be empty) to the local
    // file; durable when true. False with a message fit for the operator,
    // e.g. "cannot store the results of run ID in FILE: database is locked".
    bool Store(const core::RunRecord &record, const QByteArray &reportJson, QString *error);

    // Sends every waiting record to the server in batches of up to
    // kForwardBatch, each one transaction, and marks them sent after the
    // commit. A record the server refuses for its content is set aside with
    // the reason and the rest go on; `retrySetAside` puts those back into
    // the queue first. Only one forwarder of a local file runs at a time
    // (a lock file beside it): when another runs, nothing is done and
    // result->busy says so. Every statement is bounded (see
    // kServerStatementMs). False with the reason when records still wait;
    // the reason is also kept in the local file (see ReadQueueState).
    bool Forward(ForwardResult *result, QString *error, bool retrySetAside = false);

    bool CountWaiting(qint64 *count, QString *error);

    // Delivers the waiting messages to the factory (cfxsender.cpp) to each
    // transport of [cfx], oldest first, a batch at a time, each marked after
    // its transport took it (so a sender killed in between sends it again,
    // with the same UniqueID). A message a broker rejects is set aside with
    // the reason and the rest go on; `retrySetAside` puts those back first.
    // One sender of a local file at a time (result->busy). Bounded as
    // Forward(). False with the reason, also kept in the local file, while
    // messages still wait.
    bool SendMessages(ForwardResult *result, QString *error, bool retrySetAside = false);

    // Commits an event of the audit trail to the local file; durable when
    // true, and sent on by the next Forward() after the records (an event
    // the server has already is not stored twice). Stores nothing where
    // nothing is stored (--results-db none). False with one line.
    bool StoreEvent(const core::AuditEvent &event, QString *error);

    // Whether a run with this id is stored already (in the local file every
    // record goes to first); a file that does not exist yet holds none.
    // False with the reason when the file cannot be read.
    bool HasRun(const QString &runId, bool *stored, QString *error);

  private:
    bool OpenLocal(QString *error);
    // The messages of a run or an event, for the transports of [cfx].
    CfxQueue Queue(std::vector<CfxMessage> messages) const;
    bool SendToFolder(ForwardResult *result, QString *error);
    bool SendToBroker(ForwardResult *result, QString *error);
    bool SendWaiting(ForwardResult *result, QString *error, bool retrySetAside);
    bool SendStreamed(QStringList ids, ForwardResult *result, QString *error);
    bool SendLoaded(ForwardResult *result, QString *error);
    // A record of a batch the server refused, sent alone by `send`: marked
    // sent when it goes, set aside with the server's reason when the server
    // refuses it too; false with the reason when the server could not be
    // reached.
    bool SendAlone(const QString &id, const std::function<bool(QString *, bool *)> &send,
                   ForwardResult *result, QString *error);
    bool CopyWithRetries(const QStringList &ids, QString *error, bool *refused,
                         const std::function<void()> &afterRuns,
                         const std::function<void()> &afterLast);
    // The events' own step of a forward, after the records.
    bool SendWaitingEvents(ForwardResult *result, QString *error);
    bool StoreWithRetries(const std::vector<StoredRun> &batch, QString *error, bool *refused,
                          const std::function<void()> &meanwhile = {});

    RecorderConfig config_;
    std::unique_ptr<ResultsDb> local_;
    std::unique_ptr<ResultsDb> server_;
};

// The steps of a forwarder's batch N: the batch before it marked sent
// (while the server stores N's runs), the next batch's runs read (while it
// stores N's last rows), N committed on the server. A probe set here is
// called at each; a test's probe ends the process there, as a kill would.
enum class ForwardStep { Marked, ReadAhead, Committed };
void SetForwardProbe(std::function<void(ForwardStep, int batch)> probe);

// Records per server transaction when forwarding.
inline constexpr int kForwardBatch = 256;
// Audit events per server transaction when forwarding.
inline constexpr int kEventBatch = 256;
// Tries of a batch that the server gave up for a concurrent transaction.
inline constexpr int kConflictAttempts = 4;

// Sends the waiting records of a program from a child process, `PROGRAM
// results --sync --quiet --results-db URL`, so that a slow or stalled server
// never holds anything up. While records still wait after a try (the server
// is down, a record could not be sent), it tries again on its own: after
// kRetryFirstMs, then twice as long each time up to kRetryMaxMs, and at once
// after the next Kick(). At most one child runs at a time. The child never
// outlives the program: it is killed when this object goes, and by the
// kernel should the program die first.
class BackgroundForwarder {
  public:
    static constexpr int kRetryFirstMs = 5000;
    static constexpr int kRetryMaxMs = 300000;

    BackgroundForwarder(RecorderConfig config, QString program);
    ~BackgroundForwarder();
    BackgroundForwarder(const BackgroundForwarder &) = delete;
    BackgroundForwarder &operator=(const BackgroundForwarder &) = delete;

    // Sends now, or once the running child has ended. Does nothing when no
    // server is configured.
    void Kick();
    // Lets a running child finish for up to `graceMs`, then ends it; no more
    // tries after this.
    void Finish(int graceMs);

  private:
    void Start();
    void Ended();

    RecorderConfig config_;
    QString program_;
    QProcess process_;
    QTimer retry_;
    bool again_ = false;
    bool finished_ = false;
    int delayMs_ = 0;
};

}  // namespace results
