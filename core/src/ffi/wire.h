#pragma once
// The boundary's value forms: `Wire<T>` writes and reads one T inside a buffer, and
// `lower_top` / `lift_top` give the form of a whole argument or result. Inside a buffer a text
// is counted and checked for UTF-8; at the top level it is its bare bytes, taken as they come.
// Every other top-level value fills its buffer exactly.
//
// Read faults are `CoreError::protocol` with the texts of util/buffer_reader.h, plus
// "Invalid <Enum> enum value: <n>" for a case number without a case.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/buffer_reader.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "ffi/wire_writer.h"
#include "protocol/messages.h"

namespace pelmora::ffi {

template <typename T>
struct Wire;

template <typename T>
requires std::integral<T> &&(!std::same_as<T, bool>)&&(sizeof(T) <= 8) struct Wire<T> {
    static void write(WireWriter& out, T v) {
        if constexpr (sizeof(T) == 1) {
            out.put_u8(static_cast<uint8_t>(v));
        } else if constexpr (sizeof(T) == 2) {
            out.put_u16(static_cast<uint16_t>(v));
        } else if constexpr (sizeof(T) == 4) {
            out.put_u32(static_cast<uint32_t>(v));
        } else {
            out.put_u64(static_cast<uint64_t>(v));
        }
    }
    static Result<T> read(BufferReader& in) {
        if constexpr (sizeof(T) == 1) {
            return narrow(in.read_u8());
        } else if constexpr (sizeof(T) == 2) {
            return narrow(in.read_u16());
        } else if constexpr (sizeof(T) == 4) {
            return narrow(in.read_u32());
        } else {
            return narrow(in.read_u64());
        }
    }

private:
    template <typename U>
    static Result<T> narrow(Result<U> raw) {
        if (!raw) return std::move(raw).error();
        return static_cast<T>(*raw);
    }
};

template <>
struct Wire<bool> {
    static void write(WireWriter& out, bool v) { out.put_bool(v); }
    static Result<bool> read(BufferReader& in) { return in.read_bool(); }
};

template <>
struct Wire<std::string> {
    static void write(WireWriter& out, const std::string& v) { out.put_text(v); }
    static Result<std::string> read(BufferReader& in) { return in.read_string(); }
};

template <>
struct Wire<std::vector<uint8_t>> {
    static void write(WireWriter& out, const std::vector<uint8_t>& v) { out.put_byte_string(v); }
    static Result<std::vector<uint8_t>> read(BufferReader& in) { return in.read_byte_string(); }
};

// Bytes that hold key material: the same form as bytes, wiped when released.
template <>
struct Wire<SecretBytes> {
    static void write(WireWriter& out, const SecretBytes& v) {
        out.reserve(out.size() + 4 + v.size());
        out.put_byte_string(v.span());
    }
    static Result<SecretBytes> read(BufferReader& in);
};

template <typename T>
struct Wire<std::optional<T>> {
    static void write(WireWriter& out, const std::optional<T>& v) {
        out.put_i8(v ? 1 : 0);
        if (v) Wire<T>::write(out, *v);
    }
    static Result<std::optional<T>> read(BufferReader& in) {
        auto present = in.read_option_tag();
        if (!present) return std::move(present).error();
        if (!*present) return std::optional<T>();
        auto value = Wire<T>::read(in);
        if (!value) return std::move(value).error();
        return std::optional<T>(std::move(value).value());
    }
};

template <typename T>
struct Wire<std::vector<T>> {
    static void write(WireWriter& out, const std::vector<T>& v) {
        out.put_count(v.size());
        for (const auto& element : v) Wire<T>::write(out, element);
    }
    static Result<std::vector<T>> read(BufferReader& in) {
        auto count = in.read_count();
        if (!count) return std::move(count).error();
        std::vector<T> elements;
        // The count comes from outside: every element takes at least one byte.
        elements.reserve(std::min(*count, in.remaining()));
        for (size_t i = 0; i < *count; ++i) {
            auto element = Wire<T>::read(in);
            if (!element) return std::move(element).error();
            elements.push_back(std::move(element).value());
        }
        return elements;
    }
};

template <>
struct Wire<Mode> {
    static void write(WireWriter& out, Mode v) { out.put_i32(static_cast<int32_t>(v)); }
    static Result<Mode> read(BufferReader& in) { return read_mode(in); }
};

// A CoreError is only ever written inside the core; `read_core_error` reads one back (a
// Result cannot hold a CoreError as its value).
template <>
struct Wire<CoreError> {
    static void write(WireWriter& out, const CoreError& v) { out.put_raw(v.lower()); }
};

// Reads a case number and, for the five text cases, the text into `out`.
[[nodiscard]] Result<void> read_core_error(BufferReader& in, CoreError& out);

// ---- Top-level forms ----

// The whole-buffer form of a value: a text's bare bytes, anything else as inside a buffer.
template <typename T>
[[nodiscard]] OwnedBuffer lower_top(const T& value) {
    WireWriter out;
    if constexpr (std::same_as<T, std::string>) {
        out.put_raw(std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
    } else {
        Wire<T>::write(out, value);
    }
    return out.finish();
}

// Reads a value that fills the whole buffer.
template <typename T>
[[nodiscard]] Result<T> lift_top(std::span<const uint8_t> bytes) {
    if constexpr (std::same_as<T, std::string>) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
        BufferReader in(bytes);
        auto value = Wire<T>::read(in);
        if (!value) return value;
        if (auto done = in.finish(); !done) return std::move(done).error();
        return value;
    }
}

}  // namespace pelmora::ffi
