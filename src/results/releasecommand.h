// `cabletest results --release SERIAL --reason TEXT --engineer USER`: an
// engineer of the station lifts a cable's retest limit. The engineer signs in
// as at a locked station's unlock (PAM service "cabletest", a member of the
// group [station] engineers names); the release is a retest-released event of
// the audit trail, stored in the local file and sent on to the server at once
// where there is one, after which the cable's NG runs count from zero.
#pragma once

#include <QString>

#include "recorder.h"
#include "stationfile.h"

namespace results {

struct Release {
    QString serial, reason, engineer;
};

// Reads the password (see plat::ReadPassword), checks the engineer, stores
// and forwards the event. The exit code: 0 released (and sent, where a
// server is set), 1 released but still waiting for the server, 2 not
// released (after one line on standard error).
int RunRelease(const RecorderConfig &where, const StationSettings &station, const Release &release);

}  // namespace results
