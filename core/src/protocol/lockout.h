#pragma once
// The limiter that protects a host password against guessing, and the host's settings
// for the control handshake.
//
// Every password attempt counts as failed from the moment it begins until succeeded()
// removes it. Three attempts that begin within 60 s of each other lock the password
// until 60 s after the third began; attempts older than 120 s leave the window.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "protocol/rdp_credentials.h"

namespace pelmora {

// The monotonic clock of the core's runtime (asio's steady timers run on it).
using LockoutClock = std::chrono::steady_clock;
using LockoutInstant = LockoutClock::time_point;

inline constexpr std::chrono::seconds LOCKOUT_WINDOW{120};  // how long attempts are remembered
inline constexpr size_t LOCKOUT_ATTEMPTS = 3;               // this many within LOCKOUT_SPAN lock
inline constexpr std::chrono::seconds LOCKOUT_SPAN{60};
inline constexpr std::chrono::seconds LOCKOUT_HOLD{60};  // lock length after the last of them

struct LockAttempt {
    uint64_t id;
    LockoutInstant start;

    friend bool operator==(const LockAttempt&, const LockAttempt&) = default;
};

// The attempt list itself; only Lockout touches it, under its lock.
struct LockState {
    std::deque<LockAttempt> attempts;            // still in the window, oldest first
    std::optional<LockoutInstant> locked_until;  // attempts refused while now < this
    uint64_t next_id = 0;                        // id of the next recorded attempt

    // Records an attempt starting at `now`, ages out those more than 120 s older, and
    // recomputes the lock. Answers the new attempt's id.
    uint64_t record(LockoutInstant now);
    // Sets locked_until from the newest triple of attempts that began within 60 s.
    void recompute();
};

class Lockout {
public:
    using Clock = std::function<LockoutInstant()>;

    // The clock is what now() reads; tests inject their own.
    explicit Lockout(Clock clock = [] { return LockoutClock::now(); });
    Lockout(const Lockout&) = delete;
    Lockout& operator=(const Lockout&) = delete;

    [[nodiscard]] LockoutInstant now() const { return clock_(); }

    // Begins a password attempt at `now`: its id, or Locked (nothing recorded) while a
    // lock is in force.
    [[nodiscard]] Result<uint64_t> try_begin(LockoutInstant now);
    [[nodiscard]] Result<uint64_t> try_begin() { return try_begin(now()); }

    // The attempt proved the right password: it no longer counts as failed.
    void succeeded(uint64_t attempt_id);

    // A copy of the current state, for inspection.
    [[nodiscard]] LockState snapshot() const;

private:
    std::unique_lock<std::mutex> hold() const;

    Clock clock_;
    mutable std::mutex mutex_;
    LockState state_;  // guarded by mutex_
};

// A host's rules for the control handshake, built by whoever accepts connections and lent
// to each handshake. The callbacks may be called from any thread of the core's runtime and
// must answer without blocking.
struct HostPolicy {
    // The host password; none means no password exchange and no lockout.
    std::optional<std::string> password;
    // Shared by every handshake of the host, so attempts over several connections add up.
    std::shared_ptr<Lockout> lockout = std::make_shared<Lockout>();
    // Whether the host is busy (asked for share requests only); empty means never busy.
    std::function<bool()> busy;
    // The remote-desktop sign-in to hand out (share requests only); empty means none.
    std::function<std::optional<RdpCredentials>()> credentials;
};

}  // namespace pelmora
