/*
 * Hashes a device row over the same fields that its equality compares, so equal rows hash alike.
 */
#include "device_row.h"

#include <QHashFunctions>

namespace PelmoraKit {

size_t qHash(const DeviceRow& row, size_t seed) {
    // The presence flag keeps an absent edition distinct from an empty one.
    size_t hash = qHashMulti(seed, row.id, row.name, row.platform, row.edition.has_value(),
                             row.edition.value_or(QString()), row.online, row.modes.size());
    for (const HostMode mode : row.modes) hash = qHashMulti(hash, static_cast<int>(mode));
    return qHashMulti(hash, row.publicKey, row.isSelf, row.lastSeenAt.has_value(),
                      row.lastSeenAt.value_or(0));
}

}  // namespace PelmoraKit
