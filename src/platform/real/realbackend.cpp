// Real serial ports: COMn resolves through its binding to a tty device at
// open time, opened as a termios line. Discovery and hot-plug come from
// udev, the holders of a port from /proc, and the control device's requests
// run the station's EEPROM programs.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "backend.h"
#include "controldevice.h"
#include "eepromprograms.h"
#include "procscan.h"
#include "testplan.h"
#include "termiosline.h"
#include "udevports.h"

namespace plat {
namespace {

using core::PortBinding;

// Where a relative link points, made absolute; no realpath(), which fails on
// some device file systems (and on mocked ones).
std::string LinkTarget(const std::string &path) {
    char buffer[4096];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    // A path that is no link, or does not exist, gives an empty string, which resolvePath() takes
    // as having no target to compare.
    if (n <= 0) return std::string();
    std::string target(buffer, static_cast<std::size_t>(n));
    if (!target.empty() && target[0] != '/') {
        // A relative target counts from the link's own folder: /dev/serial/by-id/x pointing to
        // ../../ttyUSB0 becomes /dev/serial/by-id/../../ttyUSB0, which the loop below folds to
        // /dev/ttyUSB0.
        target = path.substr(0, path.rfind('/') + 1) + target;
    }
    // Fold "dir/../" and "./" so the result compares equal to a node name.
    std::vector<std::string> parts;
    std::size_t begin = 1;
    while (begin <= target.size()) {
        std::size_t end = target.find('/', begin);
        if (end == std::string::npos) end = target.size();
        const std::string part = target.substr(begin, end - begin);
        if (part == "..") {
            // At the root ".." has nothing to remove and is ignored, as the kernel does.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        begin = end + 1;
    }
    std::string folded;
    for (const std::string &part : parts) folded += "/" + part;
    return folded;
}

class RealBackend final : public Backend, public std::enable_shared_from_this<RealBackend> {
  public:
    explicit RealBackend(RealBackendConfig config) : config_(std::move(config)) {}

    std::vector<PortInfo> listPorts() override {
        std::vector<PortInfo> ports = real::ListUdevPorts();
        std::vector<std::string> nodes;
        for (const PortInfo &port : ports) nodes.push_back(port.node);
        auto holders = real::FindPortHolders(nodes);
        // A port nobody holds has no entry in the map; operator[] makes an empty list for it.
        for (PortInfo &port : ports) port.heldBy = std::move(holders[port.node]);
        return ports;
    }

    std::string describePort(const std::string &name) override {
        const int n = core::ComPortNumber(name);
        if (n == 0) return std::string();
        return core::DescribePortBinding(bindingOf(n));
    }

    std::optional<PortInfo> findPort(const std::string &name) override {
        const int n = core::ComPortNumber(name);
        if (n == 0) {
            SetLastError(ERROR_FILE_NOT_FOUND, "'" + name + "' is not a port name COM1 to COM9");
            return std::nullopt;
        }
        return resolve(bindingOf(n));
    }

    int hotplugFd() override {
        std::lock_guard lock(mutex_);
        // Made on first use: a udev monitor hears only what happens after it
        // exists, and tests must set up their devices first.
        if (!monitor_) monitor_ = std::make_unique<real::HotplugMonitor>();
        return monitor_->fd();
    }

    bool takeHotplugEvents() override {
        std::lock_guard lock(mutex_);
        // Until hotplugFd() has made the monitor there is nothing to drain, and the answer is
        // false.
        return monitor_ && monitor_->drain();
    }

    bool modemManagerRunning() override { return real::IsModemManagerRunning(); }

    void setDevicePort(const std::string &name) override {
        std::lock_guard lock(mutex_);
        // The name is only stored. Whether it leads to a port is decided in findDevicePort(), so
        // it may be set before the device is plugged in.
        devicePort_ = name;
    }

    std::unique_ptr<SerialLine> openPort(const std::string &name) override {
        const std::optional<PortInfo> port = findPort(name);
        if (!port) return nullptr;
        // The node may be a link here, when the binding gives one; OpenTermiosLine() follows it
        // itself to name the lock file.
        return real::OpenTermiosLine(port->node, config_.lockDir);
    }

    std::unique_ptr<ControlDevice> openControlDevice(const std::string &name) override {
        if (name != kControlDeviceName) {
            SetLastError(ERROR_FILE_NOT_FOUND, "no device '" + name + "'");
            return nullptr;
        }
        // One program is enough to open the device; it is refused only when both are unset.
        if (config_.eepromRead.empty() && config_.eepromWrite.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND,
                         "no EEPROM programs are set ([eeprom] read and write)");
            return nullptr;
        }
        // A weak reference, so that an open control device does not keep a replaced backend alive.
        // The callback locks it for the length of one lookup, and since it asks for the port at
        // that moment, a later setDevicePort() takes effect on a device already open.
        std::weak_ptr<RealBackend> self = weak_from_this();
        return real::MakeEepromProgramDevice(
            config_.eepromRead, config_.eepromWrite, [self]() -> std::optional<PortInfo> {
                const auto backend = self.lock();
                if (!backend) {
                    SetLastError(ERROR_DEVICE_NOT_CONNECTED, "the ports were replaced");
                    return std::nullopt;
                }
                return backend->findDevicePort();
            });
    }

    std::optional<PortInfo> findDevicePort() {
        std::string name;
        {
            // The name is copied and the lock dropped before the lookup, which walks the udev
            // devices and would otherwise hold up setDevicePort() and the hot-plug calls.
            std::lock_guard lock(mutex_);
            name = devicePort_;
        }
        std::optional<PortInfo> port = findPort(name);
        if (!port) {
            // Keeps the error code and puts the port's name and binding in front of the reason, so
            // that the text ends in, say, "cable not plugged in" but also tells which port was
            // meant.
            SetLastError(GetLastError(),
                         name + " (" + describePort(name) + "): " + GetLastErrorText());
        }
        return port;
    }

  private:
    PortBinding bindingOf(int n) const {
        const auto it = config_.bindings.find(n);
        if (it != config_.bindings.end()) return it->second;
        PortBinding legacy;
        // A number without a binding falls back to the classic serial node, counted from zero:
        // COM1 is /dev/ttyS0 and COM4 is /dev/ttyS3.
        legacy.path = "/dev/ttyS" + std::to_string(n - 1);
        return legacy;
    }

    static std::optional<PortInfo> resolve(const PortBinding &binding) {
        switch (binding.kind) {
            case PortBinding::Kind::Socket:
                for (PortInfo &port : real::ListUdevPorts()) {
                    // Matches the place a device is plugged into, whatever device that is; the
                    // first listed port with this idPath wins.
                    if (port.idPath == binding.idPath) return std::move(port);
                }
                SetLastError(ERROR_FILE_NOT_FOUND, "no device in this socket");
                return std::nullopt;
            case PortBinding::Kind::Serial:
                for (PortInfo &port : real::ListUdevPorts()) {
                    // All three values must agree, and ports without USB data are passed over. Of
                    // two cables with the same vid, pid and serial, the first listed is taken.
                    if (port.usb && port.usb->vid == binding.vid && port.usb->pid == binding.pid &&
                        port.usb->serial == binding.serial) {
                        return std::move(port);
                    }
                }
                SetLastError(ERROR_FILE_NOT_FOUND, "cable not plugged in");
                return std::nullopt;
            case PortBinding::Kind::Path:
                break;
        }
        return resolvePath(binding.path);
    }

    // A path or a link to a node: the listed device it names (keeping the
    // path as given for the open), or the bare path when it exists but udev
    // does not list it (a pseudo-terminal).
    static std::optional<PortInfo> resolvePath(const std::string &path) {
        const std::string target = LinkTarget(path);
        for (PortInfo &port : real::ListUdevPorts()) {
            if (port.node == path || port.byId == path || port.byPath == path ||
                (!target.empty() && port.node == target)) {
                // The node in the result can therefore be a link, and then differs from the one
                // listPorts() reports for the same device.
                port.node = path;
                return std::move(port);
            }
        }
        if (access(path.c_str(), F_OK) != 0) {
            // Copied at once, since a later call may overwrite errno. Anything but EACCES is
            // reported as not found, with the system's own text as the reason.
            const int error = errno;
            SetLastError(error == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND,
                         std::strerror(error));
            return std::nullopt;
        }
        // Only the node is known here; the other fields keep their defaults.
        PortInfo port;
        port.node = path;
        return port;
    }

    const RealBackendConfig config_;
    std::mutex mutex_;
    std::unique_ptr<real::HotplugMonitor> monitor_;  // guarded by mutex_
    std::string devicePort_ = core::kDefaultDevicePort;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<Backend> MakeRealBackend(const RealBackendConfig &config) {
    // Shared ownership is required: without it weak_from_this() would be empty and each lookup by
    // the control device would fail.
    return std::make_shared<RealBackend>(config);
}

// Turns plain paths into bindings: {3, "/dev/pts/5"} makes COM3 open that pseudo-terminal. Numbers
// left out of the map still get the fallback of bindingOf().
std::shared_ptr<Backend> MakeRealBackend(const std::map<int, std::string> &portPaths) {
    RealBackendConfig config;
    for (const auto &[n, path] : portPaths) {
        PortBinding binding;
        binding.path = path;
        config.bindings[n] = binding;
    }
    return MakeRealBackend(config);
}

}  // namespace plat
