// The handle table and everything the Win32-style calls keep per handle:
// time-outs, event masks, recorded events and pending event waits. The
// backends behind it only move bytes and lines.
//
// Lock order: a port's mutex may be held while the table's or an event's
// mutex is taken; the table's and an event's mutex are never held while
// another lock is taken.
#include "serialapi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "programmerlock.h"

namespace plat {
namespace {

// Both are kept per thread, so a failure in one thread cannot overwrite the reason another is
// about to read. A backend must therefore set its reason on the calling thread.
thread_local DWORD lastError = ERROR_SUCCESS;
thread_local std::string lastErrorText;

// Runs a call that reaches a backend. A failure always leaves a reason (a
// backend that gave none gets a generic one); a success leaves the thread's
// last error as it was before the call.
template <class Call>
bool Reasoned(Call &&call) {
    const DWORD savedCode = lastError;
    // The move leaves the old text unspecified, hence the clear below. Starting from ERROR_SUCCESS
    // shows afterwards whether the call itself left a reason.
    std::string savedText = std::move(lastErrorText);
    lastError = ERROR_SUCCESS;
    lastErrorText.clear();
    const bool ok = call();
    if (ok) {
        lastError = savedCode;
        lastErrorText = std::move(savedText);
    } else if (lastError == ERROR_SUCCESS) {
        SetLastError(ERROR_GEN_FAILURE, "failed without a reason from the driver");
    }
    return ok;
}

// Returns false so that callers can set the error and leave in one statement.
bool BadHandle() {
    SetLastError(ERROR_INVALID_HANDLE, "invalid handle");
    return false;
}

bool BadParameter(const std::string &text) {
    SetLastError(ERROR_INVALID_PARAMETER, text);
    return false;
}

// A transfer that returned with fewer bytes than asked for ran out of time.
void SetTimedOut(std::size_t done, DWORD count, const Deadline &deadline,
                 Clock::time_point start) {
    // The time named is the limit, not the time spent: a deadline 180 ms after the start with 3 of
    // 8 bytes moved gives "timed out after 180 ms: 3 of 8 bytes". Without a deadline the time is
    // left out.
    std::string text = "timed out";
    if (deadline) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - start);
        text += " after " + std::to_string(ms.count()) + " ms";
    }
    SetLastError(ERROR_SEM_TIMEOUT,
                 text + ": " + std::to_string(done) + " of " + std::to_string(count) + " bytes");
}

// The virtual destructor makes the type polymorphic, which the table's dynamic_pointer_cast needs
// to tell the kinds of handle apart.
struct Object {
    virtual ~Object() = default;
};

struct PortObject final : Object {
    explicit PortObject(std::unique_ptr<SerialLine> l) : line(std::move(l)) {}
    // Lives as long as the object, so that a call racing with CloseHandle
    // still reaches a line that refuses it.
    const std::unique_ptr<SerialLine> line;

    // Transfers, settings and escape requests use the line without holding this, so a read that
    // waits for bytes does not hold up SetCommMask or CloseHandle.
    std::mutex m;  // guards everything below
    COMMTIMEOUTS timeouts{};
    DWORD mask = 0;
    DWORD history = 0;  // events of the mask recorded while no wait was pending
    bool waitPending = false;
    // Points into the caller's memory and is written when the wait completes, so the caller must
    // keep that DWORD alive until then.
    DWORD *waitEvents = nullptr;
    HANDLE waitEvent = 0;
};

// Stays signalled until ResetEvent: a successful wait does not clear it, so whoever reuses the
// event has to reset it first.
struct EventObject final : Object {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
    // Ports whose pending wait signals this event; their lines are polled
    // while somebody waits for it.
    std::vector<std::weak_ptr<PortObject>> waiters;
};

struct ControlObject final : Object {
    explicit ControlObject(std::unique_ptr<ControlDevice> d) : device(std::move(d)) {}
    std::mutex m;
    const std::unique_ptr<ControlDevice> device;
};

class HandleTable {
  public:
    HANDLE add(std::shared_ptr<Object> object) {
        std::lock_guard lock(m);
        const HANDLE h = next++;
        objects.emplace(h, std::move(object));
        return h;
    }

    // Null for an unknown handle and also for one of another kind, so an event handle given to
    // ReadFile ends as an invalid handle. The shared pointer keeps the object alive when another
    // thread closes the handle meanwhile.
    template <class T>
    std::shared_ptr<T> get(HANDLE h) {
        std::lock_guard lock(m);
        auto it = objects.find(h);
        return it == objects.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }

