// The cost of one dirty rectangle in the frame buffer: copying it from the RDP library's
// picture into the back picture and presenting, beside a plain memcpy of the same number
// of bytes measured in the same run. Prints each as a ratio to its memcpy at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framebuffer.h"

namespace {

using pelmora::Framebuffer;
using pelmora::PixelRect;
using pelmora::PixelSource;

struct Shape {
    const char* name;
    int64_t width;
    int64_t height;
};

constexpr Shape shapes[] = {
    {"16x16", 16, 16},
    {"256x256", 256, 256},
    {"1920x1080", 1920, 1080},
    {"3840x2160", 3840, 2160},
};

size_t rectBytes(const Shape& shape) { return static_cast<size_t>(shape.width * shape.height * 4); }

void memcpyOfTheSameBytes(benchmark::State& state, Shape shape) {
    std::vector<uint8_t> from(rectBytes(shape), 0x5a);
    std::vector<uint8_t> to(rectBytes(shape), 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rectBytes(shape)));
}

// The desktop is at least 1920 × 1080; small rectangles sit off its corner, as paints do.
void writeAndPresent(benchmark::State& state, Shape shape) {
    const int64_t width = std::max<int64_t>(shape.width, 1920);
    const int64_t height = std::max<int64_t>(shape.height, 1080);
    const size_t stride = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> picture(stride * static_cast<size_t>(height), 0x5a);
    const PixelSource source{picture.data(), stride, width, height};
    auto framebuffer = Framebuffer::create(width, height);
    if (!framebuffer) {
        state.SkipWithError("no frame buffer");
        return;
    }
    const PixelRect rect{(width - shape.width) / 3, (height - shape.height) / 3, shape.width, shape.height};
    for (auto _ : state) {
        framebuffer->write(source, rect);
        auto shown = framebuffer->present();
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rectBytes(shape)));
}

// Collects the median of each benchmark while the console shows everything.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred) {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;  // nanoseconds per iteration
};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& shape : shapes) {
        for (auto [kind, body] :
             {std::pair{"memcpy", &memcpyOfTheSameBytes}, {"write+present", &writeAndPresent}}) {
            benchmark::RegisterBenchmark((std::string(kind) + "/" + shape.name).c_str(), body, shape)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kNanosecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "\nwrite+present per dirty rectangle, as a multiple of memcpy of the same bytes "
        "(medians)\n");
    std::printf("%-12s %16s %16s %8s\n", "rectangle", "memcpy ns", "write+present ns", "ratio");
    for (const auto& shape : shapes) {
        const auto base = reporter.medians.find(std::string("memcpy/") + shape.name);
        const auto cost = reporter.medians.find(std::string("write+present/") + shape.name);
        if (base == reporter.medians.end() || cost == reporter.medians.end()) continue;
        std::printf("%-12s %16.1f %16.1f %8.2f\n", shape.name, base->second, cost->second,
                    cost->second / base->second);
    }
    return 0;
}
