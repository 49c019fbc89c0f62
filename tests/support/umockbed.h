// A umockdev test bed with serial devices, for tests of port discovery,
// bindings and hot-plug without hardware.
//
// How to use it
// - Link PkgConfig::UMOCKDEV (tests/CMakeLists.txt finds umockdev-1.0).
// - The test process must run with libumockdev-preload loaded: add
//   ENVIRONMENT LD_PRELOAD=libumockdev-preload.so.0 to cabletest_add_test
//   (that is all `umockdev-wrapper` does). Without it, libudev reads the real
//   /sys; UmockBed::preloaded() tells, so a test can fail with a clear text.
// - A child process (the real program, started with QProcess) sees the same
//   test bed when it inherits LD_PRELOAD and UMOCKDEV_DIR: the test bed sets
//   UMOCKDEV_DIR in this process's environment, and QProcess passes the
//   environment on, so a test that runs under the preload needs nothing
//   more. Mocked nodes are pseudo-terminals: a child can open /dev/ttyUSB0,
//   but every ioctl (TIOCEXCL, TIOCM*) fails with ENOTTY unless the test
//   attaches an ioctl handler (see platform-notes).
// - Create the UmockBed before anything makes a udev monitor: a monitor made
//   earlier never hears the test bed's uevents.
// - A node name that was removed cannot be added again in the same bed (the
//   library aborts): re-plug a cable under a new node name (kUsbAdapterC), or
//   use a new UmockBed per case (~40 ms).
#pragma once

#include <sys/ioctl.h>

// GIO's headers name a member `signals`, which Qt defines as a keyword: the
// macro is set aside while they are read, so this header may follow Qt's.
#pragma push_macro("signals")
#undef signals
#include <umockdev.h>
#pragma pop_macro("signals")

#include <cstring>
#include <string>

namespace umockbed {

// An FTDI-style adapter in USB socket pci-0000:00:14.0-usb-0:2:1.0, with
// every udev property a running udevd would set.
inline constexpr const char kUsbAdapterA[] = R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0
N: ttyUSB0
S: serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0
S: serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0
E: DEVNAME=/dev/ttyUSB0
E: SUBSYSTEM=tty
E: MAJOR=188
E: MINOR=0
E: DEVLINKS=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0 /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0
E: ID_BUS=usb
E: ID_PATH=pci-0000:00:14.0-usb-0:2:1.0
E: ID_PATH_TAG=pci-0000_00_14_0-usb-0_2_1_0
E: ID_VENDOR=FTDI
E: ID_VENDOR_ENC=FTDI
E: ID_VENDOR_ID=0403
E: ID_MODEL=FT232R_USB_UART
E: ID_MODEL_ENC=FT232R\x20USB\x20UART
E: ID_MODEL_ID=6001
E: ID_SERIAL=FTDI_FT232R_USB_UART_A1B2C3D4
E: ID_SERIAL_SHORT=A1B2C3D4
E: ID_USB_DRIVER=ftdi_sio
E: ID_USB_INTERFACE_NUM=00
A: dev=188:0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0
E: DRIVER=ftdi_sio
E: SUBSYSTEM=usb-serial
L: driver=../../../../../../bus/usb-serial/drivers/ftdi_sio
A: port_number=0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0
E: DEVTYPE=usb_interface
E: DRIVER=ftdi_sio
E: SUBSYSTEM=usb
L: driver=../../../../../bus/usb/drivers/ftdi_sio
A: bInterfaceNumber=00

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2
E: DEVTYPE=usb_device
E: DRIVER=usb
E: SUBSYSTEM=usb
A: idVendor=0403
A: idProduct=6001
A: serial=A1B2C3D4
A: manufacturer=FTDI
A: product=FT232R USB UART
A: busnum=1
A: devnum=5
)";

