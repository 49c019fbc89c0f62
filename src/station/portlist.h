// What --list-ports prints and the "Ports ..." dialog shows: the serial
// devices of the system, each with the COM name that opens it now
// (portlist.cpp), and the texts that show them (portlisttext.cpp).
#pragma once

#include <QJsonArray>
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "backend.h"
#include "slots.h"

struct ListedPort {
    plat::PortInfo info;
    QString com;  // "COM3", or empty when no COM name opens this device
    // The slot and end this device serves ("slot 2 device"), empty when none;
    // shown only on a station with testSlots.
    QString slot;
    int slotNumber = 0;
    QString slotName;
    QString slotEnd;
};

// The devices the backend lists, each with the lowest COM name whose binding
// (or default /dev/ttyS(n-1)) resolves to it now.
// On a station with `testSlots`, each device also gets the slot port whose binding
// names it.
std::vector<ListedPort> ListPorts(plat::Backend &backend, const StationSlots &testSlots = {});

// Whether `binding` names this device: the same socket, the same cable, or a
// path that is its node or one of its links.
bool BindingMatches(const core::PortBinding &binding, const plat::PortInfo &info);

// ---- The list as text (portlisttext.cpp).

// The JSON array of --list-ports --json: node, by_id, by_path, id_path,
// driver, usb {vid, pid, serial, manufacturer, product} or null, com or null,
// held_by [{pid, program}]; with `testSlots`, also slot {number, name, end} or
// null.
QJsonArray PortListJson(const std::vector<ListedPort> &ports, bool testSlots = false);

// Short texts of one device as the table and the dialog show them.
QString UsbIdText(const plat::PortInfo &info);    // "0403:6001" or ""
QString ProductText(const plat::PortInfo &info);  // "FTDI FT232R USB UART" or ""
QString HeldByText(const plat::PortInfo &info);   // "1234 (minicom)" or ""

// The table of --list-ports, one device a line, with a footer. The footer
// points to --udev-rules when ModemManager runs.
// With `testSlots`, a SLOT column after COM.
QString PortListTable(const std::vector<ListedPort> &ports, bool modemManagerRuns,
                      bool testSlots = false);

// One line for a COM name's tool tip: what it maps to and whether that device
// is present now ("socket pci-...: present now, /dev/ttyUSB0 (FTDI ...)" or
// "socket pci-...: not present: no device in this socket").
QString PortStateText(plat::Backend &backend, const QString &com);
