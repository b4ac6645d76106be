/*
 * Turns bridge callbacks into delegate calls queued on the dispatcher. Most callbacks go through
 * deliver(), which carries its own copy of the data; painted frames instead go into the shared
 * frame buffer, and runFrameTask() later presents and announces them. The lock covers only short
 * reads and updates of the delegate, the current frame buffer, the source size and the pending
 * flag.
 */
#include "rdp_notifier.h"

#include <string>
#include <utility>

namespace pelmora {

std::shared_ptr<RdpNotifier> RdpNotifier::create(std::shared_ptr<MainThreadDispatcher> dispatcher,
                                                 std::weak_ptr<RdpSessionDelegate> delegate) {
    // The object must be owned by a shared_ptr before any callback arrives, because deliver() and
    // frame() call shared_from_this().
    return std::shared_ptr<RdpNotifier>(new RdpNotifier(std::move(dispatcher), std::move(delegate)));
}

RdpNotifier::RdpNotifier(std::shared_ptr<MainThreadDispatcher> dispatcher,
                         std::weak_ptr<RdpSessionDelegate> delegate)
    : dispatcher_(std::move(dispatcher)), delegate_(std::move(delegate)) {}

std::weak_ptr<RdpSessionDelegate> RdpNotifier::delegate() const {
    std::lock_guard hold(lock_);
    return delegate_;
}

void RdpNotifier::setDelegate(std::weak_ptr<RdpSessionDelegate> delegate) {
    std::lock_guard hold(lock_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<Framebuffer> RdpNotifier::currentFramebuffer() const {
    std::lock_guard hold(lock_);
    return framebuffer_;
}

void RdpNotifier::deliver(std::function<void(RdpSessionDelegate&)> notify) {
    dispatcher_->post([self = shared_from_this(), notify = std::move(notify)] {
        // delegate() releases lock_ before notify runs, so the delegate may call setDelegate() or
        // currentFramebuffer() from inside its notification. The locked pointer keeps the delegate
        // alive for the call.
        if (auto delegate = self->delegate().lock()) notify(*delegate);
    });
}

void RdpNotifier::connected() {
    deliver([](RdpSessionDelegate& delegate) { delegate.rdpConnected(); });
}

void RdpNotifier::resized(const uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height) {
    auto framebuffer = Framebuffer::create(width, height);
    if (!framebuffer) {
        // The old frame buffer stays; later frames are read only within the new picture.
        std::lock_guard hold(lock_);
        sourceWidth_ = width;
        sourceHeight_ = height;
        return;
    }
    if (pixels != nullptr) {
        const PixelSource source{pixels, stride, width, height};
        (void)framebuffer->writeAndPresent(source, source.bounds());
    }
    {
        std::lock_guard hold(lock_);
        framebuffer_ = std::move(framebuffer);
        sourceWidth_ = width;
        sourceHeight_ = height;
        // A frame task still queued for the old frame buffer finds nothing to do.
        framePending_ = false;
    }
    deliver([width, height](RdpSessionDelegate& delegate) { delegate.rdpResized(width, height); });
}

void RdpNotifier::frame(const uint8_t* pixels, uint32_t stride, int32_t x, int32_t y, int32_t width,
                        int32_t height) {
    if (pixels == nullptr) return;
    std::shared_ptr<Framebuffer> framebuffer;
    PixelSource source{pixels, stride, 0, 0};
    {
        std::lock_guard hold(lock_);
        framebuffer = framebuffer_;
        source.width = sourceWidth_;
        source.height = sourceHeight_;
    }
    if (!framebuffer) return;
    // Runs without lock_; the local shared_ptr keeps this buffer alive even if a resize replaces
    // it during the copy.
    framebuffer->write(source, {x, y, width, height});

    bool queueTask = false;
    {
        std::lock_guard hold(lock_);
        // A resize in between replaced the frame buffer with a full picture of its own.
        if (framebuffer_ != framebuffer) return;
        // Only the paint that turns the flag on posts a task; later paints rely on that one until
        // it runs.
        queueTask = !framePending_;
        framePending_ = true;
    }
    if (queueTask) dispatcher_->post([self = shared_from_this()] { self->runFrameTask(); });
}

void RdpNotifier::runFrameTask() {
    std::shared_ptr<Framebuffer> framebuffer;
    std::weak_ptr<RdpSessionDelegate> delegate;
    {
        std::lock_guard hold(lock_);
        // A resize clears the flag but leaves the posted task in the queue, so a task can find
        // nothing pending.
        if (!framePending_) return;
        // Cleared before present(): a paint that lands during or after it then queues another
        // task. Clearing it afterwards could drop that paint's notification.
        framePending_ = false;
        framebuffer = framebuffer_;
        delegate = delegate_;
    }
    const auto shown = framebuffer->present();
    if (!shown) return;
    if (auto target = delegate.lock()) target->rdpFrame(framebuffer, shown->changed);
}

void RdpNotifier::pointer(const uint8_t* image, uint32_t width, uint32_t height, uint32_t hotspotX,
                          uint32_t hotspotY) {
    // The shape is built during the callback, so the task does not carry the bridge's image
    // pointer.
    deliver([shape = RdpPointer::fromBridge(image, width, height, hotspotX, hotspotY)](
                RdpSessionDelegate& delegate) { delegate.rdpPointer(shape); });
}

void RdpNotifier::clipboard(const char* text) {
    if (text == nullptr) return;
    // The string copies the text now, as the task may run after the callback has returned.
    deliver([copy = std::string(text)](RdpSessionDelegate& delegate) { delegate.rdpClipboardText(copy); });
}

void RdpNotifier::reconnecting() {
    deliver([](RdpSessionDelegate& delegate) { delegate.rdpReconnecting(); });
}

void RdpNotifier::ended(const RdpEnd& end) {
    // Captured by value, since the reference may no longer be valid when the task runs.
    deliver([end](RdpSessionDelegate& delegate) { delegate.rdpEnded(end); });
}

}  // namespace pelmora
