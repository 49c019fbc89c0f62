// The station's operators file ([station] operators=FILE, relative to the
// station file's folder when not absolute; its format in core/operators.h)
// and the check of an operator's sign-in against it.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "operators.h"

struct StationSettings;

// The file [station] operators= names, or empty.
QString OperatorsFilePath(const QString &stationPath, const StationSettings &settings);

// Reads `path`. False with "PATH: line N: why" (or why it cannot be read)
// in *error.
bool LoadOperators(const QString &path, std::vector<core::Operator> *operators, QString *error);

// Who signs in with `id` today: the operator of the station's list (read
// again at each sign-in, so that a list edited meanwhile counts), or, where
// the station keeps none, anybody by that id (named by it). Nothing, with
// the reason in *error, for an id that cannot be one, one not on the list,
// a training that ran out and a list that does not load.
std::optional<core::Operator> SignInOperator(const QString &stationPath,
                                             const StationSettings &settings, const std::string &id,
                                             QString *error);
