// An emulated cable for tests of the real backend and the real program: two
// mocked USB serial adapters in one umockdev test bed, the device port (the
// cable under test) and the connect port, each node answered by a model of a
// UART and its driver, and a thread that carries the bytes between the two
// pseudo-terminal masters as the wires of the cable would.
//
// The model lives in emulatedcable.cpp and shares nothing with the product's
// simulated cable: it is an independent account of what a driver and a wire
// do, written from the kernel's tty and USB serial drivers' behaviour.
//
// How to use it
// - The test process and every program it starts must run with
//   libumockdev-preload (LD_PRELOAD=libumockdev-preload.so.0): the test bed
//   sets UMOCKDEV_DIR in this process's environment, and a child started
//   with it sees the same devices.
// - Make the Cable (or the Bench) before anything makes a udev monitor.
// - A Cable has a test bed of its own; several cables that must be seen
//   together (a station's slots) are made as one Bench, which puts them in
//   one test bed. A Cable or Bench is made and ended on one thread.
//
// What it is not: any one driver's arithmetic beyond a rate list or a clock
// divisor, flow control, break conditions, or the packets and latency of USB
// transfers (docs/emulated-cable.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace emulated {

// The six modem-signal paths of the cable (named after the signal check's
// rows) and the two data directions.
//   rts: device RTS -> connect CTS      cts: connect RTS -> device CTS
//   dtr: device DTR -> connect DSR      dsr: connect DTR -> device DSR
//                                       ri:  connect RTS -> device RI
//                                       dcd: connect DTR -> device DCD
//   tx: connect TX -> device RX         rx: device TX -> connect RX
enum class Path { Rts, Dtr, Cts, Dsr, Ri, Dcd, Tx, Rx };

// What one adapter and its driver can do.
struct Adapter {
    // The bit rates it takes exactly; empty: any. Another rate is refused
    // with EINVAL (refuseRates) or rounded to the nearest rate of the list,
    // and the rounded rate is what the port reports afterwards.
    std::vector<unsigned> rates;
    bool refuseRates = false;
    // A rate made by dividing this clock (0: exact): the port runs at
    // clock / round(clock / rate) and reports that, as cp210x does for a
    // CP2104 or CP2102N (24 MHz: 14400 runs as 14397, 115200 as 115384).
    unsigned clock = 0;
    // The data sizes it can frame; another size is left as it was (as
    // ftdi_sio does with CS5 and CS6).
    std::set<int> sizes{5, 6, 7, 8};
    // Mark and space parity; without them CMSPAR is dropped, so mark becomes
    // odd and space even.
    bool markSpace = true;
    // TIOCGICOUNT: counting edges, answering all zeros, or not there
    // (ENOTTY, as usb-serial answers for a driver without counters).
    enum class Counters { Counting, Zero, Missing } counters = Counters::Counting;
    // TIOCMIWAIT there (else ENOTTY, as for cp210x).
    bool modemWait = true;
};

// Faults of the cable, and of the adapter under test.
struct Faults {
    std::set<Path> open;  // a broken wire: a signal input reads inactive, a data input idle
    // Crossed wire pairs: rts-dtr (the device's RTS and DTR wires), cts-dsr
    // and ri-dcd (the device's inputs), tx-rx (each port's TX comes back to
    // its own RX).
    std::set<std::pair<Path, Path>> swapped;
    std::map<Path, bool> stuck;  // a signal wire stuck at this level (true: active)
    // A signal wire that answers late: its input follows its source this
    // much later, each change in turn.
    std::map<Path, std::chrono::milliseconds> delay;
    unsigned noiseEvery = 0;     // one data bit flipped in every N bytes sent (0: clean)
    // The device adapter is pulled this long after its port was first opened
    // (negative: never).
    std::chrono::milliseconds unplugAfter{-1};
};

struct Config {
    Adapter device;   // as ftdi_sio drives an FT232R: counting edges, with TIOCMIWAIT
    Adapter connect;  // as cp210x drives a CP2102: modem counters at zero, no TIOCMIWAIT
    Faults faults;

    Config() {
        connect.counters = Adapter::Counters::Zero;
        connect.modemWait = false;
    }
};

// Parses a comma-separated list of switches into `config`:
//   open=PATH             (rts dtr cts dsr ri dcd tx rx; may repeat)
//   swap=rts-dtr|cts-dsr|ri-dcd|tx-rx   (may repeat)
//   stuck=PATH:high|low   (a signal path; may repeat)
//   signal-delay=PATH:MS  a signal path whose input follows its source MS ms late (may repeat)
//   noise=N               one flipped data bit in every N bytes
//   unplug-after=MS       the device adapter is pulled MS ms after its first open
//   rates=R1:R2:...       the rates the device adapter can do
//   unsupported-rate=refuse|round   what it does with another (default round)
//   divisor-clock=HZ      the device adapter divides this clock for its rate
//   counters=zero|missing the device adapter's TIOCGICOUNT
//   no-modem-wait         the device adapter has no TIOCMIWAIT
//   sizes=78              the data sizes the device adapter can do
//   no-mark-space         the device adapter has no mark or space parity
// False with a message in *error for anything else.
bool ParseSwitches(const std::string &text, Config &config, std::string *error);

