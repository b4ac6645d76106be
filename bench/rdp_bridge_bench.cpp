// Frames per second decoded into the frame buffer, and CPU time per frame, for the RDP
// bridge against freerdp-shadow-cli3 sharing a display that repaints itself continuously,
// with H.264 on and off; beside FreeRDP's own client xfreerdp3 on the same server in the
// same run, which is the baseline: the summary gives the bridge's figures as ratios to it.
//
// The bridge's frames are its frame callbacks; its CPU time is this process's (the bridge
// is the only thing running in it during a measurement). xfreerdp3's frames are the bursts
// of drawing it makes on an X display of its own; its CPU time is its process's, which
// includes putting every frame on that display.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "pelmora_shim.h"
#include "support/live_servers.h"

namespace {

using namespace std::chrono_literals;
using namespace pelmora::test;

constexpr int kWidth = 1024;
constexpr int kHeight = 768;
constexpr auto kWarmUp = 3s;  // connect and let the first full pictures pass
constexpr auto kWindow = 6s;  // one measurement

struct Servers {
    std::unique_ptr<XvfbDisplay> display;  // what the server shares
    std::unique_ptr<X11Probe> painter;     // repaints it every 16 ms
    std::unique_ptr<ShadowServer> server;
    std::unique_ptr<XvfbDisplay> client_display;  // where xfreerdp3 draws
    std::unique_ptr<X11Probe> counter;            // counts what it draws
};
Servers* servers = nullptr;

struct Figures {
    double fps = 0;
    double cpu_ms_per_frame = 0;
};
std::map<std::string, Figures> results;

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

void report(benchmark::State& state, const std::string& name, double frames, double cpu, double seconds) {
    Figures f;
    f.fps = frames / seconds;
    f.cpu_ms_per_frame = frames > 0 ? cpu * 1000.0 / frames : 0;
    results[name] = f;
    state.counters["fps"] = f.fps;
    state.counters["cpu_ms_per_frame"] = f.cpu_ms_per_frame;
    state.counters["cpu_cores"] = cpu / seconds;
}

void bridge(benchmark::State& state) {
    const bool h264 = state.range(0) != 0;
    std::atomic<int> frames{0};
    std::atomic<int> connected{0};
    for (auto _ : state) {
        pelmora_session_config config{};
        config.host = "127.0.0.1";
        config.port = servers->server->port();
        config.user = servers->server->options().user.c_str();
        config.password = servers->server->options().password.c_str();
        config.width = kWidth;
        config.height = kHeight;
        config.scale_percent = 100;
        config.keyboard_layout = 1033;
        config.audio = PELMORA_AUDIO_OFF;
        config.h264 = h264 ? 1 : 0;
        pelmora_session_callbacks callbacks{};
        struct Counters {
            std::atomic<int>* frames;
            std::atomic<int>* connected;
        } counters{&frames, &connected};
        callbacks.user_data = &counters;
        callbacks.on_connected = [](void* user) { (*static_cast<Counters*>(user)->connected)++; };
        callbacks.on_frame = [](void* user, const uint8_t*, uint32_t, int32_t, int32_t, int32_t, int32_t) {
            (*static_cast<Counters*>(user)->frames)++;
        };
        pelmora_session* session = pelmora_session_new(&config, &callbacks);
        if (!session) {
            state.SkipWithError("pelmora_session_new failed");
            return;
        }
        std::thread run([session] { (void)pelmora_session_run(session, nullptr, nullptr); });
        std::this_thread::sleep_for(kWarmUp);
        if (connected == 0) {
            pelmora_session_stop(session);
            run.join();
            pelmora_session_free(session);
            state.SkipWithError("the bridge did not connect");
            return;
        }
        const int frames0 = frames;
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const int frames1 = frames;
        const double cpu1 = process_cpu_seconds();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        pelmora_session_stop(session);
        run.join();
        pelmora_session_free(session);
        report(state, std::string("bridge/h264:") + (h264 ? "on" : "off"), frames1 - frames0, cpu1 - cpu0,
               seconds);
    }
}

void xfreerdp(benchmark::State& state) {
    const bool h264 = state.range(0) != 0;
    for (auto _ : state) {
        const ShadowOptions& o = servers->server->options();
        ChildProcess client(tied_to_this_process(
            {"/usr/bin/env", "DISPLAY=" + servers->client_display->name(), "/usr/bin/xfreerdp3",
             "/v:127.0.0.1:" + std::to_string(servers->server->port()), "/u:" + o.user, "/p:" + o.password,
             "/cert:ignore", "/size:" + std::to_string(kWidth) + "x" + std::to_string(kHeight),
             "/audio-mode:2", "/network:auto", "-grab-keyboard", "-grab-mouse", "/log-level:ERROR",
             h264 ? "/gfx:AVC444:on" : "/gfx:AVC420:off,AVC444:off"}));
        if (!client.started()) {
            state.SkipWithError("xfreerdp3 did not start");
            return;
        }
        std::this_thread::sleep_for(kWarmUp);
        const auto bursts0 = servers->counter->bursts(2s);
        const double cpu0 = other_cpu_seconds(client.pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const auto bursts1 = servers->counter->bursts(2s);
        const double cpu1 = other_cpu_seconds(client.pid());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        client.kill_now();
        if (!bursts0 || !bursts1 || cpu0 < 0 || cpu1 < 0) {
            state.SkipWithError("xfreerdp3 could not be measured");
            return;
        }
        report(state, std::string("xfreerdp3/h264:") + (h264 ? "on" : "off"),
               static_cast<double>(*bursts1 - *bursts0), cpu1 - cpu0, seconds);
    }
}

void print_ratios() {
    std::printf("\nRDP bridge against xfreerdp3 on the same shadow server, same run:\n");
    std::printf("  %-6s %10s %10s %12s %12s %10s %12s\n", "h264", "bridge fps", "xfreerdp", "fps ratio",
                "bridge ms/f", "xfreerdp", "CPU ratio");
    for (const char* h : {"off", "on"}) {
        auto b = results.find(std::string("bridge/h264:") + h);
        auto x = results.find(std::string("xfreerdp3/h264:") + h);
        if (b == results.end() || x == results.end()) continue;
        const Figures& bf = b->second;
        const Figures& xf = x->second;
        std::printf("  %-6s %10.1f %10.1f %12.2f %12.2f %10.2f %12.2f\n", h, bf.fps, xf.fps,
                    xf.fps > 0 ? bf.fps / xf.fps : 0, bf.cpu_ms_per_frame, xf.cpu_ms_per_frame,
                    xf.cpu_ms_per_frame > 0 ? bf.cpu_ms_per_frame / xf.cpu_ms_per_frame : 0);
    }
    std::printf(
        "  (fps ratio > 1: the bridge decodes more frames; CPU ratio < 1: it spends less\n"
        "   CPU time per frame; xfreerdp3's time includes drawing into its X window)\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Servers s;
    s.display = XvfbDisplay::start(kWidth, kHeight);
    if (s.display) s.painter = X11Probe::start(s.display->name(), "animate", 16);
    if (s.painter) s.server = ShadowServer::start(*s.display, ShadowOptions{});
    s.client_display = XvfbDisplay::start(kWidth + 64, kHeight + 64);
    if (s.client_display) s.counter = X11Probe::start(s.client_display->name(), "count");
    if (!s.server || !s.counter) {
        std::fprintf(stderr, "rdp_bridge_bench: the test servers did not start\n");
        return 1;
    }
    servers = &s;
    for (int h264 : {0, 1}) {
        benchmark::RegisterBenchmark("bridge", bridge)
            ->Arg(h264)
            ->ArgName("h264")
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("xfreerdp3", xfreerdp)
            ->Arg(h264)
            ->ArgName("h264")
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    servers = nullptr;
    return 0;
}
