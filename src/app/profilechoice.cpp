#include "profilechoice.h"

#include <QCoreApplication>
#include <QEventLoop>

#include "profilefile.h"
#include "retestlimit.h"

bool ChooseProfile(const Options &o, const Station &station, std::optional<core::Profile> *profile,
                   std::string *error) {
    profile->reset();
    QString name;
    QString from;
    if (o.profile) {
        name = QString::fromStdString(*o.profile);
        from = "--profile";
    } else if (const auto it = station.file.testSlots.find(o.slot);
               o.slot && it != station.file.testSlots.end() && !it->second.profile.isEmpty()) {
        name = it->second.profile;
        from = QString("[slot%1] profile").arg(o.slot);
    } else if (!station.file.profile.isEmpty()) {
        name = station.file.profile;
        from = "[station] profile";
    }
    if (name.isEmpty()) return true;
    const QString folder = ProfilesFolder(station.path, station.file);
    if (folder.isEmpty()) {
        *error = from.toStdString() + " " + name.toStdString() + ": " + station.path.toStdString() +
                 " names no folder of profiles ([station] profiles=)";
        return false;
    }
    core::Profile p;
    QString why;
    if (!LoadProfileNamed(folder, name, &p, &why)) {
        *error = from.toStdString() + ": " + why.toStdString();
        return false;
    }
    *profile = std::move(p);
    return true;
}

std::string WrongProduct(const core::Profile &profile, plat::Backend &backend,
                         const std::string &device) {
    if (!profile.match) return {};
    const std::optional<plat::PortInfo> info = backend.findPort(device);
    // No device at all is the run's own failure to open it (item 0).
    if (!info) return {};
    const plat::UsbIdentity usb = info->usb.value_or(plat::UsbIdentity{});
    return core::WrongProductText(profile.name, *profile.match, usb.vid, usb.pid, usb.product);
}

core::AuditEvent WrongProductEvent(const core::Profile &profile, plat::Backend &backend,
                                   const std::string &device, const std::string &message) {
    core::AuditEvent e;
    e.kind = core::AuditKind::WrongProduct;
    if (profile.match) e.oldValue = core::UsbMatchText(*profile.match);
    if (const std::optional<plat::PortInfo> info = backend.findPort(device); info && info->usb) {
        e.newValue = info->usb->vid + ":" + info->usb->pid;
        if (profile.match && !profile.match->product.empty())
            e.newValue += ":" + info->usb->product;
    }
    e.detail = message;
    return e;
}

std::string RetestLimit(const core::Profile &profile, plat::Backend &backend,
                        const std::string &device, const results::RecorderConfig &config) {
    if (profile.retests <= 0) return {};
    const std::optional<plat::PortInfo> info = backend.findPort(device);
    if (!info || !info->usb) return {};
    const QString serial = QString::fromStdString(info->usb->serial);
    if (!results::RetestCheck::Needed(profile, serial, config))
        return results::RetestRefusal(profile, serial, config).toStdString();
    // A count on the server is made by a short run of its own, as the windows
    // make it: the database client's watch on a silent server is a thread,
    // and a run's only second thread is its toggler.
    results::RetestCheck check(QCoreApplication::applicationFilePath());
    QEventLoop wait;
    QString refusal;
    check.Start(profile, serial, config, [&](const QString &answer) {
        refusal = answer;
        wait.quit();
    });
    if (check.Running()) wait.exec();
    return refusal.toStdString();
}
