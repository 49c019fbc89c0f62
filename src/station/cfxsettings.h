// The station file's [cfx] group: where the station's IPC-CFX messages go.
//   handle=NAME        the station's CFX handle, every message's Source
//                      (default: the station's name)
//   url=amqp://HOST:PORT/ADDRESS (or amqps:// for TLS) an AMQP 1.0 broker
//   credentials=FILE   the broker's user and password ("USER:PASSWORD" on
//                      its first line), a file only the station's user reads
//   ca=FILE            with amqps: the CA certificate(s) (PEM) the broker's
//                      certificate must chain to (default: the system's)
//   folder=DIR         a drop folder: one file per message
// Either transport, or both; with neither no message is made.
#pragma once

#include <QString>

struct CfxUrl {
    bool tls = false;  // amqps
    QString host;
    int port = 5672;
    QString address;  // "/queue/cfx": the path of the URL, as the broker names its node
    bool operator==(const CfxUrl &) const = default;
};

struct CfxSettings {
    QString handle;
    QString url;  // as written; parsed by ParseCfxUrl
    QString credentials;
    QString ca;
    QString folder;
    bool Enabled() const { return !url.isEmpty() || !folder.isEmpty(); }
    bool operator==(const CfxSettings &) const = default;
};

// "amqp://HOST[:PORT]/ADDRESS" or "amqps://..." (port 5672 or 5671 when
// none is given; an IPv6 host in brackets). A user or password in the URL is
// refused: they come from the credentials file. False with the reason.
bool ParseCfxUrl(const QString &text, CfxUrl *url, QString *why);

// One [cfx] key line; false with the reason (the caller names file and line).
bool ApplyCfxKey(CfxSettings *cfx, const QString &key, const QString &value, QString *why);

// The broker's user and password from `path`, which must be a regular file
// owned by this process's user and readable by nobody else. False with one
// line that never holds the secret.
bool ReadCfxCredentials(const QString &path, QString *user, QString *password, QString *why);
