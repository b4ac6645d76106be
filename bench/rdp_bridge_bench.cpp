// Pictures per second that reach the screen, and CPU time per picture, for the RDP bridge
// against freerdp-shadow-cli3 sharing a display that shows a new picture every 16 ms, with
// H.264 on and off; beside FreeRDP's own client xfreerdp3 on the same server with the same
// codec settings in the same run, which is the baseline.
//
// Both sides count the same thing: pictures of the shared display that reach the screen,
// seen as a change of the stripe colour at one point of the picture whenever the screen
// changes. The bridge's screen is its frame buffer's front picture as the application's
// RdpSession delivers it: every paint copied into the frame buffer and presented by the
// frame task on a main thread, which this program plays; its CPU time is this process's.
// xfreerdp3's screen is an X display of its own; its CPU time is its process's, which
// includes putting every picture on that display (the X servers are counted on neither
// side). Each side is measured over several windows after a warm-up; the summary gives
// the median and the minimum of the windows, and the ratios of the medians.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framebuffer.h"
#include "manual_dispatcher.h"
#include "rdp_session.h"
#include "rdp_session_delegate.h"
#include "support/live_servers.h"
#include "tools/stripes.h"

namespace {

using namespace std::chrono_literals;
using namespace pelmora::test;
using pelmora::Framebuffer;
using pelmora::PixelRect;

constexpr int kWidth = 1024;
constexpr int kHeight = 768;
constexpr auto kWarmUp = 3s;  // connect and let the first full pictures pass
constexpr auto kWindow = 2s;  // one measuring window
constexpr int kWindows = 5;
// Where the pictures are told apart: inside the first stripe, away from the edges.
constexpr int kSampleX = kWidth / kStripeCount / 2;
constexpr int kSampleY = kHeight / 2;

struct Servers {
    std::unique_ptr<XvfbDisplay> display;  // what the server shares
    std::unique_ptr<X11Probe> painter;     // a new picture every 16 ms
    std::unique_ptr<ShadowServer> server;
    std::unique_ptr<XvfbDisplay> client_display;  // where xfreerdp3 draws
    std::unique_ptr<X11Probe> counter;            // counts the pictures it shows
};

struct Window {
    double fps = 0;
    double cpu_ms_per_picture = 0;
};

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds; negative when it cannot be read.
double other_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Window window_of(unsigned long pictures, double cpu_seconds, double seconds) {
    Window w;
    w.fps = static_cast<double>(pictures) / seconds;
    w.cpu_ms_per_picture = pictures > 0 ? cpu_seconds * 1000.0 / static_cast<double>(pictures) : 0;
    return w;
}

std::set<std::string> shm_entries() {
    std::set<std::string> names;
    if (DIR* dir = opendir("/dev/shm")) {
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                names.insert(entry->d_name);
            }
        }
        closedir(dir);
    }
    return names;
}

// The application's side: counts the pictures its frame notifications put on show.
class PictureCounter final : public pelmora::RdpSessionDelegate {
public:
    void rdpConnected() override { connected = true; }
    void rdpFrame(const std::shared_ptr<Framebuffer>& framebuffer, const PixelRect&) override {
        if (framebuffer->width() <= kSampleX || framebuffer->height() <= kSampleY) return;
        const uint32_t pixel = framebuffer->withPixels([](const uint8_t* pixels, size_t stride) {
            uint32_t value = 0;
            std::memcpy(&value, pixels + static_cast<size_t>(kSampleY) * stride + kSampleX * 4, 4);
            return value;
        });
        // Bytes B, G, R, X in memory: the low three bytes of the value are 0xRRGGBB.
        const int stripe = nearest_stripe_colour(pixel & 0xffffff);
        if (shown >= 0 && stripe != shown) pictures++;
        shown = stripe;
    }
    void rdpResized(int64_t, int64_t) override {}
    void rdpPointer(const pelmora::RdpPointer&) override {}
    void rdpClipboardText(const std::string&) override {}
    void rdpReconnecting() override {}
    void rdpEnded(const pelmora::RdpEnd&) override { ended = true; }