// A CDC-ACM adapter in USB socket pci-0000:00:14.0-usb-0:3:1.0 that udev
// has given only ID_PATH and its links: its identity is read from the USB
// parent's sysfs attributes.
inline constexpr const char kUsbAdapterB[] = R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/tty/ttyACM0
N: ttyACM0
S: serial/by-id/usb-Acme_Serial_Widget_W-0042-if00
S: serial/by-path/pci-0000:00:14.0-usb-0:3:1.0
E: DEVNAME=/dev/ttyACM0
E: SUBSYSTEM=tty
E: MAJOR=166
E: MINOR=0
E: DEVLINKS=/dev/serial/by-id/usb-Acme_Serial_Widget_W-0042-if00 /dev/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0
E: ID_PATH=pci-0000:00:14.0-usb-0:3:1.0
A: dev=166:0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0
E: DEVTYPE=usb_interface
E: DRIVER=cdc_acm
E: SUBSYSTEM=usb
L: driver=../../../../../bus/usb/drivers/cdc_acm
A: bInterfaceNumber=00

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3
E: DEVTYPE=usb_device
E: DRIVER=usb
E: SUBSYSTEM=usb
A: idVendor=2E8A
A: idProduct=000A
A: serial=W-0042
A: manufacturer=Acme
A: product=Serial Widget
)";

// A 16550A on the mainboard (no udev properties beyond the basics, as on a
// machine without udevd), and a legacy ttyS1 placeholder without a UART
// (type 0) that must not be listed.
inline constexpr const char kMainboardPort[] = R"(P: /devices/pnp0/00:05/tty/ttyS0
N: ttyS0
E: DEVNAME=/dev/ttyS0
E: SUBSYSTEM=tty
E: MAJOR=4
E: MINOR=64
A: dev=4:64
A: type=4
A: port=0x3F8
A: irq=4

P: /devices/pnp0/00:05
E: DRIVER=serial
E: SUBSYSTEM=pnp
L: driver=../../../bus/pnp/drivers/serial
)";
inline constexpr const char kLegacyPlaceholder[] = R"(P: /devices/platform/serial8250/tty/ttyS1
N: ttyS1
E: DEVNAME=/dev/ttyS1
E: SUBSYSTEM=tty
E: MAJOR=4
E: MINOR=65
A: dev=4:65
A: type=0
A: port=0x2F8

P: /devices/platform/serial8250
E: DRIVER=serial8250
E: SUBSYSTEM=platform
L: driver=../../../bus/platform/drivers/serial8250
)";
// A virtual console: a tty without a parent device, never listed.
inline constexpr const char kVirtualConsole[] = R"(P: /devices/virtual/tty/tty0
N: tty0
E: DEVNAME=/dev/tty0
E: SUBSYSTEM=tty
E: MAJOR=4
E: MINOR=0
A: dev=4:0
)";

// Another cable (new serial number) in the socket of kUsbAdapterA. A test
// bed cannot re-create a sysfs path or node it removed, so this one sits
// under another bus path and node name while udev's ID_PATH names the same
// socket.
inline constexpr const char kUsbAdapterC[] = R"(P: /devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/ttyUSB1/tty/ttyUSB1
N: ttyUSB1
S: serial/by-id/usb-FTDI_FT232R_USB_UART_E5F6A7B8-if00-port0
E: DEVNAME=/dev/ttyUSB1
E: SUBSYSTEM=tty
E: MAJOR=188
E: MINOR=1
E: DEVLINKS=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_E5F6A7B8-if00-port0 /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0
E: ID_BUS=usb
E: ID_PATH=pci-0000:00:14.0-usb-0:2:1.0
E: ID_VENDOR_ENC=FTDI
E: ID_VENDOR_ID=0403
E: ID_MODEL_ENC=FT232R\x20USB\x20UART
E: ID_MODEL_ID=6001
E: ID_SERIAL_SHORT=E5F6A7B8
A: dev=188:1

P: /devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/ttyUSB1
E: DRIVER=ftdi_sio
E: SUBSYSTEM=usb-serial
L: driver=../../../../../../bus/usb-serial/drivers/ftdi_sio

P: /devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0
E: DEVTYPE=usb_interface
E: DRIVER=ftdi_sio
E: SUBSYSTEM=usb
L: driver=../../../../../bus/usb/drivers/ftdi_sio

