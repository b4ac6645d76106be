/*
 * Trims by moving two indexes inward past blanks; in a text of blanks alone they meet, giving an
 * empty result.
 */
#include "spaces_and_tabs.h"

namespace PelmoraKit {

bool isSpaceOrTab(QChar ch) { return ch == u'\t' || ch.category() == QChar::Separator_Space; }

QString trimSpacesAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text[begin])) ++begin;
    while (end > begin && isSpaceOrTab(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

}  // namespace PelmoraKit
