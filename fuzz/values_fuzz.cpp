// The call boundary's value forms: `Wire<T>` of every type that crosses it (ffi/wire.h,
// ffi/records.h), `lift_top` / `lower_top`, `read_core_error`, `WireWriter`, and an argument
// read through `lift_arg` inside `sync_export` as an export reads it.
//
// The first byte of the input picks a type; the rest is a buffer. Properties:
//  - a read succeeds exactly when the buffer starts with a value of the type's form, decided
//    here from the form's rules (integers big-endian, counts signed 32-bit and not negative,
//    texts RFC 3629 UTF-8, option tags 0 or 1, case numbers in range, record fields in
//    order), and a refusal is Protocol with the reader's text for the first fault met;
//  - the value, written again, gives exactly the bytes the read consumed (a Boolean byte
//    other than 0 comes back as 1), and those bytes read back as the same value;
//  - `lift_top` takes exactly a buffer filled by one value (a top-level text: any bytes, as
//    they are), and `lower_top` of the value gives the buffer back;
//  - as an export's argument, a refused buffer is status 2 with "argument <name>: <fault>"
//    and the zero result, an accepted one is status 0 with the value in its C form;
//  - a device secret through the device-id export: refused is status 2 naming the argument,
//    a secret of another size than 32 is status 1 with its lowered Protocol error;
//  - a CoreError read back and reported is status 1 with the bytes it was read from.
//
// The application's readers (core/bindings/PelmoraCore/wire.h) read into QString, QByteArray
// and QList and need Qt Core, which the fuzz programs do not link; they are not covered here.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/call_status.h"
#include "ffi/export_call.h"
#include "ffi/records.h"
#include "ffi/wire.h"
#include "pelmora_core.h"
#include "support/check.h"

