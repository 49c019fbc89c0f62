// The sender of the messages to the factory: the outbox of the local file
// delivered to each transport of [cfx], in order, at least once, beside the
// records' forwarder (the same child process, lock rule, bounds and back-off).
#include <QDir>
#include <QFileInfo>

#include "cfxamqp.h"
#include "cfxfolder.h"
#include "forwardlock.h"
#include "recorder.h"

namespace results {

bool RecorderConfig::UseCfx(const CfxSettings &settings, const QString &stationName,
                            const QString &path, QString *error) {
    cfx = settings;
    if (cfx.handle.isEmpty()) cfx.handle = stationName;
    stationFile = path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
    // Relative to the station file, as its profiles folder is.
    const QDir base = QFileInfo(stationFile).absoluteDir();
    for (QString *file : {&cfx.credentials, &cfx.ca, &cfx.folder})
        if (!file->isEmpty() && !stationFile.isEmpty() && QFileInfo(*file).isRelative())
            *file = QDir::cleanPath(base.filePath(*file));
    CfxUrl url;
    QString why;
    if (!cfx.ca.isEmpty() && (!ParseCfxUrl(cfx.url, &url, &why) || !url.tls)) {
        *error = "[cfx] ca: a CA file is for an amqps:// url";
        return false;
    }
    if (!cfx.ca.isEmpty() && !QFileInfo(cfx.ca).isReadable()) {
        *error = "[cfx] ca: cannot read the CA file " + cfx.ca;
        return false;
    }
    if (cfx.Enabled() && target.kind == Location::None) {
        *error =
            "[cfx]: messages to the factory wait in the results file, but --results-db none "
            "stores nothing";
        return false;
    }
    return true;
}

CfxQueue ResultsRecorder::Queue(std::vector<CfxMessage> messages) const {
    CfxQueue queue;
    queue.messages = std::move(messages);
    queue.amqp = !config_.cfx.url.isEmpty();
    queue.folder = !config_.cfx.folder.isEmpty();
    return queue;
}

bool ResultsRecorder::SendMessages(ForwardResult *result, QString *error, bool retrySetAside) {
    if (!config_.SendsMessages()) return true;
    if (!QFileInfo::exists(config_.localPath)) return true;  // nothing was ever stored
    ForwardLock lock;
    QString why;
    qint64 holder = 0;
    switch (lock.Take(config_.localPath + ".cfx-lock", &holder, &why)) {
        case ForwardLock::Busy:
            result->busy = true;
            result->busyPid = holder;
            return true;
        case ForwardLock::Failed:
            *error = why;
            return false;
        case ForwardLock::Taken:
            break;
    }
    if (!OpenLocal(&why)) {
        *error = "cannot read the waiting messages: " + why;
        return false;
    }
    if (retrySetAside && !local_->ReleaseSetAsideMessages(&why)) {
        *error = why;
        return false;
    }
    // Each transport on its own: a broker that is down holds up no file.
    QString folderWhy, brokerWhy;
    const bool folderOk = config_.cfx.folder.isEmpty() || SendToFolder(result, &folderWhy);
    const bool brokerOk = config_.cfx.url.isEmpty() || SendToBroker(result, &brokerWhy);
    QString ignored;
    local_->ListSetAsideMessages(&result->messagesSetAside, &ignored);
    local_->CountWaitingMessages(&result->messagesWaiting, &ignored);
    if (folderOk && brokerOk) {
        if (!local_->ClearMessageError(&why)) {
            *error = why;
            return false;
        }
        return true;
    }
    const QString reason = !brokerOk ? brokerWhy : folderWhy;
    local_->NoteMessageError(reason, &ignored);
    *error = QString("%1 message(s) to the factory wait: %2")
                 .arg(result->messagesWaiting)
                 .arg(folderOk || brokerOk ? reason : folderWhy + "; " + brokerWhy);
    return false;
}

bool ResultsRecorder::SendToFolder(ForwardResult *result, QString *error) {
    for (;;) {
        std::vector<QueuedMessage> batch;
        if (!local_->LoadWaitingMessages(CfxTransport::Folder, kForwardBatch, &batch, error))
            return false;
        if (batch.empty()) return true;
        std::vector<qint64> written;
        QString why;
        for (const QueuedMessage &m : batch) {
            if (!WriteCfxFile(config_.cfx.folder, m, &why)) break;
            written.push_back(m.seq);
        }
        if (!local_->MarkMessagesSent(CfxTransport::Folder, written, error)) return false;
        result->messagesSent += int(written.size());
        if (written.size() < batch.size()) {
            *error = "[cfx] folder: " + why;
            return false;
        }
    }
}

bool ResultsRecorder::SendToBroker(ForwardResult *result, QString *error) {
    CfxAmqpTarget target;
    QString why;
    if (!ParseCfxUrl(config_.cfx.url, &target.url, &why)) {
        *error = "[cfx] url: " + why;
        return false;
    }
    if (!config_.cfx.credentials.isEmpty() &&
        !ReadCfxCredentials(config_.cfx.credentials, &target.user, &target.password, error))
        return false;
    target.ca = config_.cfx.ca;
    if (!target.ca.isEmpty() && !QFileInfo(target.ca).isReadable()) {
        *error = "[cfx] ca: cannot read the CA file " + target.ca;
        return false;
    }
    std::vector<QueuedMessage> probe;
    if (!local_->LoadWaitingMessages(CfxTransport::Amqp, 1, &probe, error)) return false;
    if (probe.empty()) return true;  // no connection made for nothing
    // The sender asks for a batch once the one before is on its way; a
    // batch is read past the messages given out already.
    qint64 after = 0;
    CfxAmqpHooks hooks;
    hooks.next = [&](std::vector<QueuedMessage> *batch, QString *w) {
        std::vector<QueuedMessage> all;
        if (!local_->LoadWaitingMessages(CfxTransport::Amqp, kForwardBatch, &all, w, after))
            return false;
        *batch = std::move(all);
        if (!batch->empty()) after = batch->back().seq;
        return true;
    };
    hooks.accepted = [&](const std::vector<qint64> &seqs, QString *w) {
        return local_->MarkMessagesSent(CfxTransport::Amqp, seqs, w);
    };
    hooks.rejected = [&](qint64 seq, const QString &reason, QString *w) {
        return local_->SetMessageAside(seq, reason, w);
    };
    int sent = 0;
    const bool ok = SendAmqp(target, hooks, &sent, &why);
    result->messagesSent += sent;
    if (!ok) *error = "[cfx] url: " + why;
    return ok;
}

}  // namespace results
