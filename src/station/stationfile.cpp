#include "stationfile.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The line of `key` in group `group` of the INI text, 0 when not found;
// QSettings keeps no line numbers, and an operator fixing a file wants one.
int LineOf(const QString &path, const QString &group, const QString &key) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    QString current;
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith('[') && line.endsWith(']')) {
            current = line.mid(1, line.size() - 2).trimmed();
        } else if (current.compare(group, Qt::CaseInsensitive) == 0) {
            const int eq = line.indexOf('=');
            if (eq > 0 && line.left(eq).trimmed().compare(key, Qt::CaseInsensitive) == 0)
                return number;
        }
    }
    return 0;
}

// QSettings splits a value at commas into a list; the file's text is wanted.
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
    QSettings s(path, QSettings::IniFormat);
    if (s.status() != QSettings::NoError) {
        *error = QString("%1: not a valid station file").arg(path);
        return false;
    }
    auto bad = [&](const QString &group, const QString &key, const QString &why) {
        *error = QString("%1:%2: [%3] %4: %5")
                     .arg(path)
                     .arg(LineOf(path, group, key))
                     .arg(group, key, why);
        return false;
    };

    s.beginGroup("ports");
    for (const QString &key : s.childKeys()) {
        const QString name = key.toUpper();
        const int n = name.startsWith("COM") && name.size() == 4 ? name.mid(3).toInt() : 0;
        if (n < 1 || n > 9) return bad("ports", key, "only COM1 to COM9 can be bound");
        core::PortBinding binding;
        std::string why;
        if (!core::ParsePortBinding(Text(s, key).toStdString(), &binding, &why))
            return bad("ports", key, QString::fromStdString(why));
        st.ports[n] = binding;
    }
    s.endGroup();

    s.beginGroup("station");
    if (s.contains("name")) st.name = Text(s, "name");
    st.operatorName = Text(s, "operator");
    if (s.contains("settle_ms")) {
        bool ok = false;
        st.settleMs = Text(s, "settle_ms").toInt(&ok);
        if (!ok || st.settleMs < 0 || st.settleMs > 60000)
            return bad("station", "settle_ms", "takes milliseconds from 0 to 60000");
    }
    if (s.contains("auto_start")) {
        const QString v = Text(s, "auto_start").toLower();
        if (v != "true" && v != "false") return bad("station", "auto_start", "takes true or false");
        st.autoStart = v == "true";
    }
    s.endGroup();

    st.resultsUrl = Text(s, "results/url");

    for (const char *key : {"read", "write"}) {
        const QString text = Text(s, QString("eeprom/") + key);
        auto &argv = QString(key) == "read" ? st.eepromRead : st.eepromWrite;
        if (!SplitWords(text, &argv)) return bad("eeprom", key, "unbalanced quote");
        if (s.contains(QString("eeprom/") + key) && argv.empty())
            return bad("eeprom", key, "names no program");
    }
    *settings = std::move(st);
    return true;
}

bool SaveStationFile(const QString &path, const StationSettings &settings, QString *error) {
    // QSettings writes in place; it edits a copy that then replaces the file
    // in one rename, so a crash never leaves half a station file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString temp = path + ".new";
    QFile::remove(temp);
    if (QFile::exists(path) && !QFile::copy(path, temp)) {
        *error = QString("%1: cannot copy the station file").arg(path);
        return false;
    }
    {
        QSettings s(temp, QSettings::IniFormat);
        s.remove("ports");
        for (const auto &[n, binding] : settings.ports)
            s.setValue(QString("ports/COM%1").arg(n),
                       QString::fromStdString(core::FormatPortBinding(binding)));
        s.setValue("station/auto_start", settings.autoStart);
        s.sync();
        if (s.status() != QSettings::NoError) {
            QFile::remove(temp);
            *error = QString("%1: cannot write the station file").arg(path);
            return false;
        }
    }
    if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0) {
        *error = QString("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        QFile::remove(temp);
        return false;
    }
    return true;
}
