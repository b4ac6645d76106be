#pragma once
// Coroutines driven on a fuzz input's own io_context until nothing is left to run. With only
// in-memory streams and no timers, a task that is still waiting then waits for good: the
// caller treats it as a hang, so every input ends in bounded time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace pelmora::fuzz {

// Starts `task` on `context`; `done` is set when it ends. An exception leaving the task is
// thrown again from the run_until_idle that resumed it.
void start(boost::asio::io_context& context, boost::asio::awaitable<void> task, bool& done);

// Runs every handler that is ready, and those they make ready, until none is left; tasks
// parked on a queue that nobody will fill stay parked.
void run_until_idle(boost::asio::io_context& context);

}  // namespace pelmora::fuzz
