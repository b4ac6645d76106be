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

void Framebuffer::write(const PixelSource& source, const PixelRect& rect) {
    if (!source.valid()) return;
    const auto inside = PixelRect::intersect(rect, {0, 0, width_, height_});
    if (!inside) return;
    const auto clipped = PixelRect::intersect(*inside, source.bounds());
    if (!clipped) return;

    std::lock_guard hold(lock_);
    // The source holds the whole current picture, so copying what the back picture lacks
    // along with the new rectangle brings it fully up to date.
    surfaces_[1 - front_]->copyFrom(source, PixelRect::unite(*clipped, backMissing_));
    backMissing_.reset();
    changed_ = PixelRect::unite(*clipped, changed_);
}

}  // namespace pelmora
