#include "protocol/lockout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace pelmora {
namespace {

using namespace std::chrono_literals;

// An arbitrary origin, so that times before it (clock steps back) stay representable.
const LockoutInstant T0 = LockoutInstant{} + 1000h;

LockoutInstant at(double seconds) {
    return T0 + std::chrono::duration_cast<LockoutClock::duration>(std::chrono::duration<double>(seconds));
}

std::string seconds_of(std::optional<LockoutInstant> t) {
    if (!t) return "none";
    return std::to_string(std::chrono::duration<double>(*t - T0).count());
}

// One step of a timeline. Begin answers allowed or locked; Succeed names the attempt by
// the index of the Begin step that made it.
struct Step {
    enum Op { Begin, Succeed } op;
    double at = 0;
    bool allowed = true;         // Begin only
    size_t begun = 0;            // Succeed only: index of its Begin step
    std::optional<double> lock;  // expected locked_until afterwards, in seconds
    size_t attempts;             // expected number of attempts in the window afterwards
};

Step begin(double t, bool allowed, std::optional<double> lock, size_t attempts) {
    return {Step::Begin, t, allowed, 0, lock, attempts};
}
Step succeed(size_t begun, std::optional<double> lock, size_t attempts) {
    return {Step::Succeed, 0, true, begun, lock, attempts};
}

struct Timeline {
    const char* name;
    std::vector<Step> steps;
};

TEST(LockoutTest, FollowsTheTimelines) {
    const bool ok = true, refused = false;
    const std::optional<double> none;
    const Timeline timelines[] = {
        {"three wrong attempts within 60 s lock until 60 s after the third",
         {begin(0, ok, none, 1), begin(10, ok, none, 2), begin(20, ok, 80, 3), begin(79, refused, 80, 3),
          begin(79.999, refused, 80, 3),
          // At 80 the lock is over; the old triple sets a lock in the past, which locks nothing.
          begin(80, ok, 80, 4), begin(80.5, ok, 80, 5)}},
        {"the right password on the third attempt lifts the lock",
         {begin(0, ok, none, 1), begin(10, ok, none, 2), begin(20, ok, 80, 3), succeed(2, none, 2),
          // 0, 10 and 25 lie within 60 s: a new lock until 85, which its own success lifts.
          begin(25, ok, 85, 3), succeed(4, none, 2), begin(26, ok, 86, 3)}},
        {"attempts exactly 60 s apart count as one triple",
         {begin(0, ok, none, 1), begin(30, ok, none, 2), begin(60, ok, 120, 3), begin(119.9, refused, 120, 3),
          begin(120, ok, 120, 4)}},
        {"attempts spread over more than 60 s do not lock",
         {begin(0, ok, none, 1), begin(30, ok, none, 2), begin(60.5, ok, none, 3), begin(61, ok, 121, 4)}},
        {"an attempt exactly 120 s old stays in the window",
         {begin(0, ok, none, 1), begin(120, ok, none, 2),
          // At 150 the first is 150 s old and goes; 120, 150 and 170 then lock.
          begin(150, ok, none, 2), begin(170, ok, 230, 3)}},
        {"an attempt 120.001 s old leaves the window",
         {begin(0, ok, none, 1), begin(120.001, ok, none, 1), begin(150, ok, none, 2)}},
        {"ageing drops every old attempt from the front",
         {begin(0, ok, none, 1), begin(10, ok, none, 2), begin(20, ok, 80, 3), begin(200, ok, none, 1)}},
        {"success of an old attempt leaves a later triple's lock",
         {begin(0, ok, none, 1), begin(5, ok, none, 2), begin(10, ok, 70, 3), begin(70, ok, 70, 4),
          begin(80, ok, 70, 5), begin(90, ok, 150, 6),
          // The triple 70, 80, 90 holds without the attempt at 0 s; without the one at
          // 90 s no three remaining attempts lie within 60 s.
          succeed(0, 150, 5), succeed(5, none, 4)}},
        {"success of an unknown attempt changes nothing",
         {begin(0, ok, none, 1), begin(10, ok, none, 2), begin(20, ok, 80, 3), succeed(3, 80, 3)}},
        {"a start time before an earlier one counts as no time apart",
         {begin(10, ok, none, 1), begin(5, ok, none, 2), begin(0, ok, 60, 3)}},
    };

    for (const auto& timeline : timelines) {
        SCOPED_TRACE(timeline.name);
        LockoutInstant now = T0;
        Lockout lockout([&now] { return now; });
        std::vector<uint64_t> ids;  // attempt id of each step (a refused Begin gets none)
        uint64_t expected_next = 0;
        for (size_t i = 0; i < timeline.steps.size(); ++i) {
            const Step& s = timeline.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (s.op == Step::Begin) {
                now = at(s.at);
                auto id = lockout.try_begin();
                ASSERT_EQ(id.ok(), s.allowed);
                if (id.ok()) {
                    EXPECT_EQ(*id, expected_next++);
                    ids.push_back(*id);
                } else {
                    EXPECT_EQ(id.error(), CoreError::locked());
                    ids.push_back(UINT64_MAX);
                }
            } else {
                // Index past the end stands for an id never handed out.
                lockout.succeeded(s.begun < ids.size() ? ids[s.begun] : 999);
                ids.push_back(UINT64_MAX);
            }
            LockState state = lockout.snapshot();
            EXPECT_EQ(seconds_of(state.locked_until),
                      seconds_of(s.lock ? std::optional(at(*s.lock)) : std::nullopt));
            EXPECT_EQ(state.attempts.size(), s.attempts);
            EXPECT_EQ(state.next_id, expected_next);
        }
    }
}

TEST(LockoutTest, RefusedAttemptsLeaveTheStateAlone) {
    Lockout lockout;
    for (double t : {0.0, 10.0, 20.0}) ASSERT_TRUE(lockout.try_begin(at(t)).ok());
    const LockState before = lockout.snapshot();
    for (double t : {20.0, 30.0, 50.0, 79.0}) {
        EXPECT_EQ(lockout.try_begin(at(t)).error(), CoreError::locked());
    }
    const LockState after = lockout.snapshot();
    EXPECT_EQ(after.attempts, before.attempts);
    EXPECT_EQ(after.locked_until, before.locked_until);
    EXPECT_EQ(after.next_id, 3u);
}

// Handshakes of several connections share one Lockout: however they interleave, exactly
// three attempts at the same moment get through and the rest are refused.
TEST(LockoutTest, ConcurrentAttemptsSeeOneAttemptList) {
    auto lockout = std::make_shared<Lockout>();
    std::atomic<int> allowed{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 50; ++n) {
                if (lockout->try_begin(at(0)).ok()) {
                    ++allowed;
                } else {
                    ++refused;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(allowed.load(), 3);
    EXPECT_EQ(refused.load(), 8 * 50 - 3);
    EXPECT_EQ(lockout->snapshot().next_id, 3u);
}

TEST(HostPolicyTest, CopiesShareOneLockout) {
    HostPolicy policy;
    EXPECT_FALSE(policy.password.has_value());
    EXPECT_FALSE(policy.busy);
    EXPECT_FALSE(policy.credentials);
    ASSERT_NE(policy.lockout, nullptr);

    policy.password = "abcdefgh";
    HostPolicy other_connection = policy;
    for (double t : {0.0, 10.0}) ASSERT_TRUE(policy.lockout->try_begin(at(t)).ok());
    ASSERT_TRUE(other_connection.lockout->try_begin(at(20)).ok());
    EXPECT_EQ(policy.lockout->try_begin(at(30)).error(), CoreError::locked());
}

}  // namespace
}  // namespace pelmora
