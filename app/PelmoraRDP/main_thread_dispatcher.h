#pragma once
// Where an RDP session's notifications run: the application's main thread. The
// application passes an adapter over its event loop's queued calls; tests pass a
// ManualDispatcher and run the queue themselves.

#include <functional>

namespace pelmora {

class MainThreadDispatcher {
public:
    virtual ~MainThreadDispatcher() = default;

    // Queues `task` to run once on the main thread, after the tasks queued before it.
    // Callable from any thread; never runs the task inline and never waits for it.
    virtual void post(std::function<void()> task) = 0;
};

}  // namespace pelmora
