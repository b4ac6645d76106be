#pragma once
// A session port that records what a window does with it, for the view's and the window's
// tests. Its frame buffer is whatever the test puts there.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session_port.h"

namespace PelmoraApp::test {

struct SizeRequest {
    int64_t width = 0;
    int64_t height = 0;
    int64_t scalePercent = 0;
    friend bool operator==(const SizeRequest&, const SizeRequest&) = default;
};

class RecordingSession final : public SessionPort {
public:
    RecordingSession() = default;
    RecordingSession(pelmora::RdpTarget target, std::weak_ptr<pelmora::RdpSessionDelegate> delegate)
        : target(std::move(target)), delegate(std::move(delegate)) {}

    void start() override { ++starts; }
    void stop() override {
        ++stops;
        if (onStop) onStop();
    }
    void detachDelegate() override {
        delegate.reset();
        detachedBeforeStop = stops == 0;
    }
    void send(const pelmora::RdpInput& input) override { inputs.push_back(input); }
    bool requestSize(int64_t width, int64_t height, int64_t scalePercent) override {
        sizeRequests.push_back({width, height, scalePercent});
        return true;
    }
    void setClipboardText(const std::string& text) override { clipboard.push_back(text); }
    [[nodiscard]] std::shared_ptr<pelmora::Framebuffer> currentFramebuffer() const override {
        return framebuffer;
    }

    // The inputs recorded since the last call.
    std::vector<pelmora::RdpInput> takeInputs() { return std::exchange(inputs, {}); }

    pelmora::RdpTarget target;
    std::weak_ptr<pelmora::RdpSessionDelegate> delegate;
    std::shared_ptr<pelmora::Framebuffer> framebuffer;
    std::vector<pelmora::RdpInput> inputs;
    std::vector<SizeRequest> sizeRequests;
    std::vector<std::string> clipboard;
    std::function<void()> onStop;  // runs at every stop
    int starts = 0;
    int stops = 0;
    bool detachedBeforeStop = false;
};

}  // namespace PelmoraApp::test
