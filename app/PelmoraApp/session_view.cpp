/*
 * Copies frame buffer pixels into a local image, paints it scaled, and turns Qt input into RDP
 * input. show() sets the picture and the desktop size; pictureRect() derives from them the mapping
 * that painting, the pointer's scale and desktopPointOf() share. A key passes event() first, then
 * the press or release handler, then key(). Presses are recorded so that releaseAll() can undo
 * them. Those releases go to the session held at that moment, so it must be called before another
 * session is set.
 */
#include "session_view.h"

#include <QCursor>
#include <QFocusEvent>
#include <QHoverEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QQuickWindow>
#include <QWheelEvent>

#include <cstring>

#include "evdev_keys.h"
#include "framebuffer.h"
#include "picture_geometry.h"
#include "pointer_cursor.h"
#include "system_shortcut.h"

namespace PelmoraApp {
namespace EvdevKeys = PelmoraKit::EvdevKeys;
using PelmoraKit::KeyCombo;
using PelmoraKit::Scancode;
namespace SystemShortcut = PelmoraKit::SystemShortcut;
using pelmora::Framebuffer;
using pelmora::MouseButton;
using pelmora::PixelPoint;
using pelmora::PixelRect;
using pelmora::RdpInput;
using pelmora::RdpPointer;

namespace {

// X key codes are evdev codes moved up by 8 (the "evdev" rules of Xorg, Xvfb and XWayland).
constexpr int kXKeyCodeOffset = 8;
// A key without a macOS code matches no combination the local desktop keeps.
constexpr uint16_t kNoMacKey = 0xFFFF;
constexpr uint16_t kMacKeyF = 0x03;

// A button without a remote counterpart gives no value, and mousePressEvent() then leaves the
// event to other items.
std::optional<MouseButton> remoteButton(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton: return MouseButton::left;
        case Qt::RightButton: return MouseButton::right;
        case Qt::MiddleButton: return MouseButton::middle;
        case Qt::BackButton: return MouseButton::back;
        case Qt::ForwardButton: return MouseButton::forward;
        default: return std::nullopt;
    }
}

// X key code 41, the F key, gives evdev code 33. An event without a native scan code carries 0 and
// gives −8.
int evdevCodeOf(const QKeyEvent& event) { return static_cast<int>(event.nativeScanCode()) - kXKeyCodeOffset; }

}  // namespace

SessionView::SessionView(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setFillColor(Qt::black);
    setOpaquePainting(true);
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptHoverEvents(true);
    // An input method would take dead keys and compose sequences for itself; the remote
    // desktop composes them with its own layout.
    setFlag(ItemAcceptsInputMethod, false);
    setCursor(Qt::ArrowCursor);
}

void SessionView::show(const std::shared_ptr<Framebuffer>& framebuffer,
                       const std::optional<PixelRect>& dirty) {
    if (!framebuffer) return;
    const QSize size(static_cast<int>(framebuffer->width()), static_cast<int>(framebuffer->height()));
    // A weak pointer is kept rather than an address: a new buffer allocated where a destroyed one
    // stood still counts as fresh, because the old pointer locks to null.
    const bool fresh = shownFramebuffer_.lock() != framebuffer || picture_.size() != size;
    PixelRect area{0, 0, framebuffer->width(), framebuffer->height()};
    if (!fresh && dirty) {
        // Clipping keeps the copy below inside both the buffer and the picture. In a desktop 1280
        // wide, a rectangle at x 1270 with width 20 is cut to width 10; one wholly outside leaves
        // nothing to do.
        const auto part = PixelRect::intersect(*dirty, area);
        if (!part) return;
        area = *part;
    }
    if (fresh) {
        QImage picture(size, QImage::Format_RGB32);
        // A failed allocation gives a null image. The old picture then stays on show, and as
        // nothing was recorded the next call tries again as fresh.
        if (picture.isNull()) return;
        picture_ = std::move(picture);
        shownFramebuffer_ = framebuffer;
    }
    // The library's fourth byte is not reliable, and Qt takes an RGB32 pixel's top byte for
    // its opacity on some paths: the copy makes every pixel opaque.
    framebuffer->withPixels([&](const uint8_t* pixels, size_t stride) {
        for (int64_t row = area.y; row < area.maxY(); ++row) {
            // The stride counts bytes and may be more than four times the width. With a stride of
            // 5120, row 2 and x 3 start at byte 2 × 5120 + 3 × 4 = 10252.
            const uint8_t* from =
                pixels + static_cast<size_t>(row) * stride + static_cast<size_t>(area.x) * 4;
            auto* to = reinterpret_cast<uint32_t*>(picture_.scanLine(static_cast<int>(row))) + area.x;
            for (int64_t column = 0; column < area.width; ++column) {
                uint32_t pixel;
                std::memcpy(&pixel, from + static_cast<size_t>(column) * 4, sizeof pixel);
                to[column] = pixel | 0xFF000000u;
            }
        }
    });
    desktopSize_ = QSizeF(size);
    // A fresh picture may have other proportions, which moves the black bars too, so the whole
    // view is redrawn and not just the picture.
    if (fresh || !dirty) {
        lastUpdateRect_ = QRect();
        update();
    } else {
        lastUpdateRect_ = viewRectOf(area, pictureRect(), desktopSize_, QSizeF(width(), height()));
        update(lastUpdateRect_);
    }
}