namespace pelmora::fuzz {
namespace {

using namespace pelmora::ffi;
using Bytes = std::vector<uint8_t>;

// ---- The forms, by their rules ----
//
// A form is written as a short code: '1' '2' '4' '8' an integer of that many bytes, 'b' a
// Boolean, 't' a counted text, 'y' counted bytes, '?X' an optional X, '*X' a list of X, 'm' a
// Mode, 'p' a PathKind, 'e' a CoreError, '(XY..)' a record of fields X, Y, ...

// Where the form that starts at `at` ends.
size_t form_end(std::string_view form, size_t at) {
    switch (form[at]) {
        case '?':
        case '*': return form_end(form, at + 1);
        case '(': {
            size_t field = at + 1;
            while (form[field] != ')') field = form_end(form, field);
            return field + 1;
        }
        default: return at + 1;
    }
}

// RFC 3629 from the decoded scalar value: the shortest form, no surrogate, at most U+10FFFF.
bool is_utf8(std::span<const uint8_t> bytes) {
    constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < bytes.size();) {
        const uint8_t lead = bytes[i];
        size_t length = 1;
        uint32_t value = lead;
        if (lead >= 0x80) {
            if ((lead & 0xe0) == 0xc0) {
                length = 2;
                value = lead & 0x1f;
            } else if ((lead & 0xf0) == 0xe0) {
                length = 3;
                value = lead & 0x0f;
            } else if ((lead & 0xf8) == 0xf0) {
                length = 4;
                value = lead & 0x07;
            } else {
                return false;
            }
            if (bytes.size() - i < length) return false;
            for (size_t k = 1; k < length; ++k) {
                if ((bytes[i + k] & 0xc0) != 0x80) return false;
                value = (value << 6) | (bytes[i + k] & 0x3f);
            }
            if (value < kLeast[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// What a reader must make of a buffer: how far a value reaches and the bytes writing it back
// gives, or the fault it stops at.
struct Reference {
    std::span<const uint8_t> in;
    size_t at = 0;
    Bytes canonical;
    std::optional<std::string> fault;

    size_t left() const { return in.size() - at; }

    bool need(size_t count) {
        if (left() >= count) return true;
        fault = "not enough bytes remaining in buffer (" + std::to_string(left()) + " < " +
                std::to_string(count) + ")";
        return false;
    }
    void take(size_t count) {
        canonical.insert(canonical.end(), in.begin() + at, in.begin() + at + count);
        at += count;
    }
    int64_t signed_at(size_t width) const {
        uint64_t raw = 0;
        for (size_t i = 0; i < width; ++i) raw = (raw << 8) | in[at + i];
        const uint64_t sign = uint64_t{1} << (8 * width - 1);
        return (raw & sign) ? -static_cast<int64_t>((~raw & (sign - 1)) + 1) : static_cast<int64_t>(raw);
    }
    std::optional<size_t> count() {
        if (!need(4)) return std::nullopt;
        const int64_t n = signed_at(4);
        if (n < 0) {
            fault = "out of range integral type conversion attempted";
            return std::nullopt;
        }
        take(4);
        return static_cast<size_t>(n);
    }
    bool counted(bool text) {
        const auto n = count();
        if (!n || !need(*n)) return false;
        if (text && !is_utf8(in.subspan(at, *n))) {
            fault = "invalid UTF-8 in text";
            return false;
        }
        take(*n);
        return true;
    }
    std::optional<int64_t> case_number(const char* type, int64_t low, int64_t high) {
        if (!need(4)) return std::nullopt;
        const int64_t n = signed_at(4);
        if (n < low || n > high) {
            fault = "Invalid " + std::string(type) + " enum value: " + std::to_string(n);
            return std::nullopt;
        }
        take(4);
        return n;
    }

    // Reads the form that starts at `form[f]`.
    bool read(std::string_view form, size_t f) {
        switch (form[f]) {
            case '1':
            case '2':
            case '4':
            case '8': {
                const size_t width = static_cast<size_t>(form[f] - '0');
                if (!need(width)) return false;
                take(width);
                return true;
            }
            case 'b':
                if (!need(1)) return false;
                canonical.push_back(in[at] != 0 ? 1 : 0);
                at += 1;
                return true;
            case 't': return counted(true);
            case 'y': return counted(false);
            case '?': {
                if (!need(1)) return false;
                const int64_t tag = signed_at(1);
                if (tag != 0 && tag != 1) {
                    fault = "unexpected tag byte for optional value: " + std::to_string(tag);
                    return false;
                }
                take(1);
                return tag == 0 || read(form, f + 1);
            }
            case '*': {
                const auto n = count();
                if (!n) return false;
                for (size_t i = 0; i < *n; ++i) {
                    if (!read(form, f + 1)) return false;
                }
                return true;
            }
            case 'm': return case_number("Mode", 1, 2).has_value();
            case 'p': return case_number("PathKind", 1, 3).has_value();
            case 'e': {
                // The cases Ice, Rejected, Signaling, Io and Protocol carry a text.
                const auto kind = case_number("CoreError", 1, 11);
                if (!kind) return false;
                const bool has_text = *kind == 2 || (*kind >= 6 && *kind <= 9);
                return !has_text || counted(true);
            }
            case '(':
                for (size_t field = f + 1; form[field] != ')'; field = form_end(form, field)) {
                    if (!read(form, field)) return false;
                }
                return true;
        }
        return false;
    }
};

Reference reference(std::string_view form, std::span<const uint8_t> buffer) {
    Reference r;
    r.in = buffer;
    r.read(form, 0);
    return r;
}

std::string junk_fault(size_t left) {
    return "junk data left in buffer after lifting (count: " + std::to_string(left) + ")";
}

// ---- Values ----

template <typename T>
bool same(const T& a, const T& b) {
    return a == b;
}
bool same(const SecretBytes& a, const SecretBytes& b) { return std::ranges::equal(a.span(), b.span()); }

Bytes contents(const OwnedBuffer& buffer) {
    const auto bytes = buffer.bytes();
    FUZZ_REQUIRE(bytes.ok(), "the core made a buffer that fails its own check");
    return Bytes(bytes->begin(), bytes->end());
}

template <typename T>
Bytes written(const T& value) {
    WireWriter out;
    Wire<T>::write(out, value);
    return contents(out.finish());
}

// The text an internal failure reports, taking over its buffer.
std::string internal_text(const CallStatus& status) {
    const Bytes text = contents(OwnedBuffer(status.error));
    return std::string(text.begin(), text.end());
}

std::string where(std::string_view name, std::span<const uint8_t> buffer) {
    return std::string(name) + " from " + hex_preview(buffer) + ": ";
}

// An argument of type T read by an export, its value coming back as the export's result.
template <typename T>
void check_as_argument(std::string_view name, std::span<const uint8_t> buffer,
                       const std::optional<std::string>& fault, const Bytes& canonical) {
    const std::string at = where(name, buffer);
    OwnedBuffer argument = OwnedBuffer::copy_of(buffer);
    CallStatus status{};
    const auto result = sync_export(&status, [&] { return lift_arg<T>(argument, "value"); });
    using Form = CForm<T>;
    if (fault) {
        FUZZ_REQUIRE(status.code == PELMORA_CORE_CALL_INTERNAL, at + "status " + std::to_string(status.code));
        const std::string text = internal_text(status);
        FUZZ_REQUIRE(text == "argument value: " + *fault, at + "reported " + text + ", wanted " + *fault);
        if constexpr (std::same_as<typename Form::type, CoreBuffer>) {
            FUZZ_REQUIRE(result.length == 0 && result.capacity == 0, at + "a refused argument gave a result");
        } else {
            FUZZ_REQUIRE(result == Form::zero(), at + "a refused argument gave a result");
        }
        return;
    }
    FUZZ_REQUIRE(status.code == PELMORA_CORE_CALL_SUCCESS,
                 at + "accepted value reported status " + std::to_string(status.code) +
                     (status.code == PELMORA_CORE_CALL_INTERNAL ? ": " + internal_text(status) : ""));
    if constexpr (std::same_as<typename Form::type, CoreBuffer>) {
        const Bytes out = contents(OwnedBuffer(result));
        FUZZ_REQUIRE(out == canonical, at + "the export gave back " + hex_preview(out));
    } else {
        // An integer result comes back as it is: its big-endian bytes are the buffer's.
        const auto value = static_cast<uint64_t>(result);
        Bytes out;
        for (size_t i = sizeof(result); i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        FUZZ_REQUIRE(out == canonical, at + "the export gave back " + hex_preview(out));
    }
}

template <typename T>
void check_value(std::string_view name, std::string_view form, std::span<const uint8_t> buffer) {
    const std::string at = where(name, buffer);
    const Reference expected = reference(form, buffer);

    // Inside a buffer: the value at its start.
    BufferReader in(buffer);
    auto read = Wire<T>::read(in);
    FUZZ_REQUIRE(read.ok() == !expected.fault,
                 at + (read ? "accepted" : "refused with " + read.error().text()) + ", wanted " +
                     expected.fault.value_or("a value"));
    if (!read) {
        FUZZ_REQUIRE(read.error() == CoreError::protocol(*expected.fault),
                     at + read.error().describe() + ", wanted " + *expected.fault);
    } else {
        const size_t consumed = buffer.size() - in.remaining();
        FUZZ_REQUIRE(consumed == expected.at,
                     at + "consumed " + std::to_string(consumed) + ", wanted " + std::to_string(expected.at));
        const Bytes again = written(*read);
        FUZZ_REQUIRE(again == expected.canonical, at + "written again as " + hex_preview(again));

        BufferReader back(again);
        const auto reread = Wire<T>::read(back);
        FUZZ_REQUIRE(reread.ok() && back.remaining() == 0 && same(*reread, *read),
                     at + "its written form reads back differently");

        // Two values in one writer: the second lands after the first, whatever the writer
        // had to grow by.
        WireWriter twice;
        Wire<T>::write(twice, *read);
        Wire<T>::write(twice, *read);
        FUZZ_REQUIRE(twice.size() == 2 * again.size(), at + "two values written, wrong size");
        const Bytes both = contents(twice.finish());
        FUZZ_REQUIRE(std::equal(again.begin(), again.end(), both.begin()) &&
                         std::equal(again.begin(), again.end(), both.begin() + again.size()),
                     at + "two values written as " + hex_preview(both));
        FUZZ_REQUIRE(twice.size() == 0, at + "a finished writer still holds bytes");
    }

    // The whole buffer.
    std::optional<std::string> whole_fault = expected.fault;
    Bytes whole_form = expected.canonical;
    if constexpr (std::same_as<T, std::string>) {
        whole_fault.reset();
        whole_form.assign(buffer.begin(), buffer.end());
    } else if (!whole_fault && expected.at != buffer.size()) {
        whole_fault = junk_fault(buffer.size() - expected.at);
    }
    auto lifted = lift_top<T>(buffer);
    FUZZ_REQUIRE(lifted.ok() == !whole_fault,
                 at + "whole buffer " + (lifted ? "accepted" : "refused with " + lifted.error().text()) +
                     ", wanted " + whole_fault.value_or("a value"));
    if (lifted) {
        const Bytes lowered = contents(lower_top(*lifted));
        FUZZ_REQUIRE(lowered == whole_form, at + "lowered as " + hex_preview(lowered));
        if (read && !std::same_as<T, std::string>) {
            FUZZ_REQUIRE(same(*lifted, *read), at + "the whole buffer and its start read differently");
        }
    } else {
        FUZZ_REQUIRE(lifted.error() == CoreError::protocol(*whole_fault),
                     at + lifted.error().describe() + ", wanted " + *whole_fault);
    }

    check_as_argument<T>(name, buffer, whole_fault, whole_form);
}

// A device secret through the export that takes one.
void check_device_id_export(std::span<const uint8_t> buffer) {
    const std::string at = where("device_id secret", buffer);
    const Reference expected = reference("y", buffer);
    std::optional<std::string> fault = expected.fault;
    if (!fault && expected.at != buffer.size()) fault = junk_fault(buffer.size() - expected.at);

    CallStatus status{};
    const Bytes id = contents(OwnedBuffer(pelmora_core_fn_func_device_id(copy_to_buffer(buffer), &status)));
    if (fault) {
        FUZZ_REQUIRE(status.code == PELMORA_CORE_CALL_INTERNAL, at + "status " + std::to_string(status.code));
        const std::string text = internal_text(status);
        FUZZ_REQUIRE(text == "argument secret_bytes: " + *fault, at + "reported " + text);
        FUZZ_REQUIRE(id.empty(), at + "a refused argument gave an id");
    } else if (buffer.size() - 4 != 32) {
        FUZZ_REQUIRE(status.code == PELMORA_CORE_CALL_ERROR, at + "status " + std::to_string(status.code));
        const Bytes error = contents(OwnedBuffer(status.error));
        FUZZ_REQUIRE(error == CoreError::protocol("device secret must be 32 bytes").lower(),
                     at + "error " + hex_preview(error));
        FUZZ_REQUIRE(id.empty(), at + "a failed call gave an id");
    } else {
        FUZZ_REQUIRE(status.code == PELMORA_CORE_CALL_SUCCESS, at + "status " + std::to_string(status.code));
        FUZZ_REQUIRE(!id.empty(), at + "no device id");
    }
}

// A CoreError only ever comes back from the core: `read_core_error`, then reported.
void check_error(std::string_view name, std::string_view form, std::span<const uint8_t> buffer) {
    const std::string at = where(name, buffer);
    const Reference expected = reference(form, buffer);
    BufferReader in(buffer);
    CoreError error = CoreError::closed();
    const auto read = read_core_error(in, error);
    FUZZ_REQUIRE(read.ok() == !expected.fault,
                 at + (read ? "accepted" : "refused with " + read.error().text()) + ", wanted " +
                     expected.fault.value_or("an error"));
    if (!read) {
        FUZZ_REQUIRE(read.error() == CoreError::protocol(*expected.fault),
                     at + read.error().describe() + ", wanted " + *expected.fault);
        FUZZ_REQUIRE(error == CoreError::closed(), at + "a refused read changed its output");
        return;
    }
    FUZZ_REQUIRE(buffer.size() - in.remaining() == expected.at, at + "consumed the wrong number of bytes");
    const Bytes again = written(error);
    FUZZ_REQUIRE(again == expected.canonical, at + "written again as " + hex_preview(again));

    CallStatus status{};
    report_error(&status, error);
    FUZZ_REQUIRE(status.code == PELMORA_CORE_CALL_ERROR,
                 at + "reported with status " + std::to_string(status.code));
    const Bytes reported = contents(OwnedBuffer(status.error));
    FUZZ_REQUIRE(reported == expected.canonical, at + "reported as " + hex_preview(reported));
}

struct Type {
    std::string_view name;
    std::string_view form;
    void (*check)(std::string_view name, std::string_view form, std::span<const uint8_t> buffer);
};

// Every type with a reader at the boundary: the arguments the exports read (text, device
// secret, optional text, mode, mode list, optional mode list), the results the core writes,
// and the forms inside them.
constexpr std::array kTypes = {
    Type{"u8", "1", &check_value<uint8_t>},
    Type{"i8", "1", &check_value<int8_t>},
    Type{"u16", "2", &check_value<uint16_t>},
    Type{"i16", "2", &check_value<int16_t>},
    Type{"u32", "4", &check_value<uint32_t>},
    Type{"i32", "4", &check_value<int32_t>},
    Type{"u64", "8", &check_value<uint64_t>},
    Type{"i64", "8", &check_value<int64_t>},
    Type{"bool", "b", &check_value<bool>},
    Type{"text", "t", &check_value<std::string>},
    Type{"bytes", "y", &check_value<std::vector<uint8_t>>},
    Type{"secret bytes", "y", &check_value<SecretBytes>},
    Type{"optional text", "?t", &check_value<std::optional<std::string>>},
    Type{"optional i64", "?8", &check_value<std::optional<int64_t>>},
    Type{"text list", "*t", &check_value<std::vector<std::string>>},
    Type{"mode", "m", &check_value<Mode>},
    Type{"mode list", "*m", &check_value<std::vector<Mode>>},
    Type{"optional mode list", "?*m", &check_value<std::optional<std::vector<Mode>>>},
    Type{"path kind", "p", &check_value<PathKind>},
    Type{"tunnel stats", "(884)", &check_value<TunnelStats>},
    Type{"turn server", "(ttt)", &check_value<TurnServer>},
    Type{"turn server list", "*(ttt)", &check_value<std::vector<TurnServer>>},
    Type{"ice config", "(*t*(ttt)bb)", &check_value<IceConfig>},
    Type{"device info", "(tttt?t*mb?8)", &check_value<DeviceInfo>},
    Type{"device list", "*(tttt?t*mb?8)", &check_value<std::vector<DeviceInfo>>},
    Type{"signed in", "(ttt)", &check_value<SignedIn>},
    Type{"core error", "e", &check_error},
};
constexpr size_t kSecretBytes = 11;

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora::fuzz;
    if (size == 0) return 0;
    const size_t pick = data[0] % kTypes.size();
    const std::span<const uint8_t> buffer(data + 1, size - 1);
    const Type& type = kTypes[pick];
    type.check(type.name, type.form, buffer);
    if (pick == kSecretBytes) check_device_id_export(buffer);
    return 0;
}
