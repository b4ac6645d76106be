/*
 * Starts a child with posix_spawn and talks to it over two pipes, one into its standard input and
 * one out of its standard output. If the start fails, pid_ stays -1 and there is nothing to read
 * or wait for. read_line() collects output in buffered_, while wait() and kill_now() reap the
 * child and record the result in status_, after which its pid is not used again. run_program()
 * chains the steps: write, close the input, read, wait.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace pelmora::test {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    int in_pipe[2];
    int out_pipe[2];
    // The child keeps only the copies that dup2 makes at 0 and 1, which lose the close-on-exec
    // flag. If it inherited in_pipe[1], it would hold its own input open and never see
    // end-of-file.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The child's pipe ends are closed here as well: with out_pipe[1] still open in this process,
    // read_line() would never reach end-of-file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return;
    }
    pid_ = pid;
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
    close_stdin();
    if (pid_ > 0 && !status_) {
        // A wait of zero reaps a child that has already exited; one still running is killed.
        if (!wait(std::chrono::milliseconds(0))) kill_now();
    }
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

bool ChildProcess::write_stdin(const std::string& data) {
    size_t done = 0;
    while (stdin_fd_ >= 0 && done < data.size()) {
        // A pipe may take only part of the data, so the loop goes on from what was written.
        ssize_t n = ::write(stdin_fd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return done == data.size();
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) {
        ::close(stdin_fd_);
        stdin_fd_ = -1;
    }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines come first, even after the deadline. When one read brings "a\nb", this
        // returns "a" and keeps "b" for the next call.
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        if (stdout_fd_ < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{stdout_fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // At end-of-file or on a read error, an unfinished last line is still returned once; later
        // calls return nothing.
        if (n <= 0) {
            ::close(stdout_fd_);
            stdout_fd_ = -1;
            if (buffered_.empty()) return std::nullopt;
            std::string line;
            line.swap(buffered_);
            return line;
        }
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9)
            // gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::usleep(2000);
    }
}

void ChildProcess::kill_now() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = 128 + SIGKILL;
    }
}

std::optional<RunResult> run_program(std::vector<std::string> argv, const std::string& input,
                                     std::chrono::milliseconds timeout) {
    ChildProcess child(std::move(argv));
    if (!child.started()) return std::nullopt;
    child.write_stdin(input);
    child.close_stdin();
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The loop ends both at end-of-file and at the deadline; the wait below tells a finished child
    // from an overrun.
    while (auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
        result.out += *line;
        result.out += '\n';
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A deadline already passed becomes zero, which still checks once for an exited child.
    auto status = child.wait(std::max(left, std::chrono::milliseconds(0)));
    // Leaving here destroys the child object, which kills the process if it is still running.
    if (!status) return std::nullopt;
    result.status = *status;
    return result;
}

bool have_program(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace pelmora::test
