// The cost of dirty rectangles in the frame buffer: copying them from the RDP library's
// picture into the back picture and presenting, beside a strided row-by-row copy of the
// same rectangles measured in the same run. The baseline copies from the same desktop into
// the frame buffer's own two pictures, in turn as the double buffer does, so the caches
// and the TLB see the same memory on both sides; one contiguous
// memcpy of the same byte count would take other paths in the C library and is no measure
// of a rectangle copy. Prints each as a ratio to its baseline at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framebuffer.h"
#include "pixel_buffer.h"

namespace {

using pelmora::Framebuffer;
using pelmora::PixelBuffer;
using pelmora::PixelRect;
using pelmora::PixelSource;

struct Shape {
    const char* name;
    int64_t width;   // of each rectangle
    int64_t height;  // of each rectangle
    int count;       // rectangles painted per frame
    bool scattered;  // spread over the desktop rather than side by side
};

constexpr Shape shapes[] = {
    {"16x16", 16, 16, 1, false},
    {"256x256", 256, 256, 1, false},
    {"1920x1080", 1920, 1080, 1, false},
    {"3840x2160", 3840, 2160, 1, false},
    // A frame of many small updates: the tiles of one codec update, side by side ...
    {"64 tiles 16x16", 16, 16, 64, false},
    // ... and updates spread over a quarter of the desktop (text, a cursor trail).
    {"64 spread 16x16", 16, 16, 64, true},
};

// The desktop is at least 1920 × 1080, with the library's stride of width × 4; rectangles
// lie off its corner, as paints do.
struct Desktop {
    int64_t width;
    int64_t height;
    size_t stride;
    std::vector<uint8_t> picture;
    std::vector<PixelRect> rects;

