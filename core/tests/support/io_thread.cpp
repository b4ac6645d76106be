/*
 * Runs an io_context on one thread, from construction until the destructor joins it.
 */
#include "support/io_thread.h"

namespace pelmora::test {

IoThread::IoThread() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}

IoThread::~IoThread() {
    work_.reset();
    context_.stop();
    thread_.join();
}

}  // namespace pelmora::test
