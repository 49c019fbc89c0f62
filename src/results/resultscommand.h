// `cabletest results`: lists the stored runs, sums them up, or sends the
// records that wait for the server. `args` are the words after "results",
// with the options that stood before it (--config, --results-db) put first.
// Returns the exit code: 0 done, 1 records still wait after --sync, 2 bad
// usage, a database that cannot be read, or output that cannot be written,
// 3 records set aside after --sync.
#pragma once

#include <QStringList>

int RunResultsCommand(const QStringList &args);

// The options that `cabletest [OPTIONS] results` takes before the word
// "results" as well as after it.
inline const char *const kResultsGlobalOptions[] = {"--config", "--results-db"};
