/*
 * Counts password attempts from the moment they start and derives the lock from the list of
 * starts. try_begin refuses or records an attempt under the mutex, and succeeded takes a proven
 * one out again; after either change recompute rebuilds locked_until from the attempts that are
 * left.
 */
#include "protocol/lockout.h"

#include <algorithm>
#include <system_error>

namespace pelmora {

namespace {

// later - earlier, or zero when `later` in fact lies before `earlier`.
LockoutClock::duration since(LockoutInstant earlier, LockoutInstant later) {
    return later > earlier ? later - earlier : LockoutClock::duration::zero();
}

}  // namespace

uint64_t LockState::record(LockoutInstant now) {
    const uint64_t id = next_id++;
    attempts.push_back({id, now});
    // An attempt exactly 120 s old stays.
    while (!attempts.empty() && since(attempts.front().start, now) > LOCKOUT_WINDOW) {
        attempts.pop_front();
    }
    recompute();
    return id;
}

void LockState::recompute() {
    locked_until.reset();
    if (attempts.size() < LOCKOUT_ATTEMPTS) return;
    // The newest triple decides; attempts exactly 60 s apart still count as one triple.
    for (size_t i = attempts.size() - 1; i >= LOCKOUT_ATTEMPTS - 1; --i) {
        // The triple found can be an old one: starts at 0, 10, 20 and 85 s pass over 10-20-85 (75
        // s apart) and match 0-10-20, giving a lock until 80 s that has already run out.
        const LockoutInstant newest = attempts[i].start;
        const LockoutInstant oldest = attempts[i - (LOCKOUT_ATTEMPTS - 1)].start;
        if (since(oldest, newest) <= LOCKOUT_SPAN) {
            locked_until = newest + LOCKOUT_HOLD;
            return;
        }
    }
}

Lockout::Lockout(Clock clock) : clock_(std::move(clock)) {}

std::unique_lock<std::mutex> Lockout::hold() const {
    try {
        return std::unique_lock<std::mutex>(mutex_);
    } catch (const std::system_error&) {
        fatal("lockout");
    }
}

Result<uint64_t> Lockout::try_begin(LockoutInstant now) {
    auto lock = hold();
    if (state_.locked_until && now < *state_.locked_until) return CoreError::locked();
    return state_.record(now);
}

void Lockout::succeeded(uint64_t attempt_id) {
    auto lock = hold();
    // The third attempt locks as it begins, even with the right password. With starts at 0, 10 and
    // 20 s, removing one leaves two, so recompute lifts the lock at once.
    std::erase_if(state_.attempts, [&](const LockAttempt& a) { return a.id == attempt_id; });
    state_.recompute();
}

LockState Lockout::snapshot() const {
    auto lock = hold();
    return state_;
}

}  // namespace pelmora
