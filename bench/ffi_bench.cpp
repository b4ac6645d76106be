// The cost of crossing the call boundary, each beside its own baseline measured in the same
// run:
// - one asynchronous call round trip (start, poll, wake-up from the runtime's thread, poll,
//   complete, free) of an operation that ends at once, beside one bare hop to the runtime's
//   thread and back;
// - one synchronous method call as the application makes it (clone the object's handle,
//   call, release the result buffer) of ws_url, whose own work is a few bytes of text,
//   beside calling the method directly: the difference is the boundary itself;
// - one synchronous call (argument buffer in, result buffer out and released) of
//   device_id, beside calling the function directly; its hashing hides most of the
//   boundary, so it shows what a call with real work pays.
// Prints each as a ratio to its baseline at the end.

#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "service/account.h"
#include "ffi/export_call.h"
#include "pelmora_core.h"
#include "protocol/identity.h"
#include "runtime/runtime.h"

namespace {

// Set by a poll callback or a runtime handler; the benchmark thread waits on it.
struct Signal {
    std::atomic<int> value{0};
    void raise(int v) {
        value.store(v, std::memory_order_release);
        value.notify_one();
    }
    int wait_and_clear() {
        value.wait(0, std::memory_order_acquire);
        return value.exchange(0, std::memory_order_acq_rel);
    }
};

void on_poll(uint64_t data, int8_t code) { reinterpret_cast<Signal*>(data)->raise(code + 1); }

boost::asio::awaitable<pelmora::Result<void>> nothing_to_do() { co_return pelmora::success(); }

void runtimeHop(benchmark::State& state) {
    Signal signal;
    for (auto _ : state) {
        pelmora::post_to_runtime([&signal] { signal.raise(1); });
        benchmark::DoNotOptimize(signal.wait_and_clear());
    }
}

void asyncCallRoundTrip(benchmark::State& state) {
    using pelmora::ffi::FutureKind;
    Signal signal;
    const auto data = reinterpret_cast<uint64_t>(&signal);
    for (auto _ : state) {
        const uint64_t future = pelmora::ffi::async_export<FutureKind::Void>([] { return nothing_to_do(); });
        int code = PELMORA_CORE_POLL_AGAIN;
        while (code == PELMORA_CORE_POLL_AGAIN) {
            pelmora_core_future_poll_void(future, &on_poll, data);
            code = signal.wait_and_clear() - 1;
        }
        CallStatus status{0, CoreBuffer{0, 0, nullptr}};
        pelmora_core_future_complete_void(future, &status);
        pelmora_core_future_free_void(future);
        if (status.code != 0) state.SkipWithError("the call failed");
    }
}

// A base short enough that the URL made from it fits in std::string's own storage, so the
// direct call allocates nothing.
constexpr char kServiceBase[] = "http://h";

void wsUrlDirect(benchmark::State& state) {
    const auto account = pelmora::Account::create(kServiceBase);
    for (auto _ : state) {
        auto url = account->ws_url();
        benchmark::DoNotOptimize(url);
    }
}

void wsUrlThroughTheBoundary(benchmark::State& state) {
    CallStatus status{0, CoreBuffer{0, 0, nullptr}};
    const std::string base = kServiceBase;
    const CoreBuffer base_arg = pelmora_core_buffer_from_bytes(
        ByteView{static_cast<int32_t>(base.size()), reinterpret_cast<const uint8_t*>(base.data())}, &status);
    const uint64_t account = pelmora_core_fn_constructor_account_new(base_arg, &status);
    if (status.code != 0 || account == 0) {
        state.SkipWithError("no account object");
        return;
    }
    for (auto _ : state) {
        // A method call consumes one reference, so the caller clones its handle first.
        const uint64_t self = pelmora_core_fn_clone_account(account, &status);
        const CoreBuffer url = pelmora_core_fn_method_account_ws_url(self, &status);
        benchmark::DoNotOptimize(url.data);
        pelmora_core_buffer_free(url, &status);
        if (status.code != 0) state.SkipWithError("the call failed");
    }
    pelmora_core_fn_free_account(account, &status);
}

std::vector<uint8_t> seed_argument() {
    std::vector<uint8_t> bytes = {0, 0, 0, 32};
    for (uint8_t i = 0; i < 32; ++i) bytes.push_back(i);
    return bytes;
}

void deviceIdDirect(benchmark::State& state) {
    const std::vector<uint8_t> argument = seed_argument();
    const std::span<const uint8_t> secret(argument.data() + 4, 32);
    for (auto _ : state) {
        auto id = pelmora::device_id(secret);
        benchmark::DoNotOptimize(id);
    }
}

void deviceIdThroughTheBoundary(benchmark::State& state) {
    const std::vector<uint8_t> argument = seed_argument();
    for (auto _ : state) {
        CallStatus status{0, CoreBuffer{0, 0, nullptr}};
        const CoreBuffer in = pelmora_core_buffer_from_bytes(
            ByteView{static_cast<int32_t>(argument.size()), argument.data()}, &status);
        const CoreBuffer id = pelmora_core_fn_func_device_id(in, &status);
        benchmark::DoNotOptimize(id.data);
        pelmora_core_buffer_free(id, &status);
        if (status.code != 0) state.SkipWithError("the call failed");
    }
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

struct Pair {
    const char* name;
    const char* baseline;
    void (*baseline_body)(benchmark::State&);
    const char* cost;
    void (*cost_body)(benchmark::State&);
};

constexpr Pair pairs[] = {
    {"async call", "runtime hop", &runtimeHop, "async round trip", &asyncCallRoundTrip},
    {"sync method", "ws_url direct", &wsUrlDirect, "ws_url export", &wsUrlThroughTheBoundary},
    {"sync call", "device_id direct", &deviceIdDirect, "device_id export", &deviceIdThroughTheBoundary},
};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& pair : pairs) {
        for (auto [name, body] :
             {std::pair{pair.baseline, pair.baseline_body}, std::pair{pair.cost, pair.cost_body}}) {
            benchmark::RegisterBenchmark(name, body)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kNanosecond)
                ->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nboundary calls as a multiple of their baseline (medians)\n");
    std::printf("%-12s %-18s %12s %-18s %12s %8s %12s\n", "call", "baseline", "ns", "through", "ns", "ratio",
                "boundary ns");
    for (const auto& pair : pairs) {
        const auto base = reporter.medians.find(pair.baseline);
        const auto cost = reporter.medians.find(pair.cost);
        if (base == reporter.medians.end() || cost == reporter.medians.end()) continue;
        std::printf("%-12s %-18s %12.1f %-18s %12.1f %8.2f %12.1f\n", pair.name, pair.baseline, base->second,
                    pair.cost, cost->second, cost->second / base->second, cost->second - base->second);
    }
    return 0;
}
