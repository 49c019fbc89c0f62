// The load of scripts/bench-cfx.sh (not a test): stores COUNT records into
// a new results file, with or without their messages to the factory
// queued beside them, and prints the time per record.
//   cfx_bench store PATH COUNT [URL]   URL: [cfx] url (none: no messages)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

#include "recorder.h"
#include "records.h"

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4 || args[1] != "store") {
        std::fprintf(stderr, "usage: cfx_bench store PATH COUNT [URL]\n");
        return 2;
    }
    results::RecorderConfig config;
    QString error;
    if (!results::RecorderConfig::Resolve("sqlite:" + args[2], {}, &config, &error)) return 1;
    CfxSettings cfx;
    if (args.size() > 4) {
        cfx.url = args[4];
        cfx.handle = "bench.station";
    }
    if (!config.UseCfx(cfx, "bench", {}, &error)) return 1;
    results::ResultsRecorder recorder(config);
    const int count = args[3].toInt();
    // The first store makes the file: not timed.
    if (!recorder.Store(testrecords::Make({}), {}, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < count; ++i)
        if (!recorder.Store(testrecords::Make({}), {}, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
    std::printf("%.3f\n", double(t.nsecsElapsed()) / 1e6 / count);
    return 0;
}
