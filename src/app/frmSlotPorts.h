// Configuration > "Ports ..." of the station window: each slot's device and
// connect bindings, what each finds now, and the serial devices found with
// the slot and end each one serves. A slot's bindings can be changed; OK
// saves them into the station file, whose loader refuses what it would
// refuse at start-up (two slots on one port). Follows plugs and unplugs
// while it is open.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>
#include <vector>

#include "backend.h"
#include "slots.h"

class QComboBox;
class QDialogButtonBox;
class QLabel;
class QSocketNotifier;
class QTableWidget;

class TfrmSlotPorts : public QDialog {
    Q_OBJECT
  public:
    // `ports`: where the serial devices are listed from (and whose hot-plug
    // events are followed); `path`: the station file; `testSlots`: the slots
    // as the station runs them; `simulated`: the slots test simulated cables,
    // which use no port.
    TfrmSlotPorts(std::shared_ptr<plat::Backend> ports, QString path, StationSlots testSlots,
                  bool simulated, QWidget *parent = nullptr);

    enum SlotColumn { scSlot, scDevice, scConnect, scDeviceNow, scConnectNow, scCount };
    enum PortColumn { pcNode, pcServes, pcDriver, pcUsbId, pcSerial, pcProduct, pcSocket, pcHeldBy,
                      pcCount };

    QTableWidget *tblSlots = nullptr;
    QTableWidget *tblPorts = nullptr;
    QLabel *lblNote = nullptr;
    QDialogButtonBox *Buttons = nullptr;

    // The binding box of slot `number`'s end (nullptr for a slot not shown).
    QComboBox *BindingBox(int number, SlotEnd end) const;
    // The slots with the bindings as the boxes say now; nullopt with
    // "Slot 2 device: why" in *error when a box holds no binding the station
    // file can hold.
    std::optional<StationSlots> Slots(QString *error) const;
    // The slots as saved by OK.
    const StationSlots &Saved() const { return Start; }

    // The devices are listed again (on a plug or an unplug).
    void Refresh();
    // Saves the bindings into the station file; on a refusal the reason is
    // shown and the dialog stays open with the boxes as they are.
    void accept() override;

  private:
    void FillSlots();
    void ShowFound();
    QString NowText(const core::PortBinding &binding) const;
    std::shared_ptr<plat::Backend> Ports;
    QString Path;
    StationSlots Start;
    bool Simulated;
    std::vector<plat::PortInfo> Found;
    std::vector<int> Numbers;  // the slot of each row of tblSlots
    QSocketNotifier *Hotplug = nullptr;
};
