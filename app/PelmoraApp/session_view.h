#pragma once
// The remote desktop inside a session window: it shows the frame buffer's front picture
// scaled to fit on black, draws the remote pointer shape as the local cursor, and turns
// mouse, wheel and key events into RDP input for the window's session.
//
// Keys go by their physical position: the native scan code (X key code − 8 = evdev code)
// through the Linux key layer and the key map to a PC scancode, then through the
// Command-as-Ctrl rule. Modifier keys are keys like any other, pressed and released at the
// remote desktop. Combinations the local desktop keeps (switching applications, quitting)
// are left to it; every other key is claimed before any application shortcut sees it, and
// the item takes no input method, which would swallow dead keys. The view remembers what it
// pressed at the remote desktop, keys and mouse buttons, and releases it on focus loss, on
// ungrab and when asked.
//
// Main thread only. The session is held weakly: without one, input is dropped but what is
// held is still tracked.

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QRect>

#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "key_combo.h"
#include "modifier_policy.h"
#include "pixel_geometry.h"
#include "rdp_input.h"
#include "rdp_pointer.h"
#include "scancode.h"
#include "session_port.h"
#include "wheel_steps.h"

class QKeyEvent;

namespace pelmora {
class Framebuffer;
}

namespace PelmoraApp {

class SessionView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit SessionView(QQuickItem* parent = nullptr);

    void setSession(std::weak_ptr<SessionPort> session) { session_ = std::move(session); }
    void setPolicy(PelmoraKit::ModifierPolicy policy) { policy_ = policy; }
    [[nodiscard]] PelmoraKit::ModifierPolicy policy() const { return policy_; }
    void setSendSystemShortcuts(bool send) { sendSystemShortcuts_ = send; }

    // Shows the frame buffer's front picture. A frame buffer not shown before (a new session
    // or a new desktop size) is taken whole; for the one on show only `dirty` is copied and
    // redrawn, or all of it without a rectangle.
    void show(const std::shared_ptr<pelmora::Framebuffer>& framebuffer,
              const std::optional<pelmora::PixelRect>& dirty = std::nullopt);
    // Takes a remote pointer shape as the cursor over the view.
    void setPointer(const pelmora::RdpPointer& pointer);
    // Releases every key and mouse button still held at the remote desktop.
    void releaseAll();

    // The remote desktop's size from the last frame buffer shown; 1 × 1 before the first.
    [[nodiscard]] QSizeF desktopSize() const { return desktopSize_; }
    // Where the picture lies in the view.
    [[nodiscard]] QRectF pictureRect() const;
    [[nodiscard]] const std::unordered_set<PelmoraKit::Scancode>& heldKeys() const { return held_; }
    // The view rectangle of the last redraw asked for; empty for a whole redraw.
    [[nodiscard]] QRect lastUpdateRect() const { return lastUpdateRect_; }

    void paint(QPainter* painter) override;

    // Ctrl+Super+F: the window is to enter or leave full screen. The key stays local.
    [[nodiscard]] static bool isFullScreenToggle(const PelmoraKit::KeyCombo& combo);

signals:
    void fullScreenToggleRequested();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // The key combination of a key event, for the decision what the local desktop keeps.
    [[nodiscard]] static PelmoraKit::KeyCombo comboOf(const QKeyEvent& event);
    [[nodiscard]] bool staysLocal(const QKeyEvent& event) const;
    [[nodiscard]] bool isFullScreen() const;
    void key(const QKeyEvent& event, bool down);
    void releaseButtons();
    [[nodiscard]] pelmora::PixelPoint desktopPointOf(const QPointF& position) const;
    void send(const pelmora::RdpInput& input) const;

    std::weak_ptr<SessionPort> session_;
    PelmoraKit::ModifierPolicy policy_{.cmdAsCtrl = true};
    bool sendSystemShortcuts_ = false;

    // The picture on show, opaque RGB32, copied from the frame buffer's front picture.
    QImage picture_;
    std::weak_ptr<const pelmora::Framebuffer> shownFramebuffer_;
    QSizeF desktopSize_{1, 1};
    QRect lastUpdateRect_;

    std::unordered_set<PelmoraKit::Scancode> held_;            // keys sent as pressed, not yet released
    std::map<Qt::MouseButton, pelmora::MouseButton> pressed_;  // buttons sent as pressed, by the local button
    pelmora::PixelPoint lastPoint_;                            // where the pointer was last sent
    WheelSteps wheel_;
};

}  // namespace PelmoraApp
