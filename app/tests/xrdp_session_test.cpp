// The bridge against xrdp with xorgxrdp on 127.0.0.1: clipboard text both ways with
// non-ASCII text, a display-control resize and pointer shapes. Skipped, with the reason,
// where xrdp cannot run (not root, xrdp missing, another session manager running).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "pelmora_shim.h"
#include "support/session_runner.h"
#include "support/xrdp_server.h"

namespace {

using namespace std::chrono_literals;
using namespace pelmora::test;

class XrdpTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        server_ = XrdpServer::start(why);
        if (!server_) GTEST_SKIP() << "xrdp cannot run here: " << why;
    }

    void connect() {
        pelmora_session_config config =
            loopback_config(server_->port(), server_->user().c_str(), server_->password().c_str());
        config.width = 1024;
        config.height = 768;
        runner_ = std::make_unique<SessionRunner>(config);
        ASSERT_TRUE(runner_->created());
        runner_->start();
        ASSERT_TRUE(runner_->wait_connected(1, 30s))
            << "ended with " << runner_->wait_end(0ms).value_or(-1) << ", last error 0x" << std::hex
            << runner_->last_error();
        ASSERT_TRUE(server_->wait_session_display(20s)) << "the session never started";
    }

    void TearDown() override {
        if (runner_) {
            runner_->stop();
            auto code = runner_->wait_end(10s);
            ASSERT_TRUE(code.has_value());
            EXPECT_EQ(*code, PELMORA_END_CANCELLED) << "last error 0x" << std::hex << runner_->last_error()
                                                    << ", error info 0x" << runner_->error_info();
        }
        if (server_ && HasFailure()) {
            std::cerr << server_->log_tails();
        }
        runner_.reset();
        server_.reset();
    }

    // Polls the session's X clipboard until it holds `text`; `last` gets what it held.
    // xrdp's channel server ends a text that does not end in a newline with one.
    bool session_clipboard_becomes(const std::string& text, std::string& last) {
        for (int i = 0; i < 40; i++) {
            auto got = server_->run_in_session({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, "", 2s);
            last = got.value_or("<nothing>");
            if (got && (*got == text || *got == text + "\n")) return true;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }

    std::string resize_once();

    std::unique_ptr<XrdpServer> server_;
    std::unique_ptr<SessionRunner> runner_;
};

TEST_F(XrdpTest, ClipboardTextBothWays) {
    ASSERT_NO_FATAL_FAILURE(connect());
    // Local to remote: the bridge announces its text, the session reads it as UTF-8.
    const std::string local =
        "Gr\xC3\xBC\xC3\x9F"
        "e aus \xE6\x9D\xB1\xE4\xBA\xAC \xE2\x9C\x93";
    pelmora_set_clipboard_text(runner_->session(), local.c_str());
    std::string held;
    EXPECT_TRUE(session_clipboard_becomes(local, held)) << "the session's clipboard held \"" << held << "\"";

    // Remote to local: a program in the session takes the clipboard; the bridge hands the
    // text to the application.
    const std::string remote =
        "\xC3\x9Cn\xC3\xAF"
        "c\xC3\xB6"
        "d\xC3\xA9 \xE2\x87\x84 "
        "\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88";
    auto owner = server_->spawn_in_session({"/usr/bin/xclip", "-i", "-selection", "clipboard", "-quiet"});
    ASSERT_TRUE(owner->started());
    ASSERT_TRUE(owner->write_stdin(remote));
    owner->close_stdin();
    bool arrived = false;
    for (int i = 0; i < 40 && !arrived; i++) {
        auto texts = runner_->clipboard_texts();
        arrived = std::find(texts.begin(), texts.end(), remote) != texts.end();
        if (!arrived) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(arrived) << "the session's clipboard text never reached the bridge";
}

// One resize from 1024 x 768 to 800 x 600; empty when it all went well, "dropped" when
// xrdp ended the session for its own shared-memory fault, else what went wrong.
std::string XrdpTest::resize_once() {
    auto sizes = runner_->sizes();
    if (sizes.empty() || sizes.back() != std::make_pair(1024u, 768u)) return "not 1024 x 768 at first";
    // The channel needs the server's capabilities first: until then requests fail.
    int result = -1;
    for (int i = 0; i < 40 && result != 0; i++) {
        result = pelmora_request_size(runner_->session(), 801, 600, 100);
        if (result != 0) std::this_thread::sleep_for(250ms);
    }
    if (result != 0) return "display control never accepted a layout";
    const int frames_before = runner_->frame_count();
    bool resized = false;
    for (int i = 0; i < 40 && !resized; i++) {
        sizes = runner_->sizes();
        resized = std::find(sizes.begin(), sizes.end(), std::make_pair(800u, 600u)) != sizes.end();
        if (!resized) std::this_thread::sleep_for(250ms);
    }
    if (!resized) return "the desktop never took the even width 800 x 600";
    // The session's X screen followed, and painting goes on at the new size.
    bool screen = false;
    for (int i = 0; i < 20 && !screen; i++) {
        auto info = server_->run_in_session({"/usr/bin/xdpyinfo"});
        screen = info && info->find("dimensions:    800x600 pixels") != std::string::npos;
        if (!screen) std::this_thread::sleep_for(250ms);
    }
    if (!screen) return "the session's X screen is not 800x600";
    if (!server_->run_in_session({"/usr/bin/xsetroot", "-solid", "#3060C0"})) return "xsetroot failed";
    const bool painted = runner_->wait_frames(frames_before + 1, 10s) &&
                         runner_->wait_for_pixels({{{400, 300}, 0x3060C0}, {{790, 590}, 0x3060C0}}, 8, 10s);
    if (painted) return "";
    const auto end = runner_->wait_end(0ms);
    if (end == PELMORA_END_SERVER_ENDED &&
        server_->log_tails().find("Can't attach to shared memory") != std::string::npos)
        return "dropped";
    return "no picture at the new size";
}

// xrdp 0.9 with xorgxrdp sometimes fails to attach the shared memory of the resized screen
// on a loaded machine and ends the session; that fault is xrdp's, so the resize is tried
// again on a new session.
TEST_F(XrdpTest, DisplayControlResize) {
    std::string outcome;
    for (int attempt = 0; attempt < 3; attempt++) {
        ASSERT_NO_FATAL_FAILURE(connect());
        outcome = resize_once();
        if (outcome != "dropped") break;
        std::cerr << "xrdp ended the session after the resize (its shared memory); again\n";
        runner_.reset();
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(outcome, "");
}

TEST_F(XrdpTest, PointerShapesArrivePremultiplied) {
    ASSERT_NO_FATAL_FAILURE(connect());
    const size_t before = runner_->pointers().size();
    ASSERT_TRUE(server_->run_in_session({"/usr/bin/xsetroot", "-cursor_name", "watch"}));
    bool changed = false;
    for (int i = 0; i < 40 && !changed; i++) {
        changed = runner_->pointers().size() > before;
        if (!changed) std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(changed) << "no pointer update after the session's cursor changed";
    const PointerShape shape = runner_->pointers().back();
    ASSERT_FALSE(shape.is_default);
    ASSERT_FALSE(shape.hidden);
    ASSERT_GT(shape.width, 0u);
    ASSERT_GT(shape.height, 0u);
    ASSERT_EQ(shape.rgba.size(), size_t{shape.width} * shape.height * 4);
    EXPECT_LT(shape.hotspot_x, shape.width);
    EXPECT_LT(shape.hotspot_y, shape.height);
    size_t opaque = 0;
    for (size_t i = 0; i < shape.rgba.size(); i += 4) {
        const uint8_t a = shape.rgba[i + 3];
        EXPECT_LE(shape.rgba[i], a);
        EXPECT_LE(shape.rgba[i + 1], a);
        EXPECT_LE(shape.rgba[i + 2], a);
        if (a == 255) opaque++;
    }
    EXPECT_GT(opaque, 0u) << "an invisible pointer";
}

}  // namespace
