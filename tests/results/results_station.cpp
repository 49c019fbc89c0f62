// A station's forwarder left to run, as a program with a window keeps it:
// the background forwarder of the local file in $XDG_DATA_HOME, started
// once and then left to its own retries, until nothing waits there.
//   results_station PROGRAM URL LIMIT_MS
// Exit 0 once nothing waits; 1 with the state of the queue when LIMIT_MS
// passed first.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "recorder.h"

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: results_station PROGRAM URL LIMIT_MS\n");
        return 2;
    }
    results::RecorderConfig config;
    QString error;
    if (!results::RecorderConfig::Resolve(args[2], {}, &config, &error) || !config.Forwards()) {
        std::fprintf(stderr, "results_station: %s\n",
                     qPrintable(error.isEmpty() ? "not a server URL" : error));
        return 2;
    }
    results::BackgroundForwarder forwarder(config, args[1]);
    forwarder.Kick();
    results::QueueState state;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!results::ReadQueueState(config.localPath, &state, &error)) {
            state.lastError = error;
            return;
        }
        if (state.waiting == 0 && state.setAside == 0) app.exit(0);
    });
    poll.start(50);
    QTimer::singleShot(args[3].toInt(), [&] {
        std::fprintf(stderr, "results_station: %s\n", qPrintable(results::DescribeQueue(state)));
        app.exit(1);
    });
    return app.exec();
}
