/*
 * Runs one bridge session on a thread of its own and lets other threads reach it through handle_,
 * which lock_ guards. start() launches the thread, and runBridgeSession() then checks the strings,
 * creates the bridge session, publishes the handle, runs the session, withdraws the handle and
 * frees the session. While the handle is set, stop(), send(), requestSize() and setClipboardText()
 * use it under the lock. The bridge's callbacks go straight to the notifier, which also receives
 * the end, once the bridge session is gone.
 */
#include "rdp_session.h"

#include <pthread.h>

#include <system_error>
#include <utility>
#include <variant>

#include "bridge_conversions.h"
#include "pelmora_shim.h"

namespace pelmora {

namespace {

// The bridge takes NUL-terminated strings: one with a NUL inside would reach the server
// cut short (a different user, a shorter password), so such a target is not connected.
bool fitsCString(const std::string& text) { return text.find('\0') == std::string::npos; }

// A target without a domain passes, because runBridgeSession() hands that over as a null pointer
// and not as a string.
bool passableToBridge(const RdpTarget& target) {
    return fitsCString(target.host) && fitsCString(target.user) && fitsCString(target.password) &&
           (!target.domain || fitsCString(*target.domain));
}

// The caller holds lock_, which keeps the session from being freed during the call.
void sendToBridge(pelmora_session* session, const BridgeInputCall& call) {
    if (const auto* mouse = std::get_if<BridgeMouseCall>(&call)) {
        if (mouse->extended) {
            pelmora_send_mouse_ext(session, mouse->flags, mouse->x, mouse->y);
        } else {
            pelmora_send_mouse(session, mouse->flags, mouse->x, mouse->y);
        }
    } else if (const auto* wheel = std::get_if<BridgeWheelCall>(&call)) {
        pelmora_send_wheel(session, wheel->vertical, wheel->amount, wheel->x, wheel->y);
    } else if (const auto* key = std::get_if<BridgeKeyCall>(&call)) {
        pelmora_send_key(session, key->scancode, key->extended, key->down);
    } else if (const auto* unit = std::get_if<BridgeUnicodeCall>(&call)) {
        pelmora_send_unicode(session, unit->codeUnit, unit->down);
    }
}

}  // namespace

std::string freerdpVersion() { return pelmora_freerdp_version(); }

std::shared_ptr<RdpSession> RdpSession::create(RdpTarget target,
                                               std::shared_ptr<MainThreadDispatcher> dispatcher,
                                               std::weak_ptr<RdpSessionDelegate> delegate) {
    // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
    // required, as start() calls shared_from_this().
    return std::shared_ptr<RdpSession>(
        new RdpSession(std::move(target), std::move(dispatcher), std::move(delegate)));
}

RdpSession::RdpSession(RdpTarget target, std::shared_ptr<MainThreadDispatcher> dispatcher,
                       std::weak_ptr<RdpSessionDelegate> delegate)
    : target_(std::move(target)),
      notifier_(RdpNotifier::create(std::move(dispatcher), std::move(delegate))) {}

RdpSession::~RdpSession() {
    // The thread holds this object until its last step, so it has finished its work by
    // now: either it is dropping that last reference itself, or it is about to return.
    if (!thread_.joinable()) return;
    // A thread cannot join itself, and destroying a std::thread that is still joinable terminates
    // the process, so the session thread detaches itself here.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

std::weak_ptr<RdpSessionDelegate> RdpSession::delegate() const { return notifier_->delegate(); }

void RdpSession::setDelegate(std::weak_ptr<RdpSessionDelegate> delegate) {
    notifier_->setDelegate(std::move(delegate));
}

void RdpSession::start() {
    {
        std::lock_guard hold(lock_);
        // The flag is set before the thread is made, so a later call does nothing even when the
        // first one failed to get a thread.
        if (started_) return;
        started_ = true;
        try {
            thread_ = std::thread([self = shared_from_this()]() mutable {
                // Threads the RDP library starts from here inherit the name until they set
                // their own.
                (void)pthread_setname_np(pthread_self(), "pelmora.freerdp");
                self->run();
                // Drops the thread's reference at a known point. If it was the last one, the
                // destructor runs here, on the session thread, and takes its detach branch.
                self.reset();
            });
            return;
        } catch (const std::system_error&) {
            // No thread: the session ends as one whose bridge session was never created.
        }
    }
    notifier_->ended(RdpEnd::other(0));
}

void RdpSession::stop() {
    std::lock_guard hold(lock_);
    stopRequested_ = true;
    // Without a handle only the flag remains, and runBridgeSession() reads it when it publishes
    // the handle.
    if (handle_ != nullptr) pelmora_session_stop(handle_);
}

void RdpSession::send(const RdpInput& input) {
    // Converted before locking, to keep the lock short. It is then held over the whole loop, so
    // the calls of one input are not mixed with those of another send().
    const auto calls = bridgeInputCalls(input);
    std::lock_guard hold(lock_);
    if (handle_ == nullptr) return;
    for (const auto& call : calls) sendToBridge(handle_, call);
}

bool RdpSession::requestSize(int64_t width, int64_t height, int64_t scalePercent) {
    std::lock_guard hold(lock_);
    if (handle_ == nullptr) return false;
    // The bridge answers 0 for success, which becomes true here.
    return pelmora_request_size(handle_, clampUnsigned32(width), clampUnsigned32(height),
                                clampUnsigned32(scalePercent)) == 0;
}

void RdpSession::setClipboardText(const std::string& text) {
    std::lock_guard hold(lock_);
    if (handle_ == nullptr) return;
    pelmora_set_clipboard_text(handle_, text.c_str());
}

std::shared_ptr<Framebuffer> RdpSession::currentFramebuffer() const {
    return notifier_->currentFramebuffer();
}

// The argument is evaluated first, so the end is posted only after the bridge session has been
// freed.
void RdpSession::run() { notifier_->ended(runBridgeSession()); }

RdpEnd RdpSession::runBridgeSession() {
    if (!passableToBridge(target_)) return RdpEnd::other(0);

    // The strings are read only while the bridge session is created.
    pelmora_session_config config{};
    config.host = target_.host.c_str();
    config.port = target_.port;
    config.user = target_.user.c_str();
    config.password = target_.password.c_str();
    config.domain = target_.domain ? target_.domain->c_str() : nullptr;
    config.width = clampUnsigned32(target_.width);
    config.height = clampUnsigned32(target_.height);
    config.scale_percent = clampUnsigned32(target_.scalePercent);
    config.keyboard_layout = target_.layoutId;
    config.audio = rawValue(target_.audio);
    config.quality = rawValue(target_.quality);
    config.clipboard = target_.clipboard ? 1 : 0;
    config.auto_reconnect = target_.autoReconnect ? 1 : 0;
    config.h264 = target_.h264 ? 1 : 0;

    pelmora_session_callbacks callbacks{};
    // A plain pointer is enough, as the shared_ptr captured by the session thread keeps this
    // object alive until run() has returned.
    callbacks.user_data = this;
    callbacks.on_connected = onConnected;
    callbacks.on_resized = onResized;
    callbacks.on_frame = onFrame;
    callbacks.on_pointer = onPointer;
    callbacks.on_clipboard = onClipboard;
    callbacks.on_reconnecting = onReconnecting;

    pelmora_session* session = pelmora_session_new(&config, &callbacks);
    if (session == nullptr) return RdpEnd::other(0);

    bool stopAtOnce = false;
    {
        // The handle is published and the flag read in one locked step. A stop() on another thread
        // therefore either came earlier and is seen here, or comes later and finds the handle;
        // with two separate steps in the wrong order, one could fall between them and be lost.
        std::lock_guard hold(lock_);
        handle_ = session;
        stopAtOnce = stopRequested_;
    }
    // Needs no lock, because only this thread frees the session.
    if (stopAtOnce) pelmora_session_stop(session);

    uint32_t lastError = 0;
    uint32_t errorInfo = 0;
    const int32_t endCode = pelmora_session_run(session, &lastError, &errorInfo);

    bool stopped = false;
    {
        // Taking the lock waits for a bridge call still in progress on another thread, and calls
        // made afterwards find no handle. This must come before the free. A stop() that arrives
        // after this block no longer affects the reported end.
        std::lock_guard hold(lock_);
        handle_ = nullptr;
        stopped = stopRequested_;
    }
    pelmora_session_free(session);
    return RdpEnd::fromBridge(endCode, lastError, stopped);
}

// The callbacks are static because the C interface takes plain function pointers; each gets its
// object back from the user_data set in runBridgeSession().
void RdpSession::onConnected(void* user) { static_cast<RdpSession*>(user)->notifier_->connected(); }

void RdpSession::onResized(void* user, const uint8_t* pixels, uint32_t stride, uint32_t width,
                           uint32_t height) {
    static_cast<RdpSession*>(user)->notifier_->resized(pixels, stride, width, height);
}

void RdpSession::onFrame(void* user, const uint8_t* pixels, uint32_t stride, int32_t x, int32_t y,
                         int32_t width, int32_t height) {
    static_cast<RdpSession*>(user)->notifier_->frame(pixels, stride, x, y, width, height);
}

void RdpSession::onPointer(void* user, const uint8_t* image, uint32_t width, uint32_t height,
                           uint32_t hotspotX, uint32_t hotspotY) {
    static_cast<RdpSession*>(user)->notifier_->pointer(image, width, height, hotspotX, hotspotY);
}

void RdpSession::onClipboard(void* user, const char* text) {
    static_cast<RdpSession*>(user)->notifier_->clipboard(text);
}

void RdpSession::onReconnecting(void* user) { static_cast<RdpSession*>(user)->notifier_->reconnecting(); }

}  // namespace pelmora
