/*
 * Makes single-colour frame buffers and synthetic key events, and sets up a focused session view
 * to receive them. Painting fills a source as large as the frame buffer, writes one rectangle of
 * it and presents the result; keys go through the window, so they reach the view by way of its
 * focus.
 */
#include "support/view_fixture.h"

#include <QCoreApplication>
#include <QTest>

#include <vector>

namespace PelmoraApp::test {
using pelmora::Framebuffer;
using pelmora::PixelRect;
using pelmora::PixelSource;

namespace {

std::vector<uint8_t> bgrx(int64_t width, int64_t height, uint32_t rgb) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width * height) * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        // Lowest byte first: 0x112233 becomes the bytes 33 22 11 00.
        pixels[i] = static_cast<uint8_t>(rgb);
        pixels[i + 1] = static_cast<uint8_t>(rgb >> 8);
        pixels[i + 2] = static_cast<uint8_t>(rgb >> 16);
        pixels[i + 3] = 0;
    }
    return pixels;
}

}  // namespace

std::shared_ptr<Framebuffer> solidFramebuffer(int64_t width, int64_t height, uint32_t rgb) {
    auto framebuffer = Framebuffer::create(width, height);
    if (framebuffer) paintFramebuffer(*framebuffer, {0, 0, width, height}, rgb);
    return framebuffer;
}

void paintFramebuffer(Framebuffer& framebuffer, const PixelRect& rect, uint32_t rgb) {
    const auto pixels = bgrx(framebuffer.width(), framebuffer.height(), rgb);
    // The second value is the bytes per row, four for each pixel: 1280 pixels make 5120.
    const PixelSource source{pixels.data(), static_cast<size_t>(framebuffer.width()) * 4, framebuffer.width(),
                             framebuffer.height()};
    framebuffer.write(source, rect);
    (void)framebuffer.present();
}

// Drops the alpha byte, so an opaque 0xFF112233 compares equal to 0x112233.
uint32_t rgbAt(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFFu; }

QKeyEvent keyEvent(QEvent::Type type, int evdevCode, Qt::KeyboardModifiers modifiers, bool autoRepeat) {
    // Qt's key is unknown and the text empty, so the scan code alone names the key: evdev 30 is
    // sent as 38.
    return QKeyEvent(type, Qt::Key_unknown, modifiers, static_cast<quint32>(evdevCode + 8), 0, 0, QString(),
                     autoRepeat);
}

ViewWindow::ViewWindow(QSize size) : view(new SessionView(window.contentItem())) {
    window.resize(size);
    view->setSize(QSizeF(size));
    view->setSession(session);
    window.show();
    window.requestActivate();
    (void)QTest::qWaitForWindowActive(&window);
    // Focus comes after the wait for activation, since keys sent to the window go to its focused
    // item.
    view->forceActiveFocus();
}

// Members go in reverse order, the session before the window, so the view is parted from the
// session while both still exist.
ViewWindow::~ViewWindow() { view->setSession({}); }

void ViewWindow::key(QEvent::Type type, int evdevCode, Qt::KeyboardModifiers modifiers, bool autoRepeat) {
    QKeyEvent event = keyEvent(type, evdevCode, modifiers, autoRepeat);
    QCoreApplication::sendEvent(&window, &event);
}

void ViewWindow::tap(int evdevCode, Qt::KeyboardModifiers modifiers) {
    key(QEvent::KeyPress, evdevCode, modifiers);
    key(QEvent::KeyRelease, evdevCode, modifiers);
}

}  // namespace PelmoraApp::test
