#pragma once
// The Command-as-Ctrl rule: with it on, the keys that arrive as Windows keys (the Command keys
// on a Mac, the Super keys on Linux) act as the remote desktop's Ctrl keys.

#include "scancode.h"

namespace PelmoraKit {

struct ModifierPolicy {
    bool cmdAsCtrl = true;  // on unless the session preferences turn it off

    // E0 5B (left Windows) becomes 1D (left Ctrl) and E0 5C (right Windows) becomes E0 1D
    // (right Ctrl) when the rule is on; every other scancode passes unchanged.
    [[nodiscard]] Scancode map(Scancode key) const;
};

}  // namespace PelmoraKit
