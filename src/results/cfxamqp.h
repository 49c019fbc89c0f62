// The AMQP 1.0 transport of the messages to the factory (the one CFX names),
// through Qpid Proton's C++ client: each message as the CFX SDK sends one
// (the envelope's JSON as a binary body, its UniqueID as the message id,
// durable, settled by the broker), in queue order on one link.
#pragma once

#include <QString>
#include <functional>
#include <vector>

#include "cfxsettings.h"
#include "resultsdb.h"

namespace results {

// Messages in flight at once: the broker's accepts come back while the
// next are on their way, and a kill or a stall costs at most these again.
inline constexpr int kCfxWindow = 100;

struct CfxAmqpTarget {
    CfxUrl url;
    QString user, password;  // empty: SASL ANONYMOUS
    QString ca;              // amqps: the trusted CA file; empty: the system's
};

struct CfxAmqpHooks {
    // The next messages to send, in order; none: everything is sent.
    std::function<bool(std::vector<QueuedMessage> *, QString *)> next;
    // Messages the broker accepted (stored on its side).
    std::function<bool(const std::vector<qint64> &, QString *)> accepted;
    // A message the broker rejected for its content, with the broker's reason.
    std::function<bool(qint64, const QString &, QString *)> rejected;
};

// Connects, sends every message `next` gives, and closes. Never blocks
// longer than kServerSilenceMs without an answer from the broker (a broker
// that is stopped while the kernel still takes its connections). False with
// the reason (a broker that refuses the connection, releases a message or
// goes silent); what the broker accepted before is reported all the same.
bool SendAmqp(const CfxAmqpTarget &target, const CfxAmqpHooks &hooks, int *sent, QString *error);

}  // namespace results
