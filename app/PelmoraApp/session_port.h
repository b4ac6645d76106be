#pragma once
// What a session window needs of its RDP session. RdpSessionPort carries it out over an
// RdpSession; tests put a recorder in its place. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framebuffer.h"
#include "rdp_input.h"
#include "rdp_session_delegate.h"
#include "rdp_target.h"

namespace PelmoraApp {

class SessionPort {
public:
    virtual ~SessionPort() = default;

    virtual void start() = 0;
    // Asks the session to end; its end is reported to its delegate, if it still has one.
    virtual void stop() = 0;
    // From now on the session reports to nobody.
    virtual void detachDelegate() = 0;
    virtual void send(const pelmora::RdpInput& input) = 0;
    // True when the request went out.
    virtual bool requestSize(int64_t width, int64_t height, int64_t scalePercent) = 0;
    virtual void setClipboardText(const std::string& text) = 0;
    // The frame buffer of the desktop's current size, or none before the first picture.
    [[nodiscard]] virtual std::shared_ptr<pelmora::Framebuffer> currentFramebuffer() const = 0;
};

// Makes the session for a target, reporting to `delegate`; not started yet.
using SessionFactory = std::function<std::shared_ptr<SessionPort>(
    const pelmora::RdpTarget& target, std::weak_ptr<pelmora::RdpSessionDelegate> delegate)>;

}  // namespace PelmoraApp
