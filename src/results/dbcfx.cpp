// The outbox of the messages to the factory in a local results file: queued
// in the transaction of the run or event they tell of, sent in the order
// they were queued, each transport's sent mark apart, and those a transport
// refused set aside with the reason.
#include <QSqlQuery>
#include <algorithm>

#include "dbstatements.h"
#include "resultsdb.h"
#include "timetext.h"

namespace results {

namespace {

enum State { kNotMeant = 0, kWaiting = 1, kSent = 2 };

QString StateColumn(CfxTransport t) {
    return t == CfxTransport::Amqp ? "amqp" : "folder";
}

}  // namespace

bool ResultsDb::QueueMessages(QSqlQuery &q, const CfxQueue &queue, const QString &runId,
                              QString *error) {
    if (queue.messages.empty() || (!queue.amqp && !queue.folder)) return true;
    if (schemaVersion_ < 10) {
        *error = "the database's schema is older than the message outbox";
        return false;
    }
    for (const CfxMessage &m : queue.messages)
        if (!Exec(q,
                  "INSERT INTO cfx_outbox (unique_id, run_id, name, source, at, body, amqp, folder)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (unique_id) DO NOTHING",
                  {m.uniqueId, runId.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : runId,
                   m.messageName, m.source, UtcText(m.timeStamp), QString::fromUtf8(m.json),
                   queue.amqp ? kWaiting : kNotMeant, queue.folder ? kWaiting : kNotMeant},
                  error))
            return false;
    return true;
}

bool ResultsDb::LoadWaitingMessages(CfxTransport transport, int limit,
                                    std::vector<QueuedMessage> *messages, QString *error,
                                    qint64 after) {
    messages->clear();
    if (schemaVersion_ < 10) return true;
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    QString why;
    if (!Select(Db(), q,
                QString("SELECT seq, unique_id, name, at, body, source FROM cfx_outbox"
                        " WHERE %1 = 1 AND set_aside IS NULL AND seq > ? ORDER BY seq LIMIT %2")
                    .arg(StateColumn(transport))
                    .arg(std::max(limit, 1)),
                {after}, &why)) {
        *error =
            QString("cannot read the waiting messages in %1: %2").arg(location_.Display(), why);
        return false;
    }
    while (q.next()) {
        QueuedMessage m;
        m.seq = q.value(0).toLongLong();
        m.message.uniqueId = q.value(1).toString();
        m.message.messageName = q.value(2).toString();
        m.message.timeStamp = StoredTime(q.value(3));
        m.message.json = q.value(4).toString().toUtf8();
        m.message.source = q.value(5).toString();
        messages->push_back(std::move(m));
    }
    return true;
}

bool ResultsDb::MarkMessagesSent(CfxTransport transport, const std::vector<qint64> &seqs,
                                 QString *error) {
    if (seqs.empty()) return true;
    QString why;
    // As MarkForwarded: a mark lost with the power is a message sent again,
    // which its UniqueID lets the receiver leave out.
    QSqlQuery pragma(Db());
    QString ignored;
    Exec(pragma, "PRAGMA synchronous=NORMAL", {}, &ignored);
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            constexpr std::size_t kRows = 256;
            for (std::size_t from = 0; from < seqs.size(); from += kRows) {
                const std::size_t n = std::min(kRows, seqs.size() - from);
                QVariantList ids;
                for (std::size_t i = from; i < from + n; ++i) ids << seqs[i];
                if (!Exec(q,
                          QString("UPDATE cfx_outbox SET %1 = 2 WHERE seq IN ")
                                  .arg(StateColumn(transport)) +
                              Placeholders(int(n)),
                          ids, w))
                    return false;
            }
            return true;
        },
        &why);
    Exec(pragma, "PRAGMA synchronous=FULL", {}, &ignored);
    if (!ok)
        *error = QString("cannot mark %1 message(s) as sent in %2: %3")
                     .arg(seqs.size())
                     .arg(location_.Display(), why);
    return ok;
}

bool ResultsDb::SetMessageAside(qint64 seq, const QString &reason, QString *error) {
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            return Exec(q, "UPDATE cfx_outbox SET set_aside = ?, set_aside_at = ? WHERE seq = ?",
                        {reason, UtcText(QDateTime::currentDateTimeUtc()), seq}, w);
        },
        &why);
    if (!ok)
        *error =
            QString("cannot set message %1 aside in %2: %3").arg(seq).arg(location_.Display(), why);
    return ok;
}

bool ResultsDb::ListSetAsideMessages(std::vector<SetAsideMessage> *messages, QString *error) {
    messages->clear();
    if (schemaVersion_ < 10) return true;
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q,
                "SELECT seq, unique_id, name, set_aside, set_aside_at FROM cfx_outbox"
                " WHERE set_aside IS NOT NULL AND (amqp = 1 OR folder = 1) ORDER BY seq",
                {}, &why)) {
        *error =
            QString("cannot read the messages set aside in %1: %2").arg(location_.Display(), why);
        return false;
    }
    while (q.next())
        messages->push_back({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                             q.value(3).toString(), StoredTime(q.value(4))});
    return true;
}

bool ResultsDb::ReleaseSetAsideMessages(QString *error) {
    if (schemaVersion_ < 10) return true;
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            return Exec(q,
                        "UPDATE cfx_outbox SET set_aside = NULL, set_aside_at = NULL"
                        " WHERE set_aside IS NOT NULL",
                        {}, w);
        },
        &why);
    if (!ok)
        *error = QString("cannot put the messages set aside back in %1: %2")
                     .arg(location_.Display(), why);
    return ok;
}

bool ResultsDb::CountWaitingMessages(qint64 *count, QString *error) {
    *count = 0;
    if (schemaVersion_ < 10) return true;
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q,
                "SELECT COUNT(*) FROM cfx_outbox WHERE (amqp = 1 OR folder = 1)"
                " AND set_aside IS NULL",
                {}, &why) ||
        !q.next()) {
        *error =
            QString("cannot count the waiting messages in %1: %2").arg(location_.Display(), why);
        return false;
    }
    *count = q.value(0).toLongLong();
    return true;
}

bool ResultsDb::NoteMessageError(const QString &reason, QString *error) {
    return NoteSendError("cfx_error", reason, error);
}

bool ResultsDb::ClearMessageError(QString *error) { return ClearSendError("cfx_error", error); }

}  // namespace results
