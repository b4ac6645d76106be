/*
 * Checks device identities built from Ed25519 seeds: the key text and id derived from a seed,
 * signatures, the refusal of malformed key texts, and the self-signed TLS certificate with its
 * private key. A fixed seed of counting bytes gives values that can be compared literally, while
 * fresh random keys cover properties that must hold for other seeds too. Certificates are read
 * back through GnuTLS, through Python and through the code under test. For keys that a normal
 * certificate would not carry, small DER helpers split a certificate into elements, swap the
 * subject key and rebuild the lengths around it. Helpers that return a value record non-fatal
 * failures, because GoogleTest's fatal assertions need a void function.
 */
#include "protocol/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include "base/codec.h"
#include "support/child_process.h"

namespace pelmora {

// GoogleTest finds this by argument-dependent lookup when it prints a CoreError. It therefore sits
// in pelmora itself: that lookup would not see it inside the unnamed namespace below.
void PrintTo(const CoreError& error, std::ostream* out) { *out << error.describe(); }

namespace {

using Bytes = std::vector<uint8_t>;

// On bad hex the test is marked as failed but goes on with an empty vector, so a later size or
// value check may fail as well.
Bytes from_hex(std::string_view text) {
    auto r = hex_decode(text);
    if (!r.ok()) ADD_FAILURE() << "bad hex in test: " << text;
    return r.ok() ? *r : Bytes{};
}

DevicePublicKey::Bytes key_bytes(std::string_view text) {
    Bytes b = from_hex(text);
    DevicePublicKey::Bytes out{};
    // The length is compared before copying because `out` has a fixed size and a longer input
    // would be written past its end.
    if (b.size() == out.size())
        std::copy(b.begin(), b.end(), out.begin());
    else
        ADD_FAILURE() << "not 32 bytes: " << text;
    return out;
}

Bytes counting_seed() {
    Bytes seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
    return seed;
}

// 43 base64url symbols carry 258 bits: the 256 bits of the key and two spare low bits in the last
// symbol, which must be zero. No padding is written.
constexpr char kCountingPublicText[] = "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg";
constexpr char kCountingId[] = "kzdvvj2umnduyauf35o36k6kw4";

DeviceKey counting_key() {
    auto key = DeviceKey::from_secret_bytes(counting_seed());
    if (!key.ok()) ADD_FAILURE() << key.error().describe();
    return std::move(key).value();
}

// ---- keys, ids and texts ----

TEST(IdentityTest, KnownSeedGivesKnownKeyTextAndId) {
    const Bytes seed = counting_seed();
    DeviceKey key = counting_key();
    EXPECT_EQ(key.public_key().to_b64url(), kCountingPublicText);
    EXPECT_EQ(key.public_key().id(), kCountingId);
    // The secret handed out is the 32-byte seed itself, not libsodium's 64-byte form, in which the
    // public key follows the seed.
    const SecretBytes secret = key.secret();
    EXPECT_EQ(Bytes(secret.span().begin(), secret.span().end()), seed);

    // The free functions start from the raw seed rather than from a DeviceKey, and both routes
    // must end in the same text and id.
    auto text = device_public_b64(seed);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, kCountingPublicText);
    auto id = device_id(seed);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(*id, kCountingId);

