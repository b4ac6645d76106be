/*
 * Prepares the process for the walk in a fixed order: the private network first, then the X
 * display, then the environment that Qt reads when the QGuiApplication is made. The returned
 * object owns the Xvfb server and the temporary folder, so it must outlive the windows.
 */
#include "client_desktop.h"

#include <QByteArray>
#include <QDir>

#include "support/live_servers.h"
#include "support/private_network.h"

namespace PelmoraDemo {

std::unique_ptr<ClientDesktop> ClientDesktop::start(Display display, std::string& failure) {
    std::unique_ptr<ClientDesktop> desktop(new ClientDesktop());
    // A failure here does not stop the start: it is kept for the caller to read through
    // networkFailure().
    desktop->networkFailure_ = pelmora::test::enter_private_network();
    if (display == Display::Own) {
        desktop->xvfb_ = pelmora::test::XvfbDisplay::start(1600, 1000);
        if (!desktop->xvfb_) {
            failure = "Xvfb did not start for the application's windows";
            return nullptr;
        }
        desktop->display_ = desktop->xvfb_->name();
    } else {
        // The user's X server is reached through its socket file: the abstract socket belongs
        // to the network the process has left.
        desktop->display_ = qEnvironmentVariable("DISPLAY").toStdString();
        if (desktop->display_.empty()) {
            failure = "DISPLAY is not set: there is no display to show the windows on";
            return nullptr;
        }
    }
    if (!desktop->home_.isValid()) {
        failure = "no temporary folder for the application's settings";
        return nullptr;
    }
    qputenv("XDG_CONFIG_HOME", QDir(desktop->home_.path()).filePath("config").toUtf8());
    qputenv("XDG_RUNTIME_DIR", desktop->home_.path().toUtf8());
    qputenv("DISPLAY", QByteArray::fromStdString(desktop->display_));
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_QUICK_BACKEND", "software");
    return desktop;
}

// Defined here because the header only declares XvfbDisplay, and unique_ptr needs the complete
// type to delete it.
ClientDesktop::~ClientDesktop() = default;

}  // namespace PelmoraDemo
