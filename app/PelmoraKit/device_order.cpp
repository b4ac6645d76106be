/*
 * Sorts device rows in place, with one collator per sort so that each comparison follows the same
 * locale rules.
 */
#include "device_order.h"

#include <algorithm>

namespace PelmoraKit {

QCollator deviceNameCollator(const QLocale& locale) {
    QCollator collator(locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates)
                                                       : locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    return collator;
}

void sortDevices(QList<DeviceRow>& rows, const QLocale& locale) {
    const QCollator collator = deviceNameCollator(locale);
    std::stable_sort(rows.begin(), rows.end(), [&collator](const DeviceRow& a, const DeviceRow& b) {
        if (a.online != b.online) return a.online;
        // Names that compare equal must give false both ways; the stable sort then leaves "PC 9"
        // and "pc 9" as they stood.
        return collator.compare(a.name, b.name) < 0;
    });
}

}  // namespace PelmoraKit
