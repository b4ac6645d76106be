#pragma once
// The remote desktop's picture for display, double-buffered: the RDP library's threads
// copy painted rectangles into the back picture while the main thread shows the front
// one; showing a frame swaps the two and copies nothing. After a swap the new back
// picture is out of date exactly where the frame just shown changed; those rectangles are
// remembered and brought up to date with the next copy. A frame of a few rectangles spread
// over the desktop is remembered as they are, so catching up costs their own bytes; one of
// many rectangles, or of rectangles that cover half of their bounding box, as that box.
//
// One lock guards it all. A reader of the front picture is counted under it and reads
// without it; a copy waits only when a swap has made the picture still being read the
// back one, so a copy costs that one lock and no lock of the picture's own.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
    // present() has swapped it to the back, copies may go into it. Its pixels are read
    // through withPixels.
    [[nodiscard]] const PixelBuffer& surface() const;
    // The front picture's bytes per row.
    [[nodiscard]] size_t stride() const { return surface().stride(); }

    // Runs fn(first byte of the front picture, bytes per row) and returns its result;
    // what fn throws passes through. No copy goes into that picture until fn returns,
    // even when a present() swaps it to the back meanwhile. fn must not call into this
    // frame buffer.
    template <typename Fn>
    decltype(auto) withPixels(Fn&& fn) const {
        const Reading reading(*this);
        return std::forward<Fn>(fn)(reading.picture.pixels(), reading.picture.stride());
    }

    struct Presentation {
        const PixelBuffer* surface;  // the new front picture
        PixelRect changed;           // where it differs from the picture shown before
    };
    // Swaps the pictures when something was written since the last swap; nothing otherwise.
    [[nodiscard]] std::optional<Presentation> present();

    // The most rectangles of one frame remembered one by one for the catch-up; a frame of
    // more is remembered as their bounding box.
    static constexpr size_t listedRects = 64;

    // Copies `rect` of `source` (the whole current picture) into the back picture, along
    // with whatever the back picture still lacks. The rectangle is clipped to this frame
    // buffer and to the source; one wholly outside, or an invalid source, changes nothing.
    void write(const PixelSource& source, const PixelRect& rect) { write(source, std::span(&rect, 1)); }
    // Writes each of `rects` as above, in order, with the result of one write each, but
    // takes the lock once: a frame of many small rectangles pays for it once.
    void write(const PixelSource& source, std::span<const PixelRect> rects);

    // write(source, rects) followed by present(), under one hold of the lock, for a writer
    // that shows what it wrote at once.
    [[nodiscard]] std::optional<Presentation> writeAndPresent(const PixelSource& source,
                                                              std::span<const PixelRect> rects);
    [[nodiscard]] std::optional<Presentation> writeAndPresent(const PixelSource& source,
                                                              const PixelRect& rect) {
        return writeAndPresent(source, std::span(&rect, 1));
    }

private:
    // Counts the front picture as read for its lifetime.
    struct Reading {
        explicit Reading(const Framebuffer& owner);
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
        const Framebuffer& owner;
        const int index;
        const PixelBuffer& picture;
    };

    // The rectangles of one frame, clipped to the frame buffer: up to listedRects of them
    // one by one, and always their bounding box.
    struct Region {
        PixelRect bounds{};  // empty: no rectangle
        size_t count = 0;
        bool listed = true;  // false: more than listedRects came, and only `bounds` holds
        int64_t area = 0;    // of the listed rectangles, overlaps counted twice
        std::array<PixelRect, listedRects> rects;

        [[nodiscard]] bool empty() const { return bounds.empty(); }
        void add(const PixelRect& rect);
        void clear();
        // Whether catching up copies the bounding box rather than the rectangles: when
        // they are not all listed or cover at least half of it.
        [[nodiscard]] bool copiedWhole() const;
    };

    Framebuffer(int64_t width, int64_t height, std::unique_ptr<PixelBuffer> first,
                std::unique_ptr<PixelBuffer> second);

    // Where copies from `source` may go: inside both pictures, from the origin; empty for
    // an invalid source.
    [[nodiscard]] PixelRect copyLimit(const PixelSource& source) const;
    // The body of write(), for a non-empty `limit`; `hold` holds lock_.
    void writeHeld(std::unique_lock<std::mutex>& hold, const PixelSource& source, const PixelRect& limit,
                   std::span<const PixelRect> rects);
    // The body of present(), with lock_ held.
    [[nodiscard]] std::optional<Presentation> presentHeld();

    const int64_t width_;
    const int64_t height_;
    const std::array<std::unique_ptr<PixelBuffer>, 2> surfaces_;

    mutable std::mutex lock_;  // guards readers_, front_, regions_, changed_ and the back picture's pixels
    mutable std::condition_variable readingEnded_;  // a count of readers fell to 0
    mutable std::array<int, 2> readers_{};          // withPixels calls reading each picture
    int front_ = 0;                                 // index of the picture on show
    // Two regions that trade places at each swap, so none is copied: the one at `changed_`
    // is what was written into the back picture since the last swap, the other where the
    // back picture is older than the front (empty once a write has caught up).
    std::array<Region, 2> regions_{};
    int changed_ = 0;
};

}  // namespace pelmora
