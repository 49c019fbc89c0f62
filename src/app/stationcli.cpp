#include "stationcli.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exitcodes.h"
#include "portlist.h"
#include "programmerlock.h"
#include "resultsformat.h"
#include "stdoutput.h"
#include "udevrules.h"

namespace {

// 0 once `text` is on standard output; 2 with the reason on standard error.
int PrintOrFail(const std::string &text) {
    std::string error;
    if (core::WriteStandardOutput(text, &error)) return 0;
    std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix, results::TerminalText(error).c_str());
    return 2;
}

// The user's runtime folder. Without XDG_RUNTIME_DIR (a station started from
// cron or systemd) Qt answers with /tmp/runtime-USER and a warning of its
// own on standard error; that folder is taken here without one, made
// private to the user as Qt makes it. Empty, with the reason, where the
// folder is not this user's alone.
QString RuntimeFolder(QString *why) {
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    const uid_t uid = ::geteuid();
    const passwd *user = ::getpwuid(uid);
    const QString folder = QDir::tempPath() + "/runtime-" +
                           (user ? QString::fromLocal8Bit(user->pw_name) : QString::number(uid));
    const QByteArray path = QFile::encodeName(folder);
    struct stat st;
    if ((::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) ||
        ::lstat(path.constData(), &st) != 0) {
        *why = folder + ": " + QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
        *why = folder + ": not a folder of this user's";
        return QString();
    }
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0) {
        *why = folder + ": " + QString::fromLocal8Bit(std::strerror(errno));
        return QString();
    }
    return folder;
}

}  // namespace

// Takes the settings by value, so the caller's copy keeps the file's own bindings.
StationSettings WithOverrides(StationSettings file,
                              const std::map<int, core::PortBinding> &overrides) {
    // Replaces port by port: ports {1: A, 3: B} with the override {3: C} become {1: A, 3: C}. A
    // port the file lacks is added.
    for (const auto &[n, b] : overrides) file.ports[n] = b;
    return file;
}

bool LoadStation(const std::string &config, const std::map<int, core::PortBinding> &overrides,
                 Station *station, std::string *error) {
    Station st;
    st.path = config.empty() ? DefaultStationFilePath() : QString::fromStdString(config);
    QString why;
    if (!LoadStationFile(st.path, &st.file, &why)) {
        *error = why.toStdString();
        return false;
    }
    st.overrides = overrides;
    if (st.file.eepromExclusive) {
        // Every process started with this station file names the same lock:
        // its slots' children, a window, a run by hand, whichever spelling of
        // the file (a link, dots) each was given. The key is the path with
        // the links resolved, not the inode, which each save replaces.
        QString why = "none";
        const QString folder = RuntimeFolder(&why);
        const QFileInfo file(st.path);
        const QString canonical = file.canonicalFilePath();
        const QByteArray key = QCryptographicHash::hash(
            (canonical.isEmpty() ? file.absoluteFilePath() : canonical).toUtf8(),
            QCryptographicHash::Sha1);
        if (folder.isEmpty()) {
            *error = "[eeprom] exclusive: no runtime folder for the programmer's lock (" +
                     why.toStdString() + "; set XDG_RUNTIME_DIR)";
            return false;
        }
        plat::SetProgrammerLock(
            (folder + "/cabletest-eeprom-" + key.toHex().left(16) + ".lock").toStdString());
    }
    *station = std::move(st);
    return true;
}

std::shared_ptr<plat::Backend> MakeStationBackend(const StationSettings &effective, bool simulate,
                                                  const std::string &switches, std::string *error) {
    // Only this branch is handed error; the real backend is made without it.
    if (simulate) return plat::MakeSimulatedCable(switches, error);
    plat::RealBackendConfig config;
    config.bindings = effective.ports;
    config.eepromRead = effective.eepromRead;
    config.eepromWrite = effective.eepromWrite;
    return plat::MakeRealBackend(config);
}

int ListPortsCommand(plat::Backend &backend, bool json, const StationSlots &testSlots) {
    const std::vector<ListedPort> ports = ListPorts(backend, testSlots);
    // Without slots, both output forms are told to leave the slot details out.
    const bool withSlots = !testSlots.empty();
    const QByteArray text =
        json ? QJsonDocument(PortListJson(ports, withSlots)).toJson(QJsonDocument::Indented)
             : PortListTable(ports, backend.modemManagerRunning(), withSlots).toUtf8();
    return PrintOrFail(text.toStdString());
}

int UdevRulesCommand(const Station &station) {
    std::string rules, error;
    if (!MakeUdevRules(station.Effective().ports, station.path.toStdString(), &rules, &error,
                       station.file.testSlots)) {
        std::fprintf(stderr, "%s--udev-rules: %s\n", core::kErrorLinePrefix,
                     results::TerminalText(error).c_str());
        return 2;
    }
    return PrintOrFail(rules);
}
