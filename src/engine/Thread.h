// The line toggler: raises and lowers one output line of one port, 100 ms up
// and 100 ms down, until it is asked to stop. It reads what to toggle from
// its run's TToggleTarget in every cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "serialapi.h"

// What the line toggler works on: written by the run's thread before a
// toggler is started, read by the toggler in every cycle. It belongs to the
// run and outlives every toggler started on it (the run waits for them).
struct TToggleTarget {
    std::atomic<plat::HANDLE> ToggleHandle{0};
    std::atomic<plat::DWORD> ToggleSetFunc{0};
    std::atomic<plat::DWORD> ToggleClearFunc{0};

    // When the newest toggler first raised its line (steady clock), for the
    // signal item's latency. A toggler of an earlier row that is still
    // finishing does not count: each toggler takes the generation it was
    // started for, and only that generation's first edge is kept.
    std::uint64_t NextGeneration() const;
    void NoteFirstEdge(std::uint64_t generation, std::int64_t steadyNs) const;
    // 0 while the toggler of `generation` has not raised its line yet.
    std::int64_t FirstEdgeNs(std::uint64_t generation) const;

  private:
    mutable std::mutex EdgeMutex;
    mutable std::uint64_t Generation = 0;  // guarded by EdgeMutex
    mutable std::int64_t FirstEdgeAt = 0;  // guarded by EdgeMutex
};

class TMyThread {
  public:
    // Starts the thread at once, as the newest toggler of `target` (see
    // TToggleTarget::NextGeneration). The object frees itself when the thread ends;
    // the creator keeps the pointer only to call Terminate once. When the
    // system cannot start a thread, throws std::system_error and leaves
    // nothing behind.
    explicit TMyThread(const TToggleTarget &target);

    // Asks the thread to stop after its current cycle. Returns at once.
    void Terminate();
    // Its generation of the target (valid until Terminate).
    std::uint64_t TargetGeneration() const { return Generation; }

    // Blocks until every toggler has ended. The port close calls it, so that
    // no toggler can act on a port after it was closed.
    static void WaitForAll();

    // How a toggler's thread is started: std::thread by default. Tests put in
    // one that fails as the system does when it has no room for a thread; an
    // empty function restores the default. Not to be changed while a toggler
    // is being constructed.
    using TThreadStarter = std::function<std::thread(std::function<void()> body)>;
    static void SetThreadStarter(TThreadStarter starter);

  protected:
    virtual ~TMyThread();
    // The thread body.
    virtual void Execute();

    bool Terminated() const { return StopRequest.load(std::memory_order_acquire); }

  private:
    static void Run(TMyThread *self);
    const TToggleTarget &Target;
    const std::uint64_t Generation;
    std::atomic<bool> StopRequest{false};
};
