// The simulated cable: both COM ports of the test wiring, the data and modem
// wires between them, and the cable driver's control device with its EEPROM.
//
// All state sits in one CableState under one mutex; a condition variable
// wakes blocked reads and writes when bytes are committed to a wire, a modem
// line moves or a port closes. Bytes on the wire are kept with the time each
// one finishes arriving, and are moved into the receiver's buffer lazily,
// whenever that end is looked at, so time passes without any thread running.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <deque>
#include <mutex>
#include <random>

#include <sys/timerfd.h>
#include <unistd.h>

#include "backend.h"
#include "controldevice.h"
#include "simoptions.h"

namespace plat {
namespace {

using sim::Options;
using sim::SignalPath;

// Reference point of the capture file's time stamps.
const Clock::time_point kProgramStart = Clock::now();

constexpr std::size_t kReceiveCapacity = 4096;

constexpr int kDevice = 0;
constexpr int kConnect = 1;

enum Input { kCts, kDsr, kDcd, kRi, kInputCount };
constexpr DWORD kInputEvent[kInputCount] = {EV_CTS, EV_DSR, EV_RLSD, EV_RING};

struct Flight {
    Clock::time_point arrives;
    BYTE value;
};

struct EndState {
    std::string name;
    bool open = false;
    // The settings survive closing; fRtsControl / fDtrControl hold the output
    // levels (ENABLE = high).
    DCB dcb;
    std::deque<BYTE> received;       // arrived, not read yet
    std::deque<Flight> inFlight;     // on the wire towards this end, in arrival order
    Clock::time_point senderFreeAt;  // when the other end's transmitter is idle again
    std::array<bool, kInputCount> level{};
    std::array<std::uint64_t, kInputCount> edges{};