    std::shared_ptr<Object> remove(HANDLE h) {
        std::lock_guard lock(m);
        auto it = objects.find(h);
        if (it == objects.end()) return nullptr;
        // Handed to the caller rather than destroyed here, so that the object's destructor does
        // not run under the table's mutex.
        auto object = std::move(it->second);
        objects.erase(it);
        return object;
    }

    void setBackend(std::shared_ptr<Backend> b) {
        std::lock_guard lock(m);
        backend = std::move(b);
    }

    // Returns a shared pointer, so a call under way keeps its backend while InstallBackend puts
    // another in place.
    std::shared_ptr<Backend> currentBackend() {
        std::lock_guard lock(m);
        return backend;
    }

  private:
    std::mutex m;
    std::unordered_map<HANDLE, std::shared_ptr<Object>> objects;
    HANDLE next = 1;  // never reused, never 0 or INVALID_HANDLE_VALUE
    std::shared_ptr<Backend> backend;
};

// Never destroyed: the toggler thread may still call in while the program ends.
HandleTable &Table() {
    static auto *table = new HandleTable;
    return *table;
}

// get() has released the table's mutex before the event's is taken, as the lock order demands. A
// handle that names no event is passed over.
void Signal(HANDLE event) {
    auto e = Table().get<EventObject>(event);
    if (!e) return;
    std::lock_guard lock(e->m);
    e->signalled = true;
    e->cv.notify_all();
}

// Completes the port's pending wait with `events`. The port's mutex is held.
void CompleteWait(PortObject &port, DWORD events) {
    *port.waitEvents = events;
    port.waitPending = false;
    port.waitEvents = nullptr;
    const HANDLE event = port.waitEvent;
    port.waitEvent = 0;
    // Signalled last, because the waiter may read the result as soon as it wakes.
    Signal(event);
}

// Records the line changes of the mask since the last look. The port's mutex is held.
void CollectEvents(PortObject &port) {
    // Changes outside the mask are taken from the line too and dropped. The rest is added to what
    // is recorded, so CTS and DSR changes at different looks are reported together.
    port.history |= port.line->takeModemChanges() & port.mask;
}

bool IsDeviceName(const std::string &name) {
    return name.rfind("\\\\.\\", 0) == 0;
}

std::optional<std::chrono::milliseconds> TotalTime(DWORD multiplier, DWORD constant, DWORD count) {
    // Computed in 64 bits so that the product does not wrap at 32. A multiplier of 10, a constant
    // of 100 and 8 bytes give 180 ms.
    const std::uint64_t total = std::uint64_t(multiplier) * count + constant;
    // A total of 0 means no limit, as in Win32, not a deadline that has already passed.
    if (total == 0) return std::nullopt;
    // The cap is about 35 years, which still fits when added to a clock that counts 64-bit
    // nanoseconds.
    return std::chrono::milliseconds(std::min<std::uint64_t>(total, std::uint64_t(1) << 40));
}

}  // namespace

DWORD ErrorCodeFromErrno(int error) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EBUSY:
        // A non-blocking flock gives this when the lock is held elsewhere. On Linux it equals
        // EAGAIN, so a separate case for EAGAIN would not compile.
        case EWOULDBLOCK:
            return ERROR_SHARING_VIOLATION;
        case EIO:
        case ENXIO:
        case ENODEV:
            return ERROR_DEVICE_NOT_CONNECTED;
        case ETIMEDOUT:
            return ERROR_SEM_TIMEOUT;
        case ENOTTY:
        case EISDIR:
            return ERROR_BAD_DEVICE;
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_GEN_FAILURE;
    }
}

void SetLastErrorFromErrno(int error, const std::string &context) {
    // Copied at once, since a later strerror call may reuse the buffer.
    const std::string text = std::strerror(error);
    SetLastError(ErrorCodeFromErrno(error), context.empty() ? text : context + ": " + text);
}

