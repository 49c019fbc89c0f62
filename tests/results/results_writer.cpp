// Stores COUNT records tagged TAG (the station name) where URL says, as a
// station would: into the SQLite file, or for a server into the local file
// ($XDG_DATA_HOME) and then sent on after each record. Exit 0 when every
// record is stored (and sent), 1 with the reason otherwise. A short pause
// between two records leaves the others a turn at the lock, as stations
// that store once a run do; back-to-back commits of eight processes can
// starve one of them past the store's lock bound on a slow build.
//
// `results_writer stop-at URL STEP BATCH` sends the waiting records of the
// local file and ends the process at once (exit 9, nothing flushed or
// closed, as a kill) when batch BATCH reaches STEP (marked, read-ahead,
// committed); exit 0 when it never gets there.
#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <unistd.h>

#include "recorder.h"
#include "records.h"

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 5 && args[1] == "stop-at") {
        QString error;
        results::RecorderConfig config;
        if (!results::RecorderConfig::Resolve(args[2], {}, &config, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
        const QStringList steps{"marked", "read-ahead", "committed"};
        const int step = int(steps.indexOf(args[3]));
        const int batch = args[4].toInt();
        if (step < 0 || batch < 1) {
            std::fprintf(stderr, "results_writer: unknown step %s\n", qPrintable(args[3]));
            return 2;
        }
        results::SetForwardProbe([&](results::ForwardStep at, int n) {
            if (int(at) == step && n == batch) ::_exit(9);
        });
        results::ResultsRecorder recorder(config);
        results::ForwardResult sent;
        if (!recorder.Forward(&sent, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: results_writer URL COUNT TAG | stop-at URL STEP BATCH\n");
        return 2;
    }
    QString error;
    results::RecorderConfig config;
    if (!results::RecorderConfig::Resolve(args[1], {}, &config, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    results::ResultsRecorder recorder(config);
    const int count = args[2].toInt();
    for (int n = 0; n < count; ++n) {
        if (n > 0) QThread::msleep(50);
        testrecords::Spec spec;
        spec.station = args[3];
        spec.serial = QString("%1-%2").arg(args[3]).arg(n);
        spec.started = QDateTime::currentDateTimeUtc();
        if (!recorder.Store(testrecords::Make(spec), {}, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        results::ForwardResult sent;
        if (config.Forwards() && !recorder.Forward(&sent, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    }
    return 0;
}