    EndState() {
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
    }
};

// What the cable's ports take beyond the checks every port shares
// (CheckLineSettings): like the Linux drivers, no DSR output flow control.
bool WithinLimits(const DCB &dcb) {
    if (dcb.BaudRate < 50 || dcb.BaudRate > 4000000) {
        SetLastError(ERROR_NOT_SUPPORTED,
                     "the driver refused the setting: " + std::to_string(dcb.BaudRate) + " bits/s");
        return false;
    }
    if (dcb.fOutxDsrFlow) {
        SetLastError(ERROR_NOT_SUPPORTED, "DSR output flow control is not supported");
        return false;
    }
    return true;
}

const char *ParityName(BYTE parity) {
    static const char *const kNames[] = {"no", "odd", "even", "mark", "space"};
    return parity <= SPACEPARITY ? kNames[parity] : "unknown";
}

// Reasons the cable gives, in the words a Linux system uses for the same case.
bool Fail(DWORD code, const char *text) {
    SetLastError(code, text);
    return false;
}
constexpr char kNoSuchDevice[] = "No such file or directory";
constexpr char kDeviceBusy[] = "Device or resource busy";
constexpr char kHeldByFlock[] = "held by another program (flock)";
constexpr char kDeviceGone[] = "Input/output error";
constexpr char kPortClosed[] = "the port was closed";

// Rates a UART still receives from each other: within 1 % of the first.
bool CloseRates(DWORD a, DWORD b) {
    const std::uint64_t x = a, y = b;
    return (x > y ? x - y : y - x) * 100 <= x;
}

BYTE DataMask(const DCB &dcb) {
    return static_cast<BYTE>((1u << dcb.ByteSize) - 1u);
}

// Time on the wire of the first n bytes sent with `dcb`: start bit, data
// bits, parity bit and stop bits, counted in half bits for 1.5 stop bits.
std::chrono::nanoseconds WireTime(const DCB &dcb, std::size_t n) {
    const int stopHalves = dcb.StopBits == ONESTOPBIT ? 2 : dcb.StopBits == ONE5STOPBITS ? 3 : 4;
    const int halfBits = 2 * (1 + dcb.ByteSize + (dcb.Parity != NOPARITY ? 1 : 0)) + stopHalves;
    const double ns = static_cast<double>(n) * halfBits * 5e8 / dcb.BaudRate;
    return std::chrono::nanoseconds(std::llround(ns));
}

// The number of bytes of `count` that have finished by `limit` when sending
// starts at `start`.
std::size_t BytesFinishedBy(const DCB &dcb, std::size_t count, Clock::time_point start,
                            Clock::time_point limit) {
    if (limit <= start) return 0;
    const auto available = limit - start;
    const auto perByte = WireTime(dcb, 1);
    std::size_t n = std::min<std::size_t>(count, available / perByte);
    while (n < count && WireTime(dcb, n + 1) <= available) ++n;
    while (n > 0 && WireTime(dcb, n) > available) --n;
    return n;
}

// The serial number `n` cables after `first`: its trailing number counted
// up, keeping its width (SIM00001, SIM00002, ...); a number is put after a
// serial that ends in none.
std::string NthSerial(const std::string &first, unsigned n) {
    if (n == 0) return first;
    std::size_t digits = first.size();
    while (digits > 0 && first.size() - digits < 9 && first[digits - 1] >= '0' &&
           first[digits - 1] <= '9')
        --digits;
    const std::string stem = first.substr(0, digits);
    const std::string number = first.substr(digits);
    const unsigned long long next = (number.empty() ? 1 : std::stoull(number)) + n;
    std::string text = std::to_string(next);
    if (text.size() < number.size()) text.insert(0, number.size() - text.size(), '0');
    return stem + text;
}

Deadline Earlier(Deadline a, Deadline b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

class CableState {
  public:
    CableState(Options options, std::FILE *capture)
        : options_(std::move(options)),
          capture_(capture),
          createdAt_(Clock::now()),
          plugAt_(createdAt_ + options_.plugAfter.value_or(std::chrono::milliseconds(0))),
          rng_(options_.seed) {
        ends_[kDevice].name = options_.devicePort;
        ends_[kConnect].name = options_.connectPort;
        eeprom_ = options_.eeprom;
        flakyLeft_ = options_.flakyWrites;
        if (options_.noise) {
            noiseThreshold_ =
                static_cast<std::uint64_t>(std::llround(*options_.noise * 4294967296.0));
        }
    }
    ~CableState() {
        if (capture_ != nullptr) std::fclose(capture_);
    }
    CableState(const CableState &) = delete;
    CableState &operator=(const CableState &) = delete;

    std::mutex mutex;
    std::condition_variable changed;

    // --- everything below runs with `mutex` held ---

    // Which end a port name is, or -1.
    int endNamed(const std::string &name) const {
        for (int end : {kDevice, kConnect}) {
            if (ends_[end].name == name) return end;
        }
        return -1;
    }

    bool unplugged(Clock::time_point now) const {
        return (unplugAt_ && now >= *unplugAt_) ||
               (cycleOutAt_ && now >= *cycleOutAt_ && now < *cycleInAt_);
    }
    bool plugged(Clock::time_point now) const { return now >= plugAt_ && !unplugged(now); }
    // The serial number of the cable plugged in now: usb-serial, and after
    // each cycle= change the next one.
    std::string usbSerial(Clock::time_point now) const {
        return NthSerial(options_.usbSerial,
                         cablesBefore_ + (cycleInAt_ && now >= *cycleInAt_ ? 1 : 0));
    }
    // cycle=: schedules the next change of cable after a verdict at `now`.
    // A verdict while a change is under way (no cable to test) changes nothing.
    bool runEnded(Clock::time_point now) {
        if (!options_.cycle || !plugged(now)) return false;
        if (cycleInAt_ && now >= *cycleInAt_) ++cablesBefore_;
        cycleOutAt_ = now + options_.cycle->remove;
        cycleInAt_ = *cycleOutAt_ + options_.cycle->plug;
        return true;
    }
    bool gone(int end, Clock::time_point now) const { return end == kDevice && !plugged(now); }
    const Options &options() const { return options_; }
    // `wait` shortened by wait-scale.
    std::chrono::nanoseconds scaled(std::chrono::nanoseconds wait) const {
        return std::chrono::nanoseconds(
            std::llround(static_cast<double>(wait.count()) * options_.waitScale));
    }
    // A transfer's time-out, shortened by wait-scale on an instant line: there
    // a byte arrives at once or never, so the time-out only says how long the
    // program waits for bytes that will not come.
    Deadline scaledDeadline(Deadline deadline, Clock::time_point now) const {
        if (!deadline || !options_.instantLine || *deadline <= now) return deadline;
        return now + scaled(*deadline - now);
    }
    Clock::time_point createdAt() const { return createdAt_; }
    // When the device port appears and goes, where that happens after the
    // cable's creation.
    std::vector<Clock::time_point> plugChanges() const {
        std::vector<Clock::time_point> changes;
        if (plugAt_ > createdAt_) changes.push_back(plugAt_);
        if (unplugAt_) changes.push_back(*unplugAt_);
        if (cycleOutAt_) changes.insert(changes.end(), {*cycleOutAt_, *cycleInAt_});
        return changes;
    }
    Deadline unplugDeadline(int end) const { return end == kDevice ? unplugAt_ : std::nullopt; }

    bool tryOpen(int end, const std::string &name, Clock::time_point now) {
        EndState &self = ends_[end];
        // An unplugged cable's node is gone.
        if (gone(end, now)) return Fail(ERROR_FILE_NOT_FOUND, kNoSuchDevice);
        if (options_.busyPorts.count(name) != 0) return Fail(ERROR_SHARING_VIOLATION, kDeviceBusy);
        if (self.open) return Fail(ERROR_SHARING_VIOLATION, kHeldByFlock);
        // A port starts with an empty receive buffer; what arrived while it was
        // closed is gone.
        deliver(end, now, nullptr, 0, nullptr);
        self.received.clear();
        self.open = true;
        // Opening raises RTS and DTR, as the serial drivers do.
        self.dcb.fRtsControl = RTS_CONTROL_ENABLE;
        self.dcb.fDtrControl = DTR_CONTROL_ENABLE;
        if (end == kDevice && options_.unplugAfter && !unplugAt_) {
            unplugAt_ = now + *options_.unplugAfter;
        }
        updateInputs(now);
        changed.notify_all();
        return true;
    }

    void closeEnd(int end, Clock::time_point now) {
        ends_[end].open = false;
        // What this end had not finished sending never arrives.
        EndState &peer = ends_[1 - end];
        while (!peer.inFlight.empty() && peer.inFlight.back().arrives > now) {
            peer.inFlight.pop_back();
        }
        peer.senderFreeAt = std::min(peer.senderFreeAt, now);
        updateInputs(now);
        changed.notify_all();
    }

    const DCB &settings(int end) const { return ends_[end].dcb; }

    bool applySettings(int end, const DCB &dcb, Clock::time_point now) {
        if (!WithinLimits(dcb)) return false;
        if (end == kDevice && options_.refusedBauds.count(dcb.BaudRate) != 0) {
            SetLastError(ERROR_NOT_SUPPORTED, "the driver refused the setting: " +
                                                  std::to_string(dcb.BaudRate) + " bits/s");
            return false;
        }
        if (end == kDevice && options_.refusedParities.count(dcb.Parity) != 0) {
            SetLastError(ERROR_NOT_SUPPORTED, std::string("the driver refused the setting: ") +
                                                  ParityName(dcb.Parity) + " parity");
            return false;
        }
        DCB taken = dcb;
        if (end == kDevice) {
            // An adapter that can only come near a rate runs at what it can
            // and reports that; the serial layer takes it within 1 %, as the
            // real ports' check does, and refuses a rate further off.
            const auto rounded = options_.roundedBauds.find(dcb.BaudRate);
            if (rounded != options_.roundedBauds.end()) {
                if (!CloseRates(dcb.BaudRate, rounded->second)) {
                    SetLastError(ERROR_NOT_SUPPORTED, "the driver changed the setting: asked " +
                                                          std::to_string(dcb.BaudRate) + " got " +
                                                          std::to_string(rounded->second));
                    return false;
                }
                taken.BaudRate = rounded->second;
            }
        }
        ends_[end].dcb = taken;
        updateInputs(now);
        changed.notify_all();
        return true;
    }

    bool escape(int end, DWORD func, Clock::time_point now) {
        DCB &dcb = ends_[end].dcb;
        switch (func) {
            case SETRTS:
                dcb.fRtsControl = RTS_CONTROL_ENABLE;
                break;
            case CLRRTS:
                dcb.fRtsControl = RTS_CONTROL_DISABLE;
                break;
            case SETDTR:
                dcb.fDtrControl = DTR_CONTROL_ENABLE;
                break;
            case CLRDTR:
                dcb.fDtrControl = DTR_CONTROL_DISABLE;
                break;
            default:
                return Fail(ERROR_INVALID_PARAMETER, "invalid escape function");
        }
        updateInputs(now);
        changed.notify_all();
        return true;
    }

    bool inputHigh(int end, Input input, Clock::time_point now) {
        updateInputs(now);
        return ends_[end].level[input];
    }

    // Edge counters of the inputs of `end`, current as of `now`.
    const std::array<std::uint64_t, kInputCount> &edges(int end, Clock::time_point now) {
        updateInputs(now);
        return ends_[end].edges;
    }

    // Moves what `end` has received into buffer[*done..count), first from its
    // receive buffer, then from the wire as far as it has arrived by `now`;
    // the rest of what has arrived goes to the receive buffer while it has room.
    void deliver(int end, Clock::time_point now, BYTE *buffer, std::size_t count,
                 std::size_t *done) {
        EndState &self = ends_[end];
        while (buffer != nullptr && *done < count && !self.received.empty()) {
            buffer[(*done)++] = self.received.front();
            self.received.pop_front();
        }
        while (!self.inFlight.empty() && self.inFlight.front().arrives <= now) {
            const Flight flight = self.inFlight.front();
            self.inFlight.pop_front();
            if (unplugAt_ && flight.arrives >= *unplugAt_) continue;  // the cable is gone
            if (buffer != nullptr && *done < count) {
                buffer[(*done)++] = flight.value;
            } else if (self.received.size() < kReceiveCapacity) {
                self.received.push_back(flight.value);
            }
        }
    }

    // When a read on `end` that still needs `missing` bytes next has something
    // to do: the arrival that completes it, or fills what the receive buffer
    // can hold. Nullopt when that depends on bytes not sent yet.
    Deadline nextArrivalFor(int end, std::size_t missing) const {
        const std::deque<Flight> &inFlight = ends_[end].inFlight;
        const std::size_t needed = std::min(missing, kReceiveCapacity);
        if (needed == 0 || inFlight.size() < needed) return std::nullopt;
        return inFlight[needed - 1].arrives;
    }

    // Puts the first `count` bytes of `data` on the wire from `end`, starting
    // at `start`, as the wire and the receiver's settings turn them.
    void transmit(int end, const BYTE *data, std::size_t count, Clock::time_point start) {
        const DCB &sender = ends_[end].dcb;
        EndState &peer = ends_[1 - end];
        const DCB &receiver = peer.dcb;
        capture(end, data, count, start);

        std::size_t lost = count;  // none
        if (flakyLeft_ > 0) {
            --flakyLeft_;
            lost = count / 2;
        }
        const bool cut = end == kConnect ? options_.cutTx : options_.cutRx;
        if (cut) return;
        // A receiver set to another rate or frame samples the wrong bits: model
        // that as a fixed pattern that changes every byte in every frame size.
        const bool mismatch = !CloseRates(sender.BaudRate, receiver.BaudRate) ||
                              sender.ByteSize != receiver.ByteSize ||
                              sender.Parity != receiver.Parity;
        for (std::size_t i = 0; i < count; ++i) {
            BYTE value = data[i] & DataMask(sender);
            if (options_.noise) {
                for (int bit = 0; bit < sender.ByteSize; ++bit) {
                    if (rng_() < noiseThreshold_) value ^= static_cast<BYTE>(1u << bit);
                }
            }
            if (mismatch) value ^= 0xA5;
            value &= DataMask(receiver);
            if (i == lost) continue;
            const auto arrives = (options_.instantLine ? start : start + WireTime(sender, i + 1)) +
                                 options_.lineDelay;
            peer.inFlight.push_back({arrives, value});
        }
        changed.notify_all();
    }

    bool instantLine() const { return options_.instantLine; }
    Clock::time_point &senderFreeAt(int end) { return ends_[1 - end].senderFreeAt; }

    // Drops what `end` was still sending after `now` (its port was closed
    // during the write).
    void abortSending(int end, Clock::time_point now) {
        EndState &peer = ends_[1 - end];
        while (!peer.inFlight.empty() && peer.inFlight.back().arrives > now) {
            peer.inFlight.pop_back();
        }
        peer.senderFreeAt = std::min(peer.senderFreeAt, now);
    }

    bool controlDevicePresent(Clock::time_point now) const {
        if (options_.noControlDevice || !plugged(now)) return Fail(ERROR_FILE_NOT_FOUND, kNoSuchDevice);
        return true;
    }

    bool eepromRequest(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
                       DWORD *returned, Clock::time_point now) {
        if (!plugged(now)) return Fail(ERROR_DEVICE_NOT_CONNECTED, kDeviceGone);
        if (in == nullptr) return Fail(ERROR_INVALID_PARAMETER, "Invalid argument");
        const BYTE *input = static_cast<const BYTE *>(in);
        if (code == kReadEepromCode && inSize == 2 && input[0] == 0 && input[1] == 0 &&
            out != nullptr && outSize == kEepromSize) {
            std::size_t n = kEepromSize;
            if (options_.eepromRead == sim::EepromReadMode::Fail)
                return Fail(ERROR_GEN_FAILURE, "the EEPROM read failed");
            if (options_.eepromRead == sim::EepromReadMode::Short) n = options_.eepromShortCount;
            std::memcpy(out, eeprom_.data(), n);
            if (returned != nullptr) *returned = static_cast<DWORD>(n);
            return true;
        }
        if (code == kWriteEepromCode && inSize == kEepromSize + 1 && input[0] == 0 &&
            outSize == 0) {
            if (options_.eepromWrite == sim::EepromWriteMode::Fail)
                return Fail(ERROR_GEN_FAILURE, "the EEPROM write failed");
            if (options_.eepromWrite == sim::EepromWriteMode::Normal) {
                std::memcpy(eeprom_.data(), input + 1, kEepromSize);
            }
            if (returned != nullptr) *returned = 0;
            return true;
        }
        return Fail(ERROR_INVALID_PARAMETER, "Invalid argument");
    }

  private:
    bool outputHigh(int end, bool rts, Clock::time_point now) const {
        const EndState &e = ends_[end];
        if (!e.open || gone(end, now)) return false;
        return rts ? e.dcb.fRtsControl == RTS_CONTROL_ENABLE
                   : e.dcb.fDtrControl == DTR_CONTROL_ENABLE;
    }

    bool pathIntact(SignalPath path) const {
        return !options_.brokenPaths[static_cast<std::size_t>(path)];
    }

    // signal-delay=: what a path's input shows now of its `source` output,
    // which it follows that much later. Changes that all come due between
    // two looks are counted in *edges beyond the one net change, which the
    // caller counts.
    bool follow(SignalPath path, bool source, Clock::time_point now, std::uint64_t *edges) {
        const std::size_t i = static_cast<std::size_t>(path);
        const auto delay = options_.signalDelays[i];
        if (delay.count() == 0) return source;
        DelayedPath &d = delayed_[i];
        if (source != d.source) {
            d.pending.push_back({now, source});
            d.source = source;
        }
        int flips = 0;
        while (!d.pending.empty() && d.pending.front().first + delay <= now) {
            if (d.pending.front().second != d.level) {
                d.level = d.pending.front().second;
                ++flips;
            }
            d.pending.pop_front();
        }
        if (flips > 1) *edges += static_cast<std::uint64_t>(flips - flips % 2);
        return d.level;
    }

    // Recomputes every modem input from the outputs that drive it and counts
    // each change, like the kernel's per-line interrupt counters.
    void updateInputs(Clock::time_point now) {
        const bool deviceRts = outputHigh(kDevice, true, now);
        const bool deviceDtr = outputHigh(kDevice, false, now);
        const bool connectRts = outputHigh(kConnect, true, now);
        const bool connectDtr = outputHigh(kConnect, false, now);
        std::array<std::array<bool, kInputCount>, 2> levels{};
        const auto carry = [&](SignalPath path, bool source, int end, Input input) {
            levels[end][input] =
                follow(path, source, now, &ends_[end].edges[input]) && pathIntact(path);
        };
        carry(SignalPath::Rts, deviceRts, kConnect, kCts);
        carry(SignalPath::Dtr, deviceDtr, kConnect, kDsr);
        carry(SignalPath::Cts, connectRts, kDevice, kCts);
        carry(SignalPath::Dsr, connectDtr, kDevice, kDsr);
        carry(SignalPath::Ri, connectRts, kDevice, kRi);
        carry(SignalPath::Dcd, connectDtr, kDevice, kDcd);
        for (int end : {kDevice, kConnect}) {
            for (int input = 0; input < kInputCount; ++input) {
                if (ends_[end].level[input] != levels[end][input]) {
                    ends_[end].level[input] = levels[end][input];
                    ++ends_[end].edges[input];
                }
            }
        }
    }

    // One JSON line per carried write: time, ends and the bytes as handed over.
    void capture(int end, const BYTE *data, std::size_t count, Clock::time_point start) {
        if (capture_ == nullptr) return;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(start - kProgramStart);
        std::string hex;
        hex.reserve(count * 2);
        static constexpr char kDigits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < count; ++i) {
            hex += kDigits[data[i] >> 4];
            hex += kDigits[data[i] & 0x0F];
        }
        std::fprintf(capture_, "{\"t\": %lld, \"from\": \"%s\", \"to\": \"%s\", \"hex\": \"%s\"}\n",
                     static_cast<long long>(ms.count()), ends_[end].name.c_str(),
                     ends_[1 - end].name.c_str(), hex.c_str());
        std::fflush(capture_);
    }

    Options options_;
    std::FILE *capture_;
    const Clock::time_point createdAt_;
    const Clock::time_point plugAt_;
    std::array<EndState, 2> ends_;
    std::array<BYTE, kEepromSize> eeprom_;
    std::optional<Clock::time_point> unplugAt_;
    // cycle=: when the tested cable goes and the next comes, and how many
    // cables were plugged before the one that went.
    std::optional<Clock::time_point> cycleOutAt_, cycleInAt_;
    unsigned cablesBefore_ = 0;
    std::uint64_t flakyLeft_ = 0;
    std::mt19937 rng_;
    std::uint64_t noiseThreshold_ = 0;
    // signal-delay=: each path's output as last seen, its input's level, and
    // the output's changes on their way.
    struct DelayedPath {
        bool source = false, level = false;
        std::deque<std::pair<Clock::time_point, bool>> pending;
    };
    std::array<DelayedPath, sim::kSignalPathCount> delayed_;
};

class SimLine final : public SerialLine {
  public:
    SimLine(std::shared_ptr<CableState> cable, int end, Clock::time_point now)
        : cable_(std::move(cable)), end_(end) {
        seenEdges_ = cable_->edges(end_, now);
    }
    ~SimLine() override { close(); }

