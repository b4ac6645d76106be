/*
 * Exercises session ids and the in-memory signaling pair, whose two ends each receive what the
 * other sends through a queue of limited size. Test bodies are coroutines that run() drives to
 * their end within a time limit; they turn each outcome into a short label and return the labels
 * for the test's thread to compare. Signals are told apart by a label carried in the from member
 * of a bye. Coroutine bodies use EXPECT rather than ASSERT, because ASSERT leaves with a plain
 * return, which a coroutine may not contain.
 */
#include "protocol/signaling.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/with_timeout.h"
#include "support/async_test.h"

namespace pelmora {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::kPatience;
using SignalingPtr = std::shared_ptr<Signaling>;

// Contains letters as well as digits, so that an upper-case spelling is a different text; the
// recv_for test depends on that.
const std::string kSid = "0123456789abcdef0123456789abcdef";

// A signal of session `sid`; `from` carries a label so a test can tell signals apart.
Signal bye(std::string sid, std::string label) {
    return Signal::Bye{.v = 1, .sid = std::move(sid), .from = std::move(label), .to = "host"};
}

// The "error:" prefix keeps an error's code from being mistaken for a bye with the same label.
std::string label_of(const Signal& signal) {
    if (const auto* b = signal.get_if<Signal::Bye>()) return b->from;
    if (const auto* e = signal.get_if<Signal::Error>()) return "error:" + e->code;
    return std::string(signal.type());
}

// A failed receive becomes its error text, such as "Closed", so signals and failures can stand in
// one expected list.
std::string describe(const Result<Signal>& r) { return r.ok() ? label_of(*r) : r.error().describe(); }

// Sends each signal in turn; false at the first failure.
awaitable<bool> send_all(SignalingPtr end, std::vector<Signal> signals) {
    // Both arguments are taken by value and so live in the coroutine's frame. The end and the
    // signals stay valid while a send waits for room, whatever the caller does with its own
    // copies.
    for (Signal& s : signals) {
        Result<void> sent = co_await end->send(std::move(s));
        if (!sent) co_return false;
    }
    co_return true;
}

// recv() with a result that can be empty, as the parallel wait needs.
awaitable<std::optional<Result<Signal>>> optional_recv(SignalingPtr end) { co_return co_await end->recv(); }

// Blocks the calling thread until the task ends or kPatience runs out. On a timeout it records a
// failure and returns an empty T, so T must be default constructible and the caller's comparison
// runs on an empty value instead of hanging.
template <typename T>
T run(awaitable<T> task) {
    std::optional<T> result = test::run_for(kPatience, std::move(task));
    if (!result) {
        ADD_FAILURE() << "the task did not end";
        return T{};
    }
    return std::move(*result);
}

// ---- Session ids ----

TEST(SignalingTest, SessionIdsAre32LowerCaseHexDigitsAndFresh) {
    // 500 ids of 32 digits give the 16000 digits mentioned below. With random ids of this length a
    // repeat is practically impossible, so a smaller set means the generator repeats itself.
    std::set<std::string> seen;
    std::set<char> digits;
    for (int i = 0; i < 500; ++i) {
        const std::string sid = new_sid();
        ASSERT_EQ(sid.size(), 32u);
        for (char c : sid) {
            ASSERT_NE(std::string_view("0123456789abcdef").find(c), std::string_view::npos) << sid;
            digits.insert(c);
        }
        seen.insert(sid);
    }
    EXPECT_EQ(seen.size(), 500u);
    // Every digit shows up in 16000 random ones; a generator stuck on part of the alphabet
    // would not pass.
    EXPECT_EQ(digits.size(), 16u);
}

// ---- The in-memory pair ----

TEST(SignalingTest, EachEndReceivesWhatTheOtherSentInOrder) {
    auto [a, b] = mem_signaling_pair();
    // The ends are passed as parameters, not captured: parameters are copied into the coroutine's
    // frame, while captures stay in the lambda object and end with it.
    auto labels = run([](SignalingPtr a, SignalingPtr b) -> awaitable<std::vector<std::string>> {
        std::vector<Signal> to_b = {bye(kSid, "1"), bye(kSid, "2"), bye("other", "3")};
        std::vector<Signal> to_a = {bye(kSid, "x")};
        EXPECT_TRUE(co_await send_all(a, std::move(to_b)));
        EXPECT_TRUE(co_await send_all(b, std::move(to_a)));
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) out.push_back(describe(co_await b->recv()));
        out.push_back(describe(co_await a->recv()));
        co_return out;
    }(a, b));
    EXPECT_EQ(labels, (std::vector<std::string>{"1", "2", "3", "x"}));
}

