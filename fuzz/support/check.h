#pragma once
// How the fuzz programs state their properties: a property that does not hold prints what
// was wrong and aborts, which libFuzzer reports as a crash and keeps the input for.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmora::fuzz {

[[noreturn]] void property_failed(const char* file, int line, const char* condition,
                                  const std::string& detail);

// The input as text and as bytes.
inline std::string_view text_of(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
inline std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A printable form of bytes for failure details: hex, cut after `limit` bytes.
std::string hex_preview(std::span<const uint8_t> bytes, size_t limit = 64);

}  // namespace pelmora::fuzz

// Checks `condition`; `detail` (any expression giving a std::string) is evaluated only when
// the property fails.
#define FUZZ_REQUIRE(condition, detail)                                                 \
    do {                                                                                \
        if (!(condition)) {                                                             \
            ::pelmora::fuzz::property_failed(__FILE__, __LINE__, #condition, (detail)); \
        }                                                                               \
    } while (false)