    bool getState(DCB &dcb) override {
        std::lock_guard lock(cable_->mutex);
        if (!usable(Clock::now())) return false;
        dcb = cable_->settings(end_);
        return true;
    }

    bool setState(const DCB &dcb) override {
        std::lock_guard lock(cable_->mutex);
        const auto now = Clock::now();
        return usable(now) && cable_->applySettings(end_, dcb, now);
    }

    bool escape(DWORD func) override {
        std::lock_guard lock(cable_->mutex);
        const auto now = Clock::now();
        return usable(now) && cable_->escape(end_, func, now);
    }

    Transfer read(BYTE *buffer, std::size_t count, Deadline deadline) override {
        std::unique_lock lock(cable_->mutex);
        deadline = cable_->scaledDeadline(deadline, Clock::now());
        Transfer result;
        // What arrived before this read went to the receive buffer, which may
        // have overflowed; from now on arriving bytes go straight to `buffer`.
        cable_->deliver(end_, Clock::now(), nullptr, 0, nullptr);
        while (true) {
            const auto now = Clock::now();
            if (!usable(now)) {
                result.ok = false;
                return result;
            }
            cable_->deliver(end_, now, buffer, count, &result.done);
            if (result.done == count || (deadline && now >= *deadline)) return result;
            const Deadline wake =
                Earlier(Earlier(deadline, cable_->nextArrivalFor(end_, count - result.done)),
                        cable_->unplugDeadline(end_));
            if (wake) {
                cable_->changed.wait_until(lock, *wake);
            } else {
                cable_->changed.wait(lock);
            }
        }
    }

