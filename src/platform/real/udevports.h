// Serial devices as udev sees them, and udev's hot-plug messages.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend.h"

struct udev;
struct udev_monitor;

namespace plat::real {

// Every serial device of the tty subsystem that has hardware behind it,
// ordered by node. Left out: virtual terminals and other ttys without a
// parent device, and serial-core ports whose sysfs `type` is 0
// (PORT_UNKNOWN: a legacy ttyS with no UART). Where udev has no ID_*
// properties (no udevd, or a device it never processed) the USB identity
// comes from the USB parent's sysfs attributes, and the links and ID_PATH
// stay empty. heldBy is not filled here.
std::vector<PortInfo> ListUdevPorts();

// A udev monitor on the "udev" netlink group, filtered to the tty
// subsystem. No thread: the owner watches fd() and calls drain() when it is
// readable.
class HotplugMonitor {
  public:
    // fd() is -1 when the monitor could not be made.
    HotplugMonitor();
    ~HotplugMonitor();
    HotplugMonitor(const HotplugMonitor &) = delete;
    HotplugMonitor &operator=(const HotplugMonitor &) = delete;

    int fd() const;
    // Reads every message waiting; true when there was at least one.
    bool drain();

  private:
    struct udev *udev_ = nullptr;
    struct udev_monitor *monitor_ = nullptr;
};

}  // namespace plat::real
