#pragma once
// The stripe colours of the X11 probe's "animate" pictures, and the one a sampled pixel
// shows: a lossy codec shifts colours a little, the nearest colour is the stripe's.

#include <cstdint>

namespace pelmora::test {

// 0xRRGGBB; picture n paints stripe i with colour (i + n) % 8.
inline constexpr uint32_t kStripeColours[8] = {0x102030, 0xD0E0F0, 0xC03010, 0x10A0C0,
                                               0x70F020, 0x6020A0, 0xF0A010, 0x303030};
inline constexpr int kStripeCount = 32;

// The index of the stripe colour nearest to 0xRRGGBB.
inline int nearest_stripe_colour(uint32_t rgb) {
    int best = 0;
    int64_t best_distance = -1;
    for (int i = 0; i < 8; i++) {
        int64_t distance = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
            const int64_t d = static_cast<int64_t>((rgb >> shift) & 0xff) -
                              static_cast<int64_t>((kStripeColours[i] >> shift) & 0xff);
            distance += d * d;
        }
        if (best_distance < 0 || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace pelmora::test
