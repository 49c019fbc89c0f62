// The drop folder of the messages to the factory: one file per message, for
// factories that collect files.
#pragma once

#include <QString>

#include "resultsdb.h"

namespace results {

// "000000000042-CFX.Production.WorkStarted-UNIQUEID.json": the queue's order
// first, so that the names sort in the order the messages were queued, and
// only letters, digits, '.', '-' (a message written again has the same name
// and replaces itself).
QString CfxFileName(const QueuedMessage &message);

// Writes the message's envelope into `folder` (made when missing) through a
// temporary file that is renamed into place once complete, so that a
// collector never sees a part of one (it takes *.json only). False with the
// reason.
bool WriteCfxFile(const QString &folder, const QueuedMessage &message, QString *why);

}  // namespace results
