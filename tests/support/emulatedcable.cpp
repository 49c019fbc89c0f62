// The emulated cable's model of two USB serial adapters, their drivers and
// the wires between them. Read from top to bottom:
//   1. the adapters as udev and sysfs show them;
//   2. the wire: characters as levels over time, what a sender puts on it
//      and what a receiver samples from it;
//   3. a port: the driver's view of one adapter (line settings as the driver
//      rounds them, modem lines, counters, waiters);
//   4. the ioctl handler that answers each node as the driver would;
//   5. the relay thread that carries bytes from one pseudo-terminal master
//      over the modelled wire to the other, at the pace of their bits;
//   6. faults, unplugging, and the test-facing API.
//
// Data path: the program writes to its tty (a pseudo-terminal slave); the
// handler takes the write and turns each byte into a frame of levels at the
// sender's rate and format, starting when the wire is free (what the line
// discipline sends by itself, an echo, comes out of the master and goes the
// same way); the relay samples that waveform for the far end's receiver at
// its own rate (falling edge, then the middle of each bit), so a byte
// arrives intact only when both ends agree, and otherwise as a real UART
// would take it; received bytes are written into the far master at the
// moment their stop bit is sampled, and the program reads and polls its tty
// as usual.
#include "emulatedcable.h"

#include <umockdev.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace emulated {
namespace {

// ------------------------------------------------------------ 1. adapters

// An FTDI FT232R adapter as the cable under test, and a CP2102 adapter as
// the connect port, with the properties udevd and sysfs give real ones. In
// the descriptions {N} is the tty's number (ttyUSB{N}, minor {N}), {P} the
// USB port on the first bus, {S} the serial number, {D} the device number
// on the bus and {D3} the same in three digits.
constexpr char kDeviceDescription[] =
    R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-{P}/1-{P}:1.0/ttyUSB{N}/tty/ttyUSB{N}
N: ttyUSB{N}
S: serial/by-id/usb-FTDI_FT232R_USB_UART_{S}-if00-port0
S: serial/by-path/pci-0000:00:14.0-usb-0:{P}:1.0-port0
E: DEVNAME=/dev/ttyUSB{N}
E: SUBSYSTEM=tty
E: MAJOR=188
E: MINOR={N}
E: DEVLINKS=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_{S}-if00-port0 /dev/serial/by-path/pci-0000:00:14.0-usb-0:{P}:1.0-port0
E: ID_BUS=usb
E: ID_PATH=pci-0000:00:14.0-usb-0:{P}:1.0
E: ID_PATH_TAG=pci-0000_00_14_0-usb-0_{P}_1_0
E: ID_VENDOR=FTDI
E: ID_VENDOR_ENC=FTDI
E: ID_VENDOR_ID=0403
E: ID_MODEL=FT232R_USB_UART
E: ID_MODEL_ENC=FT232R\x20USB\x20UART
E: ID_MODEL_ID=6001
E: ID_REVISION=0600
E: ID_SERIAL=FTDI_FT232R_USB_UART_{S}
E: ID_SERIAL_SHORT={S}
E: ID_TYPE=generic
E: ID_USB_DRIVER=ftdi_sio
E: ID_USB_INTERFACES=:ffffff:
E: ID_USB_INTERFACE_NUM=00
A: dev=188:{N}

P: /devices/pci0000:00/0000:00:14.0/usb1/1-{P}/1-{P}:1.0/ttyUSB{N}
E: DRIVER=ftdi_sio
E: SUBSYSTEM=usb-serial
L: driver=../../../../../../bus/usb-serial/drivers/ftdi_sio
A: port_number=0
A: latency_timer=16

P: /devices/pci0000:00/0000:00:14.0/usb1/1-{P}/1-{P}:1.0
E: DEVTYPE=usb_interface
E: DRIVER=ftdi_sio
E: SUBSYSTEM=usb
E: INTERFACE=255/255/255
E: PRODUCT=403/6001/600
L: driver=../../../../../bus/usb/drivers/ftdi_sio
A: bInterfaceNumber=00
A: bInterfaceClass=ff

P: /devices/pci0000:00/0000:00:14.0/usb1/1-{P}
E: DEVTYPE=usb_device
E: DRIVER=usb
E: SUBSYSTEM=usb
E: PRODUCT=403/6001/600
E: BUSNUM=001
E: DEVNUM={D3}
A: idVendor=0403
A: idProduct=6001
A: bcdDevice=0600
A: serial={S}
A: manufacturer=FTDI
A: product=FT232R USB UART
A: busnum=1
A: devnum={D}
A: speed=12
)";

constexpr char kConnectDescription[] =
    R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-{P}/1-{P}:1.0/ttyUSB{N}/tty/ttyUSB{N}
N: ttyUSB{N}
S: serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_{S}-if00-port0
S: serial/by-path/pci-0000:00:14.0-usb-0:{P}:1.0-port0
E: DEVNAME=/dev/ttyUSB{N}
E: SUBSYSTEM=tty
E: MAJOR=188
E: MINOR={N}
E: DEVLINKS=/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_{S}-if00-port0 /dev/serial/by-path/pci-0000:00:14.0-usb-0:{P}:1.0-port0
E: ID_BUS=usb
E: ID_PATH=pci-0000:00:14.0-usb-0:{P}:1.0
E: ID_PATH_TAG=pci-0000_00_14_0-usb-0_{P}_1_0
E: ID_VENDOR=Silicon_Labs
E: ID_VENDOR_ENC=Silicon\x20Labs
E: ID_VENDOR_ID=10c4
E: ID_MODEL=CP2102_USB_to_UART_Bridge_Controller
E: ID_MODEL_ENC=CP2102\x20USB\x20to\x20UART\x20Bridge\x20Controller
E: ID_MODEL_ID=ea60
E: ID_REVISION=0100
E: ID_SERIAL=Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_{S}
E: ID_SERIAL_SHORT={S}
E: ID_TYPE=generic
E: ID_USB_DRIVER=cp210x
E: ID_USB_INTERFACES=:ff0000:
E: ID_USB_INTERFACE_NUM=00
A: dev=188:{N}

P: /devices/pci0000:00/0000:00:14.0/usb1/1-{P}/1-{P}:1.0/ttyUSB{N}
E: DRIVER=cp210x
E: SUBSYSTEM=usb-serial
L: driver=../../../../../../bus/usb-serial/drivers/cp210x
A: port_number=0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-{P}/1-{P}:1.0
E: DEVTYPE=usb_interface
E: DRIVER=cp210x
E: SUBSYSTEM=usb
E: INTERFACE=255/0/0
E: PRODUCT=10c4/ea60/100
L: driver=../../../../../bus/usb/drivers/cp210x
A: bInterfaceNumber=00
A: bInterfaceClass=ff

P: /devices/pci0000:00/0000:00:14.0/usb1/1-{P}
E: DEVTYPE=usb_device
E: DRIVER=usb
E: SUBSYSTEM=usb
E: PRODUCT=10c4/ea60/100
E: BUSNUM=001
E: DEVNUM={D3}
A: idVendor=10c4
A: idProduct=ea60
A: bcdDevice=0100
A: serial={S}
A: manufacturer=Silicon Labs
A: product=CP2102 USB to UART Bridge Controller
A: busnum=1
A: devnum={D}
A: speed=12
)";

// Cable k's adapters: the tty number and the USB port of each end.
int TtyNumber(int k, int end) {
    return 2 * k + end;
}
int UsbPort(int k, int end) {
    return 4 * k + 1 + 2 * end;
}

