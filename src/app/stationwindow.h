// The station's parts of the main window: Configuration > "Ports ..." and
// "Start When Cable Is Plugged In" at the end of the menu, the port boxes'
// tool tips, and the automatic start. Attached to the window from outside so
// that the form itself stays as designed.
#pragma once

#include <QObject>
#include <functional>
#include <map>
#include <memory>

#include "backend.h"
#include "autostart.h"
#include "cablewatch.h"
#include "stationfile.h"

class QAction;
class TForm1;

class TStationWindow : public QObject, public TRunObserver {
    Q_OBJECT
  public:
    // Makes the backend for a set of bindings (after "Ports ..." changed them).
    using BackendMaker = std::function<std::shared_ptr<plat::Backend>(const StationSettings &)>;

    // `file`: what the station file at `path` holds; `overrides`: the --port
    // bindings of this run, which win over the file's and are never saved.
    TStationWindow(TForm1 &form, CableWatch &watch, QString path, StationSettings file,
                   std::map<int, core::PortBinding> overrides, BackendMaker makeBackend);
    ~TStationWindow() override;

    QAction *Ports1 = nullptr;
    QAction *StartOnPlug1 = nullptr;
    AutoStarter Auto;

    void Ports1Click();
    void StartOnPlug1Click();
    // A locked station's window: the item check boxes, the signal rows,
    // "Write EEPROM Content", the port boxes, "Ports ..." and the EEPROM
    // content's editing are disabled while `locked`.
    void ShowPlanLocked(bool locked);
    // The bindings the backend uses: the file's, with the overrides over them.
    StationSettings Effective() const;

    void RunStarted() override;
    void RunEnded(bool pass, bool cancelled) override;

  private:
    // Reads the file again, lets `change` edit it and saves it; a failure is
    // shown with its reason. `saved` is told the file as it was before, once
    // saved (the audit trail's events of the change come before the save's).
    bool SaveFile(const std::function<void(StationSettings &)> &change,
                  const std::function<void(const StationSettings &was)> &saved = {});
    void LogBindingChanges(const std::map<int, core::PortBinding> &before,
                           const std::map<int, core::PortBinding> &after);
    TForm1 &Form;
    CableWatch &Watch;
    QString Path;
    StationSettings File;
    std::map<int, core::PortBinding> Overrides;
    BackendMaker MakeBackend;
    bool PlanLocked = false;
};
