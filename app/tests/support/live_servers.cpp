/*
 * Starts helper programs as child processes and hands back their objects once they have shown that
 * they are up: Xvfb by printing its display number, the shadow server by accepting a connection,
 * the probe by printing "ready". A display comes first, since the server and the probe need its
 * name. The proxy runs inside the test process instead: one thread owns the carried sockets, and
 * other threads reach it through atomic flags and a wake-up pipe.
 */
#include "support/live_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#ifndef PELMORA_X11_PROBE
#error "PELMORA_X11_PROBE must name the probe program"
#endif

namespace pelmora::test {

namespace {

// Takes the port in host byte order. Port 0 lets the kernel choose one at bind.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Returns a connected socket that the caller must close, or -1. TCP_NODELAY sends small writes at
// once instead of holding them back to be merged.
int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pelmora-rdp-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable data(). On failure path_ stays empty,
    // which is what ok() tests and what keeps the destructor from removing anything.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// Returns 0 when no port could be had.
uint16_t pick_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof(addr);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        // A refused connection fails at once, so without the pause this would spin. A 10 second
        // timeout leaves room for about 200 tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Without setpriv the command line comes back unchanged and the guard is absent. Linux sends the
// signal when the thread that forked the child ends, not just the process, so a helper started
// from a short-lived thread may go with it.
std::vector<std::string> tied_to_this_process(std::vector<std::string> argv) {
    static const bool have_setpriv = have_program("/usr/bin/setpriv");
    if (have_setpriv) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
    return argv;
}

std::optional<std::string> run_x11_tool(const std::string& display, std::vector<std::string> argv,
                                        std::chrono::milliseconds timeout) {
    argv.insert(argv.begin(), {"/usr/bin/env", "DISPLAY=" + display});
    auto result = run_program(std::move(argv), "", timeout);
    // A tool that succeeds without printing gives an empty string, which is distinct from nullopt.
    if (!result || result->status != 0) return std::nullopt;
    return result->out;
}

std::unique_ptr<XvfbDisplay> XvfbDisplay::start(int width, int height) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    auto process = std::make_unique<ChildProcess>(tied_to_this_process(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}));
    if (!process->started()) return nullptr;
    // With -displayfd 1, Xvfb writes its chosen number to standard output once it is ready for
    // clients, so this one read is both the wait and the answer: "99" becomes ":99".
    auto line = process->read_line(std::chrono::seconds(10));
    if (!line || line->empty()) return nullptr;
    return std::unique_ptr<XvfbDisplay>(new XvfbDisplay(std::move(process), ":" + *line));
}

std::unique_ptr<ShadowServer> ShadowServer::start(const XvfbDisplay& display, const ShadowOptions& options) {
    std::unique_ptr<ShadowServer> server(new ShadowServer());
    server->options_ = options;
    // Kept in the server object because the SAM file lives in it. As dir_ is declared before
    // process_, the process is destroyed first and the directory after it.
    server->dir_ = std::make_unique<TempDir>();
    if (!server->dir_->ok()) return nullptr;
    const std::string sam = server->dir_->path() + "/SAM";
    if (options.nla) {
        auto hash =
            run_program({"/usr/bin/winpr-hash3", "-u", options.user, "-p", options.password, "-f", "sam"}, "",
                        std::chrono::seconds(5));
        if (!hash || hash->status != 0) return nullptr;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the server is started.
        std::ofstream(sam) << hash->out;
    }
    // The port is picked before the server binds it; another process may take it first, so
    // a server that does not come up is tried again on another port.
    for (int attempt = 0; attempt < 5; attempt++) {
        const uint16_t port = pick_free_port();
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "DISPLAY=" + display.name(),
                                         "/usr/bin/freerdp-shadow-cli3",
                                         "/bind-address:127.0.0.1",
                                         "/port:" + std::to_string(port),
                                         "/log-level:ERROR"};
        if (options.nla) {
            argv.push_back("/sec:nla");
            argv.push_back("/sam-file:" + sam);
        } else {
            argv.push_back("/sec:tls");
            argv.push_back("-auth");
        }
        auto process = std::make_unique<ChildProcess>(tied_to_this_process(argv));
        if (!process->started()) return nullptr;
        // A server that misses its 10 seconds is dropped with `process` at the end of the pass, so
        // five failures take about 50 seconds.
        if (wait_for_port(port, std::chrono::seconds(10))) {
            server->process_ = std::move(process);
            server->port_ = port;
            return server;
        }
    }
    return nullptr;
}

std::unique_ptr<X11Probe> X11Probe::start(const std::string& display, const std::string& mode,
                                          int interval_ms) {
    std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + display, PELMORA_X11_PROBE, mode};
    if (mode == "animate") argv.push_back(std::to_string(interval_ms));
    return launch(std::move(argv));
}

std::unique_ptr<X11Probe> X11Probe::start_counting_pictures(const std::string& display, int x, int y) {
    return launch({"/usr/bin/env", "DISPLAY=" + display, PELMORA_X11_PROBE, "pictures", std::to_string(x),
                   std::to_string(y)});
}

