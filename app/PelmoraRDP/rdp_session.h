#pragma once
// The application's handle on one remote desktop connection. It turns an RdpTarget into
// the C bridge's configuration, runs the bridge session on a thread of its own
// ("pelmora.freerdp"), hands input, resize requests and clipboard text to the bridge, and
// reports to its delegate on the main thread through the injected dispatcher: frames
// coalesced (one frame task in flight, painted rectangles united), the delegate held
// weakly, and last of all why the session ended.
//
// A session is started once; a new connection needs a new RdpSession. Its thread holds it
// alive until the bridge session has been freed: dropping every outside reference does
// not end a running session, stop() does.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framebuffer.h"
#include "main_thread_dispatcher.h"
#include "rdp_end.h"
#include "rdp_input.h"
#include "rdp_notifier.h"
#include "rdp_session_delegate.h"
#include "rdp_target.h"

struct pelmora_session;

namespace pelmora {

// The RDP library's version string, such as "3.10.3".
[[nodiscard]] std::string freerdpVersion();

class RdpSession : public std::enable_shared_from_this<RdpSession> {
public:
    // Nothing starts until start(). `dispatcher` runs the delegate's notifications on the
    // main thread; `delegate` is held weakly.
    [[nodiscard]] static std::shared_ptr<RdpSession> create(RdpTarget target,
                                                            std::shared_ptr<MainThreadDispatcher> dispatcher,
                                                            std::weak_ptr<RdpSessionDelegate> delegate = {});

    RdpSession(const RdpSession&) = delete;
    RdpSession& operator=(const RdpSession&) = delete;
    ~RdpSession();

    [[nodiscard]] const RdpTarget& target() const { return target_; }
    [[nodiscard]] std::weak_ptr<RdpSessionDelegate> delegate() const;
    // Notifications queued before the change go to the delegate found when they run.
    void setDelegate(std::weak_ptr<RdpSessionDelegate> delegate);

    // Starts the session thread; only the first call does anything.
    void start();
    // Asks the session to end; it then ends as userStopped (authFailed stays authFailed).
    // Any time, any thread; before start() it makes the session end as soon as its bridge
    // session exists.
    void stop();

    // Input for the remote desktop; dropped while no bridge session exists.
    void send(const RdpInput& input);
    // Asks the server for a new desktop size; true when the request went out. Negative
    // values count as 0. False while no bridge session exists.
    [[nodiscard]] bool requestSize(int64_t width, int64_t height, int64_t scalePercent);
    // The local clipboard text for the remote side; dropped while no bridge session exists.
    void setClipboardText(const std::string& text);

    // The frame buffer of the desktop's current size, or none before the first picture. It
    // stays after the session's end.
    [[nodiscard]] std::shared_ptr<Framebuffer> currentFramebuffer() const;

private:
    RdpSession(RdpTarget target, std::shared_ptr<MainThreadDispatcher> dispatcher,
               std::weak_ptr<RdpSessionDelegate> delegate);

    // The session thread's whole work: create, run and free the bridge session, then
    // post the end.
    void run();
    [[nodiscard]] RdpEnd runBridgeSession();

    // The bridge's callbacks; `user_data` is the session, which outlives the bridge
    // session. They run on the bridge's threads, only copy and post, and never wait.
    static void onConnected(void* user);
    static void onResized(void* user, const uint8_t* pixels, uint32_t stride, uint32_t width,
                          uint32_t height);
    static void onFrame(void* user, const uint8_t* pixels, uint32_t stride, int32_t x, int32_t y,
                        int32_t width, int32_t height);
    static void onPointer(void* user, const uint8_t* image, uint32_t width, uint32_t height,
                          uint32_t hotspotX, uint32_t hotspotY);
    static void onClipboard(void* user, const char* text);
    static void onReconnecting(void* user);

    const RdpTarget target_;
    // Frame buffer, coalesced frame tasks and every delegate notification; its own lock.
    const std::shared_ptr<RdpNotifier> notifier_;

    // Guards the next four. Every bridge call that uses handle_ from outside the session
    // thread is made while holding it, so the bridge session cannot be freed meanwhile.
    // Never held while calling the notifier or the frame buffer.
    mutable std::mutex lock_;
    pelmora_session* handle_ = nullptr;  // set while the bridge session exists
    bool started_ = false;               // start() has run
    bool stopRequested_ = false;         // stop() has run
    std::thread thread_;                 // the session thread, once started
};

}  // namespace pelmora
