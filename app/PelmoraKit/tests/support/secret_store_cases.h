/*
 * Holds a secret store to one contract: set, get and read agree, setting nullopt removes, values
 * survive byte for byte and keys do not mix. For each test SetUp() asks the parameter for a skip
 * reason and then for a store, and the cases count on that store being empty. The name in the
 * parameter labels the tests and their messages.
 */
#pragma once
// The cases every secret store must pass, run against each store by the program that includes
// this header (once per program) and instantiates the suite SecretStoreCases with a factory of
// fresh, empty stores.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>

#include "secret_store.h"

namespace PelmoraKit::testing {

using SecretStoreFactory = std::function<std::shared_ptr<SecretStore>()>;

struct NamedStoreFactory {
    // Becomes part of the test's name, so it must be unique within a suite and consist of letters,
    // digits and underscores.
    const char* name;
    SecretStoreFactory make;
    // Why the store cannot be tested on this machine; empty (or no function) when it can.
    std::function<QString()> skipReason = {};
};

inline std::string storeName(const ::testing::TestParamInfo<NamedStoreFactory>& info) {
    return info.param.name;
}
// googletest finds this by argument-dependent lookup; without it a parameter would be printed as
// raw bytes.
inline void PrintTo(const NamedStoreFactory& factory, std::ostream* out) { *out << factory.name; }

// Runs down from 255 at index 0 to 0 at index 255, so the value starts with a high byte and ends
// with a NUL.
inline QByteArray everyByteValue() {
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(255 - i);
    return bytes;
}

class SecretStoreCases : public ::testing::TestWithParam<NamedStoreFactory> {
protected:
    void SetUp() override {
        // An empty std::function must not be called, so it is tested first. GTEST_SKIP leaves
        // SetUp() and keeps the test body from running, so make() is not called on a machine that
        // lacks what it needs.
        if (GetParam().skipReason) {
            if (const QString reason = GetParam().skipReason(); !reason.isEmpty())
                GTEST_SKIP() << reason.toStdString();
        }
        store = GetParam().make();
        // A fatal failure here also keeps the body from running, so the cases can use the store
        // without a check.
        ASSERT_NE(store, nullptr);
    }

    std::shared_ptr<SecretStore> store;
};

TEST_P(SecretStoreCases, SetGetAndRemove) {
    EXPECT_TRUE(store->read("session").isAbsent()) << store->read("session").reason().toStdString();
    store->set("session", QByteArray("{\"token\":\"t\"}"));
    EXPECT_EQ(store->get("session"), QByteArray("{\"token\":\"t\"}"));
    store->set("session", std::nullopt);
    EXPECT_EQ(store->get("session"), std::nullopt);
    EXPECT_TRUE(store->read("session").isAbsent());
}

TEST_P(SecretStoreCases, RemovingAMissingKeyIsNoError) {
    EXPECT_NO_THROW(store->set("never-stored", std::nullopt));
    EXPECT_TRUE(store->read("never-stored").isAbsent());
}

TEST_P(SecretStoreCases, SecondSetReplacesTheValue) {
    store->set("device-key", QByteArray(32, 'a'));
    store->set("device-key", QByteArray(32, 'b'));
    EXPECT_EQ(store->get("device-key"), QByteArray(32, 'b'));
    // A shorter value after 32 bytes shows whether a tail of the old one is left behind.
    store->set("device-key", QByteArray("short"));
    EXPECT_EQ(store->get("device-key"), QByteArray("short"));
}

TEST_P(SecretStoreCases, ValuesComeBackByteForByte) {
    // The explicit lengths matter: without the 6, "nul-first" would end at its first NUL and be
    // empty. The empty value must come back as a value, not as absent. The large one is 256 × 256
    // = 65536 bytes.
    const struct {
        const char* key;
        QByteArray value;
    } cases[] = {
        {"every-byte", everyByteValue()},
        {"nul-first", QByteArray("\0\0abc\0", 6)},
        {"high-bytes", QByteArray("\xff\xfe\x80\x00\x7f", 5)},
        {"empty", QByteArray("")},
        {"large", everyByteValue().repeated(256)},
    };
    // Everything is stored before anything is read, so a key that overwrites another shows up.
    for (const auto& item : cases) store->set(item.key, item.value);
    for (const auto& item : cases) {
        const SecretRead read = store->read(item.key);
        ASSERT_TRUE(read.hasValue()) << item.key << ": " << read.reason().toStdString();
        EXPECT_EQ(read.value(), item.value) << item.key;
    }
}

TEST_P(SecretStoreCases, KeysAreKeptApart) {
    // Keys that a file name or a lookup could confuse.
    const QString keys[] = {"a/b", "a%2Fb", "a",     "b", "host-credentials/abc", "host-credentials%2Fabc",
                            "..",  ".",     "Ключ-ü"};
    // Each key holds its own index, so a wrong value tells which key it was confused with.
    for (int i = 0; i < static_cast<int>(std::size(keys)); ++i) store->set(keys[i], QByteArray::number(i));
    for (int i = 0; i < static_cast<int>(std::size(keys)); ++i)
        EXPECT_EQ(store->get(keys[i]), QByteArray::number(i)) << keys[i].toStdString();
    // A store that escapes "/" but not "%" would turn both "a/b" and "a%2Fb" into the same name,
    // and this removal would take the second one along.
    store->set("a/b", std::nullopt);
    EXPECT_EQ(store->get("a/b"), std::nullopt);
    EXPECT_EQ(store->get("a%2Fb"), QByteArray::number(1));
}

}  // namespace PelmoraKit::testing
