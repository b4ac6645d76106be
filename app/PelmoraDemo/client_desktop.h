#pragma once
// Where the application's windows live during a walk along the road: this process moves into
// a network of its own (only 127.0.0.1 exists there, so nothing leaves the machine) and its
// windows show on an X server of their own, or on the user's display for a person to watch.
// The application's settings and runtime files go to a temporary folder, so the user's own
// stay untouched.

#include <QTemporaryDir>

#include <memory>
#include <string>

namespace pelmora::test {
class XvfbDisplay;
}

namespace PelmoraDemo {

class ClientDesktop {
public:
    enum class Display { Own, Users };

    // Must run before the process starts its second thread (and before the QGuiApplication).
    // Null when no display could be had; `failure` says why.
    static std::unique_ptr<ClientDesktop> start(Display display, std::string& failure);
    ~ClientDesktop();
    ClientDesktop(const ClientDesktop&) = delete;
    ClientDesktop& operator=(const ClientDesktop&) = delete;

    // The X display of the windows (":N").
    [[nodiscard]] const std::string& display() const { return display_; }
    // Why the process has no network of its own; empty when it has one.
    [[nodiscard]] const std::string& networkFailure() const { return networkFailure_; }

private:
    ClientDesktop() = default;
    std::unique_ptr<pelmora::test::XvfbDisplay> xvfb_;
    QTemporaryDir home_;
    std::string display_;
    std::string networkFailure_;
};

}  // namespace PelmoraDemo
