// Input words, the queue policy, the wheel split and the paced drain, with a clock the test
// drives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "shim_input_queue.h"

namespace {

// 0x0800 on its own is what input_word_is_plain_move accepts; with a further bit, as in 0x8800,
// the word no longer counts as a plain move and must not be merged away.
uint64_t move(uint16_t x, uint16_t y) { return input_word(SHIM_INPUT_POINTER, 0x0800, x, y); }
// The position is fixed, so two calls with equal flags give equal words and the expected lists can
// be compared by value.
uint64_t button(uint16_t flags) { return input_word(SHIM_INPUT_POINTER, flags, 10, 20); }
// Bit 0 of the flags means down. The last argument is 0 for a normal key; tests that need an
// extended key build the word themselves with 1 there.
uint64_t key(uint16_t scancode, bool down) {
    return input_word(SHIM_INPUT_SCANCODE, down ? 1 : 0, scancode, 0);
}
// The sense is the reverse of key(): here a flag, 0x8000, marks the release and a press has no
// flags.
uint64_t unicode(uint16_t unit, bool down) {
    return input_word(SHIM_INPUT_UNICODE, down ? 0 : 0x8000, unit, 0);
}

// Owns the storage of both queues and frees it on scope exit. Do not copy one: the copy would hold
// the same items pointers and both destructors would free them.
struct Queues {
    input_queue keys{};
    input_queue mouse{};
    ~Queues() {
        input_queue_free(&keys);
        input_queue_free(&mouse);
    }
    void add(uint64_t word) { queue_policy(&keys, &mouse, word); }
    // Copies the live words, first to last, into a vector for comparison; an empty queue gives an
    // empty vector.
    static std::vector<uint64_t> of(const input_queue& q) {
        return std::vector<uint64_t>(q.items, q.items + q.count);
    }
};

// The word is four 16-bit fields, from the low end: kind, flags, code, extra. In
// 0x01E0028090000000 the kind is 0, the flags are 0x9000, the code is 0x0280 (640) and the extra
// is 0x01E0 (480).
TEST(InputWord, Layout) {
    EXPECT_EQ(input_word(SHIM_INPUT_SCANCODE, 1, 0x1E, 1), 0x0001001E00010002ull);
    EXPECT_EQ(input_word(SHIM_INPUT_UNICODE, 0x8000, 0x00E9, 0), 0x000000E980000003ull);
    EXPECT_EQ(input_word(SHIM_INPUT_POINTER, 0x9000, 640, 480), 0x01E0028090000000ull);
    // The four fields hold different values, so an accessor that reads the wrong one is caught.
    const uint64_t w = input_word(SHIM_INPUT_POINTER_EXT, 0x8001, 7, 9);
    EXPECT_EQ(input_word_kind(w), SHIM_INPUT_POINTER_EXT);
    EXPECT_EQ(input_word_flags(w), 0x8001);
    EXPECT_EQ(input_word_code(w), 7);
    EXPECT_EQ(input_word_extra(w), 9);
}

TEST(InputWord, PressesAndPlainMoves) {
    EXPECT_TRUE(input_word_is_press(key(0x1E, true)));
    EXPECT_FALSE(input_word_is_press(key(0x1E, false)));
    EXPECT_TRUE(input_word_is_press(unicode('a', true)));
    EXPECT_FALSE(input_word_is_press(unicode('a', false)));
    EXPECT_FALSE(input_word_is_press(button(0x9000)));
    EXPECT_TRUE(input_word_is_plain_move(move(1, 2)));
    // Neither word may be treated as a plain move: the first has a second flag bit that merging
    // would lose, the second is of the extended pointer kind although its flags are 0x0800.
    EXPECT_FALSE(input_word_is_plain_move(input_word(SHIM_INPUT_POINTER, 0x8800, 1, 2)));
    EXPECT_FALSE(input_word_is_plain_move(input_word(SHIM_INPUT_POINTER_EXT, 0x0800, 1, 2)));
}

// Merging looks only at the last word of the queue concerned. A move replaces a move there, and a
// press equal to the press there is dropped; anything in between, such as the release in press,
// release, press, keeps both. Releases and buttons are appended even when they repeat.
TEST(QueuePolicy, SequencesFromTable) {
    struct Case {
        const char* name;
        std::vector<uint64_t> in;
        std::vector<uint64_t> keys;
        std::vector<uint64_t> mouse;
    };
    const Case cases[] = {
        {"two moves keep the newest", {move(1, 1), move(2, 2)}, {}, {move(2, 2)}},
        {"move after a button is appended", {button(0x9000), move(3, 3)}, {}, {button(0x9000), move(3, 3)}},
        {"moves after a button collapse",
         {button(0x9000), move(3, 3), move(4, 4)},
         {},
         {button(0x9000), move(4, 4)}},
        {"a button ends a run of moves",
         {move(1, 1), button(0x1000), move(2, 2)},
         {},
         {move(1, 1), button(0x1000), move(2, 2)}},
        {"repeated press is dropped", {key(0x1E, true), key(0x1E, true)}, {key(0x1E, true)}, {}},
        {"press release press keeps three",
         {key(0x1E, true), key(0x1E, false), key(0x1E, true)},
         {key(0x1E, true), key(0x1E, false), key(0x1E, true)},
         {}},
        {"different presses stay",
         {key(0x1E, true), key(0x30, true)},
         {key(0x1E, true), key(0x30, true)},
         {}},
        {"extended press differs",
         {key(0x1D, true), input_word(SHIM_INPUT_SCANCODE, 1, 0x1D, 1)},
         {key(0x1D, true), input_word(SHIM_INPUT_SCANCODE, 1, 0x1D, 1)},
         {}},
        {"repeated unicode press is dropped",
         {unicode('x', true), unicode('x', true)},
         {unicode('x', true)},
         {}},
        {"releases are never merged",
         {key(0x1E, false), key(0x1E, false)},
         {key(0x1E, false), key(0x1E, false)},
         {}},
        {"keys and pointer go apart",
         {key(0x1E, true), move(5, 5), unicode('q', false)},
         {key(0x1E, true), unicode('q', false)},
         {move(5, 5)}},
    };
    for (const Case& c : cases) {
        Queues q;
        for (uint64_t w : c.in) q.add(w);
        EXPECT_EQ(Queues::of(q.keys), c.keys) << c.name;
        EXPECT_EQ(Queues::of(q.mouse), c.mouse) << c.name;
    }
}

// The limit is soft. Once a queue has reached it, presses and moves are refused, but releases,
// buttons and wheel steps still go in, because losing a release would leave a key or button held
// down.
TEST(QueuePolicy, FullQueuesDropPressesAndMovesOnly) {
    Queues q;
    // Releases are never merged or dropped, so this fills the key queue to exactly the limit.
    for (unsigned i = 0; i < SHIM_INPUT_QUEUE_LIMIT; i++) q.add(key(static_cast<uint16_t>(i), false));
    q.add(key(0x1E, true));
    EXPECT_EQ(q.keys.count, SHIM_INPUT_QUEUE_LIMIT);
    q.add(key(0x1E, false));
    EXPECT_EQ(q.keys.count, SHIM_INPUT_QUEUE_LIMIT + 1);

    for (unsigned i = 0; i < SHIM_INPUT_QUEUE_LIMIT; i++) q.add(button(i % 2 ? 0x9000 : 0x1000));
    // The last word is a button, so there is no move to replace and the full queue drops this one.
    q.add(move(9, 9));
    EXPECT_EQ(q.mouse.count, SHIM_INPUT_QUEUE_LIMIT);
    q.add(button(0x9000));
    q.add(input_word(SHIM_INPUT_POINTER, 0x0278, 1, 1));
    EXPECT_EQ(q.mouse.count, SHIM_INPUT_QUEUE_LIMIT + 2);
    // A move still replaces a move at the end of a full queue.
    q.add(move(1, 1));
    // The wheel step is last at this point, so the count holds because this move is dropped too.
    EXPECT_EQ(q.mouse.count, SHIM_INPUT_QUEUE_LIMIT + 2);
}

// One slot is left for move(1, 1), which then fills the queue. The second move must be matched
// against the last word before the limit is applied; the other way round it would be dropped and
// the pointer would stay at the older position.
TEST(QueuePolicy, MoveReplacesTheLastMoveOfAFullQueue) {
    Queues q;
    for (unsigned i = 0; i < SHIM_INPUT_QUEUE_LIMIT - 1; i++) q.add(button(0x1000));
    q.add(move(1, 1));
    q.add(move(2, 2));
    ASSERT_EQ(q.mouse.count, SHIM_INPUT_QUEUE_LIMIT);
    EXPECT_EQ(q.mouse.items[q.mouse.count - 1], move(2, 2));
}

// Works on a bare queue without queue_policy, so the words can be plain numbers. Starting from no
// storage, 100 appends must make room as they go and still come out in the order they went in.
TEST(QueuePolicy, TakingTheFirstKeepsTheOrder) {
    input_queue q{};
    for (uint64_t w = 1; w <= 100; w++) ASSERT_TRUE(input_queue_append(&q, w));
    EXPECT_GE(q.capacity, 100u);
    for (uint64_t w = 1; w <= 100; w++) EXPECT_EQ(input_queue_take_first(&q), w);
    EXPECT_EQ(q.count, 0u);
    input_queue_free(&q);
    EXPECT_EQ(q.items, nullptr);
}

// Each step carries at most 255 units. 0x0200 marks vertical, 0x0400 horizontal, and 0x0100 a
// negative step whose low byte is the two's complement. So 600 becomes 255, 255 and 90 (0x5A), and
// -256 becomes -255 (0x0301) and -1 (0x03FF). Horizontal amounts change sign: 300 becomes -255
// (0x0501) and -45 (0x05D3).
TEST(WheelSplit, StepsFromTable) {
    struct Case {
        bool vertical;
        int32_t amount;
        std::vector<uint16_t> flags;
    };
    const Case cases[] = {
        {true, 600, {0x02FF, 0x02FF, 0x025A}},
        {true, -256, {0x0301, 0x03FF}},
        {true, 120, {0x0278}},
        {true, -120, {0x0388}},
        {true, 255, {0x02FF}},
        {true, -255, {0x0301}},
        {true, 1, {0x0201}},
        {false, 120, {0x0588}},
        {false, -120, {0x0478}},
        {false, 300, {0x0501, 0x05D3}},
        {true, 0, {}},
        {false, 0, {}},
    };
    for (const Case& c : cases) {
        uint16_t flags[SHIM_WHEEL_STEPS_MAX];
        // Only the first n entries are written and compared; an amount of 0 gives no steps at all.
        const size_t n = wheel_split(c.vertical, c.amount, flags);
        EXPECT_EQ(std::vector<uint16_t>(flags, flags + n), c.flags)
            << (c.vertical ? "vertical " : "horizontal ") << c.amount;
    }
}

// 1000000 alone would take 3922 steps of 255, so the split stops at SHIM_WHEEL_STEPS_MAX and drops
// the rest, which keeps the caller's fixed array from overflowing. INT32_MIN is included because
// its magnitude does not fit in an int32_t.
TEST(WheelSplit, HugeAmountsAreBounded) {
    for (int32_t amount : {INT32_MAX, INT32_MIN, 1000000}) {
        uint16_t flags[SHIM_WHEEL_STEPS_MAX];
        const size_t n = wheel_split(true, amount, flags);
        EXPECT_EQ(n, static_cast<size_t>(SHIM_WHEEL_STEPS_MAX)) << amount;
        const uint16_t full = amount > 0 ? 0x02FF : 0x0301;
        EXPECT_TRUE(std::all_of(flags, flags + n, [&](uint16_t f) { return f == full; }));
    }
}

// Drives the drain the way the run loop does: words arrive at given ticks; the loop wakes
// at each arrival and when the wait the drain asked for expires; sending takes no time.
struct Sent {
    uint64_t at;
    uint64_t word;
    // Lets EXPECT_EQ compare whole vectors of sent words, times included.
    bool operator==(const Sent&) const = default;
};

// Arrivals are pairs of tick and word and must be sorted by tick, because the intake stops at the
// first one that is still in the future.
std::vector<Sent> simulate(std::vector<std::pair<uint64_t, uint64_t>> arrivals) {
    Queues q;
    input_pacing pacing{};
    std::vector<Sent> sent;
    size_t next_arrival = 0;
    uint64_t now = arrivals.empty() ? 0 : arrivals[0].first;
    // Both loop bounds only keep a drain that never comes to rest from hanging the test; it then
    // fails on the compared list instead.
    for (int wake = 0; wake < 1000; wake++) {
        while (next_arrival < arrivals.size() && arrivals[next_arrival].first <= now)
            q.add(arrivals[next_arrival++].second);
        // UINT64_MAX means that no wake is due. If it is still there after the drain and the
        // arrivals have been looked at, the simulation is over.
        uint64_t wake_at = UINT64_MAX;
        for (int step = 0; step < 10000; step++) {
            input_drain_step s = input_drain_next(&q.keys, &q.mouse, &pacing, now);
            if (s.action == INPUT_DRAIN_SEND) {
                sent.push_back({now, s.word});
                // The send must be recorded before the next step is asked for, since the wait of a
                // following press is counted from it.
                input_pacing_sent(&pacing, s.word, now);
                continue;
            }
            if (s.action == INPUT_DRAIN_WAIT) wake_at = now + s.wait_ms;
            break;
        }
        // Whichever comes first wakes the loop. With a press held until 1030 and a move arriving
        // at 1010, the move is queued and sent at 1010 and the press still goes out at 1030.
        if (next_arrival < arrivals.size()) wake_at = std::min(wake_at, arrivals[next_arrival].first);
        if (wake_at == UINT64_MAX) break;
        now = wake_at;
    }
    return sent;
}

// A scancode press waits until 30 ms after the last key event, or 100 ms if that event was
// unicode; a unicode press waits 100 ms after either kind. Releases have no wait of their own but
// never pass a press ahead of them. Pointer words are not paced and go before keys.
TEST(Drain, PacingFromTable) {
    const uint64_t A = 0x1E, B = 0x30;
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> arrivals;
        std::vector<Sent> sent;
    };
    const Case cases[] = {
        {"two keys typed at once",
         {{1000, key(A, true)}, {1000, key(A, false)}, {1000, key(B, true)}, {1000, key(B, false)}},
         {{1000, key(A, true)}, {1000, key(A, false)}, {1030, key(B, true)}, {1030, key(B, false)}}},
        {"two unicode characters at once",
         {{1000, unicode('a', true)},
          {1000, unicode('a', false)},
          {1000, unicode('b', true)},
          {1000, unicode('b', false)}},
         {{1000, unicode('a', true)},
          {1000, unicode('a', false)},
          {1100, unicode('b', true)},
          {1100, unicode('b', false)}}},
        {"pointer input overtakes a waiting press",
         {{1000, key(A, true)}, {1000, key(A, false)}, {1000, key(B, true)}, {1010, move(5, 6)}},
         {{1000, key(A, true)}, {1000, key(A, false)}, {1010, move(5, 6)}, {1030, key(B, true)}}},
        {"a waiting press holds back a release behind it",
         {{1000, key(A, true)}, {1000, key(B, true)}, {1000, key(A, false)}},
         {{1000, key(A, true)}, {1030, key(B, true)}, {1030, key(A, false)}}},
        {"a scancode press waits after a unicode release",
         {{1000, unicode('a', true)}, {1000, unicode('a', false)}, {1000, key(A, true)}},
         {{1000, unicode('a', true)}, {1000, unicode('a', false)}, {1100, key(A, true)}}},
        {"a unicode press waits 100 ms after any key event",
         {{1000, key(A, true)}, {1000, key(A, false)}, {1000, unicode('a', true)}},
         {{1000, key(A, true)}, {1000, key(A, false)}, {1100, unicode('a', true)}}},
        {"a release is sent at once",
         {{1000, key(A, true)}, {1005, key(A, false)}},
         {{1000, key(A, true)}, {1005, key(A, false)}}},
        {"a late press is not held",
         {{1000, key(A, true)}, {1000, key(A, false)}, {2000, key(B, true)}},
         {{1000, key(A, true)}, {1000, key(A, false)}, {2000, key(B, true)}}},
        {"pointer words go first",
         {{1000, key(A, true)}, {1000, button(0x9000)}, {1000, move(1, 1)}},
         {{1000, button(0x9000)}, {1000, move(1, 1)}, {1000, key(A, true)}}},
    };
    for (const Case& c : cases) EXPECT_EQ(simulate(c.arrivals), c.sent) << c.name;
}

}  // namespace