// Refuses bad settings before a backend sees them and leaves the reason as the last error. DTR and
// RTS can be fixed on or off; their handshake modes are refused.
bool CheckLineSettings(const DCB &dcb) {
    if (dcb.BaudRate == 0) return BadParameter("invalid setting: 0 bits/s");
    if (dcb.ByteSize < 5 || dcb.ByteSize > 8)
        return BadParameter("invalid setting: " + std::to_string(dcb.ByteSize) + " data bits");
    if (dcb.Parity > SPACEPARITY)
        return BadParameter("invalid setting: parity code " + std::to_string(dcb.Parity));
    // The data bits decide which long stop is possible: 1.5 goes with 5 data bits and 2 with 6 to
    // 8. So 8 data bits with 2 stop bits pass, and 8 with 1.5 do not.
    switch (dcb.StopBits) {
        case ONESTOPBIT:
            break;
        case ONE5STOPBITS:
            if (dcb.ByteSize != 5) return BadParameter("invalid setting: 1.5 stop bits need 5 data bits");
            break;
        case TWOSTOPBITS:
            if (dcb.ByteSize == 5) return BadParameter("invalid setting: 2 stop bits with 5 data bits");
            break;
        default:
            return BadParameter("invalid setting: stop bits code " + std::to_string(dcb.StopBits));
    }
    if (dcb.fDtrControl != DTR_CONTROL_DISABLE && dcb.fDtrControl != DTR_CONTROL_ENABLE)
        return BadParameter("invalid setting: DTR control " + std::to_string(dcb.fDtrControl));
    if (dcb.fRtsControl != RTS_CONTROL_DISABLE && dcb.fRtsControl != RTS_CONTROL_ENABLE)
        return BadParameter("invalid setting: RTS control " + std::to_string(dcb.fRtsControl));
    return true;
}

// Handles already open keep the line or device they were made with; later opens and Sleep use the
// new backend.
void InstallBackend(std::shared_ptr<Backend> backend) {
    Table().setBackend(std::move(backend));
}

std::shared_ptr<Backend> CurrentBackend() {
    return Table().currentBackend();
}

HANDLE CreateFileA(const std::string &name) {
    auto backend = Table().currentBackend();
    std::shared_ptr<Object> object;
    const bool port = core::ComPortNumber(name) != 0;
    if (!backend || (!port && !IsDeviceName(name))) {
        SetLastError(ERROR_FILE_NOT_FOUND, std::strerror(ENOENT));
        return INVALID_HANDLE_VALUE;
    }
    Reasoned([&] {
        if (port) {
            if (auto line = backend->openPort(name))
                object = std::make_shared<PortObject>(std::move(line));
        } else if (auto device = backend->openControlDevice(name)) {
            object = std::make_shared<ControlObject>(std::move(device));
        }
        return object != nullptr;
    });
    return object ? Table().add(std::move(object)) : INVALID_HANDLE_VALUE;
}

bool CloseHandle(HANDLE h) {
    // Removing the handle first makes later calls fail, while a call that already holds the object
    // goes on with it. If two threads close the same handle, one gets the object and the other an
    // error.
    auto object = Table().remove(h);
    if (!object) return BadHandle();
    if (auto port = std::dynamic_pointer_cast<PortObject>(object)) {
        std::lock_guard lock(port->m);
        // Without this a thread waiting for the event could sleep until its time-out, because the
        // port drops off the event's list without signalling anything.
        if (port->waitPending) CompleteWait(*port, 0);
        port->line->close();
    }
    return true;
}

bool GetCommState(HANDLE h, DCB &dcb) {
    auto port = Table().get<PortObject>(h);
    if (!port) return BadHandle();
    return Reasoned([&] { return port->line->getState(dcb); });
}

bool SetCommState(HANDLE h, const DCB &dcb) {
    auto port = Table().get<PortObject>(h);
    if (!port) return BadHandle();
    if (!CheckLineSettings(dcb)) return false;
    return Reasoned([&] { return port->line->setState(dcb); });
}

bool GetCommTimeouts(HANDLE h, COMMTIMEOUTS &timeouts) {
    auto port = Table().get<PortObject>(h);
    if (!port) return BadHandle();
    std::lock_guard lock(port->m);
    timeouts = port->timeouts;
    return true;
}

bool SetCommTimeouts(HANDLE h, const COMMTIMEOUTS &timeouts) {
    auto port = Table().get<PortObject>(h);
    if (!port) return BadHandle();
    std::lock_guard lock(port->m);
    // Transfers copy the time-outs when they start, so a change applies from the next read or
    // write.
    port->timeouts = timeouts;
    return true;
}

bool EscapeCommFunction(HANDLE h, DWORD func) {
    auto port = Table().get<PortObject>(h);
    if (!port) return BadHandle();
    // Relies on the request codes from SETRTS to CLRDTR being consecutive, as they are in Win32.
    if (func < SETRTS || func > CLRDTR)
        return BadParameter("invalid escape function " + std::to_string(func));
    return Reasoned([&] { return port->line->escape(func); });
}

