#pragma once
// A session view alone in a window of its own, active and focused, with a recording session,
// and the pictures and events its tests feed it.

#include <QKeyEvent>
#include <QQuickWindow>

#include <cstdint>
#include <memory>
#include <vector>

#include "framebuffer.h"
#include "session_view.h"
#include "support/recording_session.h"

namespace PelmoraApp::test {

// A frame buffer of one colour (0xRRGGBB) on show, its fourth byte 0 as the RDP library
// may leave it.
[[nodiscard]] std::shared_ptr<pelmora::Framebuffer> solidFramebuffer(int64_t width, int64_t height,
                                                                     uint32_t rgb);
// Paints `rect` of the frame buffer in one colour and shows it (the frame buffer's swap).
void paintFramebuffer(pelmora::Framebuffer& framebuffer, const pelmora::PixelRect& rect, uint32_t rgb);

// The colour of a pixel as 0xRRGGBB.
[[nodiscard]] uint32_t rgbAt(const QImage& image, int x, int y);

// A key event as the X11 platform makes it: the X key code is the evdev code + 8.
[[nodiscard]] QKeyEvent keyEvent(QEvent::Type type, int evdevCode, Qt::KeyboardModifiers modifiers = {},
                                 bool autoRepeat = false);

class ViewWindow {
public:
    explicit ViewWindow(QSize size = {1280, 800});
    ~ViewWindow();

    QQuickWindow window;
    SessionView* view;
    std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();

    // Delivers a key event to the window, as the platform would.
    void key(QEvent::Type type, int evdevCode, Qt::KeyboardModifiers modifiers = {}, bool autoRepeat = false);
    // Press and release.
    void tap(int evdevCode, Qt::KeyboardModifiers modifiers = {});
};

}  // namespace PelmoraApp::test
