#pragma once
// CoreError in test failure messages as its description, not as raw bytes.

#include <ostream>

#include "PelmoraCore/core_error.h"

namespace PelmoraCore {

inline void PrintTo(const CoreError& error, std::ostream* out) { *out << error.description().toStdString(); }

}  // namespace PelmoraCore