    auto parsed = DevicePublicKey::from_b64url(kCountingPublicText);
    ASSERT_TRUE(parsed.ok()) << parsed.error().describe();
    EXPECT_EQ(*parsed, key.public_key());
}

// RFC 8032 section 7.1, test 1 and test 2.
TEST(IdentityTest, SignsAsRfc8032) {
    struct Case {
        const char* secret;
        const char* public_key;
        const char* message;
        const char* signature;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    // The first message is empty and the second is the single byte 0x72, so signing zero bytes is
    // covered too.
    for (const auto& c : cases) {
        auto key = DeviceKey::from_secret_bytes(from_hex(c.secret));
        ASSERT_TRUE(key.ok());
        EXPECT_EQ(key->public_key(), DevicePublicKey(key_bytes(c.public_key)));
        const auto signature = key->sign(from_hex(c.message));
        // Ed25519 signing uses no randomness, which is why a signature can be compared with a
        // published one byte for byte.
        EXPECT_EQ(hex_encode(signature), c.signature);
    }
}

TEST(IdentityTest, GeneratedKeysAreFreshAndRebuildFromTheirSecret) {
    std::set<std::string> secrets;
    for (int i = 0; i < 8; ++i) {
        DeviceKey key = DeviceKey::generate();
        SecretBytes secret = key.secret();
        ASSERT_EQ(secret.size(), 32u);
        secrets.insert(hex_encode(secret.span()));
        // Storing the 32 bytes is enough to restore a key: the public half is computed again from
        // them.
        auto rebuilt = DeviceKey::from_secret_bytes(secret.span());
        ASSERT_TRUE(rebuilt.ok());
        EXPECT_EQ(rebuilt->public_key(), key.public_key());

        SecretBytes fresh = device_key_generate();
        ASSERT_EQ(fresh.size(), 32u);
        secrets.insert(hex_encode(fresh.span()));
    }
    // Eight rounds add two secrets each, one from either generator. The set merges duplicates, so
    // a count below 16 means that a secret came up twice.
    EXPECT_EQ(secrets.size(), 16u);
}

TEST(IdentityTest, SecretsOfTheWrongSizeAreRefused) {
    const CoreError expected = CoreError::protocol("device secret must be 32 bytes");
    // The sizes lie just beside 32 and far from it; 64 is the length of a libsodium secret key,
    // which must be refused and not cut down to its first half. The three entry points have to
    // give the same error.
    for (std::size_t size : {0, 1, 31, 33, 64}) {
        const Bytes secret(size, 7);
        auto id = device_id(secret);
        ASSERT_FALSE(id.ok()) << size;
        EXPECT_EQ(id.error(), expected) << size;
        auto text = device_public_b64(secret);
        ASSERT_FALSE(text.ok()) << size;
        EXPECT_EQ(text.error(), expected) << size;
        auto key = DeviceKey::from_secret_bytes(secret);
        ASSERT_FALSE(key.ok()) << size;
        EXPECT_EQ(key.error(), expected) << size;
    }
}

// Any 32 bytes are a seed; the id and the key text agree with each other whatever the seed.
TEST(IdentityTest, IdAndKeyTextAgreeForEverySeed) {
    // Both extremes and the counting seed are fixed; the 32 fresh ones change from run to run,
    // hence the texts printed with a failure.
    std::vector<Bytes> seeds = {Bytes(32, 0x00), Bytes(32, 0xff), counting_seed()};
    for (int i = 0; i < 32; ++i) {
        const SecretBytes fresh = device_key_generate();
        seeds.emplace_back(fresh.span().begin(), fresh.span().end());
    }
    for (const auto& seed : seeds) {
        auto text = device_public_b64(seed);
        auto id = device_id(seed);
        ASSERT_TRUE(text.ok() && id.ok());
        // 32 bytes always fill 43 symbols, and the id's 26 base32 symbols hold at most 130 bits.
        // Neither may carry padding.
        ASSERT_EQ(text->size(), 43u);
        EXPECT_EQ(text->find_first_of("=+/"), std::string::npos) << *text;
        EXPECT_EQ(id->size(), 26u);
        EXPECT_EQ(id->find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << *id;

        auto key = DevicePublicKey::from_b64url(*text);
        ASSERT_TRUE(key.ok()) << *text << ": " << key.error().describe();
        EXPECT_EQ(key->to_b64url(), *text);
        EXPECT_EQ(key->id(), *id);
        // A second call must repeat the id, as it depends on nothing but the seed.
        EXPECT_EQ(device_id(seed).value(), *id);
    }
}

TEST(IdentityTest, PublicKeyTextsThatAreRefused) {
    const std::string good = kCountingPublicText;
    std::string standard_alphabet = good;
    standard_alphabet[5] = '/';  // the text's "_"
    std::string plus = good;
    // "+" belongs to the standard base64 alphabet, where base64url has "-".
    plus[0] = '+';
    std::string trailing = good;
    trailing[42] = 'h';  // "g" leaves its two low bits clear; "h" does not

    struct Case {
        std::string text;
        const char* error;
    };
    // The expected errors also fix the order of the checks. A length of 4n + 1 symbols can encode
    // no whole bytes and is reported first, at the last index: 45 symbols give "invalid length at
    // 44" even with "=" at 43. With 44 symbols the length passes, so the "=" itself is reported.
    // Text that decodes cleanly is measured last: 42 symbols make 31 bytes, and the empty text
    // makes none.
    const Case cases[] = {
        {good + "=", "public key: invalid symbol at 43"},
        {good + "==", "public key: invalid length at 44"},
        {standard_alphabet, "public key: invalid symbol at 5"},
        {plus, "public key: invalid symbol at 0"},
        {" " + good, "public key: invalid symbol at 0"},
        {good + "\n", "public key: invalid symbol at 43"},
        {trailing, "public key: non-zero trailing bits at 42"},
        {good.substr(0, 41), "public key: invalid length at 40"},
        {std::string(45, 'A'), "public key: invalid length at 44"},
        {good + "A", "public key: wrong length"},  // 44 symbols, 33 bytes
        {std::string(42, 'A'), "public key: wrong length"},
        {"", "public key: wrong length"},
    };
    for (const auto& c : cases) {
        auto r = DevicePublicKey::from_b64url(c.text);
        ASSERT_FALSE(r.ok()) << '"' << c.text << "\" was accepted";
        // The whole error is compared, so the position in the message is part of what is tested.
        EXPECT_EQ(r.error(), CoreError::protocol(c.error)) << '"' << c.text << '"';
    }
}

constexpr char kNotAPoint[] = "public key: signature error: Cannot decompress Edwards point";

TEST(IdentityTest, BytesThatDoNotDecompressAreRefused) {
    // Each entry is y in little-endian order, with the top bit of the last byte holding the sign
    // of x. A final "80" thus means a small y with the sign bit set, and "ed ff ... 7f" is p =
    // 2^255 - 19.
    const char* cases[] = {
        // y = 2, 7, 8: (y^2 - 1) / (d y^2 + 1) has no square root.
        "0200000000000000000000000000000000000000000000000000000000000000",
        "0700000000000000000000000000000000000000000000000000000000000000",
        "0800000000000000000000000000000000000000000000000000000000000080",
        // y = p, p + 1, 2^255 - 1: not below p, though p and p + 1 stand for points.
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        // y = 1 and y = -1 give x = 0, which has no negative form.
        "0100000000000000000000000000000000000000000000000000000000000080",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    for (const char* hex : cases) {
        // Encoding the bytes here yields a well-formed text of the right length, so the refusal
        // must come from the point check and not from the decoder.
        const std::string text = base64url_encode(key_bytes(hex));
        auto r = DevicePublicKey::from_b64url(text);
        ASSERT_FALSE(r.ok()) << hex << " was accepted";
        EXPECT_EQ(r.error(), CoreError::protocol(kNotAPoint)) << hex;
    }
}

// Points of small order are points all the same, and every key is kept exactly as read.
TEST(IdentityTest, SmallOrderPointsDecompressAndAreKeptAsRead) {
    // libsodium's crypto_core_ed25519_is_valid_point also rejects points of small order, so a
    // parser that relied on it would fail here.
    const char* cases[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",  // neutral
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
        "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
        "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
        "0300000000000000000000000000000000000000000000000000000000000000",  // y = 3
    };
    for (const char* hex : cases) {
        const auto bytes = key_bytes(hex);
        auto r = DevicePublicKey::from_b64url(base64url_encode(bytes));
        ASSERT_TRUE(r.ok()) << hex << ": " << r.error().describe();
        // Comparing bytes shows that the sign bit survives: the two encodings of y = 0 differ in
        // nothing else.
        EXPECT_EQ(r->bytes(), bytes) << hex;
    }
}

TEST(IdentityTest, KeysCompareAllBytesAndPrintTheirBytes) {
    const DevicePublicKey key = counting_key().public_key();
    auto other_bytes = key.bytes();
    // Only the last byte changes, and by one bit, so a comparison that stopped early would call
    // the keys equal.
    other_bytes[31] ^= 1;
    EXPECT_EQ(key, DevicePublicKey(key.bytes()));
    EXPECT_NE(key, DevicePublicKey(other_bytes));

    const std::string debug = key.debug();
    // rfind with position 0 tests for a prefix. The numbers follow from the key text: "A6EHv_"
    // starts with the bytes 3, 161, 7, 191, and the closing "Mbg" decodes to 49, 184.
    EXPECT_EQ(debug.rfind("DevicePublicKey([3, 161, 7, 191, ", 0), 0u) << debug;
    EXPECT_EQ(debug.substr(debug.size() - 11), ", 49, 184])") << debug;
    // 32 bytes in decimal are separated by 31 commas.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), ','), 31);
    std::ostringstream out;
    out << key;
    EXPECT_EQ(out.str(), debug);
}

// ---- the device certificate ----

struct CertFields {
    int version = 0;
    std::string subject;
    std::string issuer;
    // A name of another kind, or one that could not be read, is entered as "?", so it still shows
    // up in a comparison.
    std::vector<std::string> dns_names;
    time_t not_before = 0;
    time_t not_after = 0;
    int key_algorithm = 0;
    int signature_algorithm = 0;
    // Stays -1 when no basic constraints could be read, which keeps a missing extension apart from
    // one that says "not a CA" (0).
    int is_ca = -1;
    bool has_key_usage = false;
    bool has_key_purpose = false;
    Bytes public_key;

    // Compares each member, so a field added above takes part at once and needs its expected value
    // in the certificate test.
    friend bool operator==(const CertFields&, const CertFields&) = default;
};

// The getter is passed in so that subject and issuer share this code. GnuTLS allocates dn.data and
// leaves it to the caller, so it is copied and then released with gnutls_free.
std::string dn_text(int (*get)(gnutls_x509_crt_t, gnutls_datum_t*), gnutls_x509_crt_t crt) {
    gnutls_datum_t dn{nullptr, 0};
    if (get(crt, &dn) < 0) return "?";
    std::string out(reinterpret_cast<const char*>(dn.data), dn.size);
    gnutls_free(dn.data);
    return out;
}

CertFields read_fields(const Bytes& der) {
    CertFields f;
    gnutls_x509_crt_t crt = nullptr;
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    // Takes over the handle before the import, so the early return below frees it as well.
    std::unique_ptr<gnutls_x509_crt_int, void (*)(gnutls_x509_crt_t)> owner(crt, gnutls_x509_crt_deinit);
    gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    int rc = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER);
    EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
    // The caller then gets the default fields, with version 0 and an empty key, which cannot match
    // a real certificate.
    if (rc < 0) return f;
    f.version = gnutls_x509_crt_get_version(crt);
    f.subject = dn_text(gnutls_x509_crt_get_dn2, crt);
    f.issuer = dn_text(gnutls_x509_crt_get_issuer_dn2, crt);
    for (unsigned seq = 0; seq < 8; ++seq) {
        char name[256];
        // In and out: the call needs the buffer's capacity and replaces it with the name's length,
        // so it is set again on each round.
        std::size_t size = sizeof name;
        // Gives the kind of name, or a negative code. The code for "not available" marks the end
        // of the list.
        int type = gnutls_x509_crt_get_subject_alt_name(crt, seq, name, &size, nullptr);
        if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
        f.dns_names.push_back(type == GNUTLS_SAN_DNSNAME ? std::string(name, size) : "?");
    }
    f.not_before = gnutls_x509_crt_get_activation_time(crt);
    f.not_after = gnutls_x509_crt_get_expiration_time(crt);
    f.key_algorithm = gnutls_x509_crt_get_pk_algorithm(crt, nullptr);
    f.signature_algorithm = gnutls_x509_crt_get_signature_algorithm(crt);
    unsigned critical = 0;
    unsigned ca = 0;
    int path_len = 0;
    if (gnutls_x509_crt_get_basic_constraints(crt, &critical, &ca, &path_len) >= 0) f.is_ca = ca ? 1 : 0;
    unsigned usage = 0;
    // Only "not available" counts as absent. Any other error means that something was there, and
    // sets the flag.
    f.has_key_usage =
        gnutls_x509_crt_get_key_usage(crt, &usage, &critical) != GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE;
    char purpose[128];
    std::size_t purpose_size = sizeof purpose;
    f.has_key_purpose = gnutls_x509_crt_get_key_purpose_oid(crt, 0, purpose, &purpose_size, nullptr) !=
                        GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE;
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{nullptr, 0};
    gnutls_datum_t y{nullptr, 0};
    // For Ed25519 GnuTLS returns the raw key in x and leaves y null. For a curve such as P-256, x
    // is just one coordinate.
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0)
        f.public_key.assign(x.data, x.data + x.size);
    gnutls_free(x.data);
    gnutls_free(y.data);
    return f;
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Builds a short DER element to search for: tag, one length byte, text. One length byte only works
// below 128 characters; the dates here have 13 and 15, giving 17 0d ... and 18 0f .... With the
// tag and length in front, the search also pins down which time type was used.
Bytes tagged(uint8_t tag, std::string_view text) {
    Bytes out(2 + text.size());
    out[0] = tag;
    out[1] = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), out.begin() + 2);
    return out;
}

TEST(IdentityTest, CertificateCarriesTheKeyNamesAndDates) {
    DeviceKey key = counting_key();
    const DeviceCert cert = key.tls_cert();
    const DevicePublicKey public_key = key.public_key();

    CertFields expected;
    // Fields not set here are expectations too: has_key_usage and has_key_purpose stay false, so
    // neither extension may appear.
    expected.version = 3;
    expected.subject = std::string("CN=") + kCountingId;
    expected.issuer = expected.subject;
    expected.dns_names = {"pelmora"};
    expected.not_before = 1767225600;  // 2026-01-01 00:00:00 UTC
    // The span is 36524 days: 100 times 365 plus 24 leap days, since 2100 is not a leap year.
    expected.not_after = 4922899200;   // 2126-01-01 00:00:00 UTC
    expected.key_algorithm = GNUTLS_PK_EDDSA_ED25519;
    expected.signature_algorithm = GNUTLS_SIGN_EDDSA_ED25519;
    expected.is_ca = 0;
    expected.public_key.assign(public_key.bytes().begin(), public_key.bytes().end());
    EXPECT_EQ(read_fields(cert.cert_der), expected);

    // The first date is a UTCTime, the second a GeneralizedTime.
    EXPECT_TRUE(contains(cert.cert_der, tagged(0x17, "260101000000Z")));
    EXPECT_TRUE(contains(cert.cert_der, tagged(0x18, "21260101000000Z")));

    // RFC 8410's PKCS#8 form of an Ed25519 key: a fixed prefix and the seed.
    Bytes pkcs8 = from_hex("302e020100300506032b657004220420");
    const Bytes seed = counting_seed();
    // The prefix's lengths already count the seed: 0x2e is 46, the 48 bytes in total less the
    // first two. The closing 04 22 04 20 puts the 32 bytes into an octet string within another.
    pkcs8.insert(pkcs8.end(), seed.begin(), seed.end());
    EXPECT_EQ(Bytes(cert.key_pkcs8_der.span().begin(), cert.key_pkcs8_der.span().end()), pkcs8);

    auto back = public_key_from_cert(cert.cert_der);
    ASSERT_TRUE(back.ok()) << back.error().describe();
    EXPECT_EQ(*back, key.public_key());
}

TEST(IdentityTest, EachCertificateOfAKeyHasTheSameFields) {
    DeviceKey key = DeviceKey::generate();
    // read_fields does not read the serial number or the signature, so this test lets those differ
    // between certificates and compares only what it collects.
    const CertFields first = read_fields(key.tls_cert().cert_der);
    EXPECT_EQ(first.subject, "CN=" + key.public_key().id());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_fields(key.tls_cert().cert_der), first);
    DeviceKey other = DeviceKey::generate();
    EXPECT_NE(read_fields(other.tls_cert().cert_der).public_key, first.public_key);
}

