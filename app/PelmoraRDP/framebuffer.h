#pragma once
// The remote desktop's picture for display, double-buffered: the RDP library's threads
// copy painted rectangles into the back picture while the main thread shows the front
// one; showing a frame swaps the two and copies nothing. After a swap the new back
// picture is out of date exactly where the frames before it changed; that rectangle is
// remembered and brought up to date with the next copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pixel_buffer.h"
#include "pixel_geometry.h"

namespace pelmora {

class Framebuffer {
public:
    // The largest desktop side RDP servers accept for one monitor.
    static constexpr int64_t maxSide = 8192;

    // A black picture of width × height; nullptr when a side is below 1 or above maxSide,
    // or when the memory for the two pictures is refused.
    [[nodiscard]] static std::shared_ptr<Framebuffer> create(int64_t width, int64_t height);

    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    [[nodiscard]] int64_t width() const { return width_; }
    [[nodiscard]] int64_t height() const { return height_; }

    // The picture on show. It stays valid as long as the frame buffer; once a later
    // present() has swapped it to the back, copies may go into it (withPixels waits for them).
    [[nodiscard]] const PixelBuffer& surface() const;
    // The front picture's bytes per row.
    [[nodiscard]] size_t stride() const { return surface().stride(); }

    // Runs fn(first byte of the front picture, bytes per row) and returns its result;
    // what fn throws passes through. fn must not call into this frame buffer.
    template <typename Fn>
    decltype(auto) withPixels(Fn&& fn) const {
        return surface().withPixels(std::forward<Fn>(fn));
    }

    struct Presentation {
        const PixelBuffer* surface;  // the new front picture
        PixelRect changed;           // where it differs from the picture shown before
    };
    // Swaps the pictures when something was written since the last swap; nothing otherwise.
    [[nodiscard]] std::optional<Presentation> present();

    // Copies `rect` of `source` (the whole current picture) into the back picture, along
    // with whatever the back picture still lacks. The rectangle is clipped to this frame
    // buffer and to the source; one wholly outside, or an invalid source, changes nothing.
    void write(const PixelSource& source, const PixelRect& rect);

private:
    Framebuffer(int64_t width, int64_t height, std::unique_ptr<PixelBuffer> first,
                std::unique_ptr<PixelBuffer> second);

    const int64_t width_;
    const int64_t height_;
    const std::array<std::unique_ptr<PixelBuffer>, 2> surfaces_;

    mutable std::mutex lock_;               // guards the next three and every copy into the back picture
    int front_ = 0;                         // index of the picture on show
    std::optional<PixelRect> backMissing_;  // where the back picture is older than the front
    std::optional<PixelRect> changed_;      // written into the back picture since the last swap
};

}  // namespace pelmora
