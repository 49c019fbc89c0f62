#include "releasecommand.h"

#include <QFileInfo>
#include <QUuid>
#include <chrono>
#include <cstdio>

#include "exitcodes.h"
#include "lockstate.h"
#include "pamauth.h"
#include "resultsformat.h"
#include "timetext.h"

namespace results {

namespace {

// As long as a locked station's unlock waits for PAM.
constexpr std::chrono::seconds kAuthLimit{10};
// How far back failed releases are counted.
constexpr std::chrono::minutes kFailureMemory{10};

int Refuse(const QString &message) {
    std::fprintf(stderr, "%sresults: --release: %s\n", core::kErrorLinePrefix,
                 TerminalText(message).toLocal8Bit().constData());
    return 2;
}

// After five failed releases in a row on this station each further one
// waits, as a locked station's unlock does. The command is a process of its
// own, so the failures are read back from the events it stored: those of
// this station in its results file over the last minutes, counted since its
// latest release. Empty when an attempt may be made now.
QString WaitAfterFailures(const RecorderConfig &where, const StationSettings &station) {
    if (!QFileInfo::exists(where.localPath)) return {};
    Location local;
    local.kind = Location::Sqlite;
    local.path = where.localPath;
    QString error;
    auto db = ResultsDb::Open(local, ResultsDb::Mode::ReadOnly, &error);
    std::vector<StoredEvent> events;
    EventFilter recent;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    recent.since = now.addSecs(-kFailureMemory.count());
    recent.station = station.name;
    // A file that cannot be read refuses the release later, when the
    // release is stored; here it holds no failures.
    if (!db || !db->ListEvents(recent, &events, &error)) return {};
    int failures = 0;
    QDateTime last;
    for (const StoredEvent &stored : events) {
        if (stored.event.kind == core::AuditKind::RetestReleased) failures = 0;
        if (stored.event.kind != core::AuditKind::ReleaseFailed) continue;
        ++failures;
        last = ToDateTime(stored.event.time);
    }
    if (failures < core::StationLock::kFailuresBeforePause) return {};
    const qint64 left = now.msecsTo(last.addSecs(core::StationLock::kPause.count()));
    if (left <= 0) return {};
    return QString("%1 failed releases in a row: wait %2 s before the next")
        .arg(failures)
        .arg((left + 999) / 1000);
}

}  // namespace

int RunRelease(const RecorderConfig &where, const StationSettings &station,
               const Release &release) {
    if (station.engineers.isEmpty())
        return Refuse(
            "the station file names no group of engineers ([station] engineers=), "
            "so nobody may release a cable");
    if (where.target.kind == Location::None)
        return Refuse("--results-db none: a release could not be stored");
    if (const QString wait = WaitAfterFailures(where, station); !wait.isEmpty())
        return Refuse(wait);
    std::string password, error;
    if (!plat::ReadPassword("Password for " + release.engineer.toStdString() + ": ", &password,
                            &error))
        return Refuse(QString::fromStdString(error));
    const plat::AuthResult auth = plat::AuthenticateEngineer(
        release.engineer.toStdString(), password, station.engineers.toStdString(), kAuthLimit);
    if (auth.outcome != plat::AuthOutcome::Engineer) {
        core::AuditEvent failed;
        failed.eventId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        failed.time = std::chrono::system_clock::now();
        failed.station = station.name.toStdString();
        failed.user = plat::CurrentUnixUser();
        failed.kind = core::AuditKind::ReleaseFailed;
        failed.oldValue = release.engineer.toStdString();
        failed.newValue = release.serial.toStdString();
        failed.detail = auth.reason;
        QString why;
        if (!ResultsRecorder(where).StoreEvent(failed, &why))
            return Refuse("not released: " + QString::fromStdString(auth.reason) +
                          "; the failed attempt is not on the audit trail: " + why);
        return Refuse("not released: " + QString::fromStdString(auth.reason));
    }

    core::AuditEvent event;
    event.eventId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    event.time = std::chrono::system_clock::now();
    event.station = station.name.toStdString();
    event.user = release.engineer.toStdString();
    event.kind = core::AuditKind::RetestReleased;
    event.newValue = release.serial.toStdString();
    event.detail = release.reason.toStdString();
    ResultsRecorder recorder(where);
    QString why;
    if (!recorder.StoreEvent(event, &why)) return Refuse("not released: " + why);
    std::printf("released cable %s: its NG runs count again from now\n",
                release.serial.toLocal8Bit().constData());
    std::fflush(stdout);
    if (!where.Forwards()) return 0;
    ForwardResult sent;
    if (recorder.Forward(&sent, &why)) return 0;
    // Stored, and sent with the next forward; until then only this station
    // knows of it.
    std::fprintf(stderr, "%sresults: the release waits for %s: %s\n", core::kErrorLinePrefix,
                 where.target.Display().toLocal8Bit().constData(),
                 TerminalText(why).toLocal8Bit().constData());
    return 1;
}

}  // namespace results
