// `cabletest results`: lists the stored runs, sums them up, or sends the
// records that wait for the server. `args` are the words after "results".
// Returns the exit code: 0 done, 1 records still wait after --sync, 2 bad
// usage or a database that cannot be read.
#pragma once

#include <QString>
#include <QStringList>

int RunResultsCommand(const QStringList &args);

// The options a run takes for its results, taken out of `args` (the whole
// command line, args[0] the program) so that the run's own parser never
// sees them:
//   --results-db URL   where the records go (see README)
//   --operator NAME    the operator, before the station file's [station] operator
// False with one line in *error for a missing value or a bad URL.
struct RunResultsOptions {
    QString resultsDb;  // empty: not given
    QString operatorName;
    bool hasResultsDb = false, hasOperator = false;
};
bool TakeRunResultsOptions(QStringList *args, RunResultsOptions *options, QString *error);
