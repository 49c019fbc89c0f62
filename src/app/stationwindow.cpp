#include "stationwindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QMenu>
#include <set>
#include <utility>

#include "appmessages.h"
#include "auditwindow.h"
#include "frmMain.h"
#include "frmPorts.h"
#include "frmRom.h"
#include "stationcli.h"
#include "testrun.h"

// Auto is declared before File in the class, so file.settleMs is read before the file parameter is
// moved from. Keep that order of members.
TStationWindow::TStationWindow(TForm1 &form, CableWatch &watch, QString path, StationSettings file,
                               std::map<int, core::PortBinding> overrides, BackendMaker makeBackend)
    : Auto(form, watch, file.settleMs),
      Form(form),
      Watch(watch),
      Path(std::move(path)),
      File(std::move(file)),
      Overrides(std::move(overrides)),
      MakeBackend(std::move(makeBackend)) {
    Form.Configuration1->addSeparator();
    Ports1 = Form.Configuration1->addAction("Ports ...");
    Ports1->setObjectName("Ports1");
    connect(Ports1, &QAction::triggered, this, &TStationWindow::Ports1Click);
    StartOnPlug1 = Form.Configuration1->addAction("Start When Cable Is Plugged In");
    StartOnPlug1->setObjectName("StartOnPlug1");
    StartOnPlug1->setCheckable(true);
    StartOnPlug1->setChecked(File.autoStart);
    // setChecked does not emit triggered, so setting the check mark from code never writes the
    // file.
    connect(StartOnPlug1, &QAction::triggered, this, &TStationWindow::StartOnPlug1Click);
    // The EEPROM programs reach the cable through the device port's node.
    connect(Form.cbDevicePort, &QComboBox::currentIndexChanged, this,
            [this] { Watch.Backend().setDevicePort(Form.DevicePortName.toStdString()); });
    FollowPortToolTips(Form, Watch);
    Form.AddObserver(this);
    Auto.SetEnabled(File.autoStart);
}

TStationWindow::~TStationWindow() { Form.RemoveObserver(this); }

StationSettings TStationWindow::Effective() const {
    return WithOverrides(File, Overrides);
}

bool TStationWindow::SaveFile(const std::function<void(StationSettings &)> &change,
                              const std::function<void(const StationSettings &was)> &saved) {
    // Only what `change` alters of the file as this window read it is
    // written; the rest is taken from the file as it is now.
    StationSettings shown = File, now;
    change(shown);
    QString error;
    if (!SaveStationFile(Path, File, shown, &error) || !LoadStationFile(Path, &now, &error)) {
        ShowMessage(&Form, QApplication::applicationName(),
                    "The station file was not saved: " + error, MessageKind::Error);
        return false;
    }
    const StationSettings was = std::exchange(File, now);
    if (saved) saved(was);
    LogWindowEvent(&Form, MakeAuditEvent(core::AuditKind::StationSaved, {}, {},
                                         QFile::encodeName(Path).toStdString()));
    return true;
}

void TStationWindow::StartOnPlug1Click() {
    const bool on = StartOnPlug1->isChecked();
    Auto.SetEnabled(on);
    SaveFile([on](StationSettings &s) { s.autoStart = on; });
}

void TStationWindow::Ports1Click() {
    TfrmPorts dialog(Watch, File.ports, &Form);
    if (dialog.exec() != QDialog::Accepted) return;
    QString error;
    const auto bindings = dialog.Bindings(&error);
    if (!bindings ||
        !SaveFile([&](StationSettings &s) { s.ports = *bindings; },
                  [this](const StationSettings &was) { LogBindingChanges(was.ports, File.ports); }))
        return;
    // The new bindings serve the next open; a port open now keeps its device.
    std::shared_ptr<plat::Backend> backend = MakeBackend(Effective());
    if (!backend) return;
    backend->setDevicePort(Form.DevicePortName.toStdString());
    plat::InstallBackend(backend);
    Watch.SetBackend(backend);
}

void TStationWindow::ShowPlanLocked(bool locked) {
    PlanLocked = locked;
    for (int k : core::kOptionalItems) Form.ItemCheckBox(k)->setEnabled(!locked);
    for (int r = 0; r < core::kSignalRowCount; ++r) Form.SignalRowAction(r)->setEnabled(!locked);
    Form.WriteEEPROMContent->setEnabled(!locked);
    // The port boxes choose the ports as --device-port and --connect-port do.
    Form.cbDevicePort->setEnabled(!locked);
    Form.cbComPort->setEnabled(!locked);
    Form.RomWriter->SetEditable(!locked);
    Form.Profile1->setEnabled(!locked || !Form.ProfileFixed);
    Ports1->setEnabled(!locked && !Form.Engine->Running());
}

// Each COM name whose binding the save changed, added or removed.
void TStationWindow::LogBindingChanges(const std::map<int, core::PortBinding> &before,
                                       const std::map<int, core::PortBinding> &after) {
    std::set<int> names;
    for (const auto &[n, b] : before) names.insert(n);
    for (const auto &[n, b] : after) names.insert(n);
    auto text = [](const std::map<int, core::PortBinding> &m, int n) {
        const auto it = m.find(n);
        return it == m.end() ? std::string() : core::FormatPortBinding(it->second);
    };
    for (int n : names)
        if (text(before, n) != text(after, n))
            LogWindowEvent(&Form, MakeAuditEvent(core::AuditKind::BindingChanged, text(before, n),
                                                 text(after, n), "COM" + std::to_string(n)));
}

// Ports cannot be edited during a run, which keeps the backend from being replaced under it.
void TStationWindow::RunStarted() { Ports1->setEnabled(false); }

void TStationWindow::RunEnded(bool, bool) { Ports1->setEnabled(!PlanLocked); }

#include "moc_stationwindow.cpp"  // moc's code for the classes here, compiled with them
