/*
 * Works out a Windows keyboard layout id from the local system. fromX11() reads a root window
 * property, splits it with parseRulesNames(), takes the entry of the active group with
 * layoutOfGroup() and maps the input source id made from it. A missing display, property or layout
 * list ends that path without a value, and current() then takes the answer of fromLocale(), which
 * looks at environment variables.
 */
#include "keyboard_layout_source.h"

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "keyboard_layout.h"
#include "xkb_layouts.h"

namespace PelmoraApp::KeyboardLayoutSource {
namespace {

// The largest _XKB_RULES_NAMES value read, in 32-bit units (it is a few short names).
constexpr long kRulesNamesLimit = 1024;

std::optional<QByteArray> readRulesNames(Display* display) {
    // True asks for the atom only if it exists already, so None means the server has never heard
    // of the name.
    const Atom names = XInternAtom(display, "_XKB_RULES_NAMES", True);
    if (names == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), names, 0, kRulesNamesLimit,
                                          False, XA_STRING, &type, &format, &count, &after, &data);
    std::optional<QByteArray> value;
    // Format 8 means that count is in bytes, which the length of the copy relies on.
    if (status == Success && type == XA_STRING && format == 8 && data != nullptr) {
        value = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count));
    }
    // Xlib allocated the buffer, so it goes back through XFree, and only after the copy is made.
    if (data != nullptr) XFree(data);
    return value;
}

std::optional<int> activeGroup(Display* display) {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;
    return static_cast<int>(state.group);
}

}  // namespace

std::optional<RulesNames> parseRulesNames(const QByteArray& value) {
    // Empty entries are kept here and in the comma splits, so positions stay aligned: layouts
    // "us,de" with variants ",nodeadkeys" give group 1 the pair "de" and "nodeadkeys".
    const QList<QByteArray> parts = value.split('\0');
    if (parts.size() < 3) return std::nullopt;
    RulesNames names;
    names.layouts = QString::fromLatin1(parts[2]).split(u',');
    if (parts.size() > 3) names.variants = QString::fromLatin1(parts[3]).split(u',');
    // The first layout has to be usable because layoutOfGroup() falls back to it.
    if (names.layouts.isEmpty() || names.layouts.constFirst().trimmed().isEmpty()) return std::nullopt;
    return names;
}

std::pair<QString, QString> layoutOfGroup(const RulesNames& names, int group) {
    if (names.layouts.isEmpty()) return {};
    const qsizetype index = group >= 0 && group < names.layouts.size() ? group : 0;
    const QString variant = index < names.variants.size() ? names.variants[index] : QString();
    return {names.layouts[index].trimmed(), variant.trimmed()};
}

QString languageOfLocale(const QString& locale) {
    QString tag = locale;
    tag = tag.left(tag.indexOf(u'@') < 0 ? tag.size() : tag.indexOf(u'@'));
    tag = tag.left(tag.indexOf(u'.') < 0 ? tag.size() : tag.indexOf(u'.'));
    tag = tag.trimmed();
    // Tested after the cuts, so "C.UTF-8" counts as "C" too.
    if (tag == u"C" || tag == u"POSIX") return {};
    return tag;
}

std::optional<uint32_t> fromX11() {
    if (qGuiApp == nullptr) return std::nullopt;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 != nullptr ? x11->display() : nullptr;
    if (display == nullptr) return std::nullopt;
    const auto value = readRulesNames(display);
    const auto names = value ? parseRulesNames(*value) : std::nullopt;
    if (!names) return std::nullopt;
    // An unknown active group counts as group 0, the first layout.
    const auto [layout, variant] = layoutOfGroup(*names, activeGroup(display).value_or(0));
    const std::string id = PelmoraKit::XkbLayouts::inputSourceId(layout.toStdString(), variant.toStdString());
    return PelmoraKit::KeyboardLayout::windowsLayoutIdForInputSource(id);
}

uint32_t fromLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(name);
        if (value.isEmpty()) continue;
        const QString tag = languageOfLocale(value);
        // The first variable that is set decides alone: LC_ALL=C gives US English even when LANG
        // is de_DE.
        if (tag.isEmpty()) return PelmoraKit::KeyboardLayout::usEnglish;
        return PelmoraKit::KeyboardLayout::windowsLayoutIdForLanguage(tag.toStdString());
    }
    return PelmoraKit::KeyboardLayout::usEnglish;
}

uint32_t current() { return fromX11().value_or(fromLocale()); }

}  // namespace PelmoraApp::KeyboardLayoutSource