    bool connected = false;
    bool ended = false;
    unsigned long pictures = 0;

private:
    int shown = -1;
};

bool measure_bridge(const Servers& servers, bool h264, std::vector<Window>& windows) {
    auto dispatcher = std::make_shared<pelmora::ManualDispatcher>();
    auto counter = std::make_shared<PictureCounter>();
    pelmora::RdpTarget target;
    target.host = "127.0.0.1";
    target.port = servers.server->port();
    target.user = servers.server->options().user;
    target.password = servers.server->options().password;
    target.width = kWidth;
    target.height = kHeight;
    target.scalePercent = 100;
    target.audio = pelmora::AudioMode::off;
    target.quality = pelmora::QualityPreset::automatic;
    target.layoutId = 1033;
    target.h264 = h264;
    auto session = pelmora::RdpSession::create(target, dispatcher, counter);
    session->start();
    (void)dispatcher->runUntil([] { return false; },
                               std::chrono::duration_cast<std::chrono::milliseconds>(kWarmUp));
    bool ok = counter->connected;
    for (int i = 0; ok && i < kWindows; i++) {
        const unsigned long pictures0 = counter->pictures;
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        (void)dispatcher->runUntil([] { return false; },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kWindow));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        windows.push_back(window_of(counter->pictures - pictures0, process_cpu_seconds() - cpu0, seconds));
    }
    session->stop();
    if (!dispatcher->runUntil([&] { return counter->ended; }, 10s)) {
        std::fprintf(stderr, "rdp_bridge_bench: the bridge session did not end\n");
        ok = false;
    }
    return ok;
}

bool measure_xfreerdp(const Servers& servers, bool h264, std::vector<Window>& windows) {
    const ShadowOptions& o = servers.server->options();
    const std::set<std::string> shm_before = shm_entries();
    // The bridge's settings: 32 bits per pixel, connection type detected, the graphics
    // pipeline with H.264 (AVC444) on or off, RemoteFX, no clipboard, no sound.
    ChildProcess client(tied_to_this_process(
        {"/usr/bin/env", "DISPLAY=" + servers.client_display->name(), "/usr/bin/xfreerdp3",
         "/v:127.0.0.1:" + std::to_string(servers.server->port()), "/u:" + o.user, "/p:" + o.password,
         "/cert:ignore", "/size:" + std::to_string(kWidth) + "x" + std::to_string(kHeight), "/bpp:32",
         "/network:auto", h264 ? "/gfx:AVC444:on" : "/gfx:AVC420:off,AVC444:off", "+rfx", "-clipboard",
         "/audio-mode:2", "-grab-keyboard", "-grab-mouse", "/log-level:ERROR"}));
    if (!client.started()) {
        std::fprintf(stderr, "rdp_bridge_bench: xfreerdp3 did not start\n");
        return false;
    }
    std::this_thread::sleep_for(kWarmUp);
    bool ok = true;
    for (int i = 0; ok && i < kWindows; i++) {
        const auto pictures0 = servers.counter->pictures(2s);
        const double cpu0 = other_cpu_seconds(client.pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const auto pictures1 = servers.counter->pictures(2s);
        const double cpu1 = other_cpu_seconds(client.pid());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ok = pictures0 && pictures1 && cpu0 >= 0 && cpu1 >= 0;
        if (ok) windows.push_back(window_of(*pictures1 - *pictures0, cpu1 - cpu0, seconds));
    }
    if (!ok) std::fprintf(stderr, "rdp_bridge_bench: xfreerdp3 could not be measured\n");
    // Ended as a user would end it, so it disconnects and removes what it made; a kill
    // would leave its shared memory behind.
    ::kill(client.pid(), SIGTERM);
    const auto status = client.wait(10s);
    if (!status) std::fprintf(stderr, "rdp_bridge_bench: xfreerdp3 did not end on SIGTERM and was killed\n");
    for (const auto& name : shm_entries()) {
        if (!shm_before.contains(name))
            std::fprintf(stderr, "rdp_bridge_bench: xfreerdp3 left /dev/shm/%s\n", name.c_str());
    }
    return ok;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
    double fps_median = 0;
    double fps_min = 0;
    double cpu_median = 0;  // ms per picture
    double cpu_max = 0;     // the worst window
};

Summary summarize(const std::vector<Window>& windows) {
    std::vector<double> fps, cpu;
    for (const auto& w : windows) {
        fps.push_back(w.fps);
        cpu.push_back(w.cpu_ms_per_picture);
    }
    Summary s;
    s.fps_median = median(fps);
    s.fps_min = fps.empty() ? 0 : *std::min_element(fps.begin(), fps.end());
    s.cpu_median = median(cpu);
    s.cpu_max = cpu.empty() ? 0 : *std::max_element(cpu.begin(), cpu.end());
    return s;
}

}  // namespace

