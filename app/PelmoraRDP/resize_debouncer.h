#pragma once
// Holds back desktop-size requests while a window is being resized: an offered size is
// released once the interval has passed since the last offer and since the last release,
// and only when it differs from the size released last. Times are seconds on any clock
// that only moves forward; the caller passes them in. Main thread only.

#include <limits>
#include <optional>

namespace pelmora {

struct DesktopSize {
    double width = 0;
    double height = 0;

    friend bool operator==(const DesktopSize&, const DesktopSize&) = default;
};

class ResizeDebouncer {
public:
    explicit ResizeDebouncer(double interval) : interval_(interval) {}

    [[nodiscard]] double interval() const { return interval_; }

    // The newest size wins; the quiet time starts again.
    void offer(DesktopSize size, double at);

    // The size to request now, if any. A time, interval or side that is not a number
    // releases nothing.
    [[nodiscard]] std::optional<DesktopSize> flush(double at);

    [[nodiscard]] bool hasPending() const { return pending_.has_value(); }

private:
    static constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

    double interval_;                      // quiet time required, seconds
    std::optional<DesktopSize> pending_;   // newest size offered and not yet released
    double lastOffer_ = minusInfinity;     // time of the last offer
    double lastSent_ = minusInfinity;      // time of the last release
    std::optional<DesktopSize> sentSize_;  // the size released last
};

}  // namespace pelmora
