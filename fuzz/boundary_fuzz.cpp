// The call boundary's argument readers: BufferReader, the mode readers, and the lowered form
// of CoreError read back with them.
//
// The input is a small program and a buffer: the first byte gives the number of reads (low
// four bits), the next bytes name one read each, and the rest is the buffer they read in
// turn. Properties:
//  - a read succeeds exactly when the buffer holds a value of its encoding at that point
//    (decided here from the encoding's rules, with GLib judging UTF-8);
//  - a value that was read, written again in the boundary's encoding, gives exactly the bytes
//    the read consumed;
//  - a failed BufferReader read consumes nothing and names the fault in the boundary's text;
//  - mode_from_buffer and modes_from_buffer take exactly a whole-buffer mode or mode list;
//  - CoreError::lower writes what the readers read back as the same case and text.
#include <glib.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/buffer_reader.h"
#include "base/error.h"
#include "protocol/messages.h"
#include "support/check.h"

namespace pelmora::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

enum class Op : uint8_t {
    U8,
    I8,
    U16,
    U32,
    I32,
    U64,
    I64,
    Bool,
    Count,
    String,
    ByteString,
    OptionTag,
    Mode,
    Modes,
    Finish,
};
constexpr uint8_t kOpCount = static_cast<uint8_t>(Op::Finish) + 1;

// ---- Writing the boundary's encoding ----

void put_big_endian(Bytes& out, uint64_t value, size_t width) {
    for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put_count(Bytes& out, size_t count) { put_big_endian(out, count, 4); }

Bytes encode_modes(const std::vector<pelmora::Mode>& modes) {
    Bytes out;
    put_count(out, modes.size());
    for (pelmora::Mode mode : modes) put_big_endian(out, static_cast<uint32_t>(mode), 4);
    return out;
}

// ---- What the buffer holds at a point, by the encoding's rules ----

std::string short_fault(size_t remaining, size_t needed) {
    return "not enough bytes remaining in buffer (" + std::to_string(remaining) + " < " +
           std::to_string(needed) + ")";
}

int64_t signed_at(std::span<const uint8_t> rest, size_t width) {
    uint64_t raw = 0;
    for (size_t i = 0; i < width; ++i) raw = raw * 256 + rest[i];
    const uint64_t sign = uint64_t{1} << (8 * width - 1);
    return (raw & sign) ? static_cast<int64_t>(raw - sign) - static_cast<int64_t>(sign - 1) - 1
                        : static_cast<int64_t>(raw);
}

bool valid_utf8(std::span<const uint8_t> bytes) {
    // GLib stops at NUL, which is a valid character here: check the pieces between them.
    size_t start = 0;
    for (size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == 0) {
            const auto* piece = reinterpret_cast<const gchar*>(bytes.data() + start);
            if (i > start && !g_utf8_validate_len(piece, i - start, nullptr)) return false;
            start = i + 1;
        }
    }
    return true;
}

// The fault a read must give at this point, or none when it must succeed.
std::optional<std::string> expected_fault(Op op, std::span<const uint8_t> rest) {
    const auto fixed = [&](size_t width) -> std::optional<std::string> {
        if (rest.size() < width) return short_fault(rest.size(), width);
        return std::nullopt;
    };
    const auto counted = [&](bool text) -> std::optional<std::string> {
        if (rest.size() < 4) return short_fault(rest.size(), 4);
        const int64_t count = signed_at(rest, 4);
        if (count < 0) return "out of range integral type conversion attempted";
        if (rest.size() - 4 < static_cast<uint64_t>(count)) {
            return short_fault(rest.size() - 4, static_cast<size_t>(count));
        }
        if (text && !valid_utf8(rest.subspan(4, static_cast<size_t>(count)))) return "invalid UTF-8 in text";
        return std::nullopt;
    };
    const auto mode = [&](std::span<const uint8_t> at) -> std::optional<std::string> {
        if (at.size() < 4) return short_fault(at.size(), 4);
        const int64_t number = signed_at(at, 4);
        if (number != 1 && number != 2) return "Invalid Mode enum value: " + std::to_string(number);
        return std::nullopt;
    };
    switch (op) {
        case Op::U8:
        case Op::I8:
        case Op::Bool: return fixed(1);
        case Op::U16: return fixed(2);
        case Op::U32:
        case Op::I32: return fixed(4);
        case Op::U64:
        case Op::I64: return fixed(8);
        case Op::Count: {
            if (auto f = fixed(4)) return f;
            if (signed_at(rest, 4) < 0) return "out of range integral type conversion attempted";
            return std::nullopt;
        }
        case Op::String: return counted(true);
        case Op::ByteString: return counted(false);
        case Op::OptionTag: {
            if (auto f = fixed(1)) return f;
            const int64_t tag = signed_at(rest, 1);
            if (tag != 0 && tag != 1) return "unexpected tag byte for optional value: " + std::to_string(tag);
            return std::nullopt;
        }
        case Op::Mode: return mode(rest);
        case Op::Modes: {
            if (auto f = fixed(4)) return f;
            const int64_t count = signed_at(rest, 4);
            if (count < 0) return "out of range integral type conversion attempted";
            for (int64_t i = 0; i < count; ++i) {
                const size_t at = 4 + 4 * static_cast<size_t>(i);
                if (auto f = mode(rest.subspan(std::min(at, rest.size())))) return f;
            }
            return std::nullopt;
        }
        case Op::Finish:
            if (!rest.empty())
                return "junk data left in buffer after lifting (count: " + std::to_string(rest.size()) + ")";
            return std::nullopt;
    }
    return std::nullopt;
}

