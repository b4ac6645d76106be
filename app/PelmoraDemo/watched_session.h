#pragma once
// The application's RDP session, with what its window asked of it written down: the keys and
// pointer events sent, and each desktop size asked for, with its time on the road's clock.

#include <QElapsedTimer>

#include <memory>
#include <vector>

#include "session_port.h"

namespace PelmoraDemo {

class WatchedSession final : public PelmoraApp::SessionPort {
public:
    struct SizeRequest {
        int64_t width, height, scalePercent;
        qint64 atMs;  // on the road's clock
    };

    WatchedSession(std::shared_ptr<PelmoraApp::SessionPort> inner, const QElapsedTimer& clock)
        : inner_(std::move(inner)), clock_(clock) {}

    void start() override { inner_->start(); }
    void stop() override { inner_->stop(); }
    void detachDelegate() override { inner_->detachDelegate(); }
    void send(const pelmora::RdpInput& input) override {
        inputs.push_back(input);
        inner_->send(input);
    }
    bool requestSize(int64_t width, int64_t height, int64_t scalePercent) override {
        sizeRequests.push_back({width, height, scalePercent, clock_.elapsed()});
        return inner_->requestSize(width, height, scalePercent);
    }
    void setClipboardText(const std::string& text) override { inner_->setClipboardText(text); }
    [[nodiscard]] std::shared_ptr<pelmora::Framebuffer> currentFramebuffer() const override {
        return inner_->currentFramebuffer();
    }

    std::vector<SizeRequest> sizeRequests;
    std::vector<pelmora::RdpInput> inputs;

private:
    std::shared_ptr<PelmoraApp::SessionPort> inner_;
    const QElapsedTimer& clock_;
};

}  // namespace PelmoraDemo
