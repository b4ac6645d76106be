// The in-process self-check (fresh keys, signaling, ICE on 127.0.0.1, pinned QUIC, the control
// handshake, then an echo through a tunnel) beside what a session set-up costs ngtcp2's own
// example client and server: the client's whole process (start, QUIC handshake, one small
// HTTP/3 request, exit), measured in the same run. Wall time and CPU time on all threads of
// both ends are printed for each, with their ratios.
//
// Like for like, the compared self-check echoes one byte: the set-up and one small request,
// as the example client makes. The product's self-check (a 1 MiB echo) is printed beside it.
//
// Each self-check runs two ways: in a forked process of its own (a cold start: the runtime and
// every library's first use included, as the example client pays them), then repeatedly in this
// process (warm). The forked runs come first, while this process has no thread but its own, so
// that the child's runtime starts cleanly.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/self_check.h"
#include "ngtcp2_examples.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kColdRounds = 10;
constexpr int kWarmRounds = 20;
constexpr int kExampleRounds = 20;
constexpr size_t kProductBlock = 1024 * 1024;

// CPU seconds (user + system) of every thread of this process so far, ended threads included.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return pelmora::bench::examples_detail::cpu_seconds(usage);
}

struct Figures {
    std::vector<double> wall;  // seconds, one per run
    std::vector<double> cpu;   // CPU seconds on all threads of both ends, one per run
    std::string failure;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Each run in a child forked for it: from the fork to the child's exit, and the child's CPU
// time as the kernel reports it at its exit.
pelmora::SelfCheckOptions with_block(size_t block_size) {
    pelmora::SelfCheckOptions options;
    options.block_size = block_size;
    return options;
}

Figures cold_self_checks(size_t block_size) {
    Figures out;
    for (int i = 0; i < kColdRounds; ++i) {
        const auto begin = Clock::now();
        const pid_t child = ::fork();
        if (child < 0) {
            out.failure = "fork failed";
            return out;
        }
        if (child == 0) {
            auto report = pelmora::block_on(pelmora::self_check(with_block(block_size)));
            if (!report) std::fprintf(stderr, "self-check: %s\n", report.error().describe().c_str());
            std::fflush(stderr);
            std::_Exit(report ? 0 : 1);
        }
        int status = 0;
        rusage usage{};
        if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            out.failure = "a self-check in a child process failed";
            return out;
        }
        out.wall.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
        out.cpu.push_back(pelmora::bench::examples_detail::cpu_seconds(usage));
    }
    return out;
}

Figures warm_self_checks(size_t block_size) {
    Figures out;
    // The first call starts the runtime (or warms the path for this block); it is not counted.
    if (auto first = pelmora::block_on(pelmora::self_check(with_block(block_size))); !first) {
        out.failure = first.error().describe();
        return out;
    }
    for (int i = 0; i < kWarmRounds; ++i) {
        const double cpu_before = process_cpu_seconds();
        const auto begin = Clock::now();
        auto report = pelmora::block_on(pelmora::self_check(with_block(block_size)));
        const auto took = Clock::now() - begin;
        if (!report) {
            out.failure = report.error().describe();
            return out;
        }
        out.wall.push_back(std::chrono::duration<double>(took).count());
        out.cpu.push_back(process_cpu_seconds() - cpu_before);
    }
    return out;
}

// Client and server together, as the self-check holds both ends.
Figures example_setups() {
    Figures out;
    if (!pelmora::bench::examples_installed()) {
        out.failure = "ngtcp2's examples are not installed (gtlsclient, gtlsserver)";
        return out;
    }
    const auto ex = pelmora::bench::run_ngtcp2_examples(0, 0, kExampleRounds);
    out.failure = ex.failure;
    out.wall = ex.setup_seconds;
    for (const double client : ex.setup_client_cpu) out.cpu.push_back(client + ex.server_cpu_per_fetch);
    return out;
}

void print_row(const char* measure, double ours, double baseline) {
    std::printf("%-44s %10.2f %10.2f %8.2f\n", measure, ours * 1e3, baseline * 1e3,
                baseline > 0 ? ours / baseline : 0.0);
}

}  // namespace

int main() {
    const Figures cold = cold_self_checks(1);
    const Figures cold_product = cold_self_checks(kProductBlock);
    const Figures example = example_setups();
    const Figures warm = warm_self_checks(1);
    const Figures warm_product = warm_self_checks(kProductBlock);
    bool failed = false;
    for (const auto* f : {&cold, &cold_product, &example, &warm, &warm_product}) {
        if (!f->failure.empty()) {
            std::fprintf(stderr, "%s\n", f->failure.c_str());
            failed = true;
        }
    }
    if (failed) return 1;

    std::printf(
        "self-check set-up with a one-byte echo (ours) beside ngtcp2's example client's whole "
        "process: handshake and one small request (baseline)\n");
    std::printf("runs: %d cold (a process each), %d warm (in this process), %d example clients\n\n",
                kColdRounds, kWarmRounds, kExampleRounds);
    std::printf("%-44s %10s %10s %8s\n", "measure (ms)", "ours", "baseline", "ratio");
    print_row("wall, cold, median", median(cold.wall), median(example.wall));
    print_row("wall, warm, median", median(warm.wall), median(example.wall));
    print_row("wall, warm, min", minimum(warm.wall), minimum(example.wall));
    print_row("CPU all threads both ends, cold, median", median(cold.cpu), median(example.cpu));
    print_row("CPU all threads both ends, warm, median", median(warm.cpu), median(example.cpu));
    std::printf("\nthe product's self-check (a 1 MiB echo), beside the one-byte set-up above:\n");
    print_row("wall, cold, median", median(cold_product.wall), median(cold.wall));
    print_row("wall, warm, median", median(warm_product.wall), median(warm.wall));
    print_row("CPU all threads both ends, warm, median", median(warm_product.cpu), median(warm.cpu));
    std::printf("\nthe baseline's CPU is the client's process plus the server's CPU per fetch.\n");
    return 0;
}