    Transfer write(const BYTE *buffer, std::size_t count, Deadline deadline) override {
        std::unique_lock lock(cable_->mutex);
        Transfer result;
        auto now = Clock::now();
        deadline = cable_->scaledDeadline(deadline, now);
        if (!usable(now)) {
            result.ok = false;
            return result;
        }
        if (count == 0) return result;

        // With CTS flow control nothing leaves while CTS is low. CTS is looked
        // at before sending starts; a write under way runs to its end.
        if (cable_->settings(end_).fOutxCtsFlow) {
            while (!cable_->inputHigh(end_, kCts, now)) {
                if (deadline && now >= *deadline) return result;
                const Deadline wake = Earlier(deadline, cable_->unplugDeadline(end_));
                if (wake) {
                    cable_->changed.wait_until(lock, *wake);
                } else {
                    cable_->changed.wait(lock);
                }
                now = Clock::now();
                if (!usable(now)) {
                    result.ok = false;
                    return result;
                }
            }
        }

        const DCB sender = cable_->settings(end_);
        Clock::time_point &freeAt = cable_->senderFreeAt(end_);
        const Clock::time_point start = std::max(now, freeAt);
        // Bytes that would finish after the deadline, or after the cable is
        // pulled, are never sent.
        const Deadline limit = Earlier(deadline, cable_->unplugDeadline(end_));
        std::size_t done = count;
        if (!cable_->instantLine() && limit) done = BytesFinishedBy(sender, count, start, *limit);
        const Clock::time_point finished =
            cable_->instantLine() ? start : start + WireTime(sender, done);
        if (done > 0) cable_->transmit(end_, buffer, done, start);
        freeAt = finished;

        const Clock::time_point returnAt = done == count ? finished : *limit;
        while (!closed_ && Clock::now() < returnAt) cable_->changed.wait_until(lock, returnAt);
        now = Clock::now();
        if (closed_) {
            // Only the bytes wholly on the wire before the close count as
            // sent; the close dropped the rest, also a byte that would have
            // finished while this thread was waking up.
            cable_->abortSending(end_, closedAt_);
            result.done =
                cable_->instantLine() ? done : BytesFinishedBy(sender, done, start, closedAt_);
            result.ok = Fail(ERROR_OPERATION_ABORTED, kPortClosed);
            return result;
        }
        result.done = done;
        result.ok = !cable_->gone(end_, returnAt) || Fail(ERROR_DEVICE_NOT_CONNECTED, kDeviceGone);
        return result;
    }