// The description of one end of cable k.
std::string Description(int k, int end) {
    const Names names = CableNames(k);
    const int port = UsbPort(k, end);
    const int devnum = port + 4;  // after the root hub and what else the bus has
    char devnum3[16];
    std::snprintf(devnum3, sizeof devnum3, "%03d", devnum);
    const std::pair<std::string, std::string> fields[] = {
        {"{N}", std::to_string(TtyNumber(k, end))},
        {"{P}", std::to_string(port)},
        {"{S}", end == 0 ? names.deviceSerial : names.connectSerial},
        {"{D3}", devnum3},
        {"{D}", std::to_string(devnum)}};
    std::string text = end == 0 ? kDeviceDescription : kConnectDescription;
    for (const auto &[key, value] : fields) {
        for (std::size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// The sysfs paths an unplug of cable k's device adapter takes away: its tty
// and its USB device.
std::string DeviceTtySys(int k) {
    const std::string port = std::to_string(UsbPort(k, 0)), tty = std::to_string(TtyNumber(k, 0));
    return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + port + "/1-" + port + ":1.0/ttyUSB" +
           tty + "/tty/ttyUSB" + tty;
}
std::string DeviceUsbSys(int k) {
    return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(UsbPort(k, 0));
}

// ------------------------------------------------------------ 2. the wire

using Clock = std::chrono::steady_clock;
using Ns = std::int64_t;  // nanoseconds on the steady clock
constexpr Ns kNever = INT64_MAX;

Ns Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A character format: what a UART is set to send and expect.
struct Format {
    unsigned rate = 9600;
    int dataBits = 8;
    bool parity = false, odd = false, stick = false;  // PARENB, PARODD, CMSPAR
    int stopHalves = 2;                               // 2, 3 (1.5) or 4

    Ns bitNs() const { return (1'000'000'000 + rate / 2) / rate; }
};

// One character on a wire: the start bit, the data bits (least significant
// first) and the parity bit as levels, one bit time each (bit i of
// `levels`, 1 = idle/mark), then the stop bits at the idle level.
struct Frame {
    Ns start = 0, bit = 0, stop = 0;
    std::uint32_t levels = 0;
    int count = 0;

    Ns end() const { return start + count * bit + stop; }
    bool levelAt(Ns t) const {
        const Ns i = (t - start) / bit;
        return i >= count || ((levels >> i) & 1);
    }
};

// What one port's TX pin has put on its wire, in time order.
struct Wire {
    std::deque<Frame> frames;
    Ns freeAt = 0;         // end of the last frame
    Ns cutAt = kNever;     // the sender was pulled: idle from then on
    std::uint64_t sent = 0;  // characters sent, for the noise pattern

    // The level at time t: idle between frames.
    bool level(Ns t) const {
        if (t >= cutAt) return true;
        auto it = std::upper_bound(frames.begin(), frames.end(), t,
                                   [](Ns v, const Frame &f) { return v < f.start; });
        if (it == frames.begin()) return true;
        --it;
        return t >= it->end() || it->levelAt(t);
    }

    // The first falling edge (idle to space) at or after `from` and before
    // `horizon`; kNever when there is none.
    Ns nextFall(Ns from, Ns horizon) const {
        auto it = std::upper_bound(frames.begin(), frames.end(), from,
                                   [](Ns v, const Frame &f) { return v < f.start; });
        if (it != frames.begin() && std::prev(it)->end() > from) --it;
        const Ns limit = std::min(horizon, cutAt);
        for (; it != frames.end(); ++it) {
            const Frame &f = *it;
            if (f.start >= limit) return kNever;
            if (f.start >= from) return f.start;  // before a frame the line is idle
            for (Ns i = std::max<Ns>(1, (from - f.start + f.bit - 1) / f.bit); i < f.count; ++i) {
                const Ns at = f.start + i * f.bit;
                if (at >= limit) return kNever;
                if (((f.levels >> (i - 1)) & 1) && !((f.levels >> i) & 1)) return at;
            }
        }
        return kNever;
    }
};

// The frame a sender makes of one byte. `flip` (-1: none) is a data bit the
// line changes on the way, after the parity bit was made.
Frame MakeFrame(const Format &f, std::uint8_t byte, Ns start, int flip) {
    Frame frame;
    frame.start = start;
    frame.bit = f.bitNs();
    frame.stop = frame.bit * f.stopHalves / 2;
    const unsigned data = byte & ((1u << f.dataBits) - 1);
    unsigned levels = data << 1;  // bit 0, the start bit, is space
    int count = 1 + f.dataBits;
    if (f.parity) {
        bool bit;
        if (f.stick) {
            bit = f.odd;  // mark: 1, space: 0
        } else {
            const bool ones = __builtin_popcount(data) & 1;
            bit = f.odd ? !ones : ones;
        }
        levels |= unsigned(bit) << count;
        ++count;
    }
    if (flip >= 0) levels ^= 1u << (1 + flip);
    frame.levels = levels;
    frame.count = count;
    return frame;
}

// What a receiver makes of one character: the data bits it sampled and
// what was wrong with the frame.
struct Received {
    std::uint8_t byte = 0;
    bool framing = false, parity = false, brk = false;
    Ns at = 0;    // when the first stop bit was sampled: the byte is there
    Ns next = 0;  // where the receiver looks for the next start bit
};

// Samples one character that starts with the falling edge at `edge`: start
// bit, data, parity and every stop bit the receiver is set to, each in the
// middle of its bit time. A receiver that expects two stop bits checks
// both (stricter than a 16550, which checks one), so a stop-bit mismatch
// shows in the direction where the receiver expects more.
Received Sample(const Wire &wire, const Format &f, Ns edge) {
    const Ns bit = f.bitNs();
    const auto at = [&](int k) { return wire.level(edge + k * bit + bit / 2); };
    Received r;
    unsigned data = 0;
    for (int i = 0; i < f.dataBits; ++i) data |= unsigned(at(1 + i)) << i;
    int k = 1 + f.dataBits;
    bool allSpace = data == 0;
    if (f.parity) {
        const bool got = at(k++);
        allSpace = allSpace && !got;
        bool want;
        if (f.stick) {
            want = f.odd;
        } else {
            const bool ones = __builtin_popcount(data) & 1;
            want = f.odd ? !ones : ones;
        }
        r.parity = got != want;
    }
    const int stops = f.stopHalves == 4 ? 2 : 1;
    r.at = edge + k * bit + bit / 2;
    for (int s = 0; s < stops; ++s) {
        const bool level = at(k + s);
        if (!level) r.framing = true;
        if (s == 0) allSpace = allSpace && !level;
    }
    r.brk = allSpace;
    r.byte = std::uint8_t(data);
    r.next = edge + (k + stops - 1) * bit + bit / 2;
    return r;
}

// The bytes the line discipline passes on for a received character, as
// n_tty does with the flags a UART driver reports.
void Deliverable(const Received &r, tcflag_t iflag, std::vector<std::uint8_t> &out) {
    if (r.brk) {
        if (iflag & (IGNBRK | BRKINT)) return;  // ignored, or a signal that is not modelled
        if (iflag & PARMRK) out.insert(out.end(), {0xFF, 0x00});
        out.push_back(0x00);
        return;
    }
    std::uint8_t c = r.byte;
    if (iflag & ISTRIP) c &= 0x7F;
    if ((r.framing || r.parity) && (iflag & INPCK)) {
        if (iflag & IGNPAR) return;
        if (iflag & PARMRK) {
            out.insert(out.end(), {0xFF, 0x00, c});
        } else {
            out.push_back(0x00);
        }
        return;
    }
    if ((iflag & PARMRK) && !(iflag & ISTRIP) && c == 0xFF) out.push_back(0xFF);
    out.push_back(c);
}

// ------------------------------------------------------------ 3. a port

// The rates of the Bxxx codes, in code order (CBAUDEX codes after 15).
constexpr unsigned kCodeRates[] = {0,       50,      75,      110,     134,     150,    200,
                                   300,     600,     1200,    1800,    2400,    4800,   9600,
                                   19200,   38400,   0,       57600,   115200,  230400, 460800,
                                   500000,  576000,  921600,  1000000, 1152000, 1500000, 2000000,
                                   2500000, 3000000, 3500000, 4000000};

unsigned CodeRate(tcflag_t code) {
    const unsigned index = (code & CBAUDEX) ? 16 + (code & 0xF) : code & 0xF;
    return index < std::size(kCodeRates) ? kCodeRates[index] : 0;
}

// The Bxxx code of a rate, or BOTHER.
tcflag_t RateCode(unsigned rate) {
    for (unsigned i = 1; i < std::size(kCodeRates); ++i) {
        if (i == 16 || kCodeRates[i] != rate) continue;
        return i < 16 ? tcflag_t(i) : tcflag_t(CBAUDEX | (i - 16));
    }
    return BOTHER;
}

struct Waiter {
    UMockdevIoctlClient *client;  // a reference of ours
    bool drain;                   // TCSBRK: until the output is sent; else TIOCMIWAIT
    int mask;                     // TIOCM_* for TIOCMIWAIT
    serial_icounter_struct at;    // the counters when the wait began
};

struct Port {
    Cable::Impl *cable = nullptr;
    int index = 0;  // 0 device, 1 connect
    std::string node;
    Adapter caps;
    int master = -1;   // the pseudo-terminal master: our end of the data
    termios2 tio{};    // the settings as the driver reports them
    unsigned rate = 9600;  // the rate the UART runs at (kept through B0)
    bool rts = false, dtr = false;                           // outputs
    bool cts = false, dsr = false, ri = false, dcd = false;  // inputs, as last looked at
    serial_icounter_struct icount{};                         // edges of the inputs
    bool exclusive = false;
    int clients = 0;  // open descriptors of the node
    bool opened = false;
    Ns firstOpen = 0;
    bool gone = false;
    bool masterHup = false;  // the master reports hang-up: nobody has the node open
    Wire tx;                 // what this port sends
    Ns hunt = 0;             // where its receiver looks for the next start bit
    std::deque<std::pair<Ns, std::vector<std::uint8_t>>> ready;  // received, due at Ns
    std::vector<Waiter> waiters;
    std::uint64_t received = 0, framingErrors = 0, parityErrors = 0, breaks = 0;

    Format format() const {
        Format f;
        f.rate = rate;
        switch (tio.c_cflag & CSIZE) {
            case CS5: f.dataBits = 5; break;
            case CS6: f.dataBits = 6; break;
            case CS7: f.dataBits = 7; break;
            default: f.dataBits = 8; break;
        }
        f.parity = tio.c_cflag & PARENB;
        f.odd = tio.c_cflag & PARODD;
        f.stick = tio.c_cflag & CMSPAR;
        f.stopHalves = !(tio.c_cflag & CSTOPB) ? 2 : f.dataBits == 5 ? 3 : 4;
        return f;
    }
};

// A new port's settings, as usb-serial gives a fresh adapter: 9600 8N1,
// HUPCL, and the line discipline's cooked defaults.
termios2 InitialSettings() {
    termios2 t{};
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    const cc_t cc[] = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22};
    std::copy(std::begin(cc), std::end(cc), t.c_cc);
    t.c_ispeed = t.c_ospeed = 9600;
    return t;
}

// ------------------------------------------------------------ the cable

// Handlers find their cable through this table by a number that is never
// reused, so that a call that arrives while a cable ends finds nothing
// instead of freed memory.
std::mutex registryMutex;
std::map<unsigned, Cable::Impl *> registry;
unsigned nextId = 1;

}  // namespace

// The test bed and the folder of the emulated EEPROMs, held by every cable
// in it (and by its Bench); the last one to go ends them.
struct Bed {
    UMockdevTestbed *testbed = nullptr;
    std::string eepromDir;
    std::string error;
    // The test bed's own calls (adding a device, a uevent, a removal), which
    // several cables' threads may make.
    std::mutex lock;

    Bed() {
        GError *err = nullptr;
        gchar *dir = g_dir_make_tmp("emulated-eeprom-XXXXXX", &err);
        if (!dir) {
            error = std::string("no EEPROM folder: ") + (err ? err->message : "?");
            if (err) g_error_free(err);
            return;
        }
        eepromDir = dir;
        g_free(dir);
        testbed = umockdev_testbed_new();
    }
    ~Bed() {
        if (testbed) g_object_unref(testbed);
        if (!eepromDir.empty()) g_rmdir(eepromDir.c_str());
    }
    Bed(const Bed &) = delete;
    Bed &operator=(const Bed &) = delete;
};

Names CableNames(int k) {
    const auto socket = [k](int end) {
        return "pci-0000:00:14.0-usb-0:" + std::to_string(UsbPort(k, end)) + ":1.0";
    };
    Names n;
    n.deviceNode = "/dev/ttyUSB" + std::to_string(TtyNumber(k, 0));
    n.deviceSocket = socket(0);
    n.deviceSerial = std::string("EMU7150") + char('A' + k);
    n.connectNode = "/dev/ttyUSB" + std::to_string(TtyNumber(k, 1));
    n.connectSocket = socket(1);
    n.connectSerial = "EMUCONN" + std::to_string(k + 1);
    return n;
}

struct Cable::Impl {
    Config config;
    std::string error;
    unsigned id = 0;
    int place = 0;  // the cable's number in its test bed (k of CableNames)
    Names names;
    std::shared_ptr<Bed> bed;
    UMockdevIoctlBase *handlers[2] = {nullptr, nullptr};
    bool eepromMade = false;

    mutable std::mutex m;  // guards everything below
    std::condition_variable cv;
    Port ports[2];  // 0 device, 1 connect
    int calls = 0;  // handler calls running
    bool closing = false;
    bool unplugAsked = false, unplugged = false;

    std::thread relay;
    int wakeFd = -1;

    Port &device() { return ports[0]; }
    Port &connect() { return ports[1]; }

    bool swapped(Path a, Path b) const {
        return config.faults.swapped.count({a, b}) || config.faults.swapped.count({b, a});
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }

    // ---- modem lines

    // signal-delay=: each late wire's source as last seen, what its input
    // shows, and the source's changes on their way.
    struct LateWire {
        bool source = false, level = false;
        std::deque<std::pair<Ns, bool>> pending;
    };
    std::map<Path, LateWire> late;

    // The level a signal wire carries: its source output, as the faults
    // leave it. A late wire takes at most one change that has come due per
    // look, so that each is counted as an edge (the relay looks again while
    // one is due).
    bool pathLevel(Path p) {
        const auto stuck = config.faults.stuck.find(p);
        if (stuck != config.faults.stuck.end()) return stuck->second;
        if (config.faults.open.count(p)) return false;
        const bool source = sourceLevel(p);
        const auto delay = config.faults.delay.find(p);
        if (delay == config.faults.delay.end()) return source;
        LateWire &w = late[p];
        const Ns now = Now();
        if (source != w.source) {
            w.pending.push_back({now, source});
            w.source = source;
        }
        if (!w.pending.empty() &&
            w.pending.front().first + Ns(delay->second.count()) * 1'000'000 <= now) {
            w.level = w.pending.front().second;
            w.pending.pop_front();
        }
        return w.level;
    }

    // When the next change on a late wire comes due (kNever: none waits).
    Ns nextLateChange() const {
        Ns next = kNever;
        for (const auto &[path, w] : late)
            if (!w.pending.empty())
                next = std::min(next, w.pending.front().first +
                                          Ns(config.faults.delay.at(path).count()) * 1'000'000);
        return next;
    }

    bool sourceLevel(Path p) {
        const Port &dev = device(), &con = connect();
        const bool crossed = swapped(Path::Rts, Path::Dtr);
        switch (p) {
            case Path::Rts: return !dev.gone && (crossed ? dev.dtr : dev.rts);
            case Path::Dtr: return !dev.gone && (crossed ? dev.rts : dev.dtr);
            case Path::Cts:
            case Path::Ri: return con.rts;
            case Path::Dsr:
            case Path::Dcd: return con.dtr;
            default: return false;
        }
    }

    // Looks at every input again after an output changed: counts the edges
    // and completes the TIOCMIWAIT calls they answer.
    void updateInputs() {
        Port &dev = device(), &con = connect();
        const bool cd = swapped(Path::Cts, Path::Dsr), rd = swapped(Path::Ri, Path::Dcd);
        const bool in[2][4] = {
            {cd ? pathLevel(Path::Dsr) : pathLevel(Path::Cts),
             cd ? pathLevel(Path::Cts) : pathLevel(Path::Dsr),
             rd ? pathLevel(Path::Dcd) : pathLevel(Path::Ri),
             rd ? pathLevel(Path::Ri) : pathLevel(Path::Dcd)},
            {pathLevel(Path::Rts), pathLevel(Path::Dtr), false, false}};
        for (int i = 0; i < 2; ++i) {
            Port &p = i == 0 ? dev : con;
            if (p.gone) continue;
            // Every change counts, rising and falling, RI included (as the USB
            // serial drivers count; a 16550 counts only RI's trailing edge).
            if (in[i][0] != p.cts) ++p.icount.cts;
            if (in[i][1] != p.dsr) ++p.icount.dsr;
            if (in[i][2] != p.ri) ++p.icount.rng;
            if (in[i][3] != p.dcd) ++p.icount.dcd;
            p.cts = in[i][0];
            p.dsr = in[i][1];
            p.ri = in[i][2];
            p.dcd = in[i][3];
            completeModemWaits(p);
        }
    }

    void completeModemWaits(Port &p) {
        for (auto it = p.waiters.begin(); it != p.waiters.end();) {
            const auto &c = p.icount;
            const auto &a = it->at;
            const bool seen = !it->drain && (((it->mask & TIOCM_CTS) && c.cts != a.cts) ||
                                             ((it->mask & TIOCM_DSR) && c.dsr != a.dsr) ||
                                             ((it->mask & TIOCM_RNG) && c.rng != a.rng) ||
                                             ((it->mask & TIOCM_CD) && c.dcd != a.dcd));
            if (!seen) {
                ++it;
                continue;
            }
            umockdev_ioctl_client_complete(it->client, 0, 0);
            g_object_unref(it->client);
            it = p.waiters.erase(it);
        }
    }

    int modemBits(const Port &p) const {
        return (p.rts ? TIOCM_RTS : 0) | (p.dtr ? TIOCM_DTR : 0) | (p.cts ? TIOCM_CTS : 0) |
               (p.dsr ? TIOCM_DSR : 0) | (p.ri ? TIOCM_RNG : 0) | (p.dcd ? TIOCM_CD : 0);
    }

    void setOutputs(Port &p, bool rts, bool dtr) {
        p.rts = rts;
        p.dtr = dtr;
        updateInputs();
        if (!config.faults.delay.empty()) wake();  // the relay times the late wires
    }

    // ---- line settings

    // The settings the driver takes for `asked`, or EINVAL. As usb-serial
    // drivers do: a rate is rounded to one the adapter can do (or refused,
    // where the adapter is set to), a data size it cannot frame is left as
    // it was, mark/space parity without support falls back to odd/even, and
    // the rate it runs at is what reads back, the same for input.
    int takeSettings(Port &p, const termios2 &asked, termios2 &taken) {
        taken = asked;
        const tcflag_t code = asked.c_cflag & CBAUD;
        unsigned rate = code == BOTHER ? asked.c_ospeed : CodeRate(code);
        const bool hangUp = code == B0;
        if (!hangUp) {
            const auto &rates = p.caps.rates;
            if (rate == 0) return EINVAL;
            if (const unsigned clock = p.caps.clock) {
                const unsigned divisor = std::max(1u, (clock + rate / 2) / rate);
                rate = clock / divisor;
            }
            if (!rates.empty() && std::find(rates.begin(), rates.end(), rate) == rates.end()) {
                if (p.caps.refuseRates) return EINVAL;
                unsigned best = rates.front();
                for (unsigned r : rates) {
                    const auto d = [rate](unsigned x) { return x > rate ? x - rate : rate - x; };
                    if (d(r) < d(best) || (d(r) == d(best) && r < best)) best = r;
                }
                rate = best;
            }
        }
        const int size = (asked.c_cflag & CSIZE) == CS5   ? 5
                         : (asked.c_cflag & CSIZE) == CS6 ? 6
                         : (asked.c_cflag & CSIZE) == CS7 ? 7
                                                          : 8;
        if (!p.caps.sizes.count(size)) {
            taken.c_cflag = (taken.c_cflag & ~tcflag_t(CSIZE)) | (p.tio.c_cflag & CSIZE);
        }
        if (!p.caps.markSpace) taken.c_cflag &= ~tcflag_t(CMSPAR);
        taken.c_cflag &= ~tcflag_t(CBAUD | CIBAUD);
        if (hangUp) {
            taken.c_ospeed = taken.c_ispeed = 0;
        } else {
            taken.c_cflag |= RateCode(rate);
            taken.c_ospeed = taken.c_ispeed = rate;
        }
        return 0;
    }

    void applySettings(Port &p, const termios2 &taken) {
        const bool wasHungUp = (p.tio.c_cflag & CBAUD) == B0;
        const bool hangUp = (taken.c_cflag & CBAUD) == B0;
        p.tio = taken;
        if (!hangUp) p.rate = taken.c_ospeed;
        // B0 drops DTR and RTS; leaving B0 raises them again.
        if (hangUp && !wasHungUp) setOutputs(p, false, false);
        if (!hangUp && wasHungUp) setOutputs(p, true, true);
    }

    // Bytes the port still has to send: those the master holds and the
    // frames not yet ended on the wire.
    int outputQueue(const Port &p, Ns now) const {
        int pending = 0;
        if (p.master >= 0 && ioctl(p.master, FIONREAD, &pending) != 0) pending = 0;
        for (auto it = p.tx.frames.rbegin(); it != p.tx.frames.rend() && it->end() > now; ++it)
            ++pending;
        return pending;
    }

    // ---- 4. the ioctl handler

    // Runs the call on the pseudo-terminal itself, for what the line
    // discipline does (raw mode, flushing its buffers, its input count).
    static void passThrough(UMockdevIoctlClient *client) {
        gint err = 0;
        GError *error = nullptr;
        const gint r = umockdev_ioctl_client_execute(client, &err, &error);
        if (error) {
            g_error_free(error);
            umockdev_ioctl_client_complete(client, -1, EIO);
            return;
        }
        umockdev_ioctl_client_complete(client, r, r < 0 ? err : 0);
    }

    // The argument's pointed-to bytes, or null (the call is then completed
    // with EFAULT).
    template <class T>
    static UMockdevIoctlData *pointee(UMockdevIoctlClient *client) {
        GError *error = nullptr;
        UMockdevIoctlData *data =
            umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), &error);
        if (!data) {
            if (error) g_error_free(error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
        }
        return data;
    }

    static unsigned long valueArg(UMockdevIoctlClient *client) {
        return *reinterpret_cast<gulong *>(umockdev_ioctl_client_get_arg(client)->data);
    }

    void handleIoctl(Port &p, UMockdevIoctlClient *client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        {
            std::lock_guard lock(m);
            if (p.gone) {  // a hung-up tty answers every ioctl with EIO
                umockdev_ioctl_client_complete(client, -1, EIO);
                return;
            }
        }
        switch (request) {
            case TCGETS2:
            case TCGETS: {
                const std::size_t size = request == TCGETS2 ? sizeof(termios2) : sizeof(termios);
                GError *error = nullptr;
                UMockdevIoctlData *data = umockdev_ioctl_data_resolve(
                    umockdev_ioctl_client_get_arg(client), 0, size, &error);
                if (!data) {
                    if (error) g_error_free(error);
                    umockdev_ioctl_client_complete(client, -1, EFAULT);
                    return;
                }
                {
                    std::lock_guard lock(m);
                    std::memcpy(data->data, &p.tio, size);
                }
                umockdev_ioctl_client_complete(client, 0, 0);
                g_object_unref(data);
                return;
            }
            case TCSETS2:
            case TCSETSW2:
            case TCSETSF2:
            case TCSETS:
            case TCSETSW:
            case TCSETSF: {
                const bool two = request == TCSETS2 || request == TCSETSW2 || request == TCSETSF2;
                const std::size_t size = two ? sizeof(termios2) : sizeof(termios);
                GError *error = nullptr;
                UMockdevIoctlData *data = umockdev_ioctl_data_resolve(
                    umockdev_ioctl_client_get_arg(client), 0, size, &error);
                if (!data) {
                    if (error) g_error_free(error);
                    umockdev_ioctl_client_complete(client, -1, EFAULT);
                    return;
                }
                int refused;
                {
                    std::lock_guard lock(m);
                    // The old call carries no rates: BOTHER keeps the current one.
                    termios2 asked = p.tio;
                    std::memcpy(&asked, data->data, size);
                    termios2 taken{};
                    refused = takeSettings(p, asked, taken);
                    if (!refused) applySettings(p, taken);
                }
                g_object_unref(data);
                if (refused) {
                    umockdev_ioctl_client_complete(client, -1, refused);
                } else {
                    passThrough(client);  // the line discipline's flags reach the pty
                }
                return;
            }
            case TIOCMGET: {
                UMockdevIoctlData *data = pointee<int>(client);
                if (!data) return;
                {
                    std::lock_guard lock(m);
                    *reinterpret_cast<int *>(data->data) = modemBits(p);
                }
                umockdev_ioctl_client_complete(client, 0, 0);
                g_object_unref(data);
                return;
            }
            case TIOCMSET:
            case TIOCMBIS:
            case TIOCMBIC: {
                UMockdevIoctlData *data = pointee<int>(client);
                if (!data) return;
                const int bits = *reinterpret_cast<int *>(data->data);
                {
                    std::lock_guard lock(m);
                    bool rts = p.rts, dtr = p.dtr;
                    if (request == TIOCMSET) {
                        rts = bits & TIOCM_RTS;
                        dtr = bits & TIOCM_DTR;
                    } else {
                        const bool on = request == TIOCMBIS;
                        if (bits & TIOCM_RTS) rts = on;
                        if (bits & TIOCM_DTR) dtr = on;
                    }
                    setOutputs(p, rts, dtr);
                }
                umockdev_ioctl_client_complete(client, 0, 0);
                g_object_unref(data);
                return;
            }
            case TIOCGICOUNT: {
                if (p.caps.counters == Adapter::Counters::Missing) {
                    umockdev_ioctl_client_complete(client, -1, ENOTTY);
                    return;
                }
                UMockdevIoctlData *data = pointee<serial_icounter_struct>(client);
                if (!data) return;
                {
                    std::lock_guard lock(m);
                    serial_icounter_struct counts{};
                    if (p.caps.counters == Adapter::Counters::Counting) {
                        counts = p.icount;
                        counts.rx = int(p.received);
                        counts.tx = int(p.tx.sent);
                        counts.frame = int(p.framingErrors);
                        counts.parity = int(p.parityErrors);
                        counts.brk = int(p.breaks);
                    }
                    std::memcpy(data->data, &counts, sizeof counts);
                }
                umockdev_ioctl_client_complete(client, 0, 0);
                g_object_unref(data);
                return;
            }
            case TIOCMIWAIT: {
                if (!p.caps.modemWait) {
                    umockdev_ioctl_client_complete(client, -1, ENOTTY);
                    return;
                }
                std::lock_guard lock(m);
                // Completed by the edge that answers it, or by an unplug.
                p.waiters.push_back({UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)), false,
                                     int(valueArg(client)), p.icount});
                return;
            }
            case TCSBRK:
            case TCSBRKP: {
                // Waits until the output is sent. The break that TCSBRK 0 sends
                // afterwards is not modelled.
                std::lock_guard lock(m);
                p.waiters.push_back({UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)), true, 0, {}});
                wake();
                return;
            }
            case TIOCEXCL:
            case TIOCNXCL: {
                // Recorded, not enforced: a root open ignores it anyway, and
                // the flock the program takes is what keeps others out.
                std::lock_guard lock(m);
                p.exclusive = request == TIOCEXCL;
                umockdev_ioctl_client_complete(client, 0, 0);
                return;
            }
            case TCFLSH: {
                const unsigned long how = valueArg(client);
                if (how == TCOFLUSH || how == TCIOFLUSH) {
                    std::lock_guard lock(m);
                    // What the master holds and frames not yet begun are dropped.
                    const Ns now = Now();
                    while (!p.tx.frames.empty() && p.tx.frames.back().start > now) {
                        p.tx.frames.pop_back();
                    }
                    p.tx.freeAt = p.tx.frames.empty() ? now : p.tx.frames.back().end();
                    char sink[4096];
                    int pending = 0;
                    while (p.master >= 0 && ioctl(p.master, FIONREAD, &pending) == 0 &&
                           pending > 0 && ::read(p.master, sink, sizeof sink) > 0) {
                    }
                }
                passThrough(client);  // the pty empties its input buffer for TCIFLUSH
                return;
            }
            case TIOCOUTQ: {
                UMockdevIoctlData *data = pointee<int>(client);
                if (!data) return;
                {
                    std::lock_guard lock(m);
                    *reinterpret_cast<int *>(data->data) = outputQueue(p, Now());
                }
                umockdev_ioctl_client_complete(client, 0, 0);
                g_object_unref(data);
                return;
            }
            default:
                // FIONREAD and everything else: as the tty layer answers it.
                passThrough(client);
                return;
        }
    }

    void clientConnected(Port &p) {
        std::lock_guard lock(m);
        if (p.clients++ == 0 && !p.gone) {
            // The first open raises DTR and RTS unless the rate is B0.
            if ((p.tio.c_cflag & CBAUD) != B0) setOutputs(p, true, true);
            if (!p.opened) {
                p.opened = true;
                p.firstOpen = Now();
            }
        }
        p.masterHup = false;
        wake();
    }

    void clientGone(Port &p) {
        std::lock_guard lock(m);
        if (--p.clients > 0) return;
        // The last close ends the exclusive mode and drops DTR and RTS where
        // HUPCL is set.
        p.exclusive = false;
        if (!p.gone && (p.tio.c_cflag & HUPCL)) setOutputs(p, false, false);
    }

    // The program's write goes straight onto the wire (not through the
    // pseudo-terminal, which would hand it on a moment later, unseen by the
    // output count). The driver takes all of it at once.
    void handleWrite(Port &p, UMockdevIoctlClient *client) {
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard lock(m);
        if (p.gone) {
            umockdev_ioctl_client_complete(client, -1, EIO);
            return;
        }
        transmit(p, arg->data, std::size_t(arg->data_len), Now());
        umockdev_ioctl_client_complete(client, arg->data_len, 0);
        wake();
    }

    // ---- 5. the relay

    // The wire a port's receiver listens to, or null.
    Wire *source(int receiver) {
        if (swapped(Path::Tx, Path::Rx)) return &ports[receiver].tx;
        const Path path = receiver == 0 ? Path::Tx : Path::Rx;
        if (config.faults.open.count(path)) return nullptr;
        return &ports[1 - receiver].tx;
    }

    // Puts bytes on a port's wire, one frame after the other, from when the
    // wire is free.
    void transmit(Port &p, const std::uint8_t *bytes, std::size_t n, Ns now) {
        const Format f = p.format();
        const unsigned every = config.faults.noiseEvery;
        for (std::size_t i = 0; i < n; ++i) {
            int flip = -1;
            if (every && p.tx.sent % every == every - 1)
                flip = int((p.tx.sent / every) % unsigned(f.dataBits));
            const Frame frame = MakeFrame(f, bytes[i], std::max(now, p.tx.freeAt), flip);
            p.tx.frames.push_back(frame);
            p.tx.freeAt = frame.end();
            ++p.tx.sent;
        }
    }

    // What the line discipline sends by itself (an echo) comes out of the
    // master; it goes on the wire too.
    void send(Port &p, Ns now) {
        if (p.gone || p.master < 0 || p.masterHup) return;
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(p.master, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0 || errno == EIO) p.masterHup = true;
                return;
            }
            transmit(p, buffer, std::size_t(n), now);
        }
    }

    // Samples what has come in on a port's wire up to now (frames scheduled
    // later may still be flushed or cut).
    void receive(int index, Ns now) {
        Port &p = ports[index];
        const Wire *wire = source(index);
        if (!wire || p.gone) {
            p.hunt = now;
            return;
        }
        const Ns horizon = now;
        const Format f = p.format();
        const Ns bit = f.bitNs();
        const int span = 1 + f.dataBits + (f.parity ? 1 : 0) + (f.stopHalves == 4 ? 2 : 1);
        for (;;) {
            const Ns edge = wire->nextFall(p.hunt, horizon);
            if (edge == kNever) {
                p.hunt = std::max(p.hunt, horizon);
                return;
            }
            if (edge + span * bit - bit / 2 >= horizon) {  // its last sample is not known yet
                p.hunt = edge;
                return;
            }
            if (wire->level(edge + bit / 2)) {  // a glitch, not a start bit
                p.hunt = edge + bit / 2;
                continue;
            }
            const Received r = Sample(*wire, f, edge);
            p.hunt = r.next;
            std::vector<std::uint8_t> bytes;
            Deliverable(r, p.tio.c_iflag, bytes);
            if (r.brk) {
                ++p.breaks;
            } else {
                if (r.framing) ++p.framingErrors;
                if (r.parity) ++p.parityErrors;
            }
            if (!bytes.empty()) p.ready.emplace_back(r.at, std::move(bytes));
        }
    }

    // Hands the received bytes that are due to the program (through the
    // master), unless nobody has the port open: a closed port hears nothing.
    void deliver(Port &p, Ns now) {
        while (!p.ready.empty() && p.ready.front().first <= now) {
            const auto &bytes = p.ready.front().second;
            if (!p.gone && p.master >= 0 && p.clients > 0) {
                std::size_t done = 0;
                while (done < bytes.size()) {
                    const ssize_t n = ::write(p.master, bytes.data() + done, bytes.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;  // the buffer is full: the rest is overrun
                    done += std::size_t(n);
                }
                p.received += done;
                if (done < bytes.size()) ++p.icount.buf_overrun;
            }
            p.ready.pop_front();
        }
    }

    void completeDrains(Port &p, Ns now) {
        for (auto it = p.waiters.begin(); it != p.waiters.end();) {
            if (!it->drain || (!p.gone && outputQueue(p, now) > 0)) {
                ++it;
                continue;
            }
            umockdev_ioctl_client_complete(it->client, p.gone ? -1 : 0, p.gone ? EIO : 0);
            g_object_unref(it->client);
            it = p.waiters.erase(it);
        }
    }

    // Frames every receiver has passed are forgotten.
    void trim(Ns now) {
        for (int i = 0; i < 2; ++i) {
            Wire &wire = ports[i].tx;
            Ns keep = now;
            for (int r = 0; r < 2; ++r) {
                if (source(r) == &wire) keep = std::min(keep, ports[r].hunt);
            }
            while (!wire.frames.empty() && wire.frames.front().end() < keep) wire.frames.pop_front();
        }
    }

    // 6. The device adapter goes: its ioctls and writes fail, its outputs
    // read inactive at the far end, its waiters fail. Called on the relay
    // thread with `m` held; the relay then lets udev hear of it, takes the
    // node away and hangs the open descriptors up (hangUpDevice), so that a
    // program that notices the hang-up no longer finds the device.
    void pullDevice(Ns now) {
        Port &dev = device();
        dev.gone = true;
        dev.tx.cutAt = now;
        while (!dev.tx.frames.empty() && dev.tx.frames.back().start >= now) dev.tx.frames.pop_back();
        dev.ready.clear();
        for (Waiter &w : dev.waiters) {
            umockdev_ioctl_client_complete(w.client, -1, EIO);
            g_object_unref(w.client);
        }
        dev.waiters.clear();
        updateInputs();
    }
    void hangUpDevice() {
        ::close(device().master);
        device().master = -1;
    }

    void run() {
        std::unique_lock lock(m);
        while (!closing) {
            const Ns now = Now();
            bool pullNow = unplugAsked && !device().gone;
            const auto after = config.faults.unplugAfter.count();
            if (after >= 0 && device().opened && !device().gone &&
                now >= device().firstOpen + after * 1'000'000) {
                pullNow = true;
            }
            if (pullNow) {
                pullDevice(now);
                lock.unlock();
                // The tty goes and udev hears of it, as the kernel does on a
                // disconnect.
                {
                    std::lock_guard bedLock(bed->lock);
                    const std::string tty = DeviceTtySys(place);
                    umockdev_testbed_uevent(bed->testbed, tty.c_str(), "remove");
                    umockdev_testbed_remove_device(bed->testbed, tty.c_str());
                    umockdev_testbed_remove_device(bed->testbed, DeviceUsbSys(place).c_str());
                }
                lock.lock();
                hangUpDevice();
                unplugged = true;
                cv.notify_all();
                continue;
            }

            while (nextLateChange() <= Now()) updateInputs();
            for (Port &p : ports) send(p, now);
            for (int i = 0; i < 2; ++i) receive(i, now);
            for (Port &p : ports) deliver(p, now);
            for (Port &p : ports) completeDrains(p, now);
            trim(now);

            // Sleep until the next byte is due, polling the masters for new
            // data. While bytes are on their way, look again every
            // millisecond at least (about the pace USB adapters hand data on).
            Ns next = kNever;
            for (int i = 0; i < 2; ++i) {
                const Port &p = ports[i];
                if (!p.ready.empty()) next = std::min(next, p.ready.front().first);
                const Wire *wire = source(i);
                if (wire && p.hunt < wire->freeAt) next = std::min(next, now + 1'000'000);
                for (const Waiter &w : p.waiters)
                    if (w.drain) next = std::min(next, std::max(now, p.tx.freeAt));
            }
            if (after >= 0 && device().opened && !device().gone)
                next = std::min(next, device().firstOpen + after * 1'000'000);
            next = std::min(next, nextLateChange());
            if (next != kNever) next = std::max(next, now + 1'000'000);

            pollfd fds[3];
            int n = 0;
            fds[n++] = {wakeFd, POLLIN, 0};
            for (const Port &p : ports) {
                if (!p.gone && p.master >= 0 && !p.masterHup && p.clients > 0)
                    fds[n++] = {p.master, POLLIN, 0};
            }
            lock.unlock();
            timespec wait{};
            if (next != kNever) {
                const Ns left = std::max<Ns>(0, next - Now());
                wait.tv_sec = left / 1'000'000'000;
                wait.tv_nsec = left % 1'000'000'000;
            }
            ppoll(fds, nfds_t(n), next == kNever ? nullptr : &wait, nullptr);
            if (fds[0].revents & POLLIN) {
                std::uint64_t value;
                [[maybe_unused]] const auto r = ::read(wakeFd, &value, sizeof value);
            }
            lock.lock();
            for (int i = 1; i < n; ++i) {
                if ((fds[i].revents & POLLHUP) && !(fds[i].revents & POLLIN)) {
                    for (Port &p : ports)
                        if (p.master == fds[i].fd) p.masterHup = true;
                }
            }
        }
    }

    // ---- set-up and tear-down

    bool attach(int end) {
        Port &p = ports[end];
        GError *err = nullptr;
        std::lock_guard bedLock(bed->lock);
        if (!umockdev_testbed_add_from_string(bed->testbed, Description(place, end).c_str(),
                                              &err)) {
            error = std::string("cannot add ") + p.node + ": " + (err ? err->message : "?");
            if (err) g_error_free(err);
            return false;
        }
        UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
        const gpointer tag = GUINT_TO_POINTER(id * 2 + unsigned(end));
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&OnIoctl), tag);
        g_signal_connect(handler, "handle-write", G_CALLBACK(&OnWrite), tag);
        g_signal_connect(handler, "client-connected", G_CALLBACK(&OnConnected), tag);
        if (!umockdev_testbed_attach_ioctl(bed->testbed, p.node.c_str(), handler, &err)) {
            error = std::string("cannot attach to ") + p.node + ": " + (err ? err->message : "?");
            if (err) g_error_free(err);
            g_object_unref(handler);
            return false;
        }
        handlers[end] = handler;
        p.master = umockdev_testbed_get_dev_fd(bed->testbed, p.node.c_str());
        if (p.master < 0) {
            error = "no master for " + p.node;
            return false;
        }
        const int flags = fcntl(p.master, F_GETFL);
        fcntl(p.master, F_SETFL, flags | O_NONBLOCK);
        // A program the test starts must not inherit the master: while any
        // copy of it is open, closing ours would not hang the node up.
        fcntl(p.master, F_SETFD, fcntl(p.master, F_GETFD) | FD_CLOEXEC);
        return true;
    }

    // Finds the port a handler call belongs to and keeps its cable alive
    // for the call; null when the cable is ending.
    static Port *enter(gpointer tag) {
        const unsigned value = GPOINTER_TO_UINT(tag);
        std::lock_guard registryLock(registryMutex);
        const auto it = registry.find(value / 2);
        if (it == registry.end()) return nullptr;
        Cable::Impl *cable = it->second;
        std::lock_guard lock(cable->m);
        if (cable->closing) return nullptr;
        ++cable->calls;
        return &cable->ports[value % 2];
    }
    void leave() {
        std::lock_guard lock(m);
        if (--calls == 0) cv.notify_all();
    }

    static gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer tag) {
        Port *p = enter(tag);
        if (!p) {
            umockdev_ioctl_client_complete(client, -1, EIO);
            return TRUE;
        }
        p->cable->handleIoctl(*p, client);
        p->cable->leave();
        return TRUE;
    }

    static gboolean OnWrite(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer tag) {
        Port *p = enter(tag);
        if (!p) {
            umockdev_ioctl_client_complete(client, -1, EIO);
            return TRUE;
        }
        p->cable->handleWrite(*p, client);
        p->cable->leave();
        return TRUE;
    }

    // A client object ends once its descriptor was closed: umockdev 0.17
    // tells of a close no other way.
    static void OnGone(gpointer tag, GObject *) {
        Port *p = enter(tag);
        if (!p) return;
        p->cable->clientGone(*p);
        p->cable->leave();
    }

    static void OnConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer tag) {
        Port *p = enter(tag);
        if (!p) return;
        g_object_weak_ref(G_OBJECT(client), &OnGone, tag);
        p->cable->clientConnected(*p);
        p->cable->leave();
    }

    // Cable k of `shared`, or of a test bed of its own when that is null.
    Impl(const Config &c, int k, std::shared_ptr<Bed> shared)
        : config(c),
          place(k),
          names(CableNames(k)),
          bed(shared ? std::move(shared) : std::make_shared<Bed>()) {
        for (int i = 0; i < 2; ++i) {
            ports[i].cable = this;
            ports[i].index = i;
            ports[i].tio = InitialSettings();
        }
        device().node = names.deviceNode;
        device().caps = config.device;
        connect().node = names.connectNode;
        connect().caps = config.connect;
        // The inputs as the wiring has them before anybody opened a port (a
        // stuck line is high from the start): no edge to count yet.
        updateInputs();
        for (Port &p : ports) p.icount = {};
        {
            std::lock_guard registryLock(registryMutex);
            id = nextId++;
            registry[id] = this;
        }
        if (!bed->error.empty()) {
            error = bed->error;
            return;
        }
        std::ofstream(eepromFile(), std::ios::binary) << std::string(256, '\xFF');
        eepromMade = true;

        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) {
            error = "no eventfd";
            return;
        }
        if (!attach(0) || !attach(1)) return;
        relay = std::thread([this] { run(); });
    }

    ~Impl() {
        {
            std::lock_guard registryLock(registryMutex);
            registry.erase(id);
        }
        std::unique_lock lock(m);
        closing = true;
        cv.wait(lock, [this] { return calls == 0; });
        lock.unlock();
        wake();
        if (relay.joinable()) relay.join();
        lock.lock();
        // Nobody stays blocked in a wait the cable no longer answers.
        for (Port &p : ports) {
            for (Waiter &w : p.waiters) {
                umockdev_ioctl_client_complete(w.client, -1, EIO);
                g_object_unref(w.client);
            }
            p.waiters.clear();
        }
        lock.unlock();
        for (UMockdevIoctlBase *handler : handlers) {
            if (handler) g_object_unref(handler);
        }
        if (eepromMade) g_remove(eepromFile().c_str());
        bed.reset();  // the test bed ends with its last cable
        // The test bed leaves the masters open; they are ours to close.
        for (Port &p : ports) {
            if (p.master >= 0) ::close(p.master);
        }
        if (wakeFd >= 0) ::close(wakeFd);
    }

    std::string eepromFile() const { return bed->eepromDir + "/" + names.deviceSerial + ".eeprom"; }

    PortView view(int index) const {
        std::lock_guard lock(m);
        const Port &p = ports[index];
        const Format f = p.format();
        PortView v;
        v.rate = (p.tio.c_cflag & CBAUD) == B0 ? 0 : p.rate;
        v.dataBits = f.dataBits;
        v.parity = !f.parity ? 'N' : f.stick ? (f.odd ? 'M' : 'S') : (f.odd ? 'O' : 'E');
        v.stopHalves = f.stopHalves;
        v.inpck = p.tio.c_iflag & INPCK;
        v.crtscts = p.tio.c_cflag & CRTSCTS;
        v.rts = p.rts;
        v.dtr = p.dtr;
        v.cts = p.cts;
        v.dsr = p.dsr;
        v.ri = p.ri;
        v.dcd = p.dcd;
        v.ctsEdges = p.icount.cts;
        v.dsrEdges = p.icount.dsr;
        v.riEdges = p.icount.rng;
        v.dcdEdges = p.icount.dcd;
        v.exclusive = p.exclusive;
        v.openCount = p.clients;
        v.gone = p.gone;
        v.sent = p.tx.sent;
        v.received = p.received;
        v.framingErrors = p.framingErrors;
        v.parityErrors = p.parityErrors;
        v.breaks = p.breaks;
        return v;
    }
};

