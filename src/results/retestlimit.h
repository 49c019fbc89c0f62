// A profile's retest limit: how many NG runs of its full plan a cable (by its
// serial number) has had since an engineer last released it, counted on the
// results server where there is one that answers, else in this station's own
// results file; and the release that starts the count again.
#pragma once

#include <QString>
#include <vector>

#include "recorder.h"
#include "resultsdb.h"
#include "resultsformat.h"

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

// `cabletest results --retests SERIAL --profile NAME`: the runs counted,
// as a table or as json, which ParseRetests() reads back.
QByteArray FormatRetests(const RetestCount &count, bool hasServer, Format format);
bool ParseRetests(const QByteArray &json, RetestCount *count, QString *error);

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

#include <QObject>
#include <functional>

class QProcess;
class QTimer;

namespace results {

// The retest limit checked off the event loop: a results server that takes
// the connection and never answers would otherwise freeze a window, or a
// station's other slots, for as long as its bounds allow. The count is made
// by a short run of this program's `results --retests` (a process can be
// killed at once when the operator stops or closes; a thread stuck in the
// database client could only be waited for), and its verdict handed back
// on the event loop.
class RetestCheck : public QObject {
  public:
    // How long a count may take before it is stopped: the server's bounds
    // (a connection, then a statement) with room to spare.
    static constexpr int kBoundMs = 15000;

    explicit RetestCheck(QString program, int boundMs = kBoundMs, QObject *parent = nullptr);
    // Cancel(): nothing counted goes on after its owner.
    ~RetestCheck() override;
    RetestCheck(const RetestCheck &) = delete;
    RetestCheck &operator=(const RetestCheck &) = delete;

    // Whether the cable `serial` must wait for a count on `profile`'s limit:
    // it has one and the runs are counted on a server. Without a server the
    // local file is read at once (RetestRefusal()).
    static bool Needed(const core::Profile &profile, const QString &serial,
                       const RecorderConfig &config);
    // Starts the count of a check that is Needed(); `done` gets what
    // RetestRefusal() would give, on the event loop, unless it is cancelled
    // first. A check already going is cancelled.
    void Start(const core::Profile &profile, const QString &serial, const RecorderConfig &config,
               std::function<void(const QString &refusal)> done);
    void Cancel();
    bool Running() const { return process_ != nullptr; }
    // The program whose `results --retests` counts (tests name the built one).
    void SetProgram(QString program) { program_ = std::move(program); }

  private:
    QString program_;
    int boundMs_;
    int limit_ = 0;
    bool hasServer_ = false;
    QProcess *process_ = nullptr;
    QTimer *bound_ = nullptr;
    std::function<void(const QString &)> done_;
    void Ended(const QString &failure);
};

}  // namespace results
