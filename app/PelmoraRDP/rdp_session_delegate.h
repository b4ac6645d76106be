#pragma once
// Who hears from an RDP session. Every operation is called on the main thread, through
// the session's MainThreadDispatcher; the session holds its delegate weakly, so a
// notification that arrives after the delegate is gone is dropped.

#include <cstdint>
#include <memory>
#include <string>

#include "pixel_geometry.h"
#include "rdp_end.h"
#include "rdp_pointer.h"

namespace pelmora {

class Framebuffer;

class RdpSessionDelegate {
public:
    virtual ~RdpSessionDelegate() = default;

    // The remote desktop is up (again, after a reconnection).
    virtual void rdpConnected() = 0;
    // A new picture is in the frame buffer's front surface; `dirty` covers everything that
    // changed since the previous notification.
    virtual void rdpFrame(const std::shared_ptr<Framebuffer>& framebuffer, const PixelRect& dirty) = 0;
    // The desktop has a new size and a new frame buffer, available from currentFramebuffer.
    virtual void rdpResized(int64_t width, int64_t height) = 0;
    // The remote pointer shape changed.
    virtual void rdpPointer(const RdpPointer& pointer) = 0;
    // The remote clipboard holds this text.
    virtual void rdpClipboardText(const std::string& text) = 0;
    // The network failed and an automatic reconnection starts.
    virtual void rdpReconnecting() = 0;
    // The session is over; nothing follows.
    virtual void rdpEnded(const RdpEnd& end) = 0;
};

}  // namespace pelmora
