#pragma once
// The main-thread side of an RDP session: takes the bridge's callbacks on whatever thread
// the RDP library calls them, keeps the current frame buffer, and posts the matching
// delegate notifications through the dispatcher. Callbacks only copy, post and return;
// they never wait for the main thread.
//
// Frame notifications are coalesced: at most one frame task is queued at a time, and it
// announces everything painted until it runs. A paint marks the frame pending only after
// its pixels are in the back picture, and the task announces the rectangle that its
// present() put on show, so no painted pixel is shown unannounced or left unshown.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "framebuffer.h"
#include "main_thread_dispatcher.h"
#include "rdp_end.h"
#include "rdp_session_delegate.h"

namespace pelmora {

class RdpNotifier : public std::enable_shared_from_this<RdpNotifier> {
public:
    [[nodiscard]] static std::shared_ptr<RdpNotifier> create(std::shared_ptr<MainThreadDispatcher> dispatcher,
                                                             std::weak_ptr<RdpSessionDelegate> delegate);

    RdpNotifier(const RdpNotifier&) = delete;
    RdpNotifier& operator=(const RdpNotifier&) = delete;

    [[nodiscard]] std::weak_ptr<RdpSessionDelegate> delegate() const;
    void setDelegate(std::weak_ptr<RdpSessionDelegate> delegate);

    // The frame buffer of the desktop's current size; it outlives the session's end.
    [[nodiscard]] std::shared_ptr<Framebuffer> currentFramebuffer() const;

    // The bridge's callbacks, with the bridge's argument types. Any thread.
    void connected();
    // A new frame-buffer size; `pixels` (may be NULL) is the library's whole picture.
    // When no frame buffer can be made for the size, the old one stays and nothing is
    // announced.
    void resized(const uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height);
    // A painted rectangle of the library's whole picture `pixels`.
    void frame(const uint8_t* pixels, uint32_t stride, int32_t x, int32_t y, int32_t width, int32_t height);
    void pointer(const uint8_t* image, uint32_t width, uint32_t height, uint32_t hotspotX, uint32_t hotspotY);
    // UTF-8 text from the remote clipboard; NULL is ignored.
    void clipboard(const char* text);
    void reconnecting();
    // The last notification of a session.
    void ended(const RdpEnd& end);

private:
    RdpNotifier(std::shared_ptr<MainThreadDispatcher> dispatcher, std::weak_ptr<RdpSessionDelegate> delegate);

    // Posts `notify`; it runs with the delegate as found when the task runs, and not at
    // all when the delegate is gone by then. The task holds this object alive.
    void deliver(std::function<void(RdpSessionDelegate&)> notify);
    void runFrameTask();

    const std::shared_ptr<MainThreadDispatcher> dispatcher_;

    // Never held while calling the frame buffer, the dispatcher or the delegate.
    mutable std::mutex lock_;
    std::weak_ptr<RdpSessionDelegate> delegate_;  // guarded by lock_
    std::shared_ptr<Framebuffer> framebuffer_;    // guarded by lock_
    // Size of the library's picture as last reported; frames are read only within it.
    int64_t sourceWidth_ = 0;   // guarded by lock_
    int64_t sourceHeight_ = 0;  // guarded by lock_
    // A paint into framebuffer_ waits for the frame task that is queued for it.
    bool framePending_ = false;  // guarded by lock_
};

}  // namespace pelmora
