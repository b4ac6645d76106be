// Runs the in-process self-check and prints its report and the time it took. Exits 0 when
// the check passed, 1 with the error otherwise.

#include <chrono>
#include <cstdio>
#include <exception>

#include "api/self_check.h"
#include "runtime/runtime.h"

int main() {
    const auto started = std::chrono::steady_clock::now();
    try {
        pelmora::Result<std::string> report = pelmora::block_on(pelmora::self_check());
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (!report) {
            std::fprintf(stderr, "self-check failed: %s (after %lld ms)\n", report.error().describe().c_str(),
                         static_cast<long long>(elapsed.count()));
            return 1;
        }
        std::printf("%s\nelapsed %lld ms\n", report->c_str(), static_cast<long long>(elapsed.count()));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "self-check failed: %s\n", e.what());
        return 1;
    }
}