struct RecvForCase {
    const char* name;
    std::vector<Signal> queued;  // sent ahead of a final "after" signal
    std::string wanted;
    std::string returned;
};

TEST(SignalingTest, RecvForSkipsAndDropsEverySignalOfAnotherSession) {
    // The same digits as kSid in the other letter case. It must count as another session, since
    // ids are compared exactly.
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    const RecvForCase cases[] = {
        {"two of another session ahead",
         {bye("other", "o1"), bye("other", "o2"), bye(kSid, "mine")},
         kSid,
         "mine"},
        {"letter case and blanks differ",
         {bye(upper, "upper"), bye(kSid + " ", "blank"), bye(" " + kSid, "lead"),
          bye(kSid.substr(1), "short"), bye(kSid, "mine")},
         kSid,
         "mine"},
        {"an error without a session is dropped",
         {Signal::Error{.sid = "", .code = "no-route"}, bye(kSid, "mine")},
         kSid,
         "mine"},
        {"an error without a session is what the empty id gets",
         {bye(kSid, "not-this"), Signal::Error{.sid = "", .code = "no-route"}},
         "",
         "error:no-route"},
    };
    for (const RecvForCase& c : cases) {
        // A fresh pair for each row, so signals left over from a failed row can't reach the next
        // one.
        auto [a, b] = mem_signaling_pair();
        auto outcome =
            run([](SignalingPtr a, SignalingPtr b, RecvForCase c) -> awaitable<std::vector<std::string>> {
                std::vector<Signal> queued = c.queued;
                // Belongs to a session no row asks for. It shows where recv_for stopped, and it
                // gives the following recv something to return, which would otherwise wait until
                // the time limit.
                queued.push_back(bye("later", "after"));
                EXPECT_TRUE(co_await send_all(a, std::move(queued)));
                std::vector<std::string> out;
                // In the second row this passes over four near misses before "mine". In the last
                // row the wanted id is empty, which matches the error's empty sid, and the bye
                // ahead of it is dropped.
                out.push_back(describe(co_await b->recv_for(c.wanted)));
                // What recv_for passed over is gone: the next signal is the one sent after.
                out.push_back(describe(co_await b->recv()));
                co_return out;
            }(a, b, c));
        EXPECT_EQ(outcome, (std::vector<std::string>{c.returned, "after"})) << c.name;
    }
}

TEST(SignalingTest, ADroppedEndRefusesSendsAndEndsTheOtherAfterItsSignals) {
    auto [a, b] = mem_signaling_pair();
    std::vector<Signal> from_b = {bye(kSid, "b1"), bye(kSid, "b2")};
    ASSERT_TRUE(run(send_all(b, std::move(from_b))));
    std::vector<Signal> from_a = {bye(kSid, "unread")};
    ASSERT_TRUE(run(send_all(a, std::move(from_a))));
    // The end goes away with its last reference, so this also depends on the copy held by the
    // finished send_all being gone.
    b.reset();  // dropped on the test's thread, not the runtime's

    auto labels = run([](SignalingPtr a) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        Signal late = bye(kSid, "late");
        Result<void> sent = co_await a->send(std::move(late));
        out.push_back(sent.ok() ? "sent" : sent.error().describe());
        // Signals already queued outlive their sender: b1 and b2 come first, then "Closed", and
        // the closed state repeats on later calls instead of being reported once. With the refused
        // send in front and recv_for behind, that makes six labels.
        for (int i = 0; i < 4; ++i) out.push_back(describe(co_await a->recv()));
        out.push_back(describe(co_await a->recv_for(kSid)));
        co_return out;
    }(a));
    EXPECT_EQ(labels, (std::vector<std::string>{"Closed", "b1", "b2", "Closed", "Closed", "Closed"}));
}