namespace {

// ------------------------------------------------------------ switches

bool ParsePath(const std::string &name, Path &path) {
    static const std::map<std::string, Path> kPaths = {
        {"rts", Path::Rts}, {"dtr", Path::Dtr}, {"cts", Path::Cts}, {"dsr", Path::Dsr},
        {"ri", Path::Ri},   {"dcd", Path::Dcd}, {"tx", Path::Tx},   {"rx", Path::Rx}};
    const auto it = kPaths.find(name);
    if (it == kPaths.end()) return false;
    path = it->second;
    return true;
}

bool ParseNumber(const std::string &text, unsigned long &value) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoul(text);
    return true;
}

}  // namespace

bool ParseSwitches(const std::string &text, Config &config, std::string *error) {
    const auto fail = [error](const std::string &message) {
        if (error) *error = message;
        return false;
    };
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        if (item.empty()) continue;
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        Path path;
        unsigned long number = 0;
        if (key == "open" && ParsePath(value, path)) {
            config.faults.open.insert(path);
        } else if (key == "swap" && (value == "rts-dtr" || value == "cts-dsr" ||
                                     value == "ri-dcd" || value == "tx-rx")) {
            const auto dash = value.find('-');
            Path a, b;
            ParsePath(value.substr(0, dash), a);
            ParsePath(value.substr(dash + 1), b);
            config.faults.swapped.insert({a, b});
        } else if (key == "stuck" && value.find(':') != std::string::npos &&
                   ParsePath(value.substr(0, value.find(':')), path) && path != Path::Tx &&
                   path != Path::Rx &&
                   (value.substr(value.find(':') + 1) == "high" ||
                    value.substr(value.find(':') + 1) == "low")) {
            config.faults.stuck[path] = value.substr(value.find(':') + 1) == "high";
        } else if (key == "signal-delay" && value.find(':') != std::string::npos &&
                   ParsePath(value.substr(0, value.find(':')), path) && path != Path::Tx &&
                   path != Path::Rx && ParseNumber(value.substr(value.find(':') + 1), number)) {
            config.faults.delay[path] = std::chrono::milliseconds(number);
        } else if (key == "noise" && ParseNumber(value, number) && number > 0) {
            config.faults.noiseEvery = unsigned(number);
        } else if (key == "unplug-after" && ParseNumber(value, number)) {
            config.faults.unplugAfter = std::chrono::milliseconds(number);
        } else if (key == "rates" && !value.empty()) {
            std::stringstream rates(value);
            std::string rate;
            config.device.rates.clear();
            while (std::getline(rates, rate, ':')) {
                if (!ParseNumber(rate, number) || number == 0) return fail("bad rate in " + item);
                config.device.rates.push_back(unsigned(number));
            }
        } else if (key == "divisor-clock" && ParseNumber(value, number) && number >= 1000) {
            config.device.clock = unsigned(number);
        } else if (key == "unsupported-rate" && (value == "refuse" || value == "round")) {
            config.device.refuseRates = value == "refuse";
        } else if (key == "counters" && (value == "zero" || value == "missing")) {
            config.device.counters =
                value == "zero" ? Adapter::Counters::Zero : Adapter::Counters::Missing;
        } else if (item == "no-modem-wait") {
            config.device.modemWait = false;
        } else if (key == "sizes" && !value.empty() &&
                   std::all_of(value.begin(), value.end(),
                               [](char c) { return c >= '5' && c <= '8'; })) {
            config.device.sizes.clear();
            for (char c : value) config.device.sizes.insert(c - '0');
        } else if (item == "no-mark-space") {
            config.device.markSpace = false;
        } else {
            return fail("unknown or malformed switch '" + item + "'");
        }
    }
    return true;
}