TEST(IdentityTest, CertificateAndKeyLoadAsATlsCredential) {
    DeviceKey key = DeviceKey::generate();
    const DeviceCert cert = key.tls_cert();
    gnutls_certificate_credentials_t cred = nullptr;
    // Fatal, because the calls below need the credentials, and at this point there is nothing to
    // free yet.
    ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
    gnutls_datum_t c{const_cast<unsigned char*>(cert.cert_der.data()),
                     static_cast<unsigned>(cert.cert_der.size())};
    gnutls_datum_t k{const_cast<unsigned char*>(cert.key_pkcs8_der.data()),
                     static_cast<unsigned>(cert.key_pkcs8_der.size())};
    // GnuTLS refuses a key that does not match the certificate.
    const int rc =
        gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    // Not fatal, so that the credentials are freed even when the pair is refused. Success is zero
    // or a positive value.
    EXPECT_GE(rc, 0) << gnutls_strerror(rc);
    gnutls_certificate_free_credentials(cred);
}

// An independent reader (python3-cryptography) checks the self-signature, the PKCS#8 key
// and the certificate's fields.
TEST(IdentityTest, CertificateReadsBackInAnotherX509Library) {
    const char* python = "/usr/bin/python3";
    ASSERT_TRUE(test::have_program(python));
    // The raw string reaches Python unchanged, so its lines must start in the first column.
    // verify() raises an exception on a bad signature, which ends the script with a non-zero
    // status before "signature-ok" is printed.
    const char* script = R"(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
cert_hex, key_hex = sys.stdin.read().split()
cert = x509.load_der_x509_certificate(bytes.fromhex(cert_hex))
key = serialization.load_der_private_key(bytes.fromhex(key_hex), password=None)
raw = lambda k: k.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes)
print("signature-ok")
print("ed25519", isinstance(key, ed25519.Ed25519PrivateKey))
print("key", raw(cert.public_key()))
print("private-matches", raw(key.public_key()) == raw(cert.public_key()))
print("version", cert.version.name)
print("subject", cert.subject.rfc4514_string())
print("issuer", cert.issuer.rfc4514_string())
print("valid", cert.not_valid_before.isoformat(), cert.not_valid_after.isoformat())
san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
print("dns", ",".join(san.get_values_for_type(x509.DNSName)), len(list(san)))
print("ca", cert.extensions.get_extension_for_class(x509.BasicConstraints).value.ca)
print("extensions", ",".join(sorted(e.oid.dotted_string for e in cert.extensions)))
print("algorithm", cert.signature_algorithm_oid.dotted_string)
)";
    DeviceKey key = counting_key();
    const DeviceCert cert = key.tls_cert();
    // Certificate and key travel as two hex words with a space between them, which the script's
    // split() takes apart again.
    auto run =
        test::run_program({python, "-c", script},
                          hex_encode(cert.cert_der) + " " + hex_encode(cert.key_pkcs8_der.span()) + "\n",
                          std::chrono::seconds(30));
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->status, 0) << run->out;
    const std::string id = kCountingId;
    // The order is that of the script's print calls. The 1 after "pelmora" counts alternative
    // names of any kind, so an extra address entry would show, and the extensions are sorted by
    // the script.
    const std::vector<std::string> lines = {
        "signature-ok",
        "ed25519 True",
        "key " + hex_encode(key.public_key().bytes()),
        "private-matches True",
        "version v3",
        "subject CN=" + id,
        "issuer CN=" + id,
        "valid 2026-01-01T00:00:00 2126-01-01T00:00:00",
        "dns pelmora 1",
        "ca False",
        "extensions 2.5.29.17,2.5.29.19",  // the names and the basic constraints, nothing else
        "algorithm 1.3.101.112",
    };
    std::string expected;
    for (const auto& line : lines) expected += line + "\n";
    EXPECT_EQ(run->out, expected);
}

