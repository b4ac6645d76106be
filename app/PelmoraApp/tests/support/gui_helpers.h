#pragma once
// Running the GUI thread's events in tests, with a bound.

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>

namespace pelmora::test {

// Runs events until `done` holds or `limit` passes; `done`'s last value.
inline bool processUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done();
}

// Runs the events already queued and those they queue at once.
inline void settle() {
    for (int round = 0; round < 5; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace pelmora::test