Cable::Cable(const Config &config) : Cable(config, 0, nullptr) {}

Cable::Cable(const Config &config, int index, std::shared_ptr<Bed> bed)
    : impl_(std::make_unique<Impl>(config, index, std::move(bed))) {}

Cable::~Cable() = default;

const std::string &Cable::error() const {
    return impl_->error;
}

const Names &Cable::names() const {
    return impl_->names;
}

PortView Cable::device() const {
    return impl_->view(0);
}

PortView Cable::connect() const {
    return impl_->view(1);
}

void Cable::unplug() {
    Impl &c = *impl_;
    std::unique_lock lock(c.m);
    c.unplugAsked = true;
    c.wake();
    c.cv.wait(lock, [&c] { return c.unplugged || c.closing; });
}

bool Cable::waitUnplugged(std::chrono::milliseconds limit) {
    Impl &c = *impl_;
    std::unique_lock lock(c.m);
    return c.cv.wait_for(lock, limit, [&c] { return c.unplugged; });
}

std::string Cable::eepromFile() const {
    return impl_->eepromFile();
}

namespace {

// The EEPROM programs of a station file: the emulated EEPROM programs on
// the folder `dir`, picking the cable's EEPROM by its serial number.
void WriteEepromPrograms(std::ostream &out, const std::string &tool, const std::string &dir) {
    out << "[eeprom]\n"
        << "read=" << tool << " --dir " << dir << " --port {node} --serial {serial} --read\n"
        << "write=" << tool << " --dir " << dir << " --port {node} --serial {serial} --write\n";
}

}  // namespace