TEST(SignalingTest, The65thSendWaitsUntilTheReceiverTakesOne) {
    auto [a, b] = mem_signaling_pair();
    auto outcome = run([](SignalingPtr a, SignalingPtr b) -> awaitable<std::vector<std::string>> {
        std::vector<Signal> first;
        // Fills the queue exactly, with labels 0 to 63. These sends must all finish with nobody
        // receiving.
        for (size_t i = 0; i < MEM_SIGNALING_CAPACITY; ++i) first.push_back(bye(kSid, std::to_string(i)));
        EXPECT_TRUE(co_await send_all(a, std::move(first)));

        // Shared, because the spawned send may outlast this coroutine if the test fails, and
        // atomic because the two may run on different threads.
        auto sent = std::make_shared<std::atomic<bool>>(false);
        spawn_on_runtime([](SignalingPtr a, std::shared_ptr<std::atomic<bool>> sent) -> awaitable<void> {
            Signal last = bye(kSid, "64");
            Result<void> r = co_await a->send(std::move(last));
            EXPECT_TRUE(r.ok());
            sent->store(true);
        }(a, sent));
        // Gives the spawned send a chance to run. Without these yields the flag could still be
        // false just because the send had not started.
        for (int i = 0; i < 20; ++i) co_await test::yield_once();
        EXPECT_FALSE(sent->load()) << "the 65th send did not wait";

        std::vector<std::string> received;
        // Frees one slot, which is what the waiting send needs to go on.
        received.push_back(describe(co_await b->recv()));
        // Bounded at 1000 sleeps of a millisecond, so a send that is never woken gives a clear
        // failure instead of using up the whole time limit.
        for (int i = 0; i < 1000 && !sent->load(); ++i) co_await test::sleep_for(1ms);
        EXPECT_TRUE(sent->load()) << "the 65th send did not go on";
        // 63 signals of the first batch and the late one are left, 64 in all. The late one must
        // come last, behind those that were queued before it.
        for (size_t i = 0; i < MEM_SIGNALING_CAPACITY; ++i) received.push_back(describe(co_await b->recv()));
        co_return received;
    }(a, b));
    ASSERT_EQ(outcome.size(), MEM_SIGNALING_CAPACITY + 1);
    for (size_t i = 0; i < outcome.size(); ++i) EXPECT_EQ(outcome[i], std::to_string(i));
}

TEST(SignalingTest, ConcurrentReceivesTakeOneSignalEachInTurn) {
    auto [a, b] = mem_signaling_pair();
    auto outcome = run([](SignalingPtr a, SignalingPtr b) -> awaitable<std::vector<std::string>> {
        // Calling the coroutine doesn't start it. Both receives begin when the combined wait is
        // awaited, in the order they were joined, which is why the first must get "one".
        auto first = optional_recv(b);
        auto second = optional_recv(b);
        auto both = std::move(first) && std::move(second);
        spawn_on_runtime([](SignalingPtr a) -> awaitable<void> {
            std::vector<Signal> two = {bye(kSid, "one"), bye(kSid, "two")};
            EXPECT_TRUE(co_await send_all(a, std::move(two)));
        }(a));
        auto [one, two] = co_await std::move(both);
        if (!one || !two) co_return std::vector<std::string>{};
        co_return std::vector<std::string>{describe(*one), describe(*two)};
    }(a, b));
    EXPECT_EQ(outcome, (std::vector<std::string>{"one", "two"}));
}