    explicit Desktop(const Shape& shape)
        : width(std::max<int64_t>(shape.width, 1920)),
          height(std::max<int64_t>(shape.height, 1080)),
          stride(static_cast<size_t>(width) * 4),
          picture(stride * static_cast<size_t>(height), 0x5a) {
        const int64_t left = (width - shape.width) / 3;
        const int64_t top = (height - shape.height) / 3;
        const int across = 8;
        const int64_t stepX = shape.scattered ? width / 2 / across : shape.width;
        const int64_t stepY = shape.scattered ? height / 2 / across : shape.height;
        for (int i = 0; i < shape.count; ++i) {
            rects.push_back(
                {left + (i % across) * stepX, top + (i / across) * stepY, shape.width, shape.height});
        }
    }
    [[nodiscard]] PixelSource source() const { return {picture.data(), stride, width, height}; }
};

int64_t frameBytes(const Shape& shape) { return shape.width * shape.height * 4 * shape.count; }

void copyRows(uint8_t* to, size_t toStride, const uint8_t* from, size_t fromStride, const PixelRect& rect) {
    const size_t column = static_cast<size_t>(rect.x) * 4;
    const size_t rowBytes = static_cast<size_t>(rect.width) * 4;
    for (int64_t y = rect.y; y < rect.maxY(); ++y) {
        const auto row = static_cast<size_t>(y);
        std::memcpy(to + row * toStride + column, from + row * fromStride + column, rowBytes);
    }
}

// A shape's desktop and frame buffer, made once and shared by the baseline and every way
// of writing: all copy from the same picture into the same two pictures, the frame
// buffer's own, so where the memory happens to lie (its pages, cache sets, offsets
// between source and destination rows) weighs on both sides alike.
struct Scene {
    explicit Scene(const Shape& shape) : desktop(shape) {
        framebuffer = Framebuffer::create(desktop.width, desktop.height);
        if (!framebuffer) return;
        const PixelRect corner{0, 0, 1, 1};
        for (auto& picture : pictures) {
            // The baseline writes where the frame buffer would, with no other thread about.
            picture = framebuffer->withPixels(
                [](const uint8_t* pixels, size_t) { return const_cast<uint8_t*>(pixels); });
            framebuffer->write(desktop.source(), corner);
            (void)framebuffer->present();
        }
    }
    Desktop desktop;
    std::shared_ptr<Framebuffer> framebuffer;  // null when it could not be made
    std::array<uint8_t*, 2> pictures{};
};

Scene& sceneFor(const Shape& shape) {
    static std::map<std::string, std::unique_ptr<Scene>> scenes;
    auto& scene = scenes[shape.name];
    if (!scene) scene = std::make_unique<Scene>(shape);
    return *scene;
}

void stridedCopy(benchmark::State& state, Shape shape) {
    const Scene& scene = sceneFor(shape);
    if (!scene.framebuffer) {
        state.SkipWithError("no frame buffer");
        return;
    }
    const Desktop& desktop = scene.desktop;
    const size_t toStride = scene.framebuffer->stride();
    int back = 0;
    for (auto _ : state) {
        for (const auto& rect : desktop.rects) {
            copyRows(scene.pictures[back], toStride, desktop.picture.data(), desktop.stride, rect);
        }
        back = 1 - back;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * frameBytes(shape));
}

enum class Calls {
    eachThenPresent,   // one write per rectangle, then present(): the bridge's paints
    batchThenPresent,  // one write of the frame's rectangles, then present()
    oneCall,           // writeAndPresent() of the frame's rectangles
};

void writeAndPresent(benchmark::State& state, Shape shape, Calls calls) {
    Scene& scene = sceneFor(shape);
    if (!scene.framebuffer) {
        state.SkipWithError("no frame buffer");
        return;
    }
    const Desktop& desktop = scene.desktop;
    const PixelSource source = desktop.source();
    Framebuffer* framebuffer = scene.framebuffer.get();
    for (auto _ : state) {
        std::optional<Framebuffer::Presentation> shown;
        switch (calls) {
            case Calls::eachThenPresent:
                for (const auto& rect : desktop.rects) framebuffer->write(source, rect);
                shown = framebuffer->present();
                break;
            case Calls::batchThenPresent:
                framebuffer->write(source, desktop.rects);
                shown = framebuffer->present();
                break;
            case Calls::oneCall: shown = framebuffer->writeAndPresent(source, desktop.rects); break;
        }
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(state.iterations() * frameBytes(shape));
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

struct Kind {
    const char* name;
    void (*body)(benchmark::State&, Shape);
};

constexpr Kind baseline{"strided copy", &stridedCopy};
constexpr Kind kinds[] = {
    {"write+present",
     [](benchmark::State& state, Shape shape) { writeAndPresent(state, shape, Calls::eachThenPresent); }},
    {"batch+present",
     [](benchmark::State& state, Shape shape) { writeAndPresent(state, shape, Calls::batchThenPresent); }},
    {"writeAndPresent",
     [](benchmark::State& state, Shape shape) { writeAndPresent(state, shape, Calls::oneCall); }},
};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& shape : shapes) {
        benchmark::RegisterBenchmark((std::string(baseline.name) + "/" + shape.name).c_str(), baseline.body,
                                     shape)
            ->Unit(benchmark::kNanosecond);
        for (const auto& kind : kinds) {
            benchmark::RegisterBenchmark((std::string(kind.name) + "/" + shape.name).c_str(), kind.body,
                                         shape)
                ->Unit(benchmark::kNanosecond);
        }
    }
    // Repetitions in random order by default: the machine's load changes over a run, and a
    // benchmark measured all at once would see only its own moment of it.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.insert(args.begin() + 1, {repetitions.data(), interleaving.data(), aggregates.data()});
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "\nwrite+present per frame, as a multiple of a strided copy of the same rectangles "
        "(medians)\n");
    std::printf("%-14s %-16s %14s %14s %8s\n", "frame", "measure", "baseline ns", "ours ns", "ratio");
    for (const auto& shape : shapes) {
        const auto base = reporter.medians.find(std::string(baseline.name) + "/" + shape.name);
        if (base == reporter.medians.end()) continue;
        for (const auto& kind : kinds) {
            const auto cost = reporter.medians.find(std::string(kind.name) + "/" + shape.name);
            if (cost == reporter.medians.end()) continue;
            std::printf("%-14s %-16s %14.1f %14.1f %8.2f\n", shape.name, kind.name, base->second,
                        cost->second, cost->second / base->second);
        }
    }
    return 0;
}
