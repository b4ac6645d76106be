/*
 * Re-executes the test binary as a child that is filtered to the current test, and turns the
 * child's exit status into the parent's result. The two sides share state through the environment:
 * one variable marks the child, another gives the path of a crash note, and ASAN_OPTIONS sends
 * AddressSanitizer's reports to the same temporary directory. The parent drains the child's
 * output, waits for it to end, then searches that directory to choose between another attempt and
 * a failure.
 */
#include "support/isolated.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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
// Where a child built without AddressSanitizer notes the library it crashed in.
constexpr const char* kCrashNoteVariable = "PELMORA_ISOLATED_CRASH_NOTE";
constexpr const char* kCrashNotePrefix = "pelmora: SIGSEGV in ";

#if !defined(__SANITIZE_ADDRESS__) && defined(__x86_64__)
// Without AddressSanitizer nothing tells where a crash happened, so the child notes the
// library of the faulting instruction itself, then dies of the signal as it would have (the
// handler is reset on entry; the signal raised again arrives as the handler returns).
int crash_note_fd = -1;

// The instruction pointer comes from the saved context, so it is that of the faulting code and not
// of this handler. If the address lies in no loaded object, as after a jump through a bad pointer,
// dladdr returns 0 and no note is written.
void note_crash(int, siginfo_t*, void* context) {
    const auto* machine = static_cast<const ucontext_t*>(context);
    Dl_info info{};
    if (crash_note_fd >= 0 &&
        ::dladdr(reinterpret_cast<void*>(machine->uc_mcontext.gregs[REG_RIP]), &info) != 0 &&
        info.dli_fname != nullptr) {
        (void)!::write(crash_note_fd, kCrashNotePrefix, std::strlen(kCrashNotePrefix));
        (void)!::write(crash_note_fd, info.dli_fname, std::strlen(info.dli_fname));
        (void)!::write(crash_note_fd, "\n", 1);
    }
    (void)::raise(SIGSEGV);
}

// Runs during static initialisation, so the handler is in place before main starts a test. Where
// the variable is unset the handler is not installed.
[[maybe_unused]] const bool crash_note_installed = [] {
    const char* path = std::getenv(kCrashNoteVariable);
    if (path == nullptr) return false;
    // Opened now so that the handler has only to write. The file exists, empty, even when no crash
    // follows, and a failed open leaves -1, which the handler checks for.
    crash_note_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct sigaction action {};
    action.sa_sigaction = note_crash;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGSEGV, &action, nullptr) == 0;
}();
#endif

std::string self_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink does not terminate the buffer, so the string is built from the returned length.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// AddressSanitizer's reports in the directory, joined.
std::string reports_in(const std::string& dir) {
    std::string all;
    std::error_code ec;
    // With the error code, a directory that cannot be opened yields an empty string instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(entry.path());
        // A new stream for each file: inserting an empty file, such as an unused crash note, sets
        // the failbit, which would block later insertions into a shared stream.
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

// A SEGV whose innermost frame lies in FreeRDP's client library: so AddressSanitizer's report
// says, or the child's own note.
bool crashed_inside_freerdp(const std::string& report) {
    // On a last line without a newline, find gives npos and substr stops at the end of the text.
    const auto line_at = [&report](size_t from) {
        return report.substr(from, report.find('\n', from) - from);
    };
    const size_t note = report.find(kCrashNotePrefix);
    if (note != std::string::npos && line_at(note).find("libfreerdp-client3.so") != std::string::npos)
        return true;
    const size_t segv = report.find("ERROR: AddressSanitizer: SEGV");
    if (segv == std::string::npos) return false;
    // Searching from the SEGV heading skips frames printed before it. Only the line of frame 0
    // counts; the library appearing further down the stack does not make it the place of the
    // crash.
    const size_t frame = report.find("#0 ", segv);
    if (frame == std::string::npos) return false;
    return line_at(frame).find("libfreerdp-client3.so") != std::string::npos;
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
        // New for each attempt, so an earlier crash report cannot be read again. Declared before
        // the child, it is also destroyed after it.
        TempDir reports;
        ASSERT_TRUE(reports.ok());
        std::string options = asan ? asan : "";
        if (!options.empty()) options += ":";
        // Options already set are kept: "a=1" becomes "a=1:log_path=<dir>/asan". AddressSanitizer
        // adds the process id to that path, which is why the whole directory is read afterwards.
        options += "log_path=" + reports.path() + "/asan";
        ChildProcess child(tied_to_this_process(
            {"/usr/bin/env", std::string(kChildVariable) + "=1", "ASAN_OPTIONS=" + options,
             std::string(kCrashNoteVariable) + "=" + reports.path() + "/crash-note", exe,
             "--gtest_filter=" + name}));
        ASSERT_TRUE(child.started());
        // Output is drained before the wait, because a child blocked on a full pipe could not
        // exit. The 100 seconds apply to each line, not to the whole run.
        std::string output;
        while (auto line = child.read_line(std::chrono::seconds(100))) output += *line + "\n";
        const auto status = child.wait(std::chrono::seconds(10));
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return;
        const std::string report = reports_in(reports.path());
        // With 3 attempts, such a crash in attempts 1 and 2 goes round again, while one in attempt
        // 3 falls through to the failure below.
        if (crashed_inside_freerdp(report) && attempt < attempts) {
            std::cerr << name << ": FreeRDP's client library crashed in the child (attempt " << attempt
                      << "); trying again\n";
            continue;
        }
        FAIL() << name << " failed in its child process:\n" << output << report;
    }
}

}  // namespace pelmora::test
