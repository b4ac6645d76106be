// The X11 probe that the live RDP tests read input from, driven straight through XTest
// (xdotool) on an Xvfb display of its own, with no RDP in between: what the probe prints is
// what the display delivered, and nothing waits for a later event to come out.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/live_servers.h"

namespace pelmora::test {
namespace {

using namespace std::chrono_literals;

// A press and its release in one quick burst, as the RDP server injects a click: the release
// reaches the probe a few microseconds after the press. A probe that lets the release sit in
// Xlib's queue while it waits on the socket prints it only with the next event, so the last
// event of every burst must come out on its own.
TEST(X11ProbeTest, PrintsTheLastEventOfEveryBurstWithoutWaitingForMore) {
    auto display = XvfbDisplay::start(800, 600);
    ASSERT_TRUE(display) << "Xvfb did not start";
    auto probe = X11Probe::start(display->name(), "pattern");
    ASSERT_TRUE(probe) << "the X11 probe did not start";
    ASSERT_TRUE(run_x11_tool(display->name(), {"/usr/bin/xdotool", "mousemove", "123", "45"}));

    constexpr int kBursts = 600;
    bool onTime = true;
    for (int burst = 0; burst < kBursts && onTime; ++burst) {
        const std::string button = std::to_string(1 + burst % 3);
        ASSERT_TRUE(
            run_x11_tool(display->name(), {"/usr/bin/xdotool", "mousedown", button, "mouseup", button}));
        for (const char* what : {"press", "release"}) {
            const std::string expected = std::string("button ") + what + " " + button + " 123 45";
            const auto line = probe->next_line(2s);
            if (line != expected) {
                onTime = false;
                ADD_FAILURE() << "burst " << burst << ": expected \"" << expected << "\", got "
                              << (line ? "\"" + *line + "\"" : std::string("nothing within 2 s"));
                break;
            }
        }
    }
}

}  // namespace
}  // namespace pelmora::test
