// The handle table and everything the Win32-style calls keep per handle:
// time-outs, event masks, recorded events and pending event waits. The
// backends behind it only move bytes and lines.
//
// Lock order: a port's mutex may be held while the table's or an event's
// mutex is taken; the table's and an event's mutex are never held while
// another lock is taken.
#include "serialapi.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend.h"

namespace plat {
namespace {

struct Object {
    virtual ~Object() = default;
};

struct PortObject final : Object {
    explicit PortObject(std::unique_ptr<SerialLine> l) : line(std::move(l)) {}
    // Lives as long as the object, so that a call racing with CloseHandle
    // still reaches a line that refuses it.
    const std::unique_ptr<SerialLine> line;

    std::mutex m;  // guards everything below
    COMMTIMEOUTS timeouts{};
    DWORD mask = 0;
    DWORD history = 0;  // events of the mask recorded while no wait was pending
    bool waitPending = false;
    DWORD *waitEvents = nullptr;
    HANDLE waitEvent = 0;
};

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
        auto object = std::move(it->second);
        objects.erase(it);
        return object;
    }

    void setBackend(std::shared_ptr<Backend> b) {
        std::lock_guard lock(m);
        backend = std::move(b);
    }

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
    Signal(event);
}

// Records the line changes of the mask since the last look. The port's mutex is held.
void CollectEvents(PortObject &port) {
    port.history |= port.line->takeModemChanges() & port.mask;
}

bool IsDeviceName(const std::string &name) {
    return name.rfind("\\\\.\\", 0) == 0;
}

std::optional<std::chrono::milliseconds> TotalTime(DWORD multiplier, DWORD constant, DWORD count) {
    const std::uint64_t total = std::uint64_t(multiplier) * count + constant;
    if (total == 0) return std::nullopt;
    return std::chrono::milliseconds(std::min<std::uint64_t>(total, std::uint64_t(1) << 40));
}

}  // namespace

int ComPortNumber(std::string_view name) {
    if (name.size() != 4 || name.substr(0, 3) != "COM" || name[3] < '1' || name[3] > '9') return 0;
    return name[3] - '0';
}

void InstallBackend(std::shared_ptr<Backend> backend) {
    Table().setBackend(std::move(backend));
}

std::shared_ptr<Backend> CurrentBackend() {
    return Table().currentBackend();
}

HANDLE CreateFileA(const std::string &name) {
    auto backend = Table().currentBackend();
    if (!backend) return INVALID_HANDLE_VALUE;
    if (ComPortNumber(name) != 0) {
        auto line = backend->openPort(name);
        if (!line) return INVALID_HANDLE_VALUE;
        return Table().add(std::make_shared<PortObject>(std::move(line)));
    }
    if (IsDeviceName(name)) {
        auto device = backend->openControlDevice(name);
        if (!device) return INVALID_HANDLE_VALUE;
        return Table().add(std::make_shared<ControlObject>(std::move(device)));
    }
    return INVALID_HANDLE_VALUE;
}

bool CloseHandle(HANDLE h) {
    auto object = Table().remove(h);
    if (!object) return false;
    if (auto port = std::dynamic_pointer_cast<PortObject>(object)) {
        std::lock_guard lock(port->m);
        if (port->waitPending) CompleteWait(*port, 0);
        port->line->close();
    }
    return true;
}

bool GetCommState(HANDLE h, DCB &dcb) {
    auto port = Table().get<PortObject>(h);
    return port && port->line->getState(dcb);
}

bool SetCommState(HANDLE h, const DCB &dcb) {
    auto port = Table().get<PortObject>(h);
    return port && port->line->setState(dcb);
}

bool GetCommTimeouts(HANDLE h, COMMTIMEOUTS &timeouts) {
    auto port = Table().get<PortObject>(h);
    if (!port) return false;
    std::lock_guard lock(port->m);
    timeouts = port->timeouts;
    return true;
}

bool SetCommTimeouts(HANDLE h, const COMMTIMEOUTS &timeouts) {
    auto port = Table().get<PortObject>(h);
    if (!port) return false;
    std::lock_guard lock(port->m);
    port->timeouts = timeouts;
    return true;
}