std::unique_ptr<X11Probe> X11Probe::launch(std::vector<std::string> argv) {
    auto process = std::make_unique<ChildProcess>(tied_to_this_process(std::move(argv)));
    if (!process->started()) return nullptr;
    std::unique_ptr<X11Probe> probe(new X11Probe(std::move(process)));
    // Holds the caller back until the probe has announced itself; lines printed before "ready" are
    // discarded.
    if (!probe->wait_for("ready", std::chrono::seconds(10))) return nullptr;
    return probe;
}

std::optional<unsigned long> X11Probe::bursts(std::chrono::milliseconds timeout) {
    return count("bursts", timeout);
}

std::optional<unsigned long> X11Probe::pictures(std::chrono::milliseconds timeout) {
    return count("pictures", timeout);
}

// An empty line on the probe's input asks for the count. For "bursts" the reply "bursts 12"
// matches the prefix "bursts ", and the text from position 7 is parsed to 12. Other lines that
// arrive before the reply are consumed, so next_line() will not see them.
std::optional<unsigned long> X11Probe::count(const std::string& name, std::chrono::milliseconds timeout) {
    if (!process_->write_stdin("\n")) return std::nullopt;
    auto line = wait_for(name + " ", timeout);
    if (!line) return std::nullopt;
    return std::stoul(line->substr(name.size() + 1));
}

std::optional<std::string> X11Probe::wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
    // Fixed once, so skipped lines use up the timeout instead of renewing it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = process_->read_line(left);
        if (!line) return std::nullopt;
        if (line->rfind(prefix, 0) == 0) return line;
    }
}

CuttingProxy::CuttingProxy(uint16_t target) : target_(target) {
    // Non-blocking so that run() can read the pipe until it is empty without getting stuck, and so
    // that a write to a full pipe returns at once.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return;
    }
    port_ = ntohs(addr.sin_port);
    listen_fd_ = fd;
    // Started last, because run() reads listen_fd_ and the pipe. The earlier returns leave
    // listen_fd_ at -1, so ok() is false and there is no thread to join.
    thread_ = std::thread([this] { run(); });
}

// The flag is set before the byte is written, so the woken thread sees it; without the byte, poll
// could sleep on for up to a second. The join comes before the closes because the thread still
// uses these descriptors.
CuttingProxy::~CuttingProxy() {
    stopping_ = true;
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

// Returns without waiting: the proxy's thread closes the connections when it wakes, so a caller
// may still see them open for a moment.
void CuttingProxy::cut() {
    cut_requested_ = true;
    (void)::write(wake_[1], "x", 1);
}

void CuttingProxy::run() {
    // Each carried connection is a pair of sockets; data goes both ways as it comes.
    std::map<int, int> peer;
    // Takes fd by value, since callers pass a key of the map and the erase below would destroy a
    // referenced one.
    auto close_pair = [&peer](int fd) {
        auto it = peer.find(fd);
        if (it == peer.end()) return;
        int other = it->second;
        ::close(fd);
        ::close(other);
        peer.erase(fd);
        peer.erase(other);
    };
    while (!stopping_) {
        // Rebuilt each round because the pairs change. Slots 0 and 1 are the listener and the
        // pipe; carried sockets start at slot 2. The zeroed revents make an interrupted poll a
        // round with nothing to do.
        std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (auto& [fd, other] : peer) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            char buf[64];
            while (::read(wake_[0], buf, sizeof(buf)) > 0) {}
        }
        // exchange reads and clears the flag in one step, so a request made during the closing is
        // kept for the next round. The round then ends, because fds still lists the closed
        // sockets.
        if (cut_requested_.exchange(false)) {
            while (!peer.empty()) close_pair(peer.begin()->first);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // Counted before the target is tried, so attempts_ grows even when the target is
                // gone; accepted_ grows only once both ends are connected.
                attempts_++;
                int upstream = connect_loopback(target_);
                if (upstream < 0) {
                    ::close(client);
                } else {
                    int one = 1;
                    (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    peer[client] = upstream;
                    peer[upstream] = client;
                    accepted_++;
                }
            }
        }
        for (size_t i = 2; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto it = peer.find(fds[i].fd);
            // The other end may have closed the pair earlier in this loop: if 7 and 8 are both
            // ready and 7 fails, 8 is no longer in the map.
            if (it == peer.end()) continue;
            char buf[65536];
            ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
            // 0 is the end of the stream and -1 an error; both close the two sockets, so a
            // half-closed connection is not carried on.
            bool ok = n > 0;
            for (ssize_t done = 0; ok && done < n;) {
                // send may take only part: of 65536 bytes it may accept 40000, and the next pass
                // sends the other 25536. MSG_NOSIGNAL turns a write to a closed connection into an
                // error instead of a SIGPIPE, which by default would end the test process.
                ssize_t w = ::send(it->second, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                if (w <= 0)
                    ok = false;
                else
                    done += w;
            }
            if (!ok) close_pair(fds[i].fd);
        }
    }
    while (!peer.empty()) close_pair(peer.begin()->first);
}

}  // namespace pelmora::test
