#pragma once
// The RDP sessions' way onto the Qt main thread: each task becomes a queued call on the
// application object. A task posted once the application object is gone is dropped.

#include "main_thread_dispatcher.h"

namespace PelmoraApp {

class QtMainThreadDispatcher final : public pelmora::MainThreadDispatcher {
public:
    void post(std::function<void()> task) override;
};

}  // namespace PelmoraApp
