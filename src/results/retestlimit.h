// A profile's retest limit: how many NG runs of its full plan a cable (by its
// serial number) has had since an engineer last released it, counted on the
// results server where there is one that answers, else in this station's own
// results file; and the release that starts the count again.
#pragma once

#include <QString>
#include <vector>

#include "recorder.h"
#include "resultsdb.h"

namespace results {

struct RetestCount {
    std::vector<RetestRun> runs;  // the NG runs counted, oldest first
    // Whether the runs of every station were counted: the server answered
    // (its runs, and those of the local file it has not been sent yet).
    // False where the station has no server or it did not answer, which
    // `serverError` then says.
    bool everyStation = false;
    QString serverError;
};

// Counts the NG full-plan runs of profile `profile` of the cable `serial`
// after its latest release. The server is asked within its bounds (a
// connection in about 2 s, kServerStatementMs a statement); the local file
// is read too, so that a run or a release not yet sent counts. False with
// the reason when the local file cannot be read (one that does not exist
// yet holds none).
bool CountRetests(const RecorderConfig &config, const QString &serial, const QString &profile,
                  RetestCount *count, QString *error);

// "Retest limit reached: 2 NG runs since 2027-01-04 09:12 on stations A-01,
// A-02: send to repair" (local time of the first run counted) once `count`
// has `limit` runs or more, where `limit` > 0; else empty. A count of this
// station's file alone, where a server did not answer, says so before the
// last part.
QString RetestLimitText(const RetestCount &count, int limit, bool hasServer);

}  // namespace results

namespace core {
struct Profile;
}

namespace results {

// What a run of the cable `serial` on `profile` is refused with: the limit's
// text once it is reached, "cannot check the retest limit: ..." when the
// count cannot be made; empty when it may run (also without a limit, or a
// cable without a serial number, which cannot be counted).
QString RetestRefusal(const core::Profile &profile, const QString &serial,
                      const RecorderConfig &config);

}  // namespace results
