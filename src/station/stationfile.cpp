#include "stationfile.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend.h"

namespace {

// A key as the file spells it: its line and the text after '='. QSettings
// keeps neither, and an operator fixing a file wants the line.
struct RawKey {
    int line = 0;
    QString value;
};

struct RawFile {
    std::map<QString, RawKey> keys;  // "group/key"; the last one wins, as in QSettings
    int badLine = 0;                 // first line that is neither a key, a group nor a comment
};

RawFile ScanFile(const QString &path) {
    RawFile raw;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return raw;
    QString group;
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(';')) continue;  // QSettings knows no '#'
        if (line.startsWith('[') && line.endsWith(']')) {
            group = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const int eq = line.indexOf('=');
        if (eq <= 0) {
            if (!raw.badLine) raw.badLine = number;
            continue;
        }
        const QString key = line.left(eq).trimmed();
        raw.keys[group.isEmpty() ? key : group + '/' + key] = {number, line.mid(eq + 1).trimmed()};
    }
    return raw;
}

// The text QSettings read for `key`. It splits a value at commas into a list;
// the file's text is wanted.
QString Text(const QSettings &s, const QString &key) {
    const QVariant v = s.value(key);
    return v.typeId() == QMetaType::QStringList ? v.toStringList().join(',') : v.toString();
}

// Splits a command line into words at blanks; double or single quotes keep
// blanks inside a word. No shell ever sees it.
bool SplitWords(const QString &text, std::vector<std::string> *words) {
    words->clear();
    QString word;
    bool inWord = false;
    QChar quote;
    for (QChar c : text) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c.isSpace()) {
            if (inWord) words->push_back(word.toStdString());
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (!quote.isNull()) return false;
    if (inWord) words->push_back(word.toStdString());
    return true;
}

const char *const kStationKeys[] = {"name", "operator", "settle_ms", "auto_start"};
const char *const kEepromKeys[] = {"read", "write"};

}  // namespace

QString DefaultStationFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/cabletest/station.ini";
}

bool LoadStationFile(const QString &path, StationSettings *settings, QString *error) {
    StationSettings st;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) st.name = QString::fromLocal8Bit(host);
    const QFileInfo info(path);
    if (!info.exists()) {
        *settings = std::move(st);
        return true;
    }
    if (!info.isFile() || !info.isReadable()) {
        *error = QString("%1: cannot read the station file").arg(path);
        return false;
    }
    const RawFile raw = ScanFile(path);
    if (raw.badLine) {
        *error = QString("%1:%2: not a key=value line, a [group] or a comment")
                     .arg(path)
                     .arg(raw.badLine);
        return false;
    }
    QSettings s(path, QSettings::IniFormat);
    if (s.status() != QSettings::NoError) {
        *error = QString("%1: not a valid station file").arg(path);
        return false;
    }
    auto lineOf = [&](const QString &full) {
        auto it = raw.keys.find(full);
        return it == raw.keys.end() ? 0 : it->second.line;
    };
    auto bad = [&](const QString &group, const QString &key, const QString &why) {
        *error = QString("%1:%2: [%3] %4: %5")
                     .arg(path)
                     .arg(lineOf(group + '/' + key))
                     .arg(group, key, why);
        return false;
    };
    // The INI format gives quotes, backslashes, semicolons and blanks after
    // commas a meaning of their own; a value it would change unless quoted is
    // refused rather than read as something the operator did not write.
    auto value = [&](const QString &group, const QString &key, QString *out) {
        const QString full = group + '/' + key;
        *out = Text(s, full);
        auto it = raw.keys.find(full);
        if (it != raw.keys.end() && !it->second.value.startsWith('"') && it->second.value != *out)
            return bad(group, key,
                       "holds a character the INI format changes (\" \\ ; or a blank after a "
                       "comma): write the whole value in double quotes, with \\\" for a quote "
                       "and \\\\ for a backslash");
        return true;
    };
    auto known = [&](const QString &group, const auto &keys) {
        s.beginGroup(group);
        const QStringList present = s.childKeys();
        s.endGroup();
        for (const QString &key : present)
            if (std::find(std::begin(keys), std::end(keys), key.toStdString()) == std::end(keys))
                return bad(group, key, "unknown key");
        return true;
    };
    QString v;

    s.beginGroup("ports");
    const QStringList portKeys = s.childKeys();
    s.endGroup();
    for (const QString &key : portKeys) {
        const int n = plat::ComPortNumber(key.toUpper().toStdString());
        if (n == 0) return bad("ports", key, "only COM1 to COM9 can be bound");
        if (!value("ports", key, &v)) return false;
        core::PortBinding binding;
        std::string why;
        if (!core::ParsePortBinding(v.toStdString(), &binding, &why))
            return bad("ports", key, QString::fromStdString(why));
        st.ports[n] = binding;
    }

    if (!known("station", kStationKeys)) return false;
    if (s.contains("station/name")) {
        if (!value("station", "name", &st.name)) return false;
    }
    if (!value("station", "operator", &st.operatorName)) return false;
    if (s.contains("station/settle_ms")) {
        if (!value("station", "settle_ms", &v)) return false;
        bool ok = false;
        st.settleMs = v.toInt(&ok);
        if (!ok || st.settleMs < 0 || st.settleMs > 60000)
            return bad("station", "settle_ms",
                       "takes milliseconds from 0 to 60000, got '" + v + "'");
    }
    if (s.contains("station/auto_start")) {
        if (!value("station", "auto_start", &v)) return false;
        if (v != "true" && v != "false")
            return bad("station", "auto_start", "takes true or false, got '" + v + "'");
        st.autoStart = v == "true";
    }

    if (!value("results", "url", &st.resultsUrl)) return false;

    if (!known("eeprom", kEepromKeys)) return false;
    for (const char *key : kEepromKeys) {
        if (!value("eeprom", key, &v)) return false;
        auto &argv = QString(key) == "read" ? st.eepromRead : st.eepromWrite;
        if (!SplitWords(v, &argv)) return bad("eeprom", key, "unbalanced quote");
        if (s.contains(QString("eeprom/") + key) && argv.empty())
            return bad("eeprom", key, "names no program");
    }
    *settings = std::move(st);
    return true;
}

