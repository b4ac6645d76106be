#pragma once
// The pure data behind a device card: its main action, whether its menu offers the shared
// screen, its generated artwork and the localisation keys of its edition and device type.

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

#include "device_row.h"

namespace PelmoraKit {

// The card's main button.
enum class CardAction {
    none,
    connect,      // a desktop session of its own, mode session
    shareScreen,  // the host's shared screen, mode share
};

// The generated picture of a card: a palette pair and the step positions of two highlights.
struct Artwork {
    int palette = 0;  // 0 to 7, into PcCard::palette
    int x1 = 0;       // each 0 to 3, into PcCard::steps
    int y1 = 0;
    int x2 = 0;
    int y2 = 0;

    friend bool operator==(const Artwork&, const Artwork&) = default;
};

namespace PcCard {

// Two 0xRRGGBB colours: the gradient runs from `first` at the top left to `second` at the
// bottom right.
struct ColourPair {
    uint32_t first;
    uint32_t second;

    friend bool operator==(const ColourPair&, const ColourPair&) = default;
};

inline constexpr std::array<ColourPair, 8> palette{{
    {0x1E3A8A, 0x3B82F6},
    {0xEA580C, 0xDB2777},
    {0x0F766E, 0x14B8A6},
    {0x5B21B6, 0x8B5CF6},
    {0x166534, 0x22C55E},
    {0xB45309, 0xF59E0B},
    {0x9F1239, 0xF43F5E},
    {0x334155, 0x6366F1},
}};

// Drawn instead of the palette pair while the device is offline.
inline constexpr ColourPair offline{0xD1D5DB, 0x9CA3AF};

// Fractions of the width (x) and height (y) at which a highlight is centred.
inline constexpr std::array<double, 4> steps{0.15, 0.38, 0.62, 0.85};

// 32-bit FNV-1a over the id's UTF-8 bytes.
[[nodiscard]] uint32_t idHash(const QString& deviceId);

// The same id gives the same artwork everywhere; name, platform and state play no part.
[[nodiscard]] Artwork artwork(const QString& deviceId);

[[nodiscard]] CardAction primary(const DeviceRow& row);

// Whether the card's menu offers the shared screen beside a desktop session.
[[nodiscard]] bool offersShareInMenu(const DeviceRow& row);

[[nodiscard]] QString editionKey(const std::optional<QString>& edition);

[[nodiscard]] QString deviceTypeKey(const QString& platform);

}  // namespace PcCard
}  // namespace PelmoraKit
