/*
 * Plays scripts of offers and flushes against a ResizeDebouncer and checks what each flush
 * releases and whether a size is still pending. Time is an argument of every step, so nothing
 * sleeps and the results do not depend on the machine's speed. Each script gets a new debouncer,
 * but its steps share that one, so a step's result depends on those before it.
 */
#include "resize_debouncer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace pelmora {
namespace {

// Compares false with every number, itself included, so any check on a time or size has to cope
// with comparisons that fail both ways.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One call on the debouncer with its expected outcome. Times are in seconds.
struct Step {
    enum Op { offer, flush } op;
    double at;
    DesktopSize size{};                     // offer: the size offered
    std::optional<DesktopSize> released{};  // flush: the size expected back
    bool pendingAfter = false;              // hasPending after the step
};

// An offer is expected to leave a size pending even if that size can never be released; unwanted
// sizes are discarded by the flush.
Step offer(DesktopSize size, double at) { return {Step::offer, at, size, std::nullopt, true}; }
Step flush(double at, std::optional<DesktopSize> released, bool pendingAfter) {
    return {Step::flush, at, {}, released, pendingAfter};
}

struct Script {
    const char* name;
    double interval;
    std::vector<Step> steps;
};

// Both clocks matter: with a release at 0.5 and an offer stamped 0.3, a flush at 0.85 is late
// enough for the offer but only 0.35 after the release, so the size waits until 1.0. A repeated
// size is dropped when its flush falls due, leaving nothing pending. Only the latest release
// counts for this, so a, b, a releases a twice.
TEST(ResizeDebouncerTest, ReleasesSizesAsScripted) {
    const DesktopSize a{1280, 800};
    const DesktopSize b{1440, 900};
    const DesktopSize c{1920, 1080};
    // One bad side is enough to make a size unusable, so width and height are tried separately.
    const DesktopSize nanWidth{nan, 900};
    const DesktopSize nanHeight{1440, nan};
    const Script scripts[] = {
        {"nothing offered, nothing released",
         0.5,
         {flush(0, std::nullopt, false), flush(10, std::nullopt, false)}},
        {"the interval runs from the last offer",
         0.5,
         {offer(a, 0), flush(0.3, std::nullopt, true), flush(0.5, a, false), offer(b, 0.6),
          flush(1.0, std::nullopt, true), flush(1.1, b, false)}},
        {"the newest offer wins and restarts the quiet time",
         0.5,
         {offer(a, 0), offer(b, 0.2), flush(0.5, std::nullopt, true), flush(0.7, b, false),
          flush(2, std::nullopt, false)}},
        // An offer stamped before the last release still waits for the interval since it.
        {"the interval also runs from the last release",
         0.5,
         {offer(a, 0), flush(0.5, a, false), offer(b, 0.3), flush(0.85, std::nullopt, true),
          flush(1.0, b, false)}},
        {"the size released last is not released again",
         0.5,
         {offer(a, 0), flush(0.5, a, false), offer(a, 1), flush(1.5, std::nullopt, false), offer(b, 2),
          flush(2.5, b, false), offer(a, 3), flush(3.5, a, false)}},
        {"half a microsecond early already releases", 0.5, {offer(a, 0), flush(0.4999995, a, false)}},
        {"two microseconds early does not",
         0.5,
         {offer(a, 0), flush(0.499998, std::nullopt, true), flush(0.5, a, false)}},
        {"a zero interval releases at once", 0, {offer(c, 5), flush(5, c, false)}},
        {"a time that is not a number releases nothing",
         0.5,
         {offer(a, 0), flush(nan, std::nullopt, true), flush(0.5, a, false), offer(b, 1),
          flush(nan, std::nullopt, true)}},
        {"an offer at a time that is not a number waits for the next offer",
         0.5,
         {offer(a, nan), flush(1, std::nullopt, true), flush(100, std::nullopt, true), offer(b, 101),
          flush(101.5, b, false)}},
        {"a size that is not a number is never released",
         0.5,
         {offer(nanWidth, 0), flush(0.5, std::nullopt, false), offer(nanHeight, 1),
          flush(1.5, std::nullopt, false), offer(nanWidth, 2), flush(2.5, std::nullopt, false), offer(b, 3),
          flush(3.5, b, false)}},
        {"an interval that is not a number releases nothing",
         nan,
         {offer(a, 0), flush(1, std::nullopt, true), flush(1e9, std::nullopt, true)}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        ResizeDebouncer debouncer(script.interval);
        EXPECT_FALSE(debouncer.hasPending());
        for (size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = script.steps[i];
            if (step.op == Step::offer) {
                debouncer.offer(step.size, step.at);
            } else {
                const auto released = debouncer.flush(step.at);
                // The expected size is dereferenced below, so a mismatch in presence must end the
                // test first. That also skips the remaining scripts.
                ASSERT_EQ(released.has_value(), step.released.has_value());
                if (released) {
                    EXPECT_EQ(*released, *step.released);
                }
            }
            // Checked after offers too, not just after flushes.
            EXPECT_EQ(debouncer.hasPending(), step.pendingAfter);
        }
    }
}

}  // namespace
}  // namespace pelmora
