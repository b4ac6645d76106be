#pragma once
// xrdp with xorgxrdp for the live tests that need what the shadow server lacks (clipboard,
// display control, pointer shapes). It runs as root with a test user of its own, on a
// private xrdp.ini bound to 127.0.0.1. xrdp finds its session manager through the system's
// sesman.ini, so only one of these can run on a machine at a time.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/live_servers.h"

namespace pelmora::test {

class XrdpServer {
public:
    // Why xrdp cannot run here; empty when it can.
    static std::string unavailable_reason();
    // Starts the session manager and xrdp; on failure returns nothing and says why.
    static std::unique_ptr<XrdpServer> start(std::string& why);
    ~XrdpServer();  // stops both and ends the test user's session processes
    XrdpServer(const XrdpServer&) = delete;
    XrdpServer& operator=(const XrdpServer&) = delete;

    [[nodiscard]] uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& user() const { return user_; }
    [[nodiscard]] const std::string& password() const { return password_; }

    // The session's X display (":N") once the session manager has started it.
    std::optional<std::string> wait_session_display(std::chrono::milliseconds timeout);
    // Runs an X11 tool in the session; its output, or nothing on failure or time-out.
    std::optional<std::string> run_in_session(std::vector<std::string> argv, const std::string& input = "",
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The last lines of xrdp's and the session manager's logs, to explain a failure.
    std::string log_tails() const;
    // Starts an X11 tool in the session and leaves it running.
    std::unique_ptr<ChildProcess> spawn_in_session(std::vector<std::string> argv);

private:
    XrdpServer() = default;
    std::vector<std::string> session_env() const;
    void end_user_processes();

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> sesman_;
    std::unique_ptr<ChildProcess> xrdp_;
    uint16_t port_ = 0;
    std::string user_;
    std::string password_;
    std::string home_;
    unsigned uid_ = 0;
    std::string display_;
};

}  // namespace pelmora::test
