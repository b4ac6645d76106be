#pragma once
// Wheel amounts for the remote desktop, 120 per notch. A notched wheel's angle (already 120
// per notch) goes as it is; precise scrolling (touchpads) gives four units per pixel, and
// what does not make a whole unit is kept for the next event. The horizontal amount changes
// sign on the way. Main thread only.

#include <QPointF>

#include <cstdint>

namespace PelmoraApp {

struct WheelStep {
    int64_t dx = 0;
    int64_t dy = 0;

    [[nodiscard]] bool isEmpty() const { return dx == 0 && dy == 0; }
    friend bool operator==(const WheelStep&, const WheelStep&) = default;
};

class WheelSteps {
public:
    // Precise scrolling by `pixels` (x to the right, y upwards as Qt's pixel delta reports it).
    [[nodiscard]] WheelStep precise(const QPointF& pixels);
    // A notched wheel turned by `angle` in eighths of a degree (Qt's angle delta).
    [[nodiscard]] WheelStep notched(const QPointF& angle);

    [[nodiscard]] QPointF remainder() const { return remainder_; }

private:
    [[nodiscard]] WheelStep take(double x, double y);

    QPointF remainder_;  // the fractions not sent yet
};

}  // namespace PelmoraApp
