/*
 * Checks the MAC that confirms a key between client and host: how its input is put together, and
 * that verification refuses every deviation tried. confirm_mac is first held against a published
 * HMAC-SHA-256 vector, which ties it to the standard and not just to itself. Its output then
 * serves as the good value from which the wrong inputs for verify_mac are derived.
 */
#include "protocol/control_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ControlCryptoTest, LabelsAreFixedDistinctAscii) {
    EXPECT_EQ(CLIENT_CONFIRM_LABEL.size(), 14u);
    EXPECT_EQ(HOST_CONFIRM_LABEL.size(), 12u);
    EXPECT_NE(CLIENT_CONFIRM_LABEL, HOST_CONFIRM_LABEL);
}

// RFC 4231 test case 2 (key "Jefe"), its data split across label and messages: the MAC
// runs over their plain concatenation.
TEST(ControlCryptoTest, MacIsHmacSha256OverLabelAndBothMessages) {
    const Bytes key = bytes("Jefe");
    const Bytes expected = {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24,
                            0x26, 0x08, 0x95, 0x75, 0xc7, 0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27,
                            0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43};
    struct Split {
        std::string_view label, first, second;
    };
    // All three rows join to the same 28 bytes, so they must give one MAC. A separator or length
    // field between the parts would break this.
    const Split splits[] = {
        {"what do ya want ", "for nothing", "?"},
        {"", "what do ya want for nothing?", ""},
        {"what do ya want for nothing?", "", ""},
    };
    for (const auto& s : splits) {
        ConfirmMac mac = confirm_mac(key, s.label, bytes(s.first), bytes(s.second));
        EXPECT_EQ(Bytes(mac.begin(), mac.end()), expected) << s.label << "|" << s.first;
    }
}

TEST(ControlCryptoTest, VerifyAcceptsOnlyTheExactMac) {
    const Bytes key(32, 0x42);
    // Both messages have the same length but different content, so swapping them changes the MAC
    // input.
    const Bytes client(33, 'A');
    const Bytes host(33, 'B');
    const ConfirmMac good = confirm_mac(key, CLIENT_CONFIRM_LABEL, client, host);
    const Bytes good_bytes(good.begin(), good.end());
    EXPECT_TRUE(verify_mac(key, CLIENT_CONFIRM_LABEL, client, host, good_bytes));

    struct Case {
        const char* name;
        Bytes mac;
        std::string_view label;
        bool messages_swapped;
    };
    std::vector<Case> cases = {
        {"empty", {}, CLIENT_CONFIRM_LABEL, false},
        {"31 bytes", Bytes(good.begin(), good.end() - 1), CLIENT_CONFIRM_LABEL, false},
        {"33 bytes",
         [&] {
             // The first 32 bytes are all correct; only the length gives this one away.
             Bytes b = good_bytes;
             b.push_back(0);
             return b;
         }(),
         CLIENT_CONFIRM_LABEL, false},
        {"the other label", good_bytes, HOST_CONFIRM_LABEL, false},
        {"messages swapped", good_bytes, CLIENT_CONFIRM_LABEL, true},
    };
    // One flipped bit at every position, the last byte included.
    for (size_t i = 0; i < good.size(); ++i) {
        Bytes b = good_bytes;
        b[i] ^= 0x01;
        cases.push_back({"one wrong byte", b, CLIENT_CONFIRM_LABEL, false});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The index names the flipped byte: #5 is byte 0 and #36 is byte 31.
        SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(i));
        const Bytes& first = c.messages_swapped ? host : client;
        const Bytes& second = c.messages_swapped ? client : host;
        EXPECT_FALSE(verify_mac(key, c.label, first, second, c.mac));
    }
    // A different key (another password) never verifies.
    EXPECT_FALSE(verify_mac(Bytes(32, 0x43), CLIENT_CONFIRM_LABEL, client, host, good_bytes));
}

}  // namespace
}  // namespace pelmora
