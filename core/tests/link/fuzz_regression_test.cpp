// Inputs that the fuzz programs (fuzz/) found to be mishandled, kept as they were found.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/utf8.h"
#include "link/ice/url.h"
#include "protocol/identity.h"

namespace pelmora {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes seed_of(uint8_t first) {
    Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(first + i);
    return seed;
}

// The position of the subject key bit string (03 21 00 and the key) in a device certificate.
std::size_t key_bit_string_at(const Bytes& der, const DevicePublicKey& key) {
    Bytes bit_string = {0x03, 0x21, 0x00};
    bit_string.insert(bit_string.end(), key.bytes().begin(), key.bytes().end());
    const auto at = std::search(der.begin(), der.end(), bit_string.begin(), bit_string.end());
    EXPECT_NE(at, der.end());
    return static_cast<std::size_t>(at - der.begin());
}

// A key bit string of 32 octets whose unused-bits byte is not 0 holds fewer than 256 bits:
// GnuTLS still hands out the 32 octets, which must not pass as an Ed25519 key.
TEST(FuzzRegressionTest, KeyBitStringWithUnusedBitsIsNoEd25519Key) {
    // As found: a device certificate whose key bit string says 5 unused bits.
    const std::string found =
        "MIIBLTCB4KADAgECAhADK2VwAyEAA6EH312_K8q3MAUGAytlcDAlMSMwIQYDVQQDExpremR2dmoydW1uZHV5YXVm"
        "MzVvMzZrNmt3NDAgFw0yNjAxMDEwMDAwMDBaGA8yMTI2MDEwMTAwMDAwMFowJTEjMCEGA1UEMBMaa3pkdnZqMnVt"
        "bmR1eWF1ZjM1bzM2azZrdzQwKjAFBgMrZXADIQUDoQe_884Qvh1w3RjnS8CZZ-TWMJulDV8d3IZkElUxuKMkMCIw"
        "EgYDVR0RBAswCYIHcGVsbW9yYTAMBgNVHRMBAf8EAjAAMAUGAytlcANBAPlLx7FFUZehz-h_ob9GI2sCVtagypHu"
        "_gKHzns1mV5bF3vphcXGntdq58K8uc1Dli05XmgoH6t-W2qSKEt-DAs";
    const auto der = base64url_decode(found);
    ASSERT_TRUE(der.ok()) << der.error().describe();
    const auto r = public_key_from_cert(*der);
    ASSERT_FALSE(r.ok()) << "gave " << r.value();
    EXPECT_EQ(r.error(), CoreError::peer_auth());

    // Every non-zero count of unused bits, in an otherwise intact device certificate.
    const DeviceKey key = *DeviceKey::from_secret_bytes(seed_of(0));
    const Bytes own = key.tls_cert().cert_der;
    const std::size_t at = key_bit_string_at(own, key.public_key());
    ASSERT_EQ(*public_key_from_cert(own), key.public_key());
    for (uint8_t unused = 1; unused <= 7; ++unused) {
        Bytes changed = own;
        changed[at + 2] = unused;
        const auto refused = public_key_from_cert(changed);
        ASSERT_FALSE(refused.ok()) << int{unused} << " unused bits gave " << refused.value();
        EXPECT_EQ(refused.error(), CoreError::peer_auth()) << int{unused};
    }
}

// An overlong URL's fault quotes its first 64 bytes; a cut through a UTF-8 character gave a
// fault text that is no UTF-8, which the call boundary cannot carry. The URLs come from
// JSON strings or over the call boundary, so they are UTF-8 themselves.
TEST(FuzzRegressionTest, OverlongIceUrlFaultIsCutBetweenCharacters) {
    const auto check = [](const std::string& url) {
        ASSERT_TRUE(is_valid_utf8(url));
        const auto r = parse_ice_url(url);
        ASSERT_FALSE(r.ok()) << url.size() << " bytes accepted";
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Ice);
        EXPECT_TRUE(is_valid_utf8(r.error().text())) << r.error().text();
        const std::string opening = "invalid ICE server URL \"";
        const std::string closing = "\": too long";
        const std::string& text = r.error().text();
        ASSERT_TRUE(text.starts_with(opening) && text.ends_with(closing)) << text;
        const std::string quoted = text.substr(opening.size(), text.size() - opening.size() - closing.size());
        EXPECT_TRUE(url.starts_with(quoted)) << quoted;
        EXPECT_GE(quoted.size(), 61u) << quoted;
        EXPECT_LE(quoted.size(), 64u) << quoted;
    };

    // As found, up to the character that byte 64 cut (U+F5AE); the rest, 959 bytes of ASCII
    // in the found input, only made it overlong.
    std::string found =
        "turn:[turn\xef\x96\xae\xef\x96\xae"
        "f\xef\x96\xae\xef\x96\xae\xef\x96\xae"
        "f\xef\x96\xae"
        "f"
        "\xef\x96\xae\xef\x96\xae\xef\x96\x88_\xef\x96\xae\xef\x96\xae"
        "f\xef\x96\xae\xef\x96\xae"
        "\xef\x96\xae"
        "f\xef\x96\xae"
        "f\xef\x96\xae:";
    ASSERT_EQ(found.size(), 66u);
    found.resize(1025, 'F');
    check(found);

    // Characters of two, three and four bytes across the cut at every offset, and none cut.
    for (const std::string character : {"\xc3\xa9", "\xef\x96\xae", "\xf0\x9f\x98\x80"}) {
        for (size_t before = 58; before <= 64; ++before) {
            std::string url = "stun:" + std::string(before - 5, 'a') + character;
            url.resize(1025, 'a');
            check(url);
        }
    }
}

}  // namespace
}  // namespace pelmora
