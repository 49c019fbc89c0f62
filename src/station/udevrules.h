// The udev rules file of --udev-rules: for each bound port, a rule that keeps
// ModemManager off the device and lets the dialout group use it.
#pragma once

#include <map>
#include <string>

#include "portbinding.h"
#include "slots.h"

// One rule per binding (the [ports] and then each slot's two ports), matched by ENV{ID_PATH} (socket), by the USB parent's
// idVendor, idProduct and serial (cable), or by KERNEL for a /dev/NAME node
// (path). A link elsewhere (/dev/serial/by-id/...) cannot be matched before
// udev made it: it gets a comment saying so. `source` names the station file
// in the header. False with a message naming the COM name in *error when a
// value holds anything a rule cannot carry safely (a quote, a backslash, a
// control character or a pattern character), so that no value can end a
// match and add a key or a rule of its own.
bool MakeUdevRules(const std::map<int, core::PortBinding> &ports, const std::string &source,
                   std::string *rules, std::string *error, const StationSlots &testSlots = {});
