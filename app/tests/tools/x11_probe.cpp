// A small X11 client for the live RDP tests and benchmarks. It covers the whole screen of
// $DISPLAY with one window and then either
//   pattern  : paints four coloured quadrants, takes the input focus and prints every key
//              and button event it receives, one line each:
//                "key press <keycode> <keysym>", "key release ...",
//                "button press <button> <x> <y>", "button release ..."
//   animate N: repaints the whole window every N milliseconds with coloured stripes that
//              move by one stripe per picture.
//   count    : draws nothing; counts the bursts of drawing on the screen (damage separated
//              by more than 4 ms of quiet, one per picture a client presents) and prints
//              "bursts <n>" for every line read from standard input.
//   pictures X Y: draws nothing; counts the pictures of "animate" that a client shows in
//              the largest window on the screen: after drawing, the stripe colour at X, Y
//              of that window, and each change of it is one more picture. Prints
//              "pictures <n>" for every line read from standard input.
// It prints "ready <width> <height>" once it is set up and exits when its standard input
// closes.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "stripes.h"

namespace {

// 0xRRGGBB of each quadrant: top left, top right, bottom left, bottom right.
constexpr unsigned long kQuadrants[4] = {0xE02020, 0x20C040, 0x2040E0, 0xF0D020};
using pelmora::test::kStripeColours;
using pelmora::test::kStripeCount;

void paint_stripes(Display* dpy, Window win, GC gc, int w, int h, unsigned long frame) {
    const int stripe = (w + kStripeCount - 1) / kStripeCount;
    for (int i = 0; i < kStripeCount; i++) {
        XSetForeground(dpy, gc, kStripeColours[(static_cast<unsigned long>(i) + frame) % 8]);
        XFillRectangle(dpy, win, gc, i * stripe, 0, static_cast<unsigned>(stripe), static_cast<unsigned>(h));
    }
}

void paint_pattern(Display* dpy, Window win, GC gc, int w, int h) {
    const int hw = w / 2;
    const int hh = h / 2;
    const int x[4] = {0, hw, 0, hw};
    const int y[4] = {0, 0, hh, hh};
    for (int i = 0; i < 4; i++) {
        XSetForeground(dpy, gc, kQuadrants[i]);
        XFillRectangle(dpy, win, gc, x[i], y[i], static_cast<unsigned>(w - hw),
                       static_cast<unsigned>(h - hh));
    }
}

void print_event(Display* dpy, XEvent& ev) {
    switch (ev.type) {
        case KeyPress:
        case KeyRelease: {
            KeySym sym = XLookupKeysym(&ev.xkey, 0);
            const char* name = XKeysymToString(sym);
            std::printf("key %s %u %s\n", ev.type == KeyPress ? "press" : "release", ev.xkey.keycode,
                        name ? name : "?");
            break;
        }
        case ButtonPress:
        case ButtonRelease:
            std::printf("button %s %u %d %d\n", ev.type == ButtonPress ? "press" : "release",
                        ev.xbutton.button, ev.xbutton.x, ev.xbutton.y);
            break;
        default: return;
    }
    (void)dpy;
    std::fflush(stdout);
}

// Watches the whole screen for drawing until standard input closes. `on_damage` runs for
// every damage event; `after_round` after each round of them, and returns true when it
// talked to the X server (and so may have queued events). Every line read from standard
// input is answered with "<name> <count>".
int watch_drawing(Display* dpy, const char* name, const unsigned long& count,
                  const std::function<void()>& on_damage, const std::function<bool()>& after_round) {
    int event_base = 0, error_base = 0;
    if (!XDamageQueryExtension(dpy, &event_base, &error_base)) {
        std::fprintf(stderr, "x11_probe: no DAMAGE extension\n");
        return 1;
    }
    Damage damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
    XSync(dpy, False);
    std::printf("ready %d %d\n", DisplayWidth(dpy, DefaultScreen(dpy)),
                DisplayHeight(dpy, DefaultScreen(dpy)));
    std::fflush(stdout);
    const int xfd = ConnectionNumber(dpy);
    for (;;) {
        bool drawn = false;
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type != event_base + XDamageNotify) continue;
            XDamageSubtract(dpy, damage, None, None);
            on_damage();
            drawn = true;
        }
        if (drawn && after_round()) continue;
        pollfd fds[2] = {{0, POLLIN, 0}, {xfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[64];
            if (read(0, buf, sizeof(buf)) <= 0) break;
            std::printf("%s %lu\n", name, count);
            std::fflush(stdout);
        }
    }
    XDamageDestroy(dpy, damage);
    XCloseDisplay(dpy);
    return 0;
}

