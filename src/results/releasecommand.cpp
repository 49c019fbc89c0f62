#include "releasecommand.h"

#include <QUuid>
#include <chrono>
#include <cstdio>

#include "exitcodes.h"
#include "pamauth.h"
#include "resultsformat.h"

namespace results {

namespace {

// As long as a locked station's unlock waits for PAM.
constexpr std::chrono::seconds kAuthLimit{10};

int Refuse(const QString &message) {
    std::fprintf(stderr, "%sresults: --release: %s\n", core::kErrorLinePrefix,
                 TerminalText(message).toLocal8Bit().constData());
    return 2;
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
    std::string password, error;
    if (!plat::ReadPassword("Password for " + release.engineer.toStdString() + ": ", &password,
                            &error))
        return Refuse(QString::fromStdString(error));
    const plat::AuthResult auth = plat::AuthenticateEngineer(
        release.engineer.toStdString(), password, station.engineers.toStdString(), kAuthLimit);
    if (auth.outcome != plat::AuthOutcome::Engineer)
        return Refuse("not released: " + QString::fromStdString(auth.reason));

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