bool GetCommModemStatus(HANDLE h, DWORD *status) {
    if (!status) return BadParameter("no modem status record");
    auto port = Table().get<PortObject>(h);
    if (!port) return BadHandle();
    return Reasoned([&] { return port->line->modemStatus(status); });
}

bool SetCommMask(HANDLE h, DWORD mask) {
    auto port = Table().get<PortObject>(h);
    if (!port) return BadHandle();
    std::lock_guard lock(port->m);
    port->line->takeModemChanges();  // what happened before the mask does not count
    port->mask = mask;
    port->history = 0;
    // A wait begun under the old mask ends with 0 events, a result that no line change gives.
    if (port->waitPending) CompleteWait(*port, 0);
    return true;
}

// Returns true both when the wait completes at once and when it stays pending; the caller learns
// which from the event.
bool WaitCommEvent(HANDLE h, DWORD *events, OVERLAPPED *overlapped) {
    if (!events || !overlapped) return BadParameter("no event-wait record");
    auto port = Table().get<PortObject>(h);
    if (!port) return BadHandle();
    std::unique_lock lock(port->m);
    if (port->waitPending) return BadParameter("a wait on this port is already pending");
    // Filled in before the line is looked at, because CompleteWait works on these fields. The
    // port's mutex is held throughout, so SetCommMask and CloseHandle see either no wait or a
    // whole one.
    port->waitPending = true;
    port->waitEvents = events;
    port->waitEvent = overlapped->hEvent;
    CollectEvents(*port);
    // A change since the mask was set that no wait has reported yet completes this one at once, so
    // changes between two waits are not lost.
    if (port->history) {
        const DWORD seen = port->history;
        port->history = 0;
        CompleteWait(*port, seen);
        return true;
    }
    // The event keeps a weak pointer, so its list does not keep a closed port alive.
    if (auto e = Table().get<EventObject>(overlapped->hEvent)) {
        std::lock_guard eventLock(e->m);
        e->waiters.push_back(port);
    }
    return true;
}

HANDLE CreateEventA() {
    return Table().add(std::make_shared<EventObject>());
}

bool ResetEvent(HANDLE event) {
    auto e = Table().get<EventObject>(event);
    if (!e) return BadHandle();
    std::lock_guard lock(e->m);
    e->signalled = false;
    return true;
}

// The polling runs on the waiting thread, so a pending wait notices line changes only while some
// thread is in here.
DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds) {
    auto e = Table().get<EventObject>(event);
    if (!e) {
        BadHandle();
        return WAIT_FAILED;
    }
    const auto timedOut = [milliseconds] {
        SetLastError(ERROR_SEM_TIMEOUT, "timed out after " + std::to_string(milliseconds) + " ms");
        return WAIT_TIMEOUT;
    };
    // Line changes are not pushed to us: while a wait on a port is pending,
    // its line is looked at every couple of milliseconds. The backends count
    // edges, so a pulse between two looks is not lost.
    constexpr auto kPollPeriod = std::chrono::milliseconds(2);
    // Fixed once for the whole loop, so that repeated looks do not lengthen the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // The ports are gathered under the event's mutex but locked after it is released, since
        // the lock order forbids taking a port's mutex while holding it. Ports that no longer
        // exist leave the list here.
        std::vector<std::shared_ptr<PortObject>> ports;
        {
            std::lock_guard lock(e->m);
            for (auto it = e->waiters.begin(); it != e->waiters.end();) {
                if (auto port = it->lock()) {
                    ports.push_back(std::move(port));
                    ++it;
                } else {
                    it = e->waiters.erase(it);
                }
            }
        }
        bool polling = false;
        for (auto &port : ports) {
            std::lock_guard lock(port->m);
            // The list can still name a port whose wait is over or that now waits for another
            // event.
            if (!port->waitPending || port->waitEvent != event) continue;
            CollectEvents(*port);
            if (port->history) {
                const DWORD seen = port->history;
                port->history = 0;
                CompleteWait(*port, seen);
            } else {
                polling = true;
            }
        }
        std::unique_lock lock(e->m);
        // With nothing to poll, a single sleep covers the time left. A signal given by
        // CompleteWait above is seen at once, as the predicate is tested before sleeping.
        if (!polling) {
            e->cv.wait_until(lock, deadline, [&] { return e->signalled; });
            return e->signalled ? WAIT_OBJECT_0 : timedOut();
        }
        // Tested before the deadline, so a signal wins over a time-out due at the same moment. A
        // time-out of 0 still gets one look at the lines.
        if (e->signalled) return WAIT_OBJECT_0;
        const auto now = Clock::now();
        if (now >= deadline) return timedOut();
        // Sleeps until the next look or the deadline, whichever is nearer: for a 5 ms wait the
        // looks fall near 0, 2, 4 and 5 ms.
        e->cv.wait_until(lock, std::min(deadline, now + kPollPeriod), [&] { return e->signalled; });
        if (e->signalled) return WAIT_OBJECT_0;
    }
}

