/*
 * Builds the text and hash of the errors thrown to the application. The constructor fixes kind and
 * text first and then renders description() into what_, so what() can return a pointer without
 * building anything.
 */
#include "PelmoraCore/core_error.h"

#include <QHashFunctions>

namespace PelmoraCore {

namespace {

// The text as a quoted literal: quotes, backslashes and control characters escaped.
QString quoted(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += u'"';
    // Goes by UTF-16 unit: a character outside the basic plane is copied as its two halves, both
    // of which take the default branch.
    for (QChar c : text) {
        switch (c.unicode()) {
            case u'"': out += QStringLiteral("\\\""); break;
            case u'\\': out += QStringLiteral("\\\\"); break;
            case u'\n': out += QStringLiteral("\\n"); break;
            case u'\r': out += QStringLiteral("\\r"); break;
            case u'\t': out += QStringLiteral("\\t"); break;
            default:
                if (c.unicode() < 0x20) {
                    out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
                } else {
                    out += c;
                }
        }
    }
    out += u'"';
    return out;
}

}  // namespace

// A text given for a case that carries none is dropped, so two errors of such a case compare
// equal.
CoreError::CoreError(Kind kind, const QString& text)
    : kind_(kind), text_(carriesText(kind) ? text : QString()) {
    what_ = description().toStdString();
}

bool CoreError::carriesText(Kind kind) {
    switch (kind) {
        case Kind::Ice:
        case Kind::Rejected:
        case Kind::Signaling:
        case Kind::Io:
        case Kind::Protocol: return true;
        case Kind::IceTimeout:
        case Kind::PeerAuth:
        case Kind::BadPassword:
        case Kind::Locked:
        case Kind::Closed:
        case Kind::HostBusy: return false;
    }
    // Only a number that is no enumerator gets here; it counts as carrying no text.
    return false;
}

const char* CoreError::caseName(Kind kind) {
    switch (kind) {
        case Kind::IceTimeout: return "IceTimeout";
        case Kind::Ice: return "Ice";
        case Kind::PeerAuth: return "PeerAuth";
        case Kind::BadPassword: return "BadPassword";
        case Kind::Locked: return "Locked";
        case Kind::Rejected: return "Rejected";
        case Kind::Signaling: return "Signaling";
        case Kind::Io: return "Io";
        case Kind::Protocol: return "Protocol";
        case Kind::Closed: return "Closed";
        case Kind::HostBusy: return "HostBusy";
    }
    return "?";
}

QString CoreError::description() const {
    QString out = QStringLiteral("PelmoraCore::CoreError::") + QLatin1String(caseName(kind_));
    // Io with the text a"b gives PelmoraCore::CoreError::Io("a\"b"); Closed gives
    // PelmoraCore::CoreError::Closed.
    if (carriesText(kind_)) out += u'(' + quoted(text_) + u')';
    return out;
}

// Covers the same two fields as operator==, so equal errors hash alike under one seed.
size_t qHash(const CoreError& error, size_t seed) {
    return qHashMulti(seed, static_cast<int32_t>(error.kind()), error.text());
}

}  // namespace PelmoraCore
