#pragma once
// How test failures show the application model's values.

#include <ostream>

#include "connect_error.h"
#include "connect_step.h"
#include "rdp_end.h"

namespace PelmoraKit {

inline void PrintTo(const ConnectError& error, std::ostream* out) { *out << error.describe(); }
inline void PrintTo(const ConnectStep& step, std::ostream* out) { *out << step.describe(); }
inline void PrintTo(const pelmora::RdpEnd& end, std::ostream* out) { *out << end.describe(); }

}  // namespace PelmoraKit
