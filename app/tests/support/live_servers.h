#pragma once
// Real RDP peers for the bridge's live tests and benchmarks, all on 127.0.0.1: an Xvfb
// display of its own, freerdp-shadow-cli3 sharing it, the X11 probe drawing on it, and a
// TCP proxy that can cut its connections. Every wait is bounded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace pelmora::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
uint16_t pick_free_port();

// Polls until a TCP connection to 127.0.0.1:port succeeds.
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout);

// The command line with a guard in front that kills the program when the test process
// dies without cleaning up (a crash, a kill by the test driver's time-out).
std::vector<std::string> tied_to_this_process(std::vector<std::string> argv);

// Runs an X11 tool with DISPLAY set; its output, or nothing when it failed or overran.
std::optional<std::string> run_x11_tool(const std::string& display, std::vector<std::string> argv,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// An Xvfb server on a display number it picks itself.
class XvfbDisplay {
public:
    static std::unique_ptr<XvfbDisplay> start(int width, int height);
    [[nodiscard]] const std::string& name() const { return name_; }  // ":N"

private:
    explicit XvfbDisplay(std::unique_ptr<ChildProcess> process, std::string name)
        : process_(std::move(process)), name_(std::move(name)) {}
    std::unique_ptr<ChildProcess> process_;
    std::string name_;
};

struct ShadowOptions {
    bool nla = true;  // NLA with a SAM file holding user/password; else TLS without auth
    std::string user = "pelmora";
    std::string password = "Secr3t-pelmora";
};

// freerdp-shadow-cli3 sharing an Xvfb display on 127.0.0.1:port.
class ShadowServer {
public:
    static std::unique_ptr<ShadowServer> start(const XvfbDisplay& display, const ShadowOptions& options);
    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] const ShadowOptions& options() const { return options_; }

private:
    ShadowServer() = default;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
    ShadowOptions options_;
};

// The X11 probe program (see tools/x11_probe.cpp) running on a display.
class X11Probe {
public:
    // mode "pattern", "animate" or "count"; interval only for "animate".
    static std::unique_ptr<X11Probe> start(const std::string& display, const std::string& mode,
                                           int interval_ms = 0);
    // The next event line the probe printed, within the timeout.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
        return process_->read_line(timeout);
    }
    // "pictures" mode, sampling x, y of the largest window on the display.
    static std::unique_ptr<X11Probe> start_counting_pictures(const std::string& display, int x, int y);
    // "count" mode: the number of drawing bursts seen so far.
    std::optional<unsigned long> bursts(std::chrono::milliseconds timeout);
    // "pictures" mode: the number of new pictures seen so far.
    std::optional<unsigned long> pictures(std::chrono::milliseconds timeout);
    // Waits for a line that starts with `prefix`, skipping others.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout);

private:
    explicit X11Probe(std::unique_ptr<ChildProcess> process) : process_(std::move(process)) {}
    static std::unique_ptr<X11Probe> launch(std::vector<std::string> argv);
    std::optional<unsigned long> count(const std::string& name, std::chrono::milliseconds timeout);
    std::unique_ptr<ChildProcess> process_;
};

// Probe colours (0xRRGGBB) of the four quadrants: top left, top right, bottom left, bottom
// right.
inline constexpr uint32_t kQuadrantColours[4] = {0xE02020, 0x20C040, 0x2040E0, 0xF0D020};

// A TCP proxy from 127.0.0.1:port() to 127.0.0.1:target. cut() closes every connection it
// carries at that moment; later connections are carried as usual.
class CuttingProxy {
public:
    explicit CuttingProxy(uint16_t target);
    ~CuttingProxy();
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;
    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] bool ok() const { return listen_fd_ >= 0; }
    void cut();
    // Connections carried to the target.
    [[nodiscard]] int accepted() const { return accepted_.load(); }
    // Connections that came, carried or (with the target gone) closed at once.
    [[nodiscard]] int attempts() const { return attempts_.load(); }

private:
    void run();
    uint16_t target_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> cut_requested_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> attempts_{0};
    std::thread thread_;
};

}  // namespace pelmora::test