// Counts drawing bursts on the whole screen until standard input closes.
int count_bursts(Display* dpy) {
    unsigned long bursts = 0;
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    return watch_drawing(
        dpy, "bursts", bursts,
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now - last > std::chrono::milliseconds(4)) bursts++;
            last = now;
        },
        [] { return false; });
}

// The origin of the largest viewable window on the screen, if there is one.
bool largest_window_origin(Display* dpy, int& x, int& y) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return false;
    long best_area = 0;
    for (unsigned int i = 0; i < count; i++) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable ||
            attrs.c_class != InputOutput)
            continue;
        const long area = static_cast<long>(attrs.width) * attrs.height;
        if (area > best_area) {
            best_area = area;
            x = attrs.x;
            y = attrs.y;
        }
    }
    if (children) XFree(children);
    return best_area > 0;
}

// Counts the pictures a client shows, as described at the top, until standard input closes.
int count_pictures(Display* dpy, int sample_x, int sample_y) {
    unsigned long pictures = 0;
    int shown = -1;  // stripe index on show, -1 before the first
    // One look after each round of drawing: pictures drawn faster than that are not seen
    // on the screen either.
    return watch_drawing(
        dpy, "pictures", pictures, [] {},
        [&] {
            int x = 0, y = 0;
            if (!largest_window_origin(dpy, x, y)) return true;
            XImage* image =
                XGetImage(dpy, DefaultRootWindow(dpy), x + sample_x, y + sample_y, 1, 1, AllPlanes, ZPixmap);
            if (!image) return true;
            const int stripe = pelmora::test::nearest_stripe_colour(
                static_cast<uint32_t>(XGetPixel(image, 0, 0) & 0xffffff));
            XDestroyImage(image);
            if (shown >= 0 && stripe != shown) pictures++;
            shown = stripe;
            return true;
        });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s pattern | animate <interval-ms> | count | pictures <x> <y>\n",
                     argv[0]);
        return 2;
    }
    const bool animate = std::strcmp(argv[1], "animate") == 0;
    const int interval_ms = animate && argc > 2 ? std::atoi(argv[2]) : 0;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "x11_probe: cannot open the display\n");
        return 1;
    }
    if (std::strcmp(argv[1], "count") == 0) return count_bursts(dpy);
    if (std::strcmp(argv[1], "pictures") == 0 && argc > 3)
        return count_pictures(dpy, std::atoi(argv[2]), std::atoi(argv[3]));
    const int screen = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, screen);
    const int h = DisplayHeight(dpy, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(dpy, screen);
    attrs.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       StructureNotifyMask;
    Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XMapRaised(dpy, win);
    XEvent ev;
    do {
        XNextEvent(dpy, &ev);
    } while (ev.type != MapNotify);
    XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
    if (animate) {
        paint_stripes(dpy, win, gc, w, h, 0);
    } else {
        paint_pattern(dpy, win, gc, w, h);
    }
    XSync(dpy, False);
    std::printf("ready %d %d\n", w, h);
    std::fflush(stdout);

    const int xfd = ConnectionNumber(dpy);
    unsigned long frame = 0;
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
    for (;;) {
        // XPending sends what the painting asked for and reads what has come; only when it
        // returns 0 is Xlib's queue empty, so only then may poll() wait on the socket. No
        // Xlib call may come between the two: XFlush, for one, also reads events into the
        // queue, where poll() does not see them, and a release right behind its press
        // would then be printed only with the next event.
        while (XPending(dpy) > 0) {
            XNextEvent(dpy, &ev);
            if (ev.type == Expose && !animate && ev.xexpose.count == 0)
                paint_pattern(dpy, win, gc, w, h);
            else
                print_event(dpy, ev);
        }
        int timeout = -1;
        if (animate) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now())
                    .count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd fds[2] = {{0, POLLIN, 0}, {xfd, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0) continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[64];
            if (read(0, buf, sizeof(buf)) <= 0) break;
        }
        if (animate && std::chrono::steady_clock::now() >= next) {
            paint_stripes(dpy, win, gc, w, h, ++frame);
            XSync(dpy, False);
            next += std::chrono::milliseconds(interval_ms);
        }
    }
    XCloseDisplay(dpy);
    return 0;
}
