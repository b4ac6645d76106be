/*
 * Opens a connection to an X display, copies part of its root window into a vector, and closes the
 * connection whether or not the image was obtained.
 */
#include "display_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pelmora::test {

std::optional<std::vector<uint32_t>> grabDisplay(const std::string& display, int width, int height) {
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr) return std::nullopt;
    std::optional<std::vector<uint32_t>> picture;
    // The area must lie within the root window, or X reports a BadMatch error.
    XImage* image = XGetImage(connection, DefaultRootWindow(connection), 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image != nullptr) {
        picture.emplace(static_cast<size_t>(width) * static_cast<size_t>(height));
        for (int y = 0; y < height; ++y) {
            // The mask keeps the low 24 bits: 0xFF123456 is stored as 0x123456. With a width of
            // 640, pixel (2, 1) lands at index 642.
            for (int x = 0; x < width; ++x) {
                (*picture)[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                    static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
            }
        }
        XDestroyImage(image);
    }
    XCloseDisplay(connection);
    return picture;
}

}  // namespace pelmora::test
