/*
 * Owns the process-wide io_context and the single detached thread that drives it. The first call
 * to any accessor of the context or its executor builds both; tasks are then spawned onto that
 * executor, and their end is judged by one completion handler. Failures that nobody could receive,
 * such as an exception leaving a handler, go to `fatal`.
 */
#include "runtime/runtime.h"

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace pelmora {

namespace {

// Each thread has its own copy and only run() sets one to true, so reading it needs no lock.
thread_local bool t_on_runtime_thread = false;

class Runtime {
public:
    // The thread starts in the constructor body, after `context` and `keep_running_` are
    // initialised; run() thus finds outstanding work and does not return at once for lack of it.
    Runtime() {
        try {
            std::thread thread([this] { run(); });
            thread.detach();
        } catch (const std::system_error&) {
            fatal("runtime thread");
        }
    }

    boost::asio::io_context context{1};

private:
    void run() {
        pthread_setname_np(pthread_self(), "pelmora.core");
        t_on_runtime_thread = true;
        try {
            context.run();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pelmora: exception on the runtime thread: %s\n", e.what());
            fatal("runtime handler");
        } catch (...) {
            fatal("runtime handler");
        }
        fatal("runtime stopped");
    }

    // Keeps run() going while nothing is queued.
    boost::asio::executor_work_guard<RuntimeExecutor> keep_running_ = boost::asio::make_work_guard(context);
};

Runtime& runtime() {
    // Never destroyed: tasks may still run while the process exits.
    static Runtime* const instance = new Runtime;
    return *instance;
}

// A null `error` means a normal end. A cancelled wait surfaces as operation_aborted and passes
// quietly; anything else reaches `fatal`, even an exception that has no message to print.
void on_task_end(std::exception_ptr error) {
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) return;
        std::fprintf(stderr, "pelmora: exception escaped a runtime task: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelmora: exception escaped a runtime task: %s\n", e.what());
    } catch (...) {}
    fatal("runtime task");
}

}  // namespace

boost::asio::io_context& runtime_context() { return runtime().context; }

RuntimeExecutor runtime_executor() { return runtime().context.get_executor(); }

bool on_runtime_thread() { return t_on_runtime_thread; }

void spawn_on_runtime(boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(runtime_executor(), std::move(task), on_task_end);
}

namespace detail {

void refuse_block_on_runtime() { fatal("block_on on the runtime thread"); }

}  // namespace detail

}  // namespace pelmora
