/*
 * Turns libudev's view of the tty subsystem into sorted PortInfo records and reports when that
 * view may have changed. ListUdevPorts makes one scan; for the devices it keeps, the helpers read
 * udev properties first and turn to sysfs attributes where a USB identity property is empty.
 * HotplugMonitor is independent of the scan and holds a netlink socket open; its drain() throws
 * the messages away, so a caller has to list the ports again to learn what changed. Strings from
 * libudev belong to the device object, so they are copied before that object is released.
 */
#include "udevports.h"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace plat::real {
namespace {

// libudev returns null for a missing value, and building a std::string from null is undefined, so
// null becomes empty here.
std::string Text(const char *value) {
    return value != nullptr ? std::string(value) : std::string();
}

// udev's *_ENC properties keep the device's own string with unsafe bytes
// written as \xHH.
std::string DecodeEnc(const std::string &encoded) {
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // The bound makes sure both hex digits exist. USB\x20Serial becomes "USB Serial", while a
        // cut-off a\x2 is copied as it stands.
        if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(encoded[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(encoded[i + 3]))) {
            out += static_cast<char>(std::stoi(encoded.substr(i + 2, 2), nullptr, 16));
            // Three here and one from the loop step over the four characters of the escape.
            i += 3;
        } else {
            out += encoded[i];
        }
    }
    return out;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// Gives ids one spelling whichever source they came from: " ABCD" and "abcd" both end as "abcd".
std::string LowerHex(std::string text) {
    text = Trimmed(std::move(text));
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Property(udev_device *device, const char *key) {
    return Text(udev_device_get_property_value(device, key));
}

// Accepts a null device, which UsbIdentityOf passes when no USB parent was found.
std::string SysAttr(udev_device *device, const char *name) {
    return device != nullptr ? Trimmed(Text(udev_device_get_sysattr_value(device, name)))
                             : std::string();
}

// The first of the given values that is not empty.
std::string FirstOf(std::initializer_list<std::string> values) {
    // The order of the list is the order of preference.
    for (const std::string &v : values) {
        if (!v.empty()) return v;
    }
    return std::string();
}

// The driver that serves the port: the device's own, else the nearest
// parent's. Serial-core's per-port devices (bus "serial-base", drivers
// "port" and "ctrl") stand between a UART and its tty on newer kernels and
// name no hardware, so they are passed over.
std::string DriverOf(udev_device *device) {
    // Parents are borrowed from the child device and must not be unreferenced.
    for (udev_device *d = device; d != nullptr; d = udev_device_get_parent(d)) {
        const std::string subsystem = Text(udev_device_get_subsystem(d));
        if (subsystem == "serial-base") continue;
        const std::string driver = Text(udev_device_get_driver(d));
        if (!driver.empty()) return driver;
    }
    return std::string();
}

// A serial-core port reports its UART type in sysfs; 0 is PORT_UNKNOWN, the
// placeholder the 8250 driver registers for every legacy ttyS it could not
// find a UART for.
bool IsPlaceholder(udev_device *device) {
    // A device without this attribute is not a placeholder, so ports of drivers that do not report
    // a type are kept.
    const char *type = udev_device_get_sysattr_value(device, "type");
    return type != nullptr && Trimmed(type) == "0";
}

std::optional<UsbIdentity> UsbIdentityOf(udev_device *device) {
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    // Either sign is enough: a USB parent in sysfs or the udev property. With the property alone,
    // usb stays null and the sysfs fallbacks below give empty strings.
    if (usb == nullptr && Property(device, "ID_BUS") != "usb") return std::nullopt;
    UsbIdentity id;
    id.vid = LowerHex(FirstOf({Property(device, "ID_VENDOR_ID"), SysAttr(usb, "idVendor")}));
    id.pid = LowerHex(FirstOf({Property(device, "ID_MODEL_ID"), SysAttr(usb, "idProduct")}));
    id.serial = FirstOf({Property(device, "ID_SERIAL_SHORT"), SysAttr(usb, "serial")});
    // The encoded form comes first because it keeps the device's own characters, where the plain
    // property has had some replaced by underscores.
    id.manufacturer = FirstOf({DecodeEnc(Property(device, "ID_VENDOR_ENC")),
                               Property(device, "ID_VENDOR"), SysAttr(usb, "manufacturer")});
    id.product = FirstOf({DecodeEnc(Property(device, "ID_MODEL_ENC")), Property(device, "ID_MODEL"),
                          SysAttr(usb, "product")});
    return id;
}

// Gathers links from the list and from the property. Duplicates do no harm, since the first match
// of each kind is kept.
void FillLinks(udev_device *device, PortInfo &port) {
    std::vector<std::string> links;
    udev_list_entry *entry = nullptr;
    udev_list_entry_foreach(entry, udev_device_get_devlinks_list_entry(device)) {
        links.push_back(Text(udev_list_entry_get_name(entry)));
    }
    {
        // Without a udev database the links may exist only as the property.
        const std::string all = Property(device, "DEVLINKS");
        std::size_t begin = 0;
        while (begin < all.size()) {
            std::size_t end = all.find(' ', begin);
            if (end == std::string::npos) end = all.size();
            // Two spaces in a row give an empty piece, which is skipped.
            if (end > begin) links.push_back(all.substr(begin, end - begin));
            begin = end + 1;
        }
    }
    for (const std::string &link : links) {
        if (port.byId.empty() && link.rfind("/dev/serial/by-id/", 0) == 0) port.byId = link;
        if (port.byPath.empty() && link.rfind("/dev/serial/by-path/", 0) == 0) port.byPath = link;
    }
}

// ttyUSB2 before ttyUSB10.
bool NaturalLess(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
        const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare as text. No conversion is needed, so long runs cannot overflow. For ttyUSB2
            // and ttyUSB10 the runs are "2" and "10", and 1 digit is less than 2.
            const std::size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
            const std::string sa = za == std::string::npos ? "" : na.substr(za);
            const std::string sb = zb == std::string::npos ? "" : nb.substr(zb);
            if (sa.size() != sb.size()) return sa.size() < sb.size();
            if (sa != sb) return sa < sb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // At least one name is used up here, so the one with less left over sorts first: ttyS before
    // ttyS0.
    return a.size() - i < b.size() - j;
}

}  // namespace

std::vector<PortInfo> ListUdevPorts() {
    std::vector<PortInfo> ports;
    udev *context = udev_new();
    if (context == nullptr) return ports;
    udev_enumerate *enumerate = udev_enumerate_new(context);
    if (enumerate != nullptr) {
        udev_enumerate_add_match_subsystem(enumerate, "tty");
        udev_enumerate_scan_devices(enumerate);
        udev_list_entry *entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
            udev_device *device =
                udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            // The device may have been unplugged since the scan.
            if (device == nullptr) continue;
            const char *node = udev_device_get_devnode(device);
            if (node != nullptr && udev_device_get_parent(device) != nullptr &&
                !IsPlaceholder(device)) {
                PortInfo port;
                port.node = node;
                FillLinks(device, port);
                port.idPath = Property(device, "ID_PATH");
                port.driver = DriverOf(device);
                port.usb = UsbIdentityOf(device);
                ports.push_back(std::move(port));
            }
            // The node and the properties have been copied into the PortInfo by now; the raw
            // pointers end with the device.
            udev_device_unref(device);
        }
        udev_enumerate_unref(enumerate);
    }
    udev_unref(context);
    std::sort(ports.begin(), ports.end(),
              [](const PortInfo &a, const PortInfo &b) { return NaturalLess(a.node, b.node); });
    return ports;
}

HotplugMonitor::HotplugMonitor() {
    udev_ = udev_new();
    if (udev_ == nullptr) return;
    // The "udev" group sends a message after udevd has run its rules, so links and properties are
    // ready by then.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr) return;
    // The filter has to be in place before receiving is enabled. On failure monitor_ goes back to
    // null, which fd() and drain() test.
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }
}

HotplugMonitor::~HotplugMonitor() {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
}

int HotplugMonitor::fd() const {
    return monitor_ != nullptr ? udev_monitor_get_fd(monitor_) : -1;
}

// Empties the socket, because unread messages would keep fd() readable and wake the owner again at
// once.
bool HotplugMonitor::drain() {
    if (monitor_ == nullptr) return false;
    bool any = false;
    // The monitor's socket is non-blocking: receive returns null once empty.
    while (udev_device *device = udev_monitor_receive_device(monitor_)) {
        any = true;
        udev_device_unref(device);
    }
    return any;
}

}  // namespace plat::real