bool SaveStationFile(const QString &path, const StationSettings &settings, QString *error) {
    // A link is kept a link: the file it points to is replaced.
    const QFileInfo link(path);
    const QString target = link.isSymLink() ? link.symLinkTarget() : path;
    const QString folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(folder)) {
        *error = QString("%1: cannot create the folder %2").arg(path, folder);
        return false;
    }
    // QSettings writes the file in place. It edits a copy beside it, which
    // then replaces the file in one rename, so a crash or a full disk never
    // leaves half a station file.
    QTemporaryFile temp(folder + "/.station-XXXXXX.ini");
    temp.setAutoRemove(true);
    if (!temp.open()) {
        *error = QString("%1: %2").arg(path, temp.errorString());
        return false;
    }
    QFile original(target);
    if (original.exists()) {
        if (!original.open(QIODevice::ReadOnly)) {
            *error = QString("%1: %2").arg(path, original.errorString());
            return false;
        }
        const QByteArray bytes = original.readAll();
        if (temp.write(bytes) != bytes.size() || !temp.flush()) {
            *error = QString("%1: %2").arg(path, temp.errorString());
            return false;
        }
        temp.setPermissions(original.permissions());
    }
    temp.close();
    {
        QSettings s(temp.fileName(), QSettings::IniFormat);
        s.remove("ports");
        for (const auto &[n, binding] : settings.ports)
            s.setValue(QString("ports/COM%1").arg(n),
                       QString::fromStdString(core::FormatPortBinding(binding)));
        s.setValue("station/auto_start", settings.autoStart);
        s.sync();
        if (s.status() != QSettings::NoError) {
            *error = QString("%1: cannot write the station file").arg(path);
            return false;
        }
    }
    if (::rename(QFile::encodeName(temp.fileName()).constData(),
                 QFile::encodeName(target).constData()) != 0) {
        *error = QString("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    temp.setAutoRemove(false);  // renamed: nothing is left to remove
    return true;
}

bool ParsePortOverride(const std::string &argument, std::map<int, core::PortBinding> *ports,
                       std::string *error) {
    const std::size_t eq = argument.find('=');
    const std::string name = argument.substr(0, eq);
    const int n = plat::ComPortNumber(name);
    if (eq == std::string::npos || n == 0) {
        *error = "--port takes COMn=BINDING with n from 1 to 9, got '" + argument + "'";
        return false;
    }
    core::PortBinding binding;
    std::string why;
    if (!core::ParsePortBinding(argument.substr(eq + 1), &binding, &why)) {
        *error = "--port " + argument + ": " + why;
        return false;
    }
    (*ports)[n] = binding;
    return true;
}
