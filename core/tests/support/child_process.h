#pragma once
// A child process for tests: started with arguments, optionally fed standard input,
// its standard output captured, and killed when the object goes away.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelmora::test {

class ChildProcess {
public:
    // Starts argv[0] (a full path) with the given arguments. Standard error is inherited
    // so a failing helper explains itself in the test output.
    explicit ChildProcess(std::vector<std::string> argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Writes to the child's standard input; close_stdin() sends end-of-file.
    bool write_stdin(const std::string& data);
    void close_stdin();

    // Reads one line of standard output (without the newline), or nothing at end of
    // file or when the deadline passes first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    // Waits for the child to exit; returns its exit status, or nothing on time-out
    // (the child is then killed).
    std::optional<int> wait(std::chrono::milliseconds timeout);

    void kill_now();

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// Runs a program to completion with the given standard input and returns its exit
// status and standard output; nothing when it could not start or overran the timeout.
struct RunResult {
    int status = -1;
    std::string out;
};
std::optional<RunResult> run_program(std::vector<std::string> argv, const std::string& input,
                                     std::chrono::milliseconds timeout);

// True when the file exists and is executable (for tests that need an outside tool).
bool have_program(const std::string& path);

}  // namespace pelmora::test