QRectF SessionView::pictureRect() const {
    return PelmoraApp::pictureRect(QSizeF(width(), height()), desktopSize_);
}

void SessionView::paint(QPainter* painter) {
    // Before the first picture only the black fill shows.
    if (picture_.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(pictureRect(), picture_);
}

void SessionView::setPointer(const RdpPointer& pointer) {
    setCursor(cursorFor(pointer, pointerScale(pictureRect().width(), desktopSize_.width())));
}

// Emptying both records makes a second call send nothing. This matters because losing the focus
// and the window turning inactive can both lead here.
void SessionView::releaseAll() {
    for (const Scancode& key : held_) send(RdpInput::key(key.code, key.extended, false));
    held_.clear();
    releaseButtons();
}

void SessionView::releaseButtons() {
    // No event supplies a position here, so the releases carry the last one recorded.
    for (const auto& [local, button] : pressed_) {
        send(RdpInput::mouseButton(button, false, lastPoint_.x, lastPoint_.y));
    }
    pressed_.clear();
}

bool SessionView::event(QEvent* event) {
    // Claimed here, a key never reaches an application shortcut and arrives as a key press.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The toggle is claimed even where the local desktop keeps the combination, since
        // keyPressEvent() must see it to ask for the change.
        if (isFullScreenToggle(comboOf(*key)) || !staysLocal(*key)) {
            key->accept();
            return true;
        }
    }
    return QQuickPaintedItem::event(event);
}

KeyCombo SessionView::comboOf(const QKeyEvent& event) {
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    // The rules for kept combinations are put in Mac terms, so Super counts as Command and Alt as
    // Option.
    return KeyCombo{.command = modifiers.testFlag(Qt::MetaModifier),
                    .control = modifiers.testFlag(Qt::ControlModifier),
                    .option = modifiers.testFlag(Qt::AltModifier),
                    .key = EvdevKeys::macKeyCode(evdevCodeOf(event)).value_or(kNoMacKey)};
}

bool SessionView::isFullScreen() const {
    return window() != nullptr && window()->windowStates().testFlag(Qt::WindowFullScreen);
}

bool SessionView::staysLocal(const QKeyEvent& event) const {
    return SystemShortcut::staysLocal(comboOf(event), isFullScreen(), sendSystemShortcuts_);
}

// Shift and Alt are not looked at: Ctrl+Super+Shift+F toggles as well.
bool SessionView::isFullScreenToggle(const KeyCombo& combo) {
    return combo.command && combo.control && combo.key == kMacKeyF;
}

