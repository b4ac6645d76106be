#include "framebuffer.h"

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

std::optional<Framebuffer::Presentation> Framebuffer::present() {
    std::lock_guard hold(lock_);
    if (!changed_) return std::nullopt;
    front_ = 1 - front_;
    // The new back picture (the old front) lacks everything written since the last swap.
    backMissing_ = changed_;
    const Presentation shown{surfaces_[front_].get(), *changed_};
    changed_.reset();
    return shown;
}

void Framebuffer::write(const PixelSource& source, std::span<const PixelRect> rects) {
    if (!source.valid()) return;
    // Every copy stays inside both this frame buffer and the source.
    const auto limit = PixelRect::intersect({0, 0, width_, height_}, source.bounds());
    if (!limit) return;
    auto rect = rects.begin();
    std::optional<PixelRect> first;
    while (!first && rect != rects.end()) first = PixelRect::intersect(*rect++, *limit);
    if (!first) return;

    std::unique_lock hold(lock_);
    // A reader may still be on the picture that a swap has since made the back one; the
    // wait lets a present() in, so the back picture is chosen after it.
    readingEnded_.wait(hold, [this] { return readers_[1 - front_] == 0; });
    PixelBuffer& back = *surfaces_[1 - front_];
    // The source holds the whole current picture, so copying what the back picture lacks
    // along with the first rectangle brings it fully up to date. Every copy reads that
    // same picture, so a later rectangle inside the first copy needs none of its own.
    const PixelRect caughtUp = *PixelRect::intersect(PixelRect::unite(*first, backMissing_), *limit);
    PixelRect written = *first;
    back.copyRows(source, caughtUp);
    for (; rect != rects.end(); ++rect) {
        const auto clipped = PixelRect::intersect(*rect, *limit);
        if (!clipped) continue;
        written = PixelRect::unite(written, *clipped);
        if (!caughtUp.contains(*clipped)) back.copyRows(source, *clipped);
    }
    backMissing_.reset();
    changed_ = PixelRect::unite(written, changed_);
}

}  // namespace pelmora