    DWORD takeModemChanges() override {
        std::lock_guard lock(cable_->mutex);
        const auto now = Clock::now();
        if (closed_ || cable_->gone(end_, now)) return 0;
        const auto &edges = cable_->edges(end_, now);
        DWORD events = 0;
        for (int input = 0; input < kInputCount; ++input) {
            if (edges[input] != seenEdges_[input]) events |= kInputEvent[input];
        }
        seenEdges_ = edges;
        return events;
    }

    bool modemStatus(DWORD *status) override {
        std::lock_guard lock(cable_->mutex);
        const auto now = Clock::now();
        if (!usable(now)) return false;
        static constexpr DWORD kLevelBit[kInputCount] = {MS_CTS_ON, MS_DSR_ON, MS_RLSD_ON,
                                                         MS_RING_ON};
        *status = 0;
        for (int input = 0; input < kInputCount; ++input)
            if (cable_->inputHigh(end_, Input(input), now)) *status |= kLevelBit[input];
        return true;
    }

    bool close() override {
        std::lock_guard lock(cable_->mutex);
        if (closed_) return false;
        closed_ = true;
        closedAt_ = Clock::now();
        cable_->closeEnd(end_, closedAt_);
        return true;
    }

  private:
    // False, with the reason, once the port is closed or the cable is gone.
    bool usable(Clock::time_point now) const {
        if (closed_) return Fail(ERROR_OPERATION_ABORTED, kPortClosed);
        if (cable_->gone(end_, now)) return Fail(ERROR_DEVICE_NOT_CONNECTED, kDeviceGone);
        return true;
    }