void SessionView::keyPressEvent(QKeyEvent* event) {
    if (isFullScreenToggle(comboOf(*event))) {
        event->accept();
        // Repeats are swallowed without a signal, or holding the keys would flip the window back
        // and forth.
        if (!event->isAutoRepeat()) emit fullScreenToggleRequested();
        return;
    }
    if (staysLocal(*event)) {
        event->ignore();
        return;
    }
    event->accept();
    // A held key repeats as presses; the remote desktop repeats them as typed.
    key(*event, true);
}

// staysLocal() is not asked here. The modifiers may have changed since the press, and a key
// pressed remotely must come up again even if its combination would now stay local.
void SessionView::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    // X11 interleaves a repeating key's presses with releases of its own; the key is still down.
    if (event->isAutoRepeat()) return;
    key(*event, false);
}

void SessionView::key(const QKeyEvent& event, bool down) {
    const auto scancode = EvdevKeys::scancode(evdevCodeOf(event));
    if (!scancode) return;
    const Scancode sent = policy_.map(*scancode);
    if (down) {
        // What is kept is the code after mapping, the one the remote desktop saw, so releaseAll()
        // can send it back unchanged. Repeated presses leave one entry in the set, and so need one
        // release.
        held_.insert(sent);
    } else {
        held_.erase(sent);
    }
    send(RdpInput::key(sent.code, sent.extended, down));
}

void SessionView::mousePressEvent(QMouseEvent* event) {
    const auto button = remoteButton(event->button());
    if (!button) {
        event->ignore();
        return;
    }
    forceActiveFocus(Qt::MouseFocusReason);
    lastPoint_ = desktopPointOf(event->position());
    pressed_[event->button()] = *button;
    send(RdpInput::mouseButton(*button, true, lastPoint_.x, lastPoint_.y));
    event->accept();
}

void SessionView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // The release goes to the button the press went to, whatever the modifiers say now.
    const auto it = pressed_.find(event->button());
    // A button without an entry was already let go by releaseButtons(), or its press was never
    // sent, so no release goes out.
    if (it == pressed_.end()) return;
    const MouseButton button = it->second;
    pressed_.erase(it);
    lastPoint_ = desktopPointOf(event->position());
    send(RdpInput::mouseButton(button, false, lastPoint_.x, lastPoint_.y));
}

void SessionView::mouseMoveEvent(QMouseEvent* event) {
    lastPoint_ = desktopPointOf(event->position());
    send(RdpInput::mouseMove(lastPoint_.x, lastPoint_.y));
    event->accept();
}

void SessionView::mouseUngrabEvent() {
    // Another item or a popup took the mouse while buttons were down: their releases will
    // never come here.
    releaseButtons();
}

// Qt reports movement without a button down as hover events and movement during a press as mouse
// events; both handlers are needed for the remote pointer to follow throughout.
void SessionView::hoverMoveEvent(QHoverEvent* event) {
    lastPoint_ = desktopPointOf(event->position());
    send(RdpInput::mouseMove(lastPoint_.x, lastPoint_.y));
    event->accept();
}

void SessionView::wheelEvent(QWheelEvent* event) {
    event->accept();
    const PixelPoint at = desktopPointOf(event->position());
    // Touchpads usually report pixel distances, while a plain wheel gives only angles, 120 units
    // to a common notch. The two scales differ, so each has its own conversion.
    const WheelStep step = event->pixelDelta().isNull() ? wheel_.notched(QPointF(event->angleDelta()))
                                                        : wheel_.precise(QPointF(event->pixelDelta()));
    if (step.isEmpty()) return;
    send(RdpInput::wheel(step.dx, step.dy, at.x, at.y));
}

// Once the focus is elsewhere, key releases go there too, and the remote keys would stay down.
void SessionView::focusOutEvent(QFocusEvent* event) {
    releaseAll();
    QQuickPaintedItem::focusOutEvent(event);
}

PixelPoint SessionView::desktopPointOf(const QPointF& position) const {
    return desktopPoint(position, pictureRect(), desktopSize_);
}

void SessionView::send(const RdpInput& input) const {
    // The lock keeps the session alive for the length of the call.
    if (const auto session = session_.lock()) session->send(input);
}

}  // namespace PelmoraApp
