#pragma once
// The one GLib main context that every libnice agent of the process runs on, driven by
// a thread of its own ("pelmora.nice"), created on first use and never destroyed.

#include <functional>

#include <glib.h>

namespace pelmora {

class NiceLoop {
public:
    static NiceLoop& instance();

    [[nodiscard]] GMainContext* context() const { return context_; }

    // Runs `fn` on the GLib thread (at once when called there).
    void invoke(std::function<void()> fn);

    NiceLoop(const NiceLoop&) = delete;
    NiceLoop& operator=(const NiceLoop&) = delete;

private:
    NiceLoop();

    GMainContext* context_;
    GMainLoop* loop_;
};

}  // namespace pelmora