bool WriteFile(HANDLE h, const void *buffer, DWORD count, DWORD *done) {
    // Set first, so that the early returns below report 0 bytes as well.
    if (done) *done = 0;
    auto port = Table().get<PortObject>(h);
    if (!port) return BadHandle();
    if (!buffer && count) return BadParameter("no buffer");
    COMMTIMEOUTS t;
    {
        std::lock_guard lock(port->m);
        t = port->timeouts;
    }
    const auto start = Clock::now();
    // Stays empty when the total comes to 0, and the line is then given no time limit.
    Deadline deadline;
    if (auto total = TotalTime(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, count))
        deadline = start + *total;
    SerialLine::Transfer result;
    const bool ok = Reasoned([&] {
        result = port->line->write(static_cast<const BYTE *>(buffer), count, deadline);
        return result.ok;
    });
    if (done) *done = static_cast<DWORD>(result.done);
    // Has to follow Reasoned, which on success puts the old last error back and would wipe this
    // one. The call still returns true, so the caller must compare the bytes done with the count.
    if (ok && result.done < count) SetTimedOut(result.done, count, deadline, start);
    return ok;
}

bool ReadFile(HANDLE h, void *buffer, DWORD count, DWORD *done) {
    if (done) *done = 0;
    auto port = Table().get<PortObject>(h);
    if (!port) return BadHandle();
    if (!buffer && count) return BadParameter("no buffer");
    COMMTIMEOUTS t;
    {
        std::lock_guard lock(port->m);
        t = port->timeouts;
    }
    const auto start = Clock::now();
    Deadline deadline;
    // This combination is Win32's request for a read that does not wait. It must be told apart
    // from time-outs that are all 0, which set no deadline.
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
        t.ReadTotalTimeoutConstant == 0) {
        deadline = start;  // take what is there and return
    } else if (auto total =
                   TotalTime(t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, count)) {
        deadline = start + *total;
    }
    SerialLine::Transfer result;
    const bool ok = Reasoned([&] {
        result = port->line->read(static_cast<BYTE *>(buffer), count, deadline);
        return result.ok;
    });
    if (done) *done = static_cast<DWORD>(result.done);
    // A read that does not wait and finds too few bytes also comes here, and reports a time-out
    // after 0 ms.
    if (ok && result.done < count) SetTimedOut(result.done, count, deadline, start);
    return ok;
}

bool DeviceIoControl(HANDLE h, DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
                     DWORD *returned) {
    if (returned) *returned = 0;
    auto control = Table().get<ControlObject>(h);
    if (!control) return BadHandle();
    // Held for the whole request, so threads sharing a handle queue here first. The turn is
    // declared later and is therefore destroyed before this lock is released.
    std::lock_guard lock(control->m);
    ProgrammerTurn turn;  // the station's other processes wait meanwhile
    if (!turn.Take()) return false;
    DWORD count = 0;
    const bool ok = Reasoned(
        [&] { return control->device->ioControl(code, in, inSize, out, outSize, &count); });
    // Reported after a failure too; it is 0 if the device set no count.
    if (returned) *returned = count;
    return ok;
}

void Sleep(DWORD milliseconds) {
    const auto backend = Table().currentBackend();
    // The backend decides how long the pause really is; without one the time asked for is used.
    std::this_thread::sleep_for(backend ? backend->pauseLength(milliseconds)
                                        : std::chrono::milliseconds(milliseconds));
}

DWORD GetLastError() {
    return lastError;
}

std::string GetLastErrorText() {
    return lastErrorText;
}

// Sets code and text together, so that no text from an earlier failure stays beside a new code.
void SetLastError(DWORD code, const std::string &text) {
    lastError = code;
    lastErrorText = text;
}

}  // namespace plat
