// The strict text codecs: base32, base64url and hex.
//
// The input is read twice: as a text that each decoder is given, and as bytes that each
// encoder writes and its decoder reads back. Properties:
//  - a decoder takes exactly the texts its encoder writes: what it accepts encodes back to the
//    same text, and what it refuses is no encoder output;
//  - a refusal names the first fault in the documented order (length, then the first symbol
//    outside the alphabet, then non-zero trailing bits) at the right offset;
//  - base64url and hex agree with libsodium's decoders;
//  - decode(encode(bytes)) gives back the bytes.
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "support/check.h"

namespace pelmora::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

struct Codec {
    const char* name;
    std::string_view alphabet;
    unsigned bits;  // per symbol
    std::string (*encode)(std::span<const uint8_t>);
    Result<Bytes> (*decode)(std::string_view);
};

const Codec kCodecs[] = {
    {"base32", "abcdefghijklmnopqrstuvwxyz234567", 5, base32_encode, base32_decode},
    {"base64url", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6, base64url_encode,
     base64url_decode},
    {"hex", "0123456789abcdef", 4, hex_encode, hex_decode},
};

// The decoder written the slow way: the text as a string of bits, cut into bytes. Returns the
// fault text the decoder must give, or the bytes.
struct Expected {
    std::optional<Bytes> bytes;
    std::string fault;
};

Expected reference_decode(const Codec& codec, std::string_view text) {
    const size_t whole_bytes = text.size() * codec.bits / 8;
    const size_t spare_bits = text.size() * codec.bits - whole_bytes * 8;
    if (spare_bits >= codec.bits) {
        return {std::nullopt, "invalid length at " + std::to_string(text.size() - 1)};
    }
    std::string bits;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t value = codec.alphabet.find(text[i]);
        if (value == std::string_view::npos) {
            return {std::nullopt, "invalid symbol at " + std::to_string(i)};
        }
        for (unsigned b = codec.bits; b-- > 0;) bits += ((value >> b) & 1) ? '1' : '0';
    }
    if (bits.find('1', whole_bytes * 8) != std::string::npos) {
        return {std::nullopt, "non-zero trailing bits at " + std::to_string(text.size() - 1)};
    }
    Bytes out;
    for (size_t i = 0; i < whole_bytes; ++i) {
        out.push_back(static_cast<uint8_t>(std::stoul(bits.substr(i * 8, 8), nullptr, 2)));
    }
    return {out, {}};
}

// libsodium's view of a text: the bytes it decodes when it takes the whole text.
std::optional<Bytes> sodium_decode(const Codec& codec, std::string_view text) {
    Bytes out(text.size() + 1);  // never more bytes than characters; never empty
    size_t written = 0;
    const char* end = nullptr;
    int rc = -1;
    if (codec.bits == 6) {
        rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                               sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    } else if (codec.bits == 4) {
        rc = sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end);
    } else {
        return std::nullopt;
    }
    if (rc != 0 || end != text.data() + text.size()) return std::nullopt;
    out.resize(written);
    return out;
}

void check_decoder(const Codec& codec, std::string_view text) {
    const auto decoded = codec.decode(text);
    const Expected expected = reference_decode(codec, text);
    if (!decoded) {
        FUZZ_REQUIRE(decoded.error().kind() == CoreError::Kind::Protocol, decoded.error().describe());
        FUZZ_REQUIRE(!expected.bytes,
                     std::string(codec.name) + " refused a text it writes: " + decoded.error().text());
        FUZZ_REQUIRE(decoded.error().text() == expected.fault,
                     std::string(codec.name) + ": " + decoded.error().text() + ", wanted " + expected.fault);
    } else {
        FUZZ_REQUIRE(expected.bytes,
                     std::string(codec.name) + " accepted a text it never writes, " + expected.fault);
        FUZZ_REQUIRE(*decoded == *expected.bytes, std::string(codec.name) + " decoded " +
                                                      hex_preview(*decoded) + ", wanted " +
                                                      hex_preview(*expected.bytes));
        FUZZ_REQUIRE(codec.encode(*decoded) == text, std::string(codec.name) + " re-encodes differently");
    }

    // libsodium: the same verdict and bytes where it is as strict. Its hex decoder also takes
    // upper-case digits, and 1.0.18 reads bytes above 0x7f as symbols of some value.
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const bool sodium_strict = codec.bits == 6 || (codec.bits == 4 && text.size() % 2 == 0 &&
                                                   text.find_first_of("ABCDEF") == std::string_view::npos);
    if (ascii && sodium_strict) {
        const auto theirs = sodium_decode(codec, text);
        FUZZ_REQUIRE(theirs.has_value() == decoded.ok(),
                     std::string(codec.name) + ": libsodium " + (theirs ? "accepts" : "refuses"));
        if (theirs)
            FUZZ_REQUIRE(*theirs == *decoded, std::string(codec.name) + ": libsodium decodes differently");
    }
}

void check_encoder(const Codec& codec, std::span<const uint8_t> bytes) {
    const std::string text = codec.encode(bytes);
    FUZZ_REQUIRE(text.size() == (bytes.size() * 8 + codec.bits - 1) / codec.bits,
                 std::string(codec.name) + " wrote " + std::to_string(text.size()) + " symbols");
    const auto back = codec.decode(text);
    FUZZ_REQUIRE(back.ok(), std::string(codec.name) + " refused its own text: " + back.error().text());
    FUZZ_REQUIRE(std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()),
                 std::string(codec.name) + " round trip changed " + hex_preview(bytes));
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (sodium_init() < 0) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora::fuzz;
    for (const Codec& codec : kCodecs) {
        check_decoder(codec, text_of(data, size));
        check_encoder(codec, {data, size});
    }
    return 0;
}