// ---- keys out of presented certificates ----

// A minimal DER rewriter, to give a certificate a subject key GnuTLS would not generate.
struct Tlv {
    // Bytes taken by the tag and the length field together; the content starts this far in.
    std::size_t header;
    std::size_t length;
};

// Expects a one-byte tag. A length byte below 0x80 is the length itself; otherwise its low seven
// bits tell how many big-endian length bytes follow. For 30 82 01 0a the header is 4 bytes and the
// length 0x010a = 266. at() throws if the header runs past the end.
Tlv read_tlv(const Bytes& der, std::size_t at) {
    const uint8_t first = der.at(at + 1);
    if (first < 0x80) return {2, first};
    std::size_t count = first & 0x7f;
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der.at(at + 2 + i);
    return {2 + count, length};
}

// Picks the shortest length form, as DER demands: 200 bytes give 81 c8, 300 give 82 01 2c. The
// content must stay below 65536 bytes, as there are at most two length bytes.
Bytes tlv(uint8_t tag, const Bytes& content) {
    Bytes out = {tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The complete encodings of the elements inside the constructed value `der`.
std::vector<Bytes> elements(const Bytes& der) {
    // Steps from one element to the next by header plus length and does not descend into them.
    // Lengths are used as read, so `der` must be well formed.
    std::vector<Bytes> out;
    const Tlv outer = read_tlv(der, 0);
    std::size_t at = outer.header;
    while (at < outer.header + outer.length) {
        const Tlv inner = read_tlv(der, at);
        out.emplace_back(der.begin() + at, der.begin() + at + inner.header + inner.length);
        at += inner.header + inner.length;
    }
    return out;
}

// Undoes elements() except for the outer header, which tlv() must add again because the content's
// length may have changed.
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The certificate with its subject public key replaced by an Ed25519-labelled bit string.
Bytes with_ed25519_key_bytes(const Bytes& cert, const Bytes& key) {
    std::vector<Bytes> top = elements(cert);  // to-be-signed, algorithm, signature
    // In a version 3 certificate the parts are version, serial number, algorithm, issuer,
    // validity, subject and subject public key, so the key has index 6.
    std::vector<Bytes> tbs = elements(top.at(0));
    // A DER bit string starts with the number of unused bits in its last byte, here none.
    Bytes bits = {0x00};
    bits.insert(bits.end(), key.begin(), key.end());
    tbs.at(6) = tlv(0x30, concat({tlv(0x30, tlv(0x06, {0x2b, 0x65, 0x70})), tlv(0x03, bits)}));
    top.at(0) = tlv(0x30, concat(tbs));
    return tlv(0x30, concat(top));
}

// A self-signed certificate of a fresh GnuTLS key of the given kind.
Bytes foreign_certificate(gnutls_pk_algorithm_t algorithm, gnutls_ecc_curve_t curve,
                          gnutls_digest_algorithm_t digest) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    // The bits argument also carries the curve: GNUTLS_CURVE_TO_BITS packs it in.
    EXPECT_EQ(gnutls_x509_privkey_generate(key, algorithm, GNUTLS_CURVE_TO_BITS(curve), 0), 0);
    const uint8_t serial = 1;
    EXPECT_EQ(gnutls_x509_crt_set_version(crt, 3), 0);
    EXPECT_EQ(gnutls_x509_crt_set_serial(crt, &serial, 1), 0);
    // The names and dates are those of a device certificate, which leaves the kind of key as the
    // difference that matters. 26 is the length of the id and 7 below that of "pelmora".
    EXPECT_EQ(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, kCountingId, 26), 0);
    EXPECT_EQ(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "pelmora", 7, GNUTLS_FSAN_SET),
              0);
    EXPECT_EQ(gnutls_x509_crt_set_activation_time(crt, 1767225600), 0);
    EXPECT_EQ(gnutls_x509_crt_set_expiration_time(crt, 4922899200), 0);
    EXPECT_EQ(gnutls_x509_crt_set_key(crt, key), 0);
    // Issuer and subject are the same handle, which makes it self-signed. This comes after the
    // setters because the signature covers the fields they fill.
    EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, digest, 0), 0);
    gnutls_datum_t der{nullptr, 0};
    EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), 0);
    // Copied before gnutls_free releases the buffer that the export allocated.
    Bytes out(der.data, der.data + der.size);
    gnutls_free(der.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
}

