/*
 * Each opening waits on a promise kept in calls_, so the test decides when and how the coroutine
 * resumes. An opening's index is its place in the order of arrival. Both kinds of answer pass
 * through unanswered(), which marks the record and lowers the in-flight count before the promise
 * finishes.
 */
#include "support/controlled_opener.h"

#include <QCoroFuture>

#include <algorithm>
#include <stdexcept>

namespace PelmoraKit::test {

QCoro::Task<std::shared_ptr<TunnelHandle>> ControlledOpener::open(DeviceRow host, HostMode mode,
                                                                  std::optional<QString> hostPassword) {
    auto pending = std::make_shared<Pending>(Pending{Call{host.id, mode, std::move(hostPassword)}, {}});
    pending->promise.start();
    const QFuture<std::shared_ptr<TunnelHandle>> answer = pending->promise.future();
    calls_.push_back(pending);
    mostInFlight_ = std::max(mostInFlight_, ++inFlight_);
    co_return co_await answer;
}

ControlledOpener::Pending& ControlledOpener::unanswered(size_t index) {
    Pending& pending = *calls_.at(index);
    // A second answer throws before the count is touched, and an index never opened throws from
    // at().
    if (pending.call.answered) throw std::logic_error("this opening was answered already");
    pending.call.answered = true;
    --inFlight_;
    return pending;
}

std::shared_ptr<FakeTunnel> ControlledOpener::succeed(size_t index, std::shared_ptr<FakeTunnel> tunnel) {
    Pending& pending = unanswered(index);
    pending.promise.addResult(tunnel);
    pending.promise.finish();
    return tunnel;
}

void ControlledOpener::fail(size_t index, std::exception_ptr error) {
    Pending& pending = unanswered(index);
    pending.promise.setException(std::move(error));
    pending.promise.finish();
}

}  // namespace PelmoraKit::test
