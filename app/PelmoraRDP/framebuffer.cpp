#include "framebuffer.h"

#include <algorithm>

namespace pelmora {

std::shared_ptr<Framebuffer> Framebuffer::create(int64_t width, int64_t height) {
    if (width < 1 || height < 1 || width > maxSide || height > maxSide) return nullptr;
    auto first = PixelBuffer::create(width, height);
    auto second = first ? PixelBuffer::create(width, height) : nullptr;
    if (!second) return nullptr;
    return std::shared_ptr<Framebuffer>(new Framebuffer(width, height, std::move(first), std::move(second)));
}

Framebuffer::Framebuffer(int64_t width, int64_t height, std::unique_ptr<PixelBuffer> first,
                         std::unique_ptr<PixelBuffer> second)
    : width_(width), height_(height), surfaces_{std::move(first), std::move(second)} {}

const PixelBuffer& Framebuffer::surface() const {
    std::lock_guard hold(lock_);
    return *surfaces_[front_];
}

Framebuffer::Reading::Reading(const Framebuffer& owner)
    : owner(owner),
      index([&owner] {
          std::lock_guard hold(owner.lock_);
          ++owner.readers_[owner.front_];
          return owner.front_;
      }()),
      picture(*owner.surfaces_[index]) {}

Framebuffer::Reading::~Reading() {
    bool last = false;
    {
        std::lock_guard hold(owner.lock_);
        last = --owner.readers_[index] == 0;
    }
    if (last) owner.readingEnded_.notify_all();
}

namespace {

// Once clipped to the frame buffer, rectangles lie between 0 and maxSide and are not
// empty, so the sums below need no saturation and no checks: for a small paint these
// would cost as much as its bytes.

// `rect` clipped to `limit`, which starts at the origin; false when nothing is left.
bool clip(const PixelRect& rect, const PixelRect& limit, PixelRect& clipped) {
    if (rect.empty()) return false;
    const int64_t left = std::max<int64_t>(rect.x, 0);
    const int64_t top = std::max<int64_t>(rect.y, 0);
    const int64_t right = std::min(rect.maxX(), limit.width);
    const int64_t bottom = std::min(rect.maxY(), limit.height);
    if (right <= left || bottom <= top) return false;
    clipped = {left, top, right - left, bottom - top};
    return true;
}

// The bounding box of two clipped rectangles.
PixelRect boundsOf(const PixelRect& a, const PixelRect& b) {
    const int64_t left = std::min(a.x, b.x);
    const int64_t top = std::min(a.y, b.y);
    return {left, top, std::max(a.x + a.width, b.x + b.width) - left,
            std::max(a.y + a.height, b.y + b.height) - top};
}

// Whether clipped `outer` holds every pixel of clipped `inner`.
bool holds(const PixelRect& outer, const PixelRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

int64_t areaOf(const PixelRect& rect) { return rect.width * rect.height; }

}  // namespace

void Framebuffer::Region::add(const PixelRect& rect) {
    bounds = count == 0 && listed ? rect : boundsOf(bounds, rect);
    if (!listed) return;
    // A place painted again and again (a caret, a progress bar) takes one entry.
    if (count > 0) {
        PixelRect& last = rects[count - 1];
        if (holds(last, rect)) return;
        if (holds(rect, last)) {
            area += areaOf(rect) - areaOf(last);
            last = rect;
            return;
        }
    }
    if (count == rects.size()) {
        listed = false;
        return;
    }
    rects[count++] = rect;
    area += areaOf(rect);
}

void Framebuffer::Region::clear() {
    bounds = {};
    count = 0;
    listed = true;
    area = 0;
}

bool Framebuffer::Region::copiedWhole() const { return !listed || area * 2 >= areaOf(bounds); }

PixelRect Framebuffer::copyLimit(const PixelSource& source) const {
    if (!source.valid()) return {};
    return {0, 0, std::min(width_, source.width), std::min(height_, source.height)};
}

std::optional<Framebuffer::Presentation> Framebuffer::present() {
    std::lock_guard hold(lock_);
    return presentHeld();
}

std::optional<Framebuffer::Presentation> Framebuffer::presentHeld() {
    Region& changed = regions_[changed_];
    if (changed.empty()) return std::nullopt;
    front_ = 1 - front_;
    const Presentation shown{surfaces_[front_].get(), changed.bounds};
    // The new back picture (the old front) lacks everything written since the last swap;
    // what it lacked before, a write has caught up with.
    changed_ = 1 - changed_;
    regions_[changed_].clear();
    return shown;
}

void Framebuffer::write(const PixelSource& source, std::span<const PixelRect> rects) {
    const PixelRect limit = copyLimit(source);
    if (limit.empty()) return;
    std::unique_lock hold(lock_);
    writeHeld(hold, source, limit, rects);
}

std::optional<Framebuffer::Presentation> Framebuffer::writeAndPresent(const PixelSource& source,
                                                                      std::span<const PixelRect> rects) {
    const PixelRect limit = copyLimit(source);
    std::unique_lock hold(lock_);
    if (!limit.empty()) writeHeld(hold, source, limit, rects);
    return presentHeld();
}

void Framebuffer::writeHeld(std::unique_lock<std::mutex>& hold, const PixelSource& source,
                            const PixelRect& limit, std::span<const PixelRect> rects) {
    auto rect = rects.begin();
    PixelRect first;
    while (rect != rects.end() && !clip(*rect, limit, first)) ++rect;
    if (rect == rects.end()) return;
    ++rect;

    // A reader may still be on the picture that a swap has since made the back one; the
    // wait lets a present() in, so the back picture and the regions are taken after it.
    if (readers_[1 - front_] != 0) readingEnded_.wait(hold, [this] { return readers_[1 - front_] == 0; });
    PixelBuffer& back = *surfaces_[1 - front_];
    Region& changed = regions_[changed_];
    Region& missing = regions_[1 - changed_];

    // The source holds the whole current picture, so copying what the back picture lacks
    // from it brings the back picture fully up to date. Every copy reads that same
    // picture, so the order of the copies does not matter, and a rectangle inside one
    // already copied needs no copy of its own.
    PixelRect caughtUp;  // empty unless the bounding box was copied
    if (!missing.empty()) {
        if (missing.copiedWhole()) {
            if (clip(missing.bounds, limit, caughtUp)) back.copyRows(source, caughtUp);
        } else {
            // A frame often paints the places that the one before it painted, in the same
            // order; one of those is left to this frame's own copy. Looking only at the
            // next two of this frame's rectangles keeps the search short.
            size_t next = 0;
            for (size_t i = 0; i < missing.count; ++i) {
                PixelRect lacking;
                if (!clip(missing.rects[i], limit, lacking)) continue;
                bool covered = false;
                for (size_t k = next; k < rects.size() && k < next + 2 && !covered; ++k) {
                    covered = rects[k].contains(lacking);
                    if (covered) next = k;
                }
                if (!covered) back.copyRows(source, lacking);
            }
        }
        missing.clear();
    }

    changed.add(first);
    if (caughtUp.empty() || !holds(caughtUp, first)) back.copyRows(source, first);
    for (; rect != rects.end(); ++rect) {
        PixelRect clipped;
        if (!clip(*rect, limit, clipped)) continue;
        changed.add(clipped);
        if (caughtUp.empty() || !holds(caughtUp, clipped)) back.copyRows(source, clipped);
    }
}

}  // namespace pelmora
