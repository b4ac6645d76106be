/*
 * Checks HKDF-SHA256 against published vectors and against values from another implementation.
 * Expected bytes are written as hex and decoded by from_hex, while patterned inputs come from run.
 * The output buffer's size sets how much is derived, so each test sizes its buffer before the
 * call.
 */
#include "base/hkdf.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace pelmora {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits per byte, so "0aff" gives 0x0a, 0xff. A single digit left at the end is
// dropped, and std::stoi throws if a pair does not start with a hex digit.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Both ends are included: run(0x00, 0x0c) gives 13 bytes. The counter is wider than a byte because
// with to = 0xff a uint8_t would wrap to zero and the loop would not end.
Bytes run(uint8_t from, uint8_t to) {
    Bytes out;
    for (unsigned b = from; b <= to; ++b) out.push_back(static_cast<uint8_t>(b));
    return out;
}

struct RfcCase {
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::string prk;
    std::string okm;
};

// RFC 5869 appendix A, the three SHA-256 cases.
std::vector<RfcCase> rfc_cases() {
    return {
        {"basic", Bytes(22, 0x0b), run(0x00, 0x0c), run(0xf0, 0xf9),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"long inputs", run(0x00, 0x4f), run(0x60, 0xaf), run(0xb0, 0xff),
         "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
         "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
         "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"empty salt and info",
         Bytes(22, 0x0b),
         {},
         {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
}

TEST(HkdfTest, MatchesTheRfcVectors) {
    for (const auto& c : rfc_cases()) {
        SCOPED_TRACE(c.name);
        HkdfPrk prk = hkdf_sha256_extract(c.salt, c.ikm);
        EXPECT_EQ(Bytes(prk.begin(), prk.end()), from_hex(c.prk));

        // Two hex digits stand for one byte, so the 84 digits of the basic case ask for 42 bytes,
        // which is one full 32-byte block and part of a second.
        Bytes expanded(c.okm.size() / 2);
        hkdf_sha256_expand(expanded, prk, c.info);
        EXPECT_EQ(expanded, from_hex(c.okm));

        // The combined call must give the same bytes as extract followed by expand.
        Bytes one_shot(c.okm.size() / 2);
        hkdf_sha256(one_shot, c.salt, c.ikm, c.info);
        EXPECT_EQ(one_shot, from_hex(c.okm));
    }
}

// Values from python3-hkdf: the password-scalar shape (empty salt, 48 bytes) and the
// longest expansion, where the block counter runs to 255.
TEST(HkdfTest, MatchesAnIndependentImplementation) {
    const Bytes info = {'S', 'P', 'A', 'K', 'E', '2', ' ', 'p', 'w'};
    const std::string horse = "correct horse";
    Bytes password_bytes(48);
    hkdf_sha256(password_bytes, {}, Bytes(horse.begin(), horse.end()), info);
    EXPECT_EQ(password_bytes, from_hex("25bef2793c69c6ac69d15baafb2f06e5345c6c59a26593e60d933a063e6329d4"
                                       "df8c7eae62b3a4b55b50915a0a731318"));

    Bytes longest(HKDF_SHA256_MAX_OUTPUT);
    hkdf_sha256(longest, {}, run(0x00, 0x4f), info);
    // The long output is compared through its SHA-256 digest, which keeps the expected value to 32
    // bytes.
    std::array<uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), longest.data(), longest.size());
    EXPECT_EQ(Bytes(digest.begin(), digest.end()),
              from_hex("0b20b2f4702c7d48dc61acaf70ce110825db8658cc680b4b6c09d025c246dbff"));

    // Every shorter output is a prefix of the longest, across the block boundaries.
    for (size_t len : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{64}, size_t{65},
                       HKDF_SHA256_MAX_OUTPUT - 1}) {
        SCOPED_TRACE(len);
        Bytes out(len);
        hkdf_sha256(out, {}, run(0x00, 0x4f), info);
        // Holds because an HKDF block depends on the previous block and the counter, not on the
        // total length. For length 0 the comparison is trivially true, so that round only
        // exercises the call with an empty buffer.
        EXPECT_TRUE(std::equal(out.begin(), out.end(), longest.begin()));
    }
}

}  // namespace
}  // namespace pelmora