    std::shared_ptr<CableState> cable_;
    const int end_;
    // Guarded by cable_->mutex.
    bool closed_ = false;
    Clock::time_point closedAt_{};  // what was still on the wire then is lost
    std::array<std::uint64_t, kInputCount> seenEdges_{};
};

class SimControlDevice final : public ControlDevice {
  public:
    explicit SimControlDevice(std::shared_ptr<CableState> cable) : cable_(std::move(cable)) {}

    bool ioControl(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
                   DWORD *returned) override {
        // A slow programmer keeps the request, not the cable: the lines go
        // on meanwhile.
        std::this_thread::sleep_for(cable_->options().eepromDelay);
        std::lock_guard lock(cable_->mutex);
        return cable_->eepromRequest(code, in, inSize, out, outSize, returned, Clock::now());
    }

  private:
    std::shared_ptr<CableState> cable_;
};

// How the simulated ports show in the list of devices. The device port is a
// USB device with the pid.codes test ids; neither node is a file.
constexpr char kSimSocket[] = "sim-usb-0:1:1.0";

std::string SimNode(const std::string &name) {
    return "sim:" + name;
}

class SimBackend final : public Backend {
  public:
    explicit SimBackend(std::shared_ptr<CableState> cable)
        : cable_(std::move(cable)),
          timerFd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
          reportedUntil_(cable_->createdAt()) {
        std::lock_guard lock(cable_->mutex);
        armNext();
    }
    ~SimBackend() override {
        if (timerFd_ >= 0) ::close(timerFd_);
    }
    SimBackend(const SimBackend &) = delete;
    SimBackend &operator=(const SimBackend &) = delete;

