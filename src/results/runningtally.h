// Today's count of one slot (or of a whole station), kept up to date run by
// run: the first read counts the day once, and each later one reads only the
// runs stored since, and for each of their cables its own few runs, to tell
// whether it was that cable's first try. A station's tiles ask after every
// run, so a count that read the whole day each time would slow as the day
// went on.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QString>

#include "resultsdb.h"

namespace results {

class RunningTally {
  public:
    // `base`: what is counted (its slot or station; its times are the day's).
    explicit RunningTally(Filter base = {}) : Base(std::move(base)) {}

    // Brings the count to what `db` holds for local day `today` now; a new
    // day starts afresh. False with the reason, the count as it was.
    bool Update(ResultsDb &db, const QDate &today, QString *error);
    // Its runs, OK, NG, cancelled, cables and first passes (not the
    // failures by item or slot, which a tile does not show).
    const Summary &Today() const { return Count; }

  private:
    bool Recount(ResultsDb &db, const QDate &today, QString *error);
    Filter Base;
    QDate Day;
    Summary Count;
    QDateTime LastStarted;              // the latest start among the runs counted
    QHash<QString, QDateTime> Counted;  // the runs counted lately, with their starts
};

}  // namespace results