P: /devices/pci0000:00/0000:00:14.0/usb3/3-2
E: DEVTYPE=usb_device
E: DRIVER=usb
E: SUBSYSTEM=usb
A: idVendor=0403
A: idProduct=6001
A: serial=E5F6A7B8
A: manufacturer=FTDI
A: product=FT232R USB UART
)";

// The sysfs paths of the tty devices above, for uevents and removal.
inline constexpr const char kUsbAdapterASys[] =
    "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0";
inline constexpr const char kUsbAdapterBSys[] =
    "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/tty/ttyACM0";
inline constexpr const char kUsbAdapterCSys[] =
    "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/ttyUSB1/tty/ttyUSB1";
inline constexpr const char kMainboardPortSys[] = "/sys/devices/pnp0/00:05/tty/ttyS0";

// The socket and identities the descriptions above carry.
inline constexpr const char kSocketA[] = "pci-0000:00:14.0-usb-0:2:1.0";
inline constexpr const char kSocketB[] = "pci-0000:00:14.0-usb-0:3:1.0";

class UmockBed {
  public:
    UmockBed() : bed_(umockdev_testbed_new()) {}
    ~UmockBed() { g_object_unref(bed_); }
    UmockBed(const UmockBed &) = delete;
    UmockBed &operator=(const UmockBed &) = delete;

    // True when libumockdev-preload is loaded, so libudev sees this bed.
    // (umockdev_in_mock_environment() says false in a Qt test even then.)
    static bool preloaded() {
        const char *preload = g_getenv("LD_PRELOAD");
        return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
    }

    // Adds the devices of a description; false with the library's message in
    // *error when it is malformed.
    bool add(const char *description, std::string *error = nullptr) {
        GError *err = nullptr;
        const bool ok = umockdev_testbed_add_from_string(bed_, description, &err);
        if (!ok && error != nullptr) *error = err != nullptr ? err->message : "unknown error";
        if (err != nullptr) g_error_free(err);
        return ok;
    }

    // The two USB adapters, the 16550 port, the legacy placeholder and a
    // virtual console.
    bool addStandardSet(std::string *error = nullptr) {
        return add(kUsbAdapterA, error) && add(kUsbAdapterB, error) &&
               add(kMainboardPort, error) && add(kLegacyPlaceholder, error) &&
               add(kVirtualConsole, error);
    }

    // Sends a uevent ("add", "remove", "change") for a device.
    void uevent(const char *sysPath, const char *action) {
        umockdev_testbed_uevent(bed_, sysPath, action);
    }

    // Announces a device that was added with add().
    void plug(const char *description, const char *sysPath) {
        add(description);
        uevent(sysPath, "add");
    }

    // Unplugs a device: the "remove" uevent first (removal itself sends none),
    // then the device goes from sysfs and /dev.
    void unplug(const char *sysPath) {
        uevent(sysPath, "remove");
        umockdev_testbed_remove_device(bed_, sysPath);
    }

    // Lets the port code open a mocked node: a mocked node is a
    // pseudo-terminal on which every ioctl fails with ENOTTY. This answers
    // TIOCEXCL and TIOCNXCL with success and passes every other ioctl to the
    // pseudo-terminal (so TIOCM* still fail: a pty has no modem lines). It
    // answers for child processes too. False with the reason in *error.
    bool acceptIoctls(const char *node, std::string *error = nullptr) {
        UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&UmockBed::handleIoctl), nullptr);
        GError *err = nullptr;
        const bool ok = umockdev_testbed_attach_ioctl(bed_, node, handler, &err);
        if (!ok && error != nullptr) *error = err != nullptr ? err->message : "unknown error";
        if (err != nullptr) g_error_free(err);
        g_object_unref(handler);
        return ok;
    }

    UMockdevTestbed *get() const { return bed_; }

  private:
    static gboolean handleIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        if (request == TIOCEXCL || request == TIOCNXCL) {
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        gint err = 0;
        const gint result = umockdev_ioctl_client_execute(client, &err, nullptr);
        umockdev_ioctl_client_complete(client, result, err);
        return TRUE;
    }

    UMockdevTestbed *bed_;
};

}  // namespace umockbed
