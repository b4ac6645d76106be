/*
 * Remaps a scancode by value, matching 5B and 5C only when the extended flag is set.
 */
#include "modifier_policy.h"

namespace PelmoraKit {

Scancode ModifierPolicy::map(Scancode key) const {
    if (!cmdAsCtrl || !key.extended) return key;
    if (key.code == 0x5B) return Scancode{0x1D, false};
    if (key.code == 0x5C) return Scancode{0x1D, true};
    return key;
}

}  // namespace PelmoraKit
