#pragma once
// A session delegate for tests: writes every notification into a log and keeps the frames
// and ends it was given. It notes any call that is not made on the thread that created it,
// the thread that plays the main thread by running the ManualDispatcher.

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framebuffer.h"
#include "pixel_geometry.h"
#include "rdp_end.h"
#include "rdp_pointer.h"
#include "rdp_session_delegate.h"

namespace pelmora::test {

class SessionRecorder : public RdpSessionDelegate {
public:
    struct Frame {
        std::shared_ptr<Framebuffer> framebuffer;
        PixelRect dirty;
    };

    void rdpConnected() override { note("connected"); }
    void rdpFrame(const std::shared_ptr<Framebuffer>& framebuffer, const PixelRect& dirty) override {
        frames.push_back({framebuffer, dirty});
        note("frame");
    }
    void rdpResized(int64_t width, int64_t height) override {
        note("resized " + std::to_string(width) + "x" + std::to_string(height));
    }
    void rdpPointer(const RdpPointer& pointer) override {
        note(pointer.hidden ? "pointer hidden" : pointer.image ? "pointer image" : "pointer arrow");
    }
    void rdpClipboardText(const std::string& text) override { note("clipboard " + text); }
    void rdpReconnecting() override { note("reconnecting"); }
    void rdpEnded(const RdpEnd& end) override {
        ends.push_back(end);
        note("ended " + end.describe());
    }

    [[nodiscard]] size_t count(const std::string& entry) const {
        return static_cast<size_t>(std::count(log.begin(), log.end(), entry));
    }
    // Entries other than frames and pointer shapes, which come as the desktop pleases.
    [[nodiscard]] std::vector<std::string> milestones() const {
        std::vector<std::string> out;
        for (const auto& entry : log) {
            if (entry != "frame" && entry.rfind("pointer ", 0) != 0) out.push_back(entry);
        }
        return out;
    }

    std::vector<std::string> log;
    std::vector<Frame> frames;
    std::vector<RdpEnd> ends;
    int offMainThread = 0;

private:
    void note(std::string entry) {
        if (std::this_thread::get_id() != mainThread_) ++offMainThread;
        log.push_back(std::move(entry));
    }

    const std::thread::id mainThread_ = std::this_thread::get_id();
};

}  // namespace pelmora::test