// ---- One read, its value written back ----

template <typename T>
std::variant<Bytes, CoreError> written(Result<T> read, size_t width) {
    if (!read) return std::move(read).error();
    Bytes out;
    put_big_endian(out, static_cast<uint64_t>(*read), width);
    return out;
}

std::variant<Bytes, CoreError> counted_bytes(Result<std::string> read) {
    if (!read) return std::move(read).error();
    Bytes out;
    put_count(out, read->size());
    out.insert(out.end(), read->begin(), read->end());
    return out;
}

std::variant<Bytes, CoreError> counted_bytes(Result<Bytes> read) {
    if (!read) return std::move(read).error();
    Bytes out;
    put_count(out, read->size());
    out.insert(out.end(), read->begin(), read->end());
    return out;
}

// Runs one read; the bytes that its value encodes to, or its fault.
std::variant<Bytes, CoreError> run(Op op, BufferReader& reader, std::span<const uint8_t> rest) {
    switch (op) {
        case Op::U8: return written(reader.read_u8(), 1);
        case Op::I8: return written(reader.read_i8(), 1);
        case Op::U16: return written(reader.read_u16(), 2);
        case Op::U32: return written(reader.read_u32(), 4);
        case Op::I32: return written(reader.read_i32(), 4);
        case Op::U64: return written(reader.read_u64(), 8);
        case Op::I64: return written(reader.read_i64(), 8);
        case Op::Bool: {
            // Any byte but 0 is true: what is written back is that byte if the value is right.
            auto read = reader.read_bool();
            if (!read) return std::move(read).error();
            if (*read != (rest[0] != 0)) return Bytes{};
            return Bytes{rest[0]};
        }
        case Op::Count: return written(reader.read_count(), 4);
        case Op::String: return counted_bytes(reader.read_string());
        case Op::ByteString: return counted_bytes(reader.read_byte_string());
        case Op::OptionTag: return written(reader.read_option_tag(), 1);
        case Op::Mode: {
            auto read = read_mode(reader);
            if (!read) return std::move(read).error();
            return written(Result<int32_t>(static_cast<int32_t>(*read)), 4);
        }
        case Op::Modes: {
            auto read = read_modes(reader);
            if (!read) return std::move(read).error();
            return encode_modes(*read);
        }
        case Op::Finish: {
            auto done = reader.finish();
            if (!done) return std::move(done).error();
            return Bytes{};
        }
    }
    return Bytes{};
}

void check_program(std::span<const Op> program, std::span<const uint8_t> buffer) {
    BufferReader reader(buffer);
    for (Op op : program) {
        const size_t before = buffer.size() - reader.remaining();
        const auto rest = buffer.subspan(before);
        const auto fault = expected_fault(op, rest);
        const auto outcome = run(op, reader, rest);
        const std::string where = "read " + std::to_string(static_cast<int>(op)) + " at " +
                                  std::to_string(before) + " of " + hex_preview(buffer);
        if (const auto* error = std::get_if<CoreError>(&outcome)) {
            FUZZ_REQUIRE(fault.has_value(), where + " failed: " + error->text());
            FUZZ_REQUIRE(*error == CoreError::protocol(*fault),
                         where + ": " + error->describe() + ", wanted " + *fault);
            // A mode reader fails the whole argument; what it left behind is not read on.
            if (op == Op::Mode || op == Op::Modes) return;
            FUZZ_REQUIRE(buffer.size() - reader.remaining() == before, where + " consumed bytes and failed");
            continue;
        }
        FUZZ_REQUIRE(!fault.has_value(), where + " succeeded, wanted " + fault.value_or(""));
        const Bytes& bytes = std::get<Bytes>(outcome);
        const size_t consumed = buffer.size() - reader.remaining() - before;
        FUZZ_REQUIRE(consumed == bytes.size() && std::equal(bytes.begin(), bytes.end(), rest.begin()),
                     where + ": the value written back is " + hex_preview(bytes) + ", consumed " +
                         std::to_string(consumed));
    }
}

