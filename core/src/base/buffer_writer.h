#pragma once
// Writes values into a call-boundary buffer in the forms that `BufferReader` reads:
// integers big-endian, a text as a signed 32-bit byte count and its UTF-8 bytes, an optional
// value as a tag byte (0 absent, 1 present) and the value, a list as a signed 32-bit count
// and the elements, a boolean as a signed 8-bit 0 or 1.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

class BufferWriter {
public:
    BufferWriter& u8(uint8_t value);
    BufferWriter& i8(int8_t value) { return u8(static_cast<uint8_t>(value)); }
    BufferWriter& i32(int32_t value);
    BufferWriter& i64(int64_t value);
    BufferWriter& boolean(bool value) { return u8(value ? 1 : 0); }
    // A count of elements or bytes; more than fits a signed 32-bit number is an internal
    // fault (no record of the core comes near it).
    BufferWriter& count(size_t value);
    BufferWriter& string(std::string_view text);
    BufferWriter& optional_string(const std::optional<std::string>& text);
    BufferWriter& optional_i64(const std::optional<int64_t>& value);

    [[nodiscard]] const std::vector<uint8_t>& bytes() const& { return out_; }
    [[nodiscard]] std::vector<uint8_t> take() && { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
};

}  // namespace pelmora