bool Cable::writeStation(const std::string &path, const std::string &tool) const {
    std::ofstream out(path, std::ios::trunc);
    out << "[ports]\n"
        << "COM3=socket:" << impl_->names.deviceSocket << "\n"
        << "COM1=socket:" << impl_->names.connectSocket << "\n\n";
    WriteEepromPrograms(out, tool, impl_->bed->eepromDir);
    out.close();
    return bool(out);
}

Bench::Bench(const std::vector<Config> &configs) : bed_(std::make_shared<Bed>()) {
    if (configs.size() > std::size_t(kMaxCables)) {
        error_ = "a bench holds at most " + std::to_string(kMaxCables) + " cables";
        return;
    }
    if (!bed_->error.empty()) {
        error_ = bed_->error;
        return;
    }
    for (std::size_t k = 0; k < configs.size(); ++k) {
        cables_.push_back(std::unique_ptr<Cable>(new Cable(configs[k], int(k), bed_)));
        if (error_.empty() && !cables_.back()->error().empty())
            error_ = "cable " + std::to_string(k + 1) + ": " + cables_.back()->error();
    }
}

// The cables end before the test bed they share.
Bench::~Bench() {
    cables_.clear();
}

const std::string &Bench::error() const {
    return error_;
}

bool Bench::writeStation(const std::string &path, const std::string &tool) const {
    std::ofstream out(path, std::ios::trunc);
    for (std::size_t k = 0; k < cables_.size(); ++k) {
        const Names &names = cables_[k]->names();
        out << "[slot" << k + 1 << "]\n"
            << "device=socket:" << names.deviceSocket << "\n"
            << "connect=socket:" << names.connectSocket << "\n\n";
    }
    WriteEepromPrograms(out, tool, bed_->eepromDir);
    out.close();
    return bool(out);
}

}  // namespace emulated
