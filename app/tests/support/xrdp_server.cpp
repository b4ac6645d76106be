/*
 * Sets up a private xrdp and its session manager for a test user and runs X11 tools inside the
 * session they create. start() prepares the account, writes adapted configuration files into a
 * temporary directory, and starts the session manager before xrdp. Once a client has logged in
 * with port(), user() and password(), wait_session_display() finds the display in the session
 * manager's log. run_in_session() and spawn_in_session() depend on that display, so that call must
 * come first. The destructor ends the servers and then the user's remaining processes.
 */
#include "support/xrdp_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace pelmora::test {

namespace {

// The account is created when missing and stays afterwards; each start() gives it a new password.
constexpr const char* kUser = "pelmoraxrdp";
constexpr uint16_t kSesmanPort = 3350;  // what the system's sesman.ini gives xrdp

bool port_answers(int family, uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ::close(fd);
    return ok;
}

// Either loopback family counts, since the listener may be bound to just one. start() uses this
// twice: beforehand to detect a foreign session manager, and afterwards to see that its own is up.
bool sesman_answers() { return port_answers(AF_INET, kSesmanPort) || port_answers(AF_INET6, kSesmanPort); }

// A file that cannot be opened reads as empty. Callers rely on this for logs not written yet and
// for processes that vanish during a /proc scan.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string random_password() {
    unsigned char bytes[12];
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    static const char digits[] = "0123456789abcdef";
    std::string out = "Px-";
    for (unsigned char b : bytes) {
        // Each byte gives two hex digits, 0xA7 becoming "a7", so the result has 3 + 24 = 27
        // characters. None is a colon or newline, which would break the line given to chpasswd.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Copies a system configuration file with the first `key=value` line of each key replaced
// (later sections may use the same keys for other things).
bool write_config(const std::string& from, const std::string& to,
                  std::vector<std::pair<std::string, std::string>> replace) {
    std::ifstream in(from);
    if (!in) return false;
    std::ofstream out(to);
    std::string line;
    while (std::getline(in, line)) {
        for (auto it = replace.begin(); it != replace.end(); ++it) {
            // The key must start the line and be followed directly by "=", so commented-out
            // entries and longer keys are left alone. A key that is not found is not added.
            if (line.rfind(it->first + "=", 0) == 0) {
                line = it->first + "=" + it->second;
                // Erasing the entry leaves later lines with this key unchanged. It also
                // invalidates the iterator, hence the break.
                replace.erase(it);
                break;
            }
        }
        out << line << "\n";
    }
    return static_cast<bool>(out);
}

}  // namespace

std::string XrdpServer::unavailable_reason() {
    if (::geteuid() != 0) return "the xrdp tests need root (xrdp starts sessions for a test user)";
    for (const char* tool : {"/usr/sbin/xrdp", "/usr/sbin/xrdp-sesman", "/usr/lib/xorg/Xorg",
                             "/usr/sbin/useradd", "/usr/sbin/chpasswd", "/usr/bin/xclip"})
        if (!have_program(tool)) return std::string("missing ") + tool;
    if (::access("/usr/lib/xorg/modules/libxorgxrdp.so", R_OK) != 0) return "xorgxrdp is not installed";
    if (sesman_answers()) return "another xrdp session manager already listens on port 3350";
    return {};
}

std::unique_ptr<XrdpServer> XrdpServer::start(std::string& why) {
    why = unavailable_reason();
    if (!why.empty()) return nullptr;
    // The constructor is private, so make_unique cannot be used. From here on every early return
    // runs the destructor, which cleans up whatever has been started so far.
    std::unique_ptr<XrdpServer> server(new XrdpServer());
    server->user_ = kUser;
    server->password_ = random_password();
    if (!::getpwnam(kUser)) {
        auto added =
            run_program({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", kUser}, "", std::chrono::seconds(10));
        if (!added || added->status != 0) {
            why = "could not create the test user";
            return nullptr;
        }
    }
    const passwd* pw = ::getpwnam(kUser);
    if (!pw) {
        why = "the test user does not exist";
        return nullptr;
    }
    // Copied at once, because getpwnam returns storage that later calls may overwrite. The uid
    // must be set before end_user_processes(), which does nothing while it is 0.
    server->uid_ = pw->pw_uid;
    server->home_ = pw->pw_dir;
    server->end_user_processes();  // what an earlier run may have left
    // The password goes through standard input and so does not appear in the process list.
    auto set = run_program({"/usr/sbin/chpasswd"}, server->user_ + ":" + server->password_ + "\n",
                           std::chrono::seconds(10));
    if (!set || set->status != 0) {
        why = "could not set the test user's password";
        return nullptr;
    }

    server->dir_ = std::make_unique<TempDir>();
    // The directory and the script are opened to other users because the session runs the script
    // as the test user, not as root.
    const std::string dir = server->dir_->path();
    ::chmod(dir.c_str(), 0755);
    {
        // The inner block closes the file before it is made executable. The script only keeps the
        // session alive, for at most 600 seconds.
        std::ofstream wm(dir + "/session.sh");
        wm << "#!/bin/sh\nexec sleep 600\n";
    }
    ::chmod((dir + "/session.sh").c_str(), 0755);
    // The log file goes into the temporary directory, where wait_session_display() and log_tails()
    // look for it.
    if (!write_config("/etc/xrdp/sesman.ini", dir + "/sesman.ini",
                      {{"ListenAddress", "127.0.0.1"},
                       {"ListenPort", std::to_string(kSesmanPort)},
                       {"EnableUserWindowManager", "false"},
                       {"DefaultWindowManager", dir + "/session.sh"},
                       {"KillDisconnected", "true"},
                       {"LogFile", dir + "/sesman.log"},
                       {"EnableSyslog", "false"}})) {
        why = "cannot read /etc/xrdp/sesman.ini";
        return nullptr;
    }
    server->sesman_ = std::make_unique<ChildProcess>(
        tied_to_this_process({"/usr/sbin/xrdp-sesman", "--nodaemon", "--config", dir + "/sesman.ini"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sesman_answers() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop ends on success or on the deadline, so ask once more to tell which it was.
    if (!sesman_answers()) {
        why = "xrdp-sesman did not start";
        return nullptr;
    }
    // A port that was free when picked may be taken before xrdp binds it, so up to five are tried,
    // each with a rewritten xrdp.ini. With 10 seconds for each, failure can take about 50 seconds.
    for (int attempt = 0; attempt < 5 && !server->xrdp_; attempt++) {
        const uint16_t port = pick_free_port();
        if (!write_config("/etc/xrdp/xrdp.ini", dir + "/xrdp.ini",
                          {{"port", "tcp://127.0.0.1:" + std::to_string(port)},
                           {"autorun", "Xorg"},
                           {"LogFile", dir + "/xrdp.log"},
                           {"EnableSyslog", "false"}})) {
            why = "cannot read /etc/xrdp/xrdp.ini";
            return nullptr;
        }
        auto xrdp = std::make_unique<ChildProcess>(
            tied_to_this_process({"/usr/sbin/xrdp", "--nodaemon", "--config", dir + "/xrdp.ini"}));
        if (wait_for_port(port, std::chrono::seconds(10))) {
            server->xrdp_ = std::move(xrdp);
            server->port_ = port;
        }
    }
    if (!server->xrdp_) {
        why = "xrdp did not start";
        return nullptr;
    }
    return server;
}

XrdpServer::~XrdpServer() {
    // The servers go first so that no new session can start while the user's processes are being
    // ended. Either pointer is null when start() failed early.
    if (xrdp_) xrdp_->kill_now();
    if (sesman_) sesman_->kill_now();
    end_user_processes();
}

// The session's processes (its X server, channel server and session script) run as the
// test user, which exists for these tests alone; they are ended by process id.
void XrdpServer::end_user_processes() {
    auto user_pids = [this] {
        std::vector<pid_t> pids;
        DIR* proc = ::opendir("/proc");
        if (!proc) return pids;
        while (dirent* e = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            // Entries of /proc that are not processes have names atoi turns into 0.
            if (pid <= 0) continue;
            std::istringstream status(read_file("/proc/" + std::string(e->d_name) + "/status"));
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("Uid:", 0) == 0) {
                    unsigned real = 0;
                    // The first number on the line is the real uid: "Uid: 1001 1001 1001 1001"
                    // gives 1001.
                    std::istringstream(line.substr(4)) >> real;
                    if (real == uid_) pids.push_back(pid);
                    break;
                }
            }
        }
        ::closedir(proc);
        return pids;
    };
    // 0 means the uid was never looked up. Without this return the scan would match root's
    // processes and kill them.
    if (uid_ == 0) return;
    // SIGTERM gets up to 40 * 50 ms = 2 seconds to work; whatever is still there, listed afresh,
    // then gets SIGKILL.
    for (int signal : {SIGTERM, SIGKILL}) {
        auto pids = user_pids();
        if (pids.empty()) return;
        for (pid_t pid : pids) ::kill(pid, signal);
        for (int i = 0; i < 40 && !user_pids().empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<std::string> XrdpServer::wait_session_display(std::chrono::milliseconds timeout) {
    // The first display found is kept, so later calls return at once without reading the log.
    if (!display_.empty()) return display_;
    static const std::regex started(R"(Session in progress on display (\d+))");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        const std::string log = read_file(dir_->path() + "/sesman.log");
        if (std::regex_search(log, m, started)) {
            // "Session in progress on display 10" gives ":10".
            display_ = ":" + m[1].str();
            return display_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

std::string XrdpServer::log_tails() const {
    std::string out;
    for (const char* name : {"xrdp.log", "sesman.log"}) {
        const std::string log = read_file(dir_->path() + "/" + name);
        // Keeps the last 4000 bytes: a log of 10000 starts at 6000. The size test stops the
        // unsigned subtraction from wrapping on a shorter log.
        out += std::string("--- ") + name + " (end)\n" +
               log.substr(log.size() > 4000 ? log.size() - 4000 : 0) + "\n";
    }
    return out;
}

std::vector<std::string> XrdpServer::session_env() const {
    // This is a command prefix, not an environment block: env sets both variables and then runs
    // the tool that follows. The tool is not switched to the test user, so it is pointed at that
    // user's X authority file.
    return {"/usr/bin/env", "DISPLAY=" + display_, "XAUTHORITY=" + home_ + "/.Xauthority"};
}

std::optional<std::string> XrdpServer::run_in_session(std::vector<std::string> argv, const std::string& input,
                                                      std::chrono::milliseconds timeout) {
    if (display_.empty()) return std::nullopt;
    auto env = session_env();
    argv.insert(argv.begin(), env.begin(), env.end());
    auto result = run_program(std::move(argv), input, timeout);
    // A non-zero exit status counts as failure, so an empty string means the tool succeeded and
    // printed nothing.
    if (!result || result->status != 0) return std::nullopt;
    return result->out;
}

// The display must already be known. The caller owns the process; it is not tracked here.
std::unique_ptr<ChildProcess> XrdpServer::spawn_in_session(std::vector<std::string> argv) {
    auto env = session_env();
    argv.insert(argv.begin(), env.begin(), env.end());
    return std::make_unique<ChildProcess>(std::move(argv));
}

}  // namespace pelmora::test