// The two adapters of a Cable (and of a Bench's first cable) as the test
// bed shows them.
inline constexpr char kDeviceNode[] = "/dev/ttyUSB0";
inline constexpr char kDeviceSocket[] = "pci-0000:00:14.0-usb-0:1:1.0";
inline constexpr char kDeviceSerial[] = "EMU7150A";
inline constexpr char kDeviceDriver[] = "ftdi_sio";
inline constexpr char kConnectNode[] = "/dev/ttyUSB1";
inline constexpr char kConnectSocket[] = "pci-0000:00:14.0-usb-0:3:1.0";
inline constexpr char kConnectSerial[] = "EMUCONN1";
inline constexpr char kConnectDriver[] = "cp210x";

// Where cable k of a Bench sits (k from 0): the device adapter is
// /dev/ttyUSB(2k) in USB port 4k+1 with serial number EMU7150A, EMU7150B, ...,
// the connect adapter /dev/ttyUSB(2k+1) in port 4k+3 with EMUCONN1,
// EMUCONN2, ...; cable 0 has the names above.
struct Names {
    std::string deviceNode, deviceSocket, deviceSerial;
    std::string connectNode, connectSocket, connectSerial;
};
inline constexpr int kMaxCables = 16;
Names CableNames(int k);

// One end as the model has it now.
struct PortView {
    unsigned rate = 0;
    int dataBits = 8;
    char parity = 'N';  // N O E M S
    int stopHalves = 2;  // stop bits in halves: 2, 3 (1.5) or 4
    bool inpck = false, crtscts = false;
    bool rts = false, dtr = false;                     // outputs
    bool cts = false, dsr = false, ri = false, dcd = false;  // inputs
    std::uint32_t ctsEdges = 0, dsrEdges = 0, riEdges = 0, dcdEdges = 0;
    bool exclusive = false;
    int openCount = 0;        // descriptors open on the node
    bool gone = false;        // unplugged
    std::uint64_t sent = 0, received = 0;   // bytes put on / taken off the wire
    std::uint64_t framingErrors = 0, parityErrors = 0, breaks = 0;
};

// The test bed and the EEPROM folder, shared by the cables of a Bench.
struct Bed;

class Cable {
  public:
    // Cable 0's adapters in a test bed of its own.
    explicit Cable(const Config &config = {});
    ~Cable();
    Cable(const Cable &) = delete;
    Cable &operator=(const Cable &) = delete;

    // Empty when the test bed and its handlers are up; else what failed.
    const std::string &error() const;

    // Its nodes, sockets and serial numbers.
    const Names &names() const;

    PortView device() const;
    PortView connect() const;

    // Pulls the device adapter now: its ioctls and writes fail with EIO at
    // once, the connect port sees its outputs drop, a "remove" uevent goes
    // out, the node and its sysfs device go, and then its open descriptors
    // are hung up (reads give end of file, writes and ioctls EIO, poll
    // POLLHUP), as the kernel leaves a tty whose USB device vanished.
    // Returns once done. Also what unplugAfter does by itself.
    void unplug();
    // Waits up to `limit` for the timed unplug to have happened.
    bool waitUnplugged(std::chrono::milliseconds limit);

    // The emulated EEPROM of the device adapter: SERIAL.eeprom, 256 bytes,
    // all 0xFF at first, read and written by tests/support/emulated-eeprom.sh
    // (the cables of a Bench keep theirs in one folder).
    std::string eepromFile() const;
    // A station file binding COM3 to the device adapter's socket and COM1 to
    // the connect adapter's, with EEPROM programs on the emulated EEPROM
    // (`tool` is the path of emulated-eeprom.sh). False when it cannot be
    // written.
    bool writeStation(const std::string &path, const std::string &tool) const;

    struct Impl;

  private:
    friend class Bench;
    Cable(const Config &config, int index, std::shared_ptr<Bed> bed);

    std::unique_ptr<Impl> impl_;
};

// Several emulated cables in one test bed, as a station with slots sees
// them: cable k on the nodes, sockets and serial numbers of CableNames(k),
// with the faults and adapters of its own Config, its own model and relay
// thread. What happens on one cable (data, lines, faults, an unplug) never
// reaches another.
class Bench {
  public:
    // One cable per entry, at most kMaxCables.
    explicit Bench(const std::vector<Config> &configs);
    ~Bench();
    Bench(const Bench &) = delete;
    Bench &operator=(const Bench &) = delete;

    // Empty when every cable is up; else the first thing that failed.
    const std::string &error() const;

    int size() const { return int(cables_.size()); }
    Cable &cable(int k) { return *cables_.at(std::size_t(k)); }
    const Cable &cable(int k) const { return *cables_.at(std::size_t(k)); }

    // A station file with a test slot for each cable: [slotN] binds
    // device= and connect= to the sockets of cable N-1, and the station's
    // EEPROM programs (`tool`, the path of emulated-eeprom.sh) reach each
    // cable's emulated EEPROM by its serial number. False when it cannot be
    // written.
    bool writeStation(const std::string &path, const std::string &tool) const;

  private:
    std::shared_ptr<Bed> bed_;
    std::vector<std::unique_ptr<Cable>> cables_;
    std::string error_;
};

}  // namespace emulated
