#pragma once
// How test failures show the application model's values.

#include <ostream>

#include "connect_error.h"

namespace pelmora {

inline void PrintTo(const ConnectError& error, std::ostream* out) { *out << error.describe(); }

}  // namespace pelmora
