#pragma once
// Trimming as the sign-in does it for a code: spaces (Unicode Zs) and tabs only, so that a
// line break typed or pasted into the text stays.

#include <QString>

namespace PelmoraKit {

[[nodiscard]] bool isSpaceOrTab(QChar ch);

// `text` without the spaces and tabs before and after it.
[[nodiscard]] QString trimSpacesAndTabs(const QString& text);

}  // namespace PelmoraKit
