// Where the results database is: the text of --results-db and [results] url.
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <iterator>

#include "resultsdb.h"

namespace results {

namespace {

const char *const kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
const char *const kSessionAttrs[] = {"any",     "read-write", "read-only",
                                     "primary", "standby",    "prefer-standby"};

template <typename List>
bool OneOf(const List &list, const QString &value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

QString HostText(const QString &host, int port) {
    return (host.contains(':') ? "[" + host + "]" : host) + ":" + QString::number(port);
}

}  // namespace

QString Location::Display() const {
    switch (kind) {
        case None:
            return "none";
        case Sqlite:
            return "sqlite:" + path;
        case Postgres: {
            // Escaped as a URL again, so that the text parses back to the same
            // place: "my db" as my%20db, "post@gres" as post%40gres, an IPv6
            // host in brackets.
            QString text = "postgresql://";
            if (!user.isEmpty()) text += QString::fromLatin1(QUrl::toPercentEncoding(user)) + "@";
            text += HostText(host, port);
            for (const Server &other : otherServers) text += "," + HostText(other.host, other.port);
            text += "/" + QString::fromLatin1(QUrl::toPercentEncoding(database));
            QStringList parameters;
            if (!sslMode.isEmpty()) parameters << "sslmode=" + sslMode;
            if (!targetSessionAttrs.isEmpty())
                parameters << "target_session_attrs=" + targetSessionAttrs;
            if (!parameters.isEmpty()) text += "?" + parameters.join('&');
            return text;
        }
    }
    return {};
}

QString DefaultSqlitePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           "/cabletest/results.db";
}

bool ParseLocation(const QString &text, Location *location, QString *error) {
    Location l;
    if (text.isEmpty()) {
        l.kind = Location::Sqlite;
        l.path = DefaultSqlitePath();
    } else if (text == "none") {
        l.kind = Location::None;
    } else if (text.startsWith("sqlite:")) {
        QString path = text.mid(7);
        if (path.isEmpty()) {
            *error = "sqlite: needs a file name, as in sqlite:/var/lib/cabletest/results.db";
            return false;
        }
        // SQLite takes ":memory:" (and other names with a leading colon) for
        // a database that is gone when the program ends; records stored there
        // would be lost, so only a plain path names a file.
        if (path.startsWith(':')) {
            *error = QString("sqlite:%1 names no file (records stored there are lost at exit); "
                             "give a path, as in sqlite:/var/lib/cabletest/results.db")
                         .arg(path);
            return false;
        }
        if (path.startsWith("~/")) path = QDir::homePath() + path.mid(1);
        l.kind = Location::Sqlite;
        l.path = QFileInfo(path).absoluteFilePath();
    } else if (text.startsWith("postgresql://") || text.startsWith("postgres://")) {
        // libpq's list of servers, "HOST1:PORT1,HOST2:PORT2", is no URL
        // authority: the URL is read with the first server alone, and the
        // others one by one.
        const int hostsAt = text.indexOf("://") + 3;
        int hostsEnd = hostsAt;
        while (hostsEnd < text.size() && !QString("/?#").contains(text[hostsEnd])) ++hostsEnd;
        const int userEnd = text.lastIndexOf('@', hostsEnd - 1);
        const int listAt = userEnd >= hostsAt ? userEnd + 1 : hostsAt;
        QStringList others = text.mid(listAt, hostsEnd - listAt).split(',');
        const QString first = others.takeFirst();
        const QUrl url(text.left(listAt) + first + text.mid(hostsEnd), QUrl::StrictMode);
        if (!url.isValid()) {
            // The text may hold a password: it is not repeated.
            *error = "not a valid postgresql:// URL";
            return false;
        }
        const QUrlQuery query(url);
        bool passwordParameter = false;
        for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded))
            passwordParameter = passwordParameter || key.compare("password", Qt::CaseInsensitive) == 0;
        if (passwordParameter || !url.password().isEmpty() ||
            text.section('/', 2, 2).section('@', 0, -2).contains(':')) {
            *error =
                "the results URL must not hold a password; give it in PGPASSWORD or ~/.pgpass";
            return false;
        }
        l.kind = Location::Postgres;
        l.user = url.userName(QUrl::FullyDecoded);
        l.host = url.host(QUrl::FullyDecoded);
        l.port = url.port(5432);
        l.database = url.path(QUrl::FullyDecoded).mid(1);
        // Messages show the URL without its query, which is all a password
        // parameter's cousins could hide in.
        const QString shown = others.isEmpty()
                                  ? url.toString(QUrl::RemovePassword | QUrl::RemoveQuery)
                                  : text.left(text.indexOf('?'));
        bool portsOk = l.port >= 1 && l.port <= 65535;
        bool hostsOk = !l.host.isEmpty();
        for (const QString &other : others) {
            const QUrl server("postgresql://" + other, QUrl::StrictMode);
            hostsOk = hostsOk && server.isValid() && !server.host().isEmpty();
            const int port = server.port(5432);
            portsOk = portsOk && port >= 1 && port <= 65535;
            l.otherServers.push_back({server.host(QUrl::FullyDecoded), port});
        }
        if (!hostsOk || l.database.isEmpty() || url.path().mid(1).contains('/') ||
            !url.fragment().isEmpty()) {
            *error = QString("'%1': use postgresql://USER@HOST:PORT/DATABASE, or "
                             "postgresql://USER@HOST1:PORT1,HOST2:PORT2/DATABASE")
                         .arg(shown);
            return false;
        }
        if (!portsOk) {
            *error = QString("'%1': the port must be 1 to 65535").arg(shown);
            return false;
        }
        for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
            if (key == "sslmode" && OneOf(kSslModes, value)) {
                l.sslMode = value;
            } else if (key == "target_session_attrs" && OneOf(kSessionAttrs, value)) {
                l.targetSessionAttrs = value;
            } else {
                *error = QString("'%1': the only parameters taken are sslmode=disable|allow|"
                                 "prefer|require|verify-ca|verify-full and target_session_attrs="
                                 "any|read-write|read-only|primary|standby|prefer-standby")
                             .arg(shown);
                return false;
            }
        }
    } else {
        *error = QString("unknown results database '%1': use none, sqlite:PATH or "
                         "postgresql://USER@HOST:PORT/DATABASE")
                     .arg(text.contains('@') ? text.section('@', -1) : text);
        return false;
    }
    *location = l;
    return true;
}

}  // namespace results
