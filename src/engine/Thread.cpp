#include "Thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {
std::mutex liveMutex;
std::condition_variable liveChanged;
int liveCount = 0;
TMyThread::TThreadStarter starter;  // guarded by liveMutex
}  // namespace

std::uint64_t TToggleTarget::NextGeneration() const {
    std::lock_guard lock(EdgeMutex);
    FirstEdgeAt = 0;
    return ++Generation;
}

void TToggleTarget::NoteFirstEdge(std::uint64_t generation, std::int64_t steadyNs) const {
    std::lock_guard lock(EdgeMutex);
    if (generation == Generation && FirstEdgeAt == 0) FirstEdgeAt = steadyNs;
}

std::int64_t TToggleTarget::FirstEdgeNs(std::uint64_t generation) const {
    std::lock_guard lock(EdgeMutex);
    return generation == Generation ? FirstEdgeAt : 0;
}

TMyThread::TMyThread(const TToggleTarget &target)
    : Target(target), Generation(target.NextGeneration()) {
    // Counted only once its thread exists: a start the system refuses throws
    // and leaves nothing for WaitForAll to wait on. The lock is held until the
    // count is up, so the new thread cannot count itself off first.
    std::lock_guard lock(liveMutex);
    std::function<void()> body = [this] { Run(this); };
    std::thread thread = starter ? starter(std::move(body)) : std::thread(std::move(body));
    ++liveCount;
    thread.detach();
}

void TMyThread::SetThreadStarter(TThreadStarter newStarter) {
    std::lock_guard lock(liveMutex);
    starter = std::move(newStarter);
}

TMyThread::~TMyThread() = default;

void TMyThread::Terminate() {
    StopRequest.store(true, std::memory_order_release);
}

void TMyThread::Run(TMyThread *self) {
    self->Execute();
    delete self;  // free on terminate
    std::lock_guard lock(liveMutex);
    --liveCount;
    liveChanged.notify_all();
}

void TMyThread::WaitForAll() {
    std::unique_lock lock(liveMutex);
    liveChanged.wait(lock, [] { return liveCount == 0; });
}

void TMyThread::Execute() {
    // The stop request is looked at only between full cycles, so a stopped
    // toggler always leaves its line lowered.
    bool first = true;
    while (!Terminated()) {
        // Noted before the call, so that no waiting port can see the change
        // before its time is known.
        if (first)
            Target.NoteFirstEdge(Generation,
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
        first = false;
        plat::EscapeCommFunction(Target.ToggleHandle.load(), Target.ToggleSetFunc.load());
        plat::Sleep(100);
        plat::EscapeCommFunction(Target.ToggleHandle.load(), Target.ToggleClearFunc.load());
        plat::Sleep(100);
    }
}
