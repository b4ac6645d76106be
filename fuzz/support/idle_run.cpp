#include "support/idle_run.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>

namespace pelmora::fuzz {

void start(boost::asio::io_context& context, boost::asio::awaitable<void> task, bool& done) {
    boost::asio::co_spawn(context, std::move(task), [&done](std::exception_ptr error) {
        done = true;
        if (error) std::rethrow_exception(error);
    });
}

void run_until_idle(boost::asio::io_context& context) {
    // A context that ran out of work stops, and poll() does nothing until it is restarted.
    do {
        context.restart();
    } while (context.poll() > 0);
}

}  // namespace pelmora::fuzz
