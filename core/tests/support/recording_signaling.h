#pragma once
// A Signaling wrapper for tests: passes every call to the channel it wraps and records what
// went out and which session ids were announced and forgotten.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/signaling.h"

namespace pelmora::test {

class RecordingSignaling final : public Signaling {
public:
    explicit RecordingSignaling(std::shared_ptr<Signaling> inner) : inner_(std::move(inner)) {}

    boost::asio::awaitable<Result<void>> send(Signal signal) override;
    boost::asio::awaitable<Result<Signal>> recv() override;
    void expect(const std::string& sid) override;
    boost::asio::awaitable<Result<Signal>> recv_for(std::string sid) override;
    void forget(const std::string& sid) override;

    // Everything handed to send(), in call order (also what failed to go out).
    [[nodiscard]] std::vector<Signal> sent() const;
    [[nodiscard]] std::vector<std::string> expected() const;
    [[nodiscard]] std::vector<std::string> forgotten() const;

    // The tags of the signals sent, in order ("offer", "relay-socket", ...).
    [[nodiscard]] std::vector<std::string> sent_types() const;

private:
    std::shared_ptr<Signaling> inner_;
    mutable std::mutex mutex_;
    std::vector<Signal> sent_;            // guarded by mutex_
    std::vector<std::string> expected_;   // guarded by mutex_
    std::vector<std::string> forgotten_;  // guarded by mutex_
};

}  // namespace pelmora::test
