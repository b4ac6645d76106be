#include "link/ice/nice_loop.h"

#include <thread>

#include <pthread.h>

namespace pelmora {

namespace {

// GLib hands an invoked function to its thread under its own futex locks, which
// ThreadSanitizer cannot see; these tell it that the hand-off orders the caller's writes
// before the call.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handed_over(void* fn) { __tsan_release(fn); }
void taken_over(void* fn) { __tsan_acquire(fn); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

gboolean run_invoked(gpointer data) {
    taken_over(data);
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_invoked(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

NiceLoop& NiceLoop::instance() {
    // Intentionally never destroyed: agents may close while the process exits.
    static NiceLoop* loop = new NiceLoop();
    return *loop;
}

NiceLoop::NiceLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    std::thread([this] {
        pthread_setname_np(pthread_self(), "pelmora.nice");
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
    }).detach();
}

void NiceLoop::invoke(std::function<void()> fn) {
    auto* handed = new std::function<void()>(std::move(fn));
    handed_over(handed);
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_invoked, handed, free_invoked);
}

}  // namespace pelmora