bool EscapeCommFunction(HANDLE h, DWORD func) {
    if (func < SETRTS || func > CLRDTR) return false;
    auto port = Table().get<PortObject>(h);
    return port && port->line->escape(func);
}

bool SetCommMask(HANDLE h, DWORD mask) {
    auto port = Table().get<PortObject>(h);
    if (!port) return false;
    std::lock_guard lock(port->m);
    port->line->takeModemChanges();  // what happened before the mask does not count
    port->mask = mask;
    port->history = 0;
    if (port->waitPending) CompleteWait(*port, 0);
    return true;
}

bool WaitCommEvent(HANDLE h, DWORD *events, OVERLAPPED *overlapped) {
    if (!events || !overlapped) return false;
    auto port = Table().get<PortObject>(h);
    if (!port) return false;
    std::unique_lock lock(port->m);
    if (port->waitPending) return false;
    port->waitPending = true;
    port->waitEvents = events;
    port->waitEvent = overlapped->hEvent;
    CollectEvents(*port);
    if (port->history) {
        const DWORD seen = port->history;
        port->history = 0;
        CompleteWait(*port, seen);
        return true;
    }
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
    if (!e) return false;
    std::lock_guard lock(e->m);
    e->signalled = false;
    return true;
}

DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds) {
    auto e = Table().get<EventObject>(event);
    if (!e) return WAIT_FAILED;
    // Line changes are not pushed to us: while a wait on a port is pending,
    // its line is looked at every couple of milliseconds. The backends count
    // edges, so a pulse between two looks is not lost.
    constexpr auto kPollPeriod = std::chrono::milliseconds(2);
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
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
        if (!polling) {
            e->cv.wait_until(lock, deadline, [&] { return e->signalled; });
            return e->signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        }
        if (e->signalled) return WAIT_OBJECT_0;
        const auto now = Clock::now();
        if (now >= deadline) return WAIT_TIMEOUT;
        e->cv.wait_until(lock, std::min(deadline, now + kPollPeriod), [&] { return e->signalled; });
        if (e->signalled) return WAIT_OBJECT_0;
    }
}

bool WriteFile(HANDLE h, const void *buffer, DWORD count, DWORD *done) {
    if (done) *done = 0;
    auto port = Table().get<PortObject>(h);
    if (!port || (!buffer && count)) return false;
    COMMTIMEOUTS t;
    {
        std::lock_guard lock(port->m);
        t = port->timeouts;
    }
    Deadline deadline;
    if (auto total = TotalTime(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, count))
        deadline = Clock::now() + *total;
    const auto result = port->line->write(static_cast<const BYTE *>(buffer), count, deadline);
    if (done) *done = static_cast<DWORD>(result.done);
    return result.ok;
}

bool ReadFile(HANDLE h, void *buffer, DWORD count, DWORD *done) {
    if (done) *done = 0;
    auto port = Table().get<PortObject>(h);
    if (!port || (!buffer && count)) return false;
    COMMTIMEOUTS t;
    {
        std::lock_guard lock(port->m);
        t = port->timeouts;
    }
    Deadline deadline;
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
        t.ReadTotalTimeoutConstant == 0) {
        deadline = Clock::now();  // take what is there and return
    } else if (auto total =
                   TotalTime(t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant, count)) {
        deadline = Clock::now() + *total;
    }
    const auto result = port->line->read(static_cast<BYTE *>(buffer), count, deadline);
    if (done) *done = static_cast<DWORD>(result.done);
    return result.ok;
}

bool DeviceIoControl(HANDLE h, DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
                     DWORD *returned) {
    if (returned) *returned = 0;
    auto control = Table().get<ControlObject>(h);
    if (!control) return false;
    std::lock_guard lock(control->m);
    DWORD count = 0;
    const bool ok = control->device->ioControl(code, in, inSize, out, outSize, &count);
    if (returned) *returned = count;
    return ok;
}

void Sleep(DWORD milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
thread_local std::string lastErrorText;
}  // namespace

DWORD GetLastError() {
    return lastError;
}

std::string GetLastErrorText() {
    return lastErrorText;
}

void SetLastError(DWORD code, const std::string &text) {
    lastError = code;
    lastErrorText = text;
}

}  // namespace plat
