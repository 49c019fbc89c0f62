// What stands behind serialapi.h: a backend opens ports and the control
// device. The real backend drives /dev/tty* through termios; the simulated
// cable stands in for the cable, its driver and the test wiring.
//
// serialapi.cpp owns the handle table, the time-outs, the event masks and the
// waits; a backend only moves bytes, sets lines and reports line changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "portbinding.h"
#include "serialapi.h"

namespace plat {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // nullopt: no limit

// One open serial port. Thread-safe: the GUI thread and the line toggler may
// call it at the same time. After close() every call fails and touches no
// device.
class SerialLine {
  public:
    virtual ~SerialLine() = default;

    virtual bool getState(DCB &dcb) = 0;
    // Applies every field or fails leaving the port as it was; never
    // substitutes a setting the port did not take exactly. SetCommState has
    // already refused the values no port takes (CheckLineSettings); a backend
    // checks only its own limits.
    virtual bool setState(const DCB &dcb) = 0;
    // SETRTS, CLRRTS, SETDTR or CLRDTR; false for any other code.
    virtual bool escape(DWORD func) = 0;

    // Outcome of a transfer: how many bytes were moved, and false in `ok`
    // when the port failed or vanished (not when time ran out).
    struct Transfer {
        std::size_t done = 0;
        bool ok = true;
    };
    // Reads until `count` bytes are in `buffer` or the deadline passes.
    virtual Transfer read(BYTE *buffer, std::size_t count, Deadline deadline) = 0;
    // Sends `count` bytes and returns once all were sent (on the wire, or
    // handed to a driver that will send them) or the deadline passed.
    virtual Transfer write(const BYTE *buffer, std::size_t count, Deadline deadline) = 0;

    // EV_CTS, EV_DSR, EV_RLSD and EV_RING bits of the inputs that changed
    // since the previous call (or since open). Every edge counts, also one
    // that went and came back between two calls.
    virtual DWORD takeModemChanges() = 0;
    // The inputs' levels now as MS_*_ON bits.
    virtual bool modemStatus(DWORD *status) = 0;

    // Releases the device. True when it was open.
    virtual bool close() = 0;
};

// The cable driver's control device.
class ControlDevice {
  public:
    virtual ~ControlDevice() = default;
    // A synchronous request; false when the device refuses it.
    virtual bool ioControl(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
                           DWORD *returned) = 0;
};

// A serial device of the system as udev (or the simulated cable) shows it.
struct UsbIdentity {
    std::string vid, pid;  // 4 lower-case hex digits
    std::string serial, manufacturer, product;
    bool operator==(const UsbIdentity &) const = default;
};
// A process other than ours that holds a port open.
struct PortHolder {
    int pid = 0;
    std::string program;
    bool operator==(const PortHolder &) const = default;
};
struct PortInfo {
    std::string node;    // /dev/ttyUSB0
    std::string byId;    // /dev/serial/by-id/... or empty
    std::string byPath;  // /dev/serial/by-path/... or empty
    std::string idPath;  // ID_PATH, the physical socket, or empty
    std::string driver;  // ftdi_sio, 8250, simulated, ... or empty
    std::optional<UsbIdentity> usb;
    std::vector<PortHolder> heldBy;
    bool operator==(const PortInfo &) const = default;
};

class Backend {
  public:
    virtual ~Backend() = default;

    // The serial devices present now, in natural order of their nodes, with
    // the processes that hold each one (heldBy).
    virtual std::vector<PortInfo> listPorts() { return {}; }
    // What "COMn" maps to, for reports and messages: a path, "socket ...",
    // "cable ...", "simulated cable".
    virtual std::string describePort(const std::string &name) = 0;
    // The device "COMn" resolves to now (heldBy left empty); nullopt, with
    // the reason as the thread's last error, when there is none: "no device
    // in this socket", "cable not plugged in" or the system's reason.
    virtual std::optional<PortInfo> findPort(const std::string & /*name*/) { return std::nullopt; }
    // A descriptor that becomes readable when devices come or go (-1: none);
    // takeHotplugEvents() drains it and says whether anything changed.
    virtual int hotplugFd() { return -1; }
    virtual bool takeHotplugEvents() { return false; }
    // True when ModemManager runs on this machine (it probes new serial
    // devices with AT commands).
    virtual bool modemManagerRunning() { return false; }
    // The COM name chosen as the device port ("COM3" until told). The
    // control device's requests reach the cable through it: the real
    // backend's EEPROM programs get its node and USB serial number.
    virtual void setDevicePort(const std::string & /*name*/) {}
    // How long Sleep(milliseconds) pauses while this backend serves the
    // ports: the time asked for; the simulated cable may shorten it.
    virtual std::chrono::nanoseconds pauseLength(DWORD milliseconds) {
        return std::chrono::milliseconds(milliseconds);
    }
    // Told when a run on the device port has its verdict. The simulated
    // cable's operator (cycle=) then takes the cable out and plugs the next.
    virtual void runEnded() {}

    // "COM1" to "COM9": an exclusively held port, or null when the port does
    // not exist or is held.
    virtual std::unique_ptr<SerialLine> openPort(const std::string &name) = 0;
    // The control device by its full name; null where there is none.
    virtual std::unique_ptr<ControlDevice> openControlDevice(const std::string &name) = 0;
};

// Every failing call of a backend sets the calling thread's last error
// (serialapi.h). These map an errno value to its code and the system's text,
// "Permission denied"; `context` goes before the text ("no modem lines: ...").
DWORD ErrorCodeFromErrno(int error);
void SetLastErrorFromErrno(int error, const std::string &context = {});

// The checks of a DCB that hold for every port: rate above 0, 5 to 8 data
// bits, a known parity, stop bits the byte size allows (1.5 only with 5 data
// bits, 2 not with 5), DTR and RTS only held low or high. False with
// ERROR_INVALID_PARAMETER as the last error when one fails.
bool CheckLineSettings(const DCB &dcb);

// Makes `backend` serve every later CreateFileA. Handles already open keep
// the backend that opened them.
void InstallBackend(std::shared_ptr<Backend> backend);
// The backend that serves CreateFileA now; null before one is installed.
std::shared_ptr<Backend> CurrentBackend();

// Real ports: COMn maps to portPaths[n] where given, else /dev/ttyS(n-1).
// There is no control device.
std::shared_ptr<Backend> MakeRealBackend(const std::map<int, std::string> &portPaths);

// Real ports on a station: COMn resolved through its binding at open time
// (no binding: /dev/ttyS(n-1)). The control device's requests go to the
// EEPROM programs where they are set (argv, with {node} and {serial} put in);
// without them there is no control device.
struct RealBackendConfig {
    std::map<int, core::PortBinding> bindings;
    std::vector<std::string> eepromRead, eepromWrite;
    std::string lockDir;  // UUCP lock files; empty: /run/lock, then /var/lock
};
std::shared_ptr<Backend> MakeRealBackend(const RealBackendConfig &config);

// The simulated cable built from a comma-separated list of fault switches
// (empty: a good cable). Null with a message in *error when a switch is
// unknown or malformed.
std::shared_ptr<Backend> MakeSimulatedCable(const std::string &switches, std::string *error);
// Whether `switches` would make a simulated cable, without making one (no
// capture file is created). False with MakeSimulatedCable's message in *error.
bool CheckSimulatedCable(const std::string &switches, std::string *error);

}  // namespace plat