TEST(IdentityTest, CertificatesWithoutAnEd25519KeyFailPeerAuth) {
    const Bytes own = counting_key().tls_cert().cert_der;
    struct Case {
        const char* name;
        Bytes der;
    };
    // The first two carry a sound key of another algorithm. The others are labelled Ed25519 but
    // have the wrong number of key bytes, so checking the label alone would not be enough.
    const Case cases[] = {
        {"ECDSA P-256", foreign_certificate(GNUTLS_PK_ECDSA, GNUTLS_ECC_CURVE_SECP256R1, GNUTLS_DIG_SHA256)},
        {"Ed448", foreign_certificate(GNUTLS_PK_EDDSA_ED448, GNUTLS_ECC_CURVE_ED448, GNUTLS_DIG_UNKNOWN)},
        {"Ed25519, 31 bytes", with_ed25519_key_bytes(own, Bytes(31, 0x11))},
        {"Ed25519, 33 bytes", with_ed25519_key_bytes(own, Bytes(33, 0x11))},
        {"Ed25519, empty", with_ed25519_key_bytes(own, Bytes{})},
    };
    for (const auto& c : cases) {
        auto r = public_key_from_cert(c.der);
        ASSERT_FALSE(r.ok()) << c.name << " gave " << r.value();
        EXPECT_EQ(r.error(), CoreError::peer_auth()) << c.name << ": " << r.error().describe();
    }
}

