#include "base/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <sodium.h>

namespace pelmora {

void PrintTo(const CoreError& error, std::ostream* out) { *out << error.describe(); }

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Vector {
    const char* plain;
    const char* base32;
    const char* base64url;
    const char* hex;
};

// The test vectors of RFC 4648 section 10, in lower-case base32 and without padding.
const Vector kRfc4648Vectors[] = {
    {"", "", "", ""},
    {"f", "my", "Zg", "66"},
    {"fo", "mzxq", "Zm8", "666f"},
    {"foo", "mzxw6", "Zm9v", "666f6f"},
    {"foob", "mzxw6yq", "Zm9vYg", "666f6f62"},
    {"fooba", "mzxw6ytb", "Zm9vYmE", "666f6f6261"},
    {"foobar", "mzxw6ytboi", "Zm9vYmFy", "666f6f626172"},
};

TEST(CodecTest, EncodesAndDecodesTheRfc4648Vectors) {
    for (const auto& v : kRfc4648Vectors) {
        const Bytes plain = bytes_of(v.plain);
        EXPECT_EQ(base32_encode(plain), v.base32) << v.plain;
        EXPECT_EQ(base64url_encode(plain), v.base64url) << v.plain;
        EXPECT_EQ(hex_encode(plain), v.hex) << v.plain;

        auto b32 = base32_decode(v.base32);
        ASSERT_TRUE(b32.ok()) << v.base32 << ": " << b32.error().describe();
        EXPECT_EQ(*b32, plain);
        auto b64 = base64url_decode(v.base64url);
        ASSERT_TRUE(b64.ok()) << v.base64url << ": " << b64.error().describe();
        EXPECT_EQ(*b64, plain);
        auto hex = hex_decode(v.hex);
        ASSERT_TRUE(hex.ok()) << v.hex << ": " << hex.error().describe();
        EXPECT_EQ(*hex, plain);
    }
}

TEST(CodecTest, UsesTheUrlSafeAndLowerCaseAlphabets) {
    const Bytes high = {0xfb, 0xff, 0xbf, 0xff, 0xfe};
    EXPECT_EQ(base64url_encode(high), "-_-___4");
    EXPECT_EQ(base32_encode(high), "7p737776");
    EXPECT_EQ(hex_encode(high), "fbffbffffe");
}

// Every length from 0 to 80 bytes survives a round trip, and libsodium reads the base64url
// texts back the same.
TEST(CodecTest, RoundTripsEveryLength) {
    std::mt19937 rng(20260101);
    for (std::size_t len = 0; len <= 80; ++len) {
        Bytes data(len);
        for (auto& b : data) b = static_cast<uint8_t>(rng());

        const std::string b64 = base64url_encode(data);
        EXPECT_EQ(b64.size(), (len * 8 + 5) / 6);
        auto back = base64url_decode(b64);
        ASSERT_TRUE(back.ok()) << b64 << ": " << back.error().describe();
        EXPECT_EQ(*back, data);
        Bytes sodium_back(len + 1);
        std::size_t sodium_len = 0;
        ASSERT_EQ(sodium_base642bin(sodium_back.data(), sodium_back.size(), b64.data(), b64.size(), nullptr,
                                    &sodium_len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  0);
        sodium_back.resize(sodium_len);
        EXPECT_EQ(sodium_back, data);

        const std::string b32 = base32_encode(data);
        EXPECT_EQ(b32.size(), (len * 8 + 4) / 5);
        auto back32 = base32_decode(b32);
        ASSERT_TRUE(back32.ok()) << b32 << ": " << back32.error().describe();
        EXPECT_EQ(*back32, data);

        auto back_hex = hex_decode(hex_encode(data));
        ASSERT_TRUE(back_hex.ok());
        EXPECT_EQ(*back_hex, data);
    }
}

// libsodium's strict no-padding decoder as an oracle: every ASCII text of one or two bytes,
// and every three-symbol text over the alphabet and a few strangers, is accepted by both or
// by neither, with the same bytes. (libsodium 1.0.18 takes bytes above 0x7f for symbols,
// which is why it does not decode for us.)
TEST(CodecTest, Base64UrlAcceptsWhatLibsodiumAccepts) {
    const std::string symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+/ \n.";
    std::vector<std::string> texts;
    for (int a = 0; a < 128; ++a) {
        texts.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 128; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    for (char a : symbols)
        for (char b : symbols)
            for (char c : symbols) texts.push_back({a, b, c});

    std::size_t accepted = 0;
    for (const auto& text : texts) {
        Bytes sodium_out(3);
        std::size_t sodium_len = 0;
        const bool sodium_ok =
            sodium_base642bin(sodium_out.data(), sodium_out.size(), text.data(), text.size(), nullptr,
                              &sodium_len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0;
        auto ours = base64url_decode(text);
        ASSERT_EQ(ours.ok(), sodium_ok) << hex_encode(Bytes(text.begin(), text.end()));
        if (sodium_ok) {
            sodium_out.resize(sodium_len);
            EXPECT_EQ(*ours, sodium_out);
            ++accepted;
        }
    }
    // The last symbol keeps 4 (of two) or 2 (of three) low bits clear: 64 * 4 + 64 * 64 * 16.
    EXPECT_EQ(accepted, 256u + 65536u);
}

struct Refusal {
    std::string text;
    const char* description;
};

void expect_refusals(Result<Bytes> (*decode)(std::string_view), const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
        auto r = decode(c.text);
        ASSERT_FALSE(r.ok()) << '"' << c.text << "\" was accepted";
        EXPECT_EQ(r.error(), CoreError::protocol(c.description)) << '"' << c.text << '"';
    }
}

TEST(CodecTest, Base64UrlRefusesAllButItsOwnOutput) {
    const std::vector<Refusal> cases = {
        // A length that no byte count gives; the offset is the symbol left over.
        {"Z", "invalid length at 0"},
        {"Zm9vY", "invalid length at 4"},
        {"Zm9vYmFyZ", "invalid length at 8"},
        // The length is judged before any symbol.
        {"=====", "invalid length at 4"},
        {" Zm9v", "invalid length at 4"},
        {"Zm9v\n", "invalid length at 4"},
        // Padding is never accepted: "=" is a symbol outside the alphabet.
        {"Zg==", "invalid symbol at 2"},
        {"Zm8=", "invalid symbol at 3"},
        {"Zm9vYg=", "invalid symbol at 6"},
        // The standard alphabet's "+" and "/", white space, line breaks, other bytes.
        {"Zm+v", "invalid symbol at 2"},
        {"/m9v", "invalid symbol at 0"},
        {"Zm9vYg\n", "invalid symbol at 6"},
        {"Zm 9vYg", "invalid symbol at 2"},
        {"Zm9v\r\nYg", "invalid symbol at 4"},
        {std::string("Zm\0v", 4), "invalid symbol at 2"},
        {"Zm\xc3\xa9", "invalid symbol at 2"},
        {"\x80\x41", "invalid symbol at 0"},
        // The first bad symbol is reported.
        {"Z.m+", "invalid symbol at 1"},
        // Leftover low bits of the last symbol must be zero ("Zg" is the only text of "f").
        {"Zh", "non-zero trailing bits at 1"},
        {"Z_", "non-zero trailing bits at 1"},
        {"Zm9", "non-zero trailing bits at 2"},
        {"Zm9vYmF", "non-zero trailing bits at 6"},
        // Symbols are judged before trailing bits.
        {"Z+h", "invalid symbol at 1"},
    };
    expect_refusals(base64url_decode, cases);
}

TEST(CodecTest, Base32RefusesAllButItsOwnOutput) {
    const std::vector<Refusal> cases = {
        {"m", "invalid length at 0"},
        {"mzx", "invalid length at 2"},
        {"mzxw6y", "invalid length at 5"},
        {"mzxw6ytbo", "invalid length at 8"},
        // Upper case, padding, digits outside "2" to "7", white space.
        {"MY", "invalid symbol at 0"},
        {"mY", "invalid symbol at 1"},
        {"my======", "invalid symbol at 2"},
        {"m1", "invalid symbol at 1"},
        {"m8", "invalid symbol at 1"},
        {"mzx w", "invalid symbol at 3"},
        {"mz", "non-zero trailing bits at 1"},
        {"mzxr", "non-zero trailing bits at 3"},
        {"mzxw7", "non-zero trailing bits at 4"},
        {"mzxw6yr", "non-zero trailing bits at 6"},
    };
    expect_refusals(base32_decode, cases);
}

TEST(CodecTest, HexRefusesAllButItsOwnOutput) {
    const std::vector<Refusal> cases = {
        {"6", "invalid length at 0"},    {"666", "invalid length at 2"}, {"6F", "invalid symbol at 1"},
        {"AB", "invalid symbol at 0"},   {"0x", "invalid symbol at 1"},  {"6g", "invalid symbol at 1"},
        {" 66 ", "invalid symbol at 0"},
    };
    expect_refusals(hex_decode, cases);
}

}  // namespace
}  // namespace pelmora
