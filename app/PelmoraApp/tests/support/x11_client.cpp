/*
 * Each call opens an X connection of its own and closes it on return, so the server sees a client
 * separate from the windows being tested and no state passes between calls.
 */
#include "support/x11_client.h"

#include <X11/Xlib.h>

#include <memory>

namespace PelmoraApp::test {

namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

}  // namespace

bool keyboardGrabbedElsewhere(const std::string& display) {
    const DisplayPtr x(XOpenDisplay(display.c_str()));
    if (!x) return false;
    const int result =
        XGrabKeyboard(x.get(), DefaultRootWindow(x.get()), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (result == GrabSuccess) XUngrabKeyboard(x.get(), CurrentTime);
    XSync(x.get(), False);
    // Other refusals, such as GrabNotViewable or GrabFrozen, also give false, as does a display
    // that cannot be opened.
    return result == AlreadyGrabbed;
}

std::vector<uint64_t> stackingOrder(const std::string& display) {
    const DisplayPtr x(XOpenDisplay(display.c_str()));
    if (!x) return {};
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<uint64_t> order;
    if (XQueryTree(x.get(), DefaultRootWindow(x.get()), &root, &parent, &children, &count) != 0) {
        // The array belongs to Xlib, so the ids are copied out before XFree.
        order.assign(children, children + count);
        XFree(children);
    }
    return order;
}

bool askWindowToClose(const std::string& display, uint64_t window) {
    const DisplayPtr x(XOpenDisplay(display.c_str()));
    if (!x) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = XInternAtom(x.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x.get(), static_cast<Window>(window), False, NoEventMask, &event);
    // The round trip means the server has handled the message before this returns. True says it
    // was sent, not that the window closed: that is up to its owner.
    XSync(x.get(), False);
    return true;
}

}  // namespace PelmoraApp::test