void check_whole_buffer_readers(std::span<const uint8_t> buffer) {
    const auto mode = mode_from_buffer(buffer);
    auto fault = expected_fault(Op::Mode, buffer);
    if (!fault && buffer.size() != 4) fault = expected_fault(Op::Finish, buffer.subspan(4));
    FUZZ_REQUIRE(mode.ok() == !fault,
                 "mode_from_buffer " + std::string(mode ? "accepted " : "refused ") + hex_preview(buffer));
    if (mode) {
        FUZZ_REQUIRE(static_cast<int64_t>(*mode) == signed_at(buffer, 4),
                     "mode_from_buffer read another mode");
    } else {
        FUZZ_REQUIRE(mode.error() == CoreError::protocol(*fault),
                     mode.error().describe() + ", wanted " + *fault);
    }

    const auto modes = modes_from_buffer(buffer);
    fault = expected_fault(Op::Modes, buffer);
    if (!fault) {
        const size_t used = 4 + 4 * static_cast<size_t>(signed_at(buffer, 4));
        fault = expected_fault(Op::Finish, buffer.subspan(used));
    }
    FUZZ_REQUIRE(modes.ok() == !fault,
                 "modes_from_buffer " + std::string(modes ? "accepted " : "refused ") + hex_preview(buffer));
    if (modes) {
        const Bytes again = encode_modes(*modes);
        FUZZ_REQUIRE(std::equal(again.begin(), again.end(), buffer.begin(), buffer.end()),
                     "modes_from_buffer read another list");
    } else {
        FUZZ_REQUIRE(modes.error() == CoreError::protocol(*fault),
                     modes.error().describe() + ", wanted " + *fault);
    }
}

// Every case of CoreError, with the input as its text where it carries one.
void check_lowered_error(uint8_t selector, std::string_view text) {
    const CoreError errors[] = {
        CoreError::ice_timeout(),
        CoreError::ice(std::string(text)),
        CoreError::peer_auth(),
        CoreError::bad_password(),
        CoreError::locked(),
        CoreError::rejected(std::string(text)),
        CoreError::signaling(std::string(text)),
        CoreError::io(std::string(text)),
        CoreError::protocol(std::string(text)),
        CoreError::closed(),
        CoreError::host_busy(),
    };
    const CoreError& error = errors[selector % std::size(errors)];
    const Bytes lowered = error.lower();
    BufferReader reader(lowered);
    const auto kind = reader.read_i32();
    FUZZ_REQUIRE(kind.ok() && *kind == static_cast<int32_t>(error.kind()) && *kind >= 1 && *kind <= 11,
                 "lowered case number of " + error.describe());
    if (error.has_text()) {
        const auto read = reader.read_string();
        if (valid_utf8(bytes_of(text))) {
            FUZZ_REQUIRE(read.ok() && *read == error.text(), "lowered text of " + error.describe());
        } else {
            FUZZ_REQUIRE(!read.ok(), "invalid UTF-8 read back as text");
            return;
        }
    }
    FUZZ_REQUIRE(reader.finish().ok(), "lowered " + error.describe() + " has bytes left over");
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora::fuzz;
    if (size == 0) return 0;
    const size_t count = std::min<size_t>(data[0] & 0x0f, size - 1);
    std::vector<Op> program;
    for (size_t i = 0; i < count; ++i) program.push_back(static_cast<Op>(data[1 + i] % kOpCount));
    const std::span<const uint8_t> buffer(data + 1 + count, size - 1 - count);

    check_program(program, buffer);
    check_whole_buffer_readers(buffer);
    check_lowered_error(data[0] >> 4, text_of(buffer.data(), buffer.size()));
    return 0;
}