TEST(SignalingTest, AnAbandonedReceiveLosesNothing) {
    auto [a, b] = mem_signaling_pair();
    auto outcome = run([](SignalingPtr a, SignalingPtr b) -> awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        // An empty result means the time ran out and the receive was cancelled. If a cancelled
        // receive stayed in line it would swallow "kept", and the last recv_for would wait in
        // vain.
        auto waited = co_await with_timeout(20ms, b->recv());
        out.push_back(waited ? describe(*waited) : "timed out");
        auto waited_for = co_await with_timeout(20ms, b->recv_for(kSid));
        out.push_back(waited_for ? describe(*waited_for) : "timed out");
        std::vector<Signal> one = {bye(kSid, "kept")};
        EXPECT_TRUE(co_await send_all(a, std::move(one)));
        out.push_back(describe(co_await b->recv_for(kSid)));
        co_return out;
    }(a, b));
    EXPECT_EQ(outcome, (std::vector<std::string>{"timed out", "timed out", "kept"}));
}

TEST(SignalingTest, ExpectAndForgetChangeNothingOnAMemoryEnd) {
    auto [a, b] = mem_signaling_pair();
    auto outcome = run([](SignalingPtr a, SignalingPtr b) -> awaitable<std::vector<std::string>> {
        // Neither call may filter or hold anything on this kind of end, and forgetting an id that
        // was never expected must do no harm.
        b->expect(kSid);
        b->forget("never-seen");
        std::vector<Signal> two = {bye(kSid, "held?"), bye(kSid, "second")};
        EXPECT_TRUE(co_await send_all(a, std::move(two)));
        std::vector<std::string> out;
        // Not held for recv_for: plain recv sees it.
        out.push_back(describe(co_await b->recv()));
        b->forget(kSid);
        // Forgetting drops nothing either.
        out.push_back(describe(co_await b->recv_for(kSid)));
        co_return out;
    }(a, b));
    EXPECT_EQ(outcome, (std::vector<std::string>{"held?", "second"}));
}

TEST(SignalingTest, ConcurrentSendersKeepTheirOwnOrder) {
    auto [a, b] = mem_signaling_pair();
    auto outcome = run([](SignalingPtr a, SignalingPtr b) -> awaitable<std::vector<std::string>> {
        // 200 signals in all against a queue of 64, so both senders are held up repeatedly while
        // the other one also waits.
        constexpr int kEach = 100;  // more than the queue holds, so senders wait in turn
        for (const char* who : {"p", "q"}) {
            std::vector<Signal> mine;
            for (int i = 0; i < kEach; ++i) mine.push_back(bye(kSid, who + std::to_string(i)));
            spawn_on_runtime([](SignalingPtr a, std::vector<Signal> s) -> awaitable<void> {
                EXPECT_TRUE(co_await send_all(a, std::move(s)));
            }(a, std::move(mine)));
        }
        std::vector<std::string> out;
        for (int i = 0; i < 2 * kEach; ++i) out.push_back(describe(co_await b->recv()));
        co_return out;
    }(a, b));
    // The two streams may interleave in any way, but each must count up from 0 without gaps. For
    // p0, q0, p1 the counters go to 1 and 0, then 1 and 1, then 2 and 1.
    int next_p = 0, next_q = 0;
    for (const std::string& label : outcome) {
        // Guards label[0] and substr(1), which need at least one character.
        ASSERT_FALSE(label.empty());
        int& next = label[0] == 'p' ? next_p : next_q;
        EXPECT_EQ(label.substr(1), std::to_string(next)) << label;
        ++next;
    }
    // Needed besides the loop: if the run timed out, the outcome is empty and the loop checks
    // nothing.
    EXPECT_EQ(next_p, 100);
    EXPECT_EQ(next_q, 100);
}

}  // namespace
}  // namespace pelmora
