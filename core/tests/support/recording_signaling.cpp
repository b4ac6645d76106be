/*
 * Wraps another signaling object and notes what passes through it. Sends, expected sids and
 * forgotten sids are recorded under the mutex and then forwarded to inner_, while receives are
 * forwarded without a record. The getters return copies taken under the same mutex, so a test can
 * read them while coroutines still run.
 */
#include "support/recording_signaling.h"

namespace pelmora::test {

namespace asio = boost::asio;

// The signal is copied into the record before it is moved on, so a send that fails is recorded
// too. The lock ends before co_await, because the coroutine could resume on another thread, which
// must not unlock it.
asio::awaitable<Result<void>> RecordingSignaling::send(Signal signal) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(signal);
    }
    auto op = inner_->send(std::move(signal));
    co_return co_await std::move(op);
}

asio::awaitable<Result<Signal>> RecordingSignaling::recv() {
    auto op = inner_->recv();
    co_return co_await std::move(op);
}

void RecordingSignaling::expect(const std::string& sid) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        expected_.push_back(sid);
    }
    inner_->expect(sid);
}

asio::awaitable<Result<Signal>> RecordingSignaling::recv_for(std::string sid) {
    auto op = inner_->recv_for(std::move(sid));
    co_return co_await std::move(op);
}

void RecordingSignaling::forget(const std::string& sid) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        forgotten_.push_back(sid);
    }
    inner_->forget(sid);
}

std::vector<Signal> RecordingSignaling::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<std::string> RecordingSignaling::expected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expected_;
}

std::vector<std::string> RecordingSignaling::forgotten() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forgotten_;
}

std::vector<std::string> RecordingSignaling::sent_types() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : sent_) out.emplace_back(s.type());
    return out;
}

}  // namespace pelmora::test