// The key is taken as it stands: no signature and no curve-point check here.
TEST(IdentityTest, CertificateKeyIsTakenAsItStands) {
    const Bytes own = counting_key().tls_cert().cert_der;
    // y = 2, which from_b64url refuses above. Here the same bytes must come back unchanged, even
    // though the rewritten certificate's signature no longer matches.
    const auto not_a_point = key_bytes("0200000000000000000000000000000000000000000000000000000000000000");
    const Bytes rewritten = with_ed25519_key_bytes(own, Bytes(not_a_point.begin(), not_a_point.end()));
    auto r = public_key_from_cert(rewritten);
    ASSERT_TRUE(r.ok()) << r.error().describe();
    EXPECT_EQ(r->bytes(), not_a_point);
    // The rewriter itself keeps a certificate intact.
    const DevicePublicKey own_key = counting_key().public_key();
    // Putting the certificate's own key back must reproduce it byte for byte. This shows that the
    // failures with other key lengths come from the key and not from damage done while rebuilding.
    EXPECT_EQ(with_ed25519_key_bytes(own, Bytes(own_key.bytes().begin(), own_key.bytes().end())), own);
}

TEST(IdentityTest, BytesThatAreNoCertificateFailAsProtocol) {
    const Bytes own = counting_key().tls_cert().cert_der;
    Bytes flipped_tag = own;
    // 0x30 marks a sequence and 0x31 a set; the rest of the bytes stay intact.
    flipped_tag[0] = 0x31;
    const std::string text = "not a certificate";
    struct Case {
        const char* name;
        Bytes der;
    };
    // The truncated entry promises more bytes in its outer length than follow. The bare integer is
    // valid DER for the number 1, so being well formed is not enough to pass as a certificate.
    const Case cases[] = {
        {"empty", {}},
        {"text", Bytes(text.begin(), text.end())},
        {"truncated", Bytes(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(own.size() / 2))},
        {"wrong outer tag", flipped_tag},
        {"a bare integer", {0x02, 0x01, 0x01}},
    };
    for (const auto& c : cases) {
        auto r = public_key_from_cert(c.der);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Protocol) << c.name;
        // Only the kind and the prefix are fixed. The reason after the prefix may be worded in any
        // way, but the next check demands that there is one.
        EXPECT_EQ(r.error().text().rfind("certificate: ", 0), 0u) << c.name << ": " << r.error().text();
        EXPECT_GT(r.error().text().size(), std::string("certificate: ").size()) << c.name;
    }
}

}  // namespace
}  // namespace pelmora
