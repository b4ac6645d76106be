#include "support/isolated.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/live_servers.h"

namespace pelmora::test {

namespace {

constexpr const char* kChildVariable = "PELMORA_ISOLATED_TEST";

std::string self_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// AddressSanitizer's reports in the directory, joined.
std::string reports_in(const std::string& dir) {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path());
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

// A SEGV whose innermost frame lies in FreeRDP's client library.
bool crashed_inside_freerdp(const std::string& report) {
    const size_t segv = report.find("ERROR: AddressSanitizer: SEGV");
    if (segv == std::string::npos) return false;
    const size_t frame = report.find("#0 ", segv);
    if (frame == std::string::npos) return false;
    const size_t line_end = report.find('\n', frame);
    return report.substr(frame, line_end - frame).find("libfreerdp-client3.so") != std::string::npos;
}

}  // namespace

bool in_isolated_child() { return std::getenv(kChildVariable) != nullptr; }

void run_isolated(int attempts) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const std::string exe = self_path();
    ASSERT_FALSE(exe.empty());
    const char* asan = std::getenv("ASAN_OPTIONS");
    for (int attempt = 1; attempt <= attempts; attempt++) {
        TempDir reports;
        ASSERT_TRUE(reports.ok());
        std::string options = asan ? asan : "";
        if (!options.empty()) options += ":";
        options += "log_path=" + reports.path() + "/asan";
        ChildProcess child(tied_to_this_process({"/usr/bin/env", std::string(kChildVariable) + "=1",
                                                 "ASAN_OPTIONS=" + options, exe, "--gtest_filter=" + name}));
        ASSERT_TRUE(child.started());
        std::string output;
        while (auto line = child.read_line(std::chrono::seconds(100))) output += *line + "\n";
        const auto status = child.wait(std::chrono::seconds(10));
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return;
        const std::string report = reports_in(reports.path());
        if (crashed_inside_freerdp(report) && attempt < attempts) {
            std::cerr << name << ": FreeRDP's client library crashed in the child (attempt " << attempt
                      << "); trying again\n";
            continue;
        }
        FAIL() << name << " failed in its child process:\n" << output << report;
    }
}

}  // namespace pelmora::test
