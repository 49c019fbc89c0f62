#include "auditlog.h"

#include <pwd.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QUuid>
#include <cstdio>
#include <mutex>
#include <optional>

#include "exitcodes.h"
#include "resultsformat.h"

namespace run {

namespace {

std::mutex tMutex;
std::optional<AuditContext> tContext;
std::string tSignedIn;

bool Fail(const core::AuditEvent &event, const QString &why, QString *error) {
    const QString line =
        QString("audit event %1 not stored: %2").arg(core::AuditKindText(event.kind), why);
    std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix,
                 results::TerminalText(line).toLocal8Bit().constData());
    if (error) *error = line;
    return false;
}

}  // namespace

void SetAuditContext(AuditContext context) {
    const std::lock_guard lock(tMutex);
    tContext = std::move(context);
}

void SetAuditSignedIn(const std::string &user) {
    const std::lock_guard lock(tMutex);
    tSignedIn = user;
}

std::string AuditUser() {
    {
        const std::lock_guard lock(tMutex);
        if (!tSignedIn.empty()) return tSignedIn;
    }
    const uid_t uid = ::geteuid();
    if (const passwd *pw = ::getpwuid(uid)) return pw->pw_name;
    return "uid " + std::to_string(uid);
}

std::string ImageSha256(const std::string &contentText) {
    if (contentText.empty()) return {};
    return QCryptographicHash::hash(QByteArray::fromStdString(contentText),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

bool LogAuditEvent(const results::RecorderConfig &config, core::AuditEvent event, QString *error) {
    if (event.eventId.empty())
        event.eventId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    if (event.time == core::AuditEvent{}.time) event.time = std::chrono::system_clock::now();
    if (event.user.empty()) event.user = AuditUser();
    results::ResultsRecorder recorder(config);
    QString why;
    if (!recorder.StoreEvent(event, &why)) return Fail(event, why, error);
    return true;
}

bool LogAuditEvent(core::AuditEvent event, QString *error) {
    std::optional<AuditContext> context;
    {
        const std::lock_guard lock(tMutex);
        context = tContext;
    }
    if (!context) return Fail(event, "the program has not said where its events go", error);
    if (event.station.empty()) event.station = context->station;
    if (event.slot == 0) event.slot = context->slot;
    if (!LogAuditEvent(context->config, std::move(event), error)) return false;
    if (context->stored) context->stored();
    return true;
}

}  // namespace run
