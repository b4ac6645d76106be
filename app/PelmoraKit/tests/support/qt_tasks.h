#pragma once
// Driving QCoro tasks and waiting on state from a test on the main thread. blockOn is the
// one of the core bindings' tests (it hands back a task's exception, which QCoro::waitFor
// does not).

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>

#include "support/block_on.h"

namespace PelmoraKit::testing {

using PelmoraCore::testing::blockOn;
using PelmoraCore::testing::TimedOut;

// Runs the main thread's events until `done` holds or `limit` passes; gives `done()`.
template <typename Condition>
bool processUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

}  // namespace PelmoraKit::testing
