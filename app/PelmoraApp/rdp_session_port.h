#pragma once
// The session port over a real RdpSession, whose notifications run on the Qt main thread.

#include <memory>

#include "main_thread_dispatcher.h"
#include "rdp_session.h"
#include "session_port.h"

namespace PelmoraApp {

class RdpSessionPort final : public SessionPort {
public:
    explicit RdpSessionPort(std::shared_ptr<pelmora::RdpSession> session) : session_(std::move(session)) {}

    // The factory of the application: RdpSessions reporting through `dispatcher`.
    [[nodiscard]] static SessionFactory factory(std::shared_ptr<pelmora::MainThreadDispatcher> dispatcher);

    void start() override { session_->start(); }
    void stop() override { session_->stop(); }
    void detachDelegate() override { session_->setDelegate({}); }
    void send(const pelmora::RdpInput& input) override { session_->send(input); }
    bool requestSize(int64_t width, int64_t height, int64_t scalePercent) override {
        return session_->requestSize(width, height, scalePercent);
    }
    void setClipboardText(const std::string& text) override { session_->setClipboardText(text); }
    [[nodiscard]] std::shared_ptr<pelmora::Framebuffer> currentFramebuffer() const override {
        return session_->currentFramebuffer();
    }

private:
    const std::shared_ptr<pelmora::RdpSession> session_;
};

}  // namespace PelmoraApp
