// The device key functions through PelmoraCore, against the shared core library.

#include <gtest/gtest.h>

#include "PelmoraCore/core_error.h"
#include "PelmoraCore/device_functions.h"

namespace PelmoraCore {
namespace {

// The size is a parameter so that the same pattern also makes secrets of a wrong length; 0 gives
// an empty array.
QByteArray countingSeed(int size) {
    QByteArray seed(size, '\0');
    for (int i = 0; i < size; ++i) seed[i] = static_cast<char>(i);
    return seed;
}

TEST(DeviceKeyTest, IdAndPublicKeyOfTheCountingSeed) {
    // Fixed values pin the derivation: a change to it would give existing secrets another id or
    // key.
    EXPECT_EQ(deviceId(countingSeed(32)), QString("kzdvvj2umnduyauf35o36k6kw4"));
    EXPECT_EQ(devicePublicB64(countingSeed(32)), QString("A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg"));
}

TEST(DeviceKeyTest, SecretsOfAnotherLengthThrowProtocol) {
    using SecretFunction = QString (*)(const QByteArray&);
    const CoreError expected = CoreError::Protocol("device secret must be 32 bytes");
    // Both functions must refuse a wrong length with the same error, the empty secret included.
    for (SecretFunction function : {&deviceId, &devicePublicB64}) {
        for (int size : {0, 16, 31, 33}) {
            try {
                (void)function(countingSeed(size));
                ADD_FAILURE() << "no error for " << size << " bytes";
            } catch (const CoreError& error) {
                EXPECT_EQ(error, expected) << size << " bytes: " << error.what();
                EXPECT_EQ(error.kind(), CoreError::Kind::Protocol);
            }
        }
    }
}

TEST(DeviceKeyTest, GeneratedSecretsAreNewAndUsable) {
    const QByteArray first = deviceKeyGenerate();
    const QByteArray second = deviceKeyGenerate();
    // Asserted first, because the calls below throw for any other length.
    ASSERT_EQ(first.size(), 32);
    ASSERT_EQ(second.size(), 32);
    EXPECT_NE(first, second);
    EXPECT_EQ(deviceId(first).size(), 26);
    EXPECT_NE(deviceId(first), deviceId(second));
    // 32 bytes are 256 bits, which at 6 bits a character take 43 characters of base64 without
    // padding.
    EXPECT_EQ(devicePublicB64(first).size(), 43);
}

}  // namespace
}  // namespace PelmoraCore