    std::string describePort(const std::string &) override { return "simulated cable"; }

    std::chrono::nanoseconds pauseLength(DWORD milliseconds) override {
        return cable_->scaled(std::chrono::milliseconds(milliseconds));  // options never change
    }

    std::vector<PortInfo> listPorts() override {
        std::lock_guard lock(cable_->mutex);
        const auto now = Clock::now();
        std::vector<PortInfo> ports;
        for (int end : {kConnect, kDevice}) {
            if (!cable_->gone(end, now)) ports.push_back(info(end));
        }
        return ports;
    }

    std::optional<PortInfo> findPort(const std::string &name) override {
        std::lock_guard lock(cable_->mutex);
        const int end = cable_->endNamed(name);
        if (end < 0) {
            SetLastError(ERROR_FILE_NOT_FOUND, name + " is not a port of the simulated cable");
            return std::nullopt;
        }
        if (cable_->gone(end, Clock::now())) {
            SetLastError(ERROR_FILE_NOT_FOUND, "no device in this socket");
            return std::nullopt;
        }
        return info(end);
    }

    int hotplugFd() override { return timerFd_; }

    bool takeHotplugEvents() override {
        std::lock_guard lock(cable_->mutex);
        std::uint64_t expirations = 0;
        if (timerFd_ >= 0) {
            [[maybe_unused]] const ssize_t n = ::read(timerFd_, &expirations, sizeof expirations);
        }
        const auto now = Clock::now();
        bool changed = false;
        for (const auto at : cable_->plugChanges()) {
            if (at > reportedUntil_ && at <= now) changed = true;
        }
        if (changed) reportedUntil_ = now;
        armNext();
        return changed;
    }