int main() {
    Servers s;
    s.display = XvfbDisplay::start(kWidth, kHeight);
    if (s.display) s.painter = X11Probe::start(s.display->name(), "animate", 16);
    if (s.painter) s.server = ShadowServer::start(*s.display, ShadowOptions{});
    s.client_display = XvfbDisplay::start(kWidth + 64, kHeight + 64);
    if (s.client_display)
        s.counter = X11Probe::start_counting_pictures(s.client_display->name(), kSampleX, kSampleY);
    if (!s.server || !s.counter) {
        std::fprintf(stderr, "rdp_bridge_bench: the test servers did not start\n");
        return 1;
    }
    std::map<std::string, Summary> results;
    bool ok = true;
    for (bool h264 : {false, true}) {
        for (bool bridge : {true, false}) {
            std::vector<Window> windows;
            const bool measured =
                bridge ? measure_bridge(s, h264, windows) : measure_xfreerdp(s, h264, windows);
            ok = ok && measured;
            const std::string name =
                std::string(bridge ? "bridge" : "xfreerdp3") + " h264:" + (h264 ? "on" : "off");
            std::printf("%-20s", name.c_str());
            for (const auto& w : windows) std::printf("  %5.1f fps %6.2f ms", w.fps, w.cpu_ms_per_picture);
            std::printf("\n");
            std::fflush(stdout);
            if (measured) results[name] = summarize(windows);
        }
    }

    std::printf(
        "\nRDP bridge against xfreerdp3 on the same shadow server, same run (%d windows of %lld s):\n",
        kWindows, static_cast<long long>(kWindow.count()));
    std::printf("  %-30s %12s %12s %8s\n", "measure", "bridge", "xfreerdp3", "ratio");
    for (const char* h : {"off", "on"}) {
        const auto b = results.find(std::string("bridge h264:") + h);
        const auto x = results.find(std::string("xfreerdp3 h264:") + h);
        if (b == results.end() || x == results.end()) continue;
        const auto row = [&](const char* what, double ours, double base) {
            const std::string label = std::string(what) + ", h264 " + h;
            std::printf("  %-30s %12.2f %12.2f %8.2f\n", label.c_str(), ours, base,
                        base > 0 ? ours / base : 0);
        };
        row("pictures/s median", b->second.fps_median, x->second.fps_median);
        row("pictures/s min", b->second.fps_min, x->second.fps_min);
        row("CPU ms/picture median", b->second.cpu_median, x->second.cpu_median);
        row("CPU ms/picture worst", b->second.cpu_max, x->second.cpu_max);
    }
    std::printf(
        "  (pictures/s ratio > 1: the bridge shows more of the display's pictures; CPU ratio < 1: it\n"
        "   spends less CPU time per picture; xfreerdp3's time includes drawing into its X window)\n");
    return ok ? 0 : 1;
}
