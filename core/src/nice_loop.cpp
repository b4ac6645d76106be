/*
 * Runs one GLib main loop on its own detached thread, started on first use, and lets other threads
 * hand it functions to run there.
 */
#include "nice_loop.h"

#include <thread>

#include <pthread.h>

namespace pelmora {

namespace {

gboolean run_invoked(gpointer data) {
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
    // The function is copied to the heap because it may run after this call returns; GLib calls
    // free_invoked once it is done.
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_invoked,
                               new std::function<void()>(std::move(fn)), free_invoked);
}

}  // namespace pelmora