    void runEnded() override {
        std::lock_guard lock(cable_->mutex);
        if (cable_->runEnded(Clock::now())) armNext();
    }

    std::unique_ptr<SerialLine> openPort(const std::string &name) override {
        std::lock_guard lock(cable_->mutex);
        const auto now = Clock::now();
        const int end = cable_->endNamed(name);
        if (end < 0) {
            Fail(ERROR_FILE_NOT_FOUND, kNoSuchDevice);
            return nullptr;
        }
        if (cable_->gone(end, now)) {
            SetLastError(ERROR_FILE_NOT_FOUND, "no device in this socket");
            return nullptr;
        }
        if (!cable_->tryOpen(end, name, now)) return nullptr;
        armNext();  // the first open may have started unplug-after
        return std::make_unique<SimLine>(cable_, end, now);
    }

    std::unique_ptr<ControlDevice> openControlDevice(const std::string &name) override {
        std::lock_guard lock(cable_->mutex);
        if (name != kControlDeviceName) {
            Fail(ERROR_FILE_NOT_FOUND, kNoSuchDevice);
            return nullptr;
        }
        if (!cable_->controlDevicePresent(Clock::now())) return nullptr;
        return std::make_unique<SimControlDevice>(cable_);
    }

  private:
    // --- with cable_->mutex held ---

    PortInfo info(int end) const {
        PortInfo port;
        port.driver = "simulated";
        if (end == kDevice) {
            port.node = SimNode(cable_->options().devicePort);
            port.idPath = kSimSocket;
            port.usb = UsbIdentity{cable_->options().usbVendorId, cable_->options().usbProductId,
                                   cable_->usbSerial(Clock::now()),
                                   "cabletest", "Simulated QX-7150 cable"};
        } else {
            port.node = SimNode(cable_->options().connectPort);
        }
        return port;
    }

    // Makes the descriptor readable at the earliest plug or unplug not yet
    // reported (at once when that is past).
    void armNext() {
        if (timerFd_ < 0) return;
        std::optional<Clock::time_point> next;
        for (const auto at : cable_->plugChanges()) {
            if (at > reportedUntil_ && (!next || at < *next)) next = at;
        }
        itimerspec spec{};
        if (next) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                next->time_since_epoch())
                                .count();
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        }
        timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    std::shared_ptr<CableState> cable_;
    const int timerFd_;
    Clock::time_point reportedUntil_;  // guarded by cable_->mutex
};

}  // namespace

std::shared_ptr<Backend> MakeSimulatedCable(const std::string &switches, std::string *error) {
    Options options;
    if (!sim::ParseSwitches(switches, options, error)) return nullptr;
    std::FILE *capture = nullptr;
    if (!options.capturePath.empty()) {
        capture = std::fopen(options.capturePath.c_str(), "w");
        if (capture == nullptr) {
            if (error != nullptr) {
                *error =
                    "capture cannot create '" + options.capturePath + "': " + std::strerror(errno);
            }
            return nullptr;
        }
    }
    return std::make_shared<SimBackend>(std::make_shared<CableState>(std::move(options), capture));
}

bool CheckSimulatedCable(const std::string &switches, std::string *error) {
    Options options;
    return sim::ParseSwitches(switches, options, error);
}

}  // namespace plat
