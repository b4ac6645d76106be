#pragma once
// The order of the device lists: online devices first, then by name as the user's locale
// orders text, ignoring case and comparing runs of digits by their value ("PC 9" before
// "pc 10"). Rows that compare the same keep their order.

#include <QCollator>
#include <QList>
#include <QLocale>

#include "device_row.h"

namespace PelmoraKit {

// The collator of device names for `locale`. The C locale, which orders by code point and
// ignores numeric mode, gives way to American English.
[[nodiscard]] QCollator deviceNameCollator(const QLocale& locale = QLocale());

void sortDevices(QList<DeviceRow>& rows, const QLocale& locale = QLocale());

}  // namespace PelmoraKit
