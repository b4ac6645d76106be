// The identity store over real stores, with the core's own device ids.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "PelmoraCore/core_error.h"
#include "PelmoraCore/device_functions.h"
#include "directory_store.h"
#include "identity_store.h"
#include "memory_store.h"
#include "support/file_access.h"

namespace PelmoraKit::testing {
namespace {

using PelmoraCore::CoreError;

// Gives the bytes 0, 1, 2 and so on up to size - 1. The key is the same on each run, so its device
// id can be written down as a literal, and its zero byte at the front would expose code that
// treats the key as a C string. Size 0 gives an empty array.
QByteArray countingSeed(int size) {
    QByteArray seed(size, '\0');
    for (int i = 0; i < size; ++i) seed[i] = static_cast<char>(i);
    return seed;
}

// Keeps a handle on the memory store that the identity store works on, so tests can plant raw
// items and read back what was written. `memory` must be declared first, because members are
// initialized in declaration order and `identities` is built from it. Each test gets a fresh
// fixture and so starts with an empty store.
class IdentityStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryStore> memory = std::make_shared<MemoryStore>();
    IdentityStore identities{memory};
};

// Loading is not read-only: with no key stored, `load` makes a 32-byte one and stores it under
// `device-key` before it returns. The device id is derived from that key, and no `session` item is
// created along the way.
TEST_F(IdentityStoreTest, AnEmptyStoreGetsANewDeviceKey) {
    const Identity identity = identities.load();
    ASSERT_EQ(identity.secret.size(), 32);
    EXPECT_EQ(memory->get("device-key"), identity.secret);
    EXPECT_EQ(identity.deviceId, PelmoraCore::deviceId(identity.secret));
    EXPECT_EQ(identity.deviceId.size(), 26);
    EXPECT_EQ(identity.token, std::nullopt);
    EXPECT_EQ(identity.accountId, std::nullopt);
    EXPECT_EQ(identity.email, std::nullopt);
    EXPECT_FALSE(identity.isSignedIn());
    EXPECT_EQ(memory->get("session"), std::nullopt);
}

TEST_F(IdentityStoreTest, LoadsAreStableAndKeepTheStoredKey) {
    memory->set("device-key", countingSeed(32));
    const Identity first = identities.load();
    EXPECT_EQ(first.secret, countingSeed(32));
    // The literal pins the derivation itself. If it changed, devices would get a new id from the
    // key they already hold, which a comparison with `PelmoraCore::deviceId` alone would not show.
    EXPECT_EQ(first.deviceId, QString("kzdvvj2umnduyauf35o36k6kw4"));
    EXPECT_EQ(identities.load(), first);
    EXPECT_EQ(memory->get("device-key"), countingSeed(32));
}

// Compares the stored bytes exactly: compact JSON with the members in alphabetical order, whatever
// the order of assignment.
TEST_F(IdentityStoreTest, SessionsRoundTripInCompactJson) {
    Identity identity = identities.load();
    identity.token = "tok";
    identity.accountId = "acc";
    identity.email = "me@example.com";
    identities.save(identity);
    EXPECT_EQ(memory->get("session"),
              QByteArray(R"({"accountId":"acc","email":"me@example.com","token":"tok"})"));
    EXPECT_EQ(identities.load(), identity);

    // An empty email is left out of the item instead of being written as null, and the save
    // replaces the whole item, so the earlier address does not come back on the next load.
    identity.email = std::nullopt;
    identities.save(identity);
    EXPECT_EQ(memory->get("session"), QByteArray(R"({"accountId":"acc","token":"tok"})"));
    const Identity loaded = identities.load();
    EXPECT_EQ(loaded.email, std::nullopt);
    EXPECT_EQ(loaded, identity);
}

// A session needs both token and account id. Saving with only the token deletes the item that an
// earlier save wrote, so the old session cannot reappear on the next load.
TEST_F(IdentityStoreTest, SavingWithoutAnAccountIdRemovesTheSession) {
    Identity identity = identities.load();
    identity.token = "tok";
    identity.accountId = "acc";
    identities.save(identity);
    identity.accountId = std::nullopt;
    identities.save(identity);
    EXPECT_EQ(memory->get("session"), std::nullopt);
    EXPECT_EQ(identities.load().token, std::nullopt);
}

// The device key outlives the session: after signing out the device keeps its secret, and with it
// its id, and only `session` is deleted.
TEST_F(IdentityStoreTest, SignOutForgetsTheSessionOnly) {
    Identity identity = identities.load();
    identity.token = "tok";
    identity.accountId = "acc";
    identities.save(identity);
    identities.signOut();
    const Identity after = identities.load();
    EXPECT_EQ(after.secret, identity.secret);
    EXPECT_EQ(after.deviceId, identity.deviceId);
    EXPECT_FALSE(after.isSignedIn());
    EXPECT_EQ(memory->get("session"), std::nullopt);
    EXPECT_EQ(memory->get("device-key"), identity.secret);
}

// What a stored "session" item yields; an item that yields no session stays stored.
TEST_F(IdentityStoreTest, SessionItemsDecodeStrictlyAndStay) {
    // Decoding is all or nothing: an email of the wrong type, such as false or {}, voids a good
    // token and account id as well. A missing email and a null one both count as none, unknown
    // members are ignored and member order is free. A null token, by contrast, yields no session.
    const struct {
        const char* stored;
        std::optional<QString> token;
        std::optional<QString> email;
    } cases[] = {
        {R"({"token":"t","accountId":"a"})", "t", std::nullopt},
        {R"({"token":"t","accountId":"a","email":null})", "t", std::nullopt},
        {R"({"token":"t","accountId":"a","email":"e"})", "t", "e"},
        {R"({"email":"e","extra":[1,2],"accountId":"a","token":"t"})", "t", "e"},
        {R"({"token":"t"})", std::nullopt, std::nullopt},
        {R"({"accountId":"a"})", std::nullopt, std::nullopt},
        {R"({"token":"t","accountId":7})", std::nullopt, std::nullopt},
        {R"({"token":null,"accountId":"a"})", std::nullopt, std::nullopt},
        {R"({"token":"t","accountId":"a","email":false})", std::nullopt, std::nullopt},
        {R"({"token":"t","accountId":"a","email":{}})", std::nullopt, std::nullopt},
        {R"([{"token":"t","accountId":"a"}])", std::nullopt, std::nullopt},
        {R"({"token":"t","accountId":"a")", std::nullopt, std::nullopt},
        {"\xff\xfe", std::nullopt, std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.stored);
        memory->set("session", QByteArray(item.stored));
        const Identity identity = identities.load();
        EXPECT_EQ(identity.token, item.token);
        // The account id has no column of its own: it is `a` in each row that yields a token and
        // must be empty in the others, so a half-filled identity fails here.
        EXPECT_EQ(identity.accountId, item.token ? std::optional<QString>("a") : std::nullopt);
        EXPECT_EQ(identity.email, item.email);
        EXPECT_EQ(memory->get("session"), QByteArray(item.stored));
    }
}

// A stored key of the wrong length is an error and not a missing key. That includes the empty item
// of size 0, which is present and so must not lead to a new key.
TEST_F(IdentityStoreTest, AKeyOfTheWrongLengthFailsEveryLoadAndStays) {
    for (const int size : {16, 0, 33}) {
        SCOPED_TRACE(size);
        memory->set("device-key", countingSeed(size));
        // The second attempt shows that the first had no side effect: had the failed load put in a
        // fresh key, this one would succeed and reach `ADD_FAILURE`.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                (void)identities.load();
                ADD_FAILURE() << "loaded";
            } catch (const CoreError& error) {
                EXPECT_EQ(error, CoreError::Protocol("device secret must be 32 bytes"));
            }
        }
        EXPECT_EQ(memory->get("device-key"), countingSeed(size));
    }
}

// The same identity store over files. `identities` is optional because the store needs a path that
// is known only in `SetUp`. `root` is declared first and so destroyed last, which keeps the
// directory in place until the store is gone.
class IdentityOnDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.isValid()) << root.errorString().toStdString();
        dir = root.filePath("secrets");
        // The directory has to exist once this line is done, since one test changes its mode
        // before the first load.
        identities.emplace(std::make_shared<DirectoryStore>(dir));
    }

    QTemporaryDir root;
    QString dir;
    std::optional<IdentityStore> identities;
};

TEST_F(IdentityOnDirectoryTest, TheKeySurvivesAStoreOfItsOwn) {
    const Identity first = identities->load();
    EXPECT_TRUE(QFileInfo::exists(dir + "/device%2Dkey"));
    // A second store over the same directory shares no memory with the first, so equal identities
    // prove that the key came from disk. The file name is the item name with its hyphen
    // percent-encoded as %2D.
    EXPECT_EQ(IdentityStore(std::make_shared<DirectoryStore>(dir)).load(), first);
}

// A key file the process cannot read (here: its mode 0000 with the permission checks applied)
// must not be taken for a missing key: replacing it would change the enrolled device.
TEST_F(IdentityOnDirectoryTest, AnUnreadableKeyIsNeverReplaced) {
    const Identity first = identities->load();
    const QString keyFile = dir + "/device%2Dkey";
    ASSERT_EQ(::chmod(QFile::encodeName(keyFile).constData(), 0000), 0);
    {
        // Mode bits do not stop a root process from reading, so the test insists that the checks
        // are active before it expects a failure. The inner block ends the object's life before
        // the mode is restored.
        PermissionChecksApply checks;
        ASSERT_TRUE(checks.active());
        EXPECT_THROW((void)identities->load(), SecretUnavailableError);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(keyFile).constData(), 0600), 0);
    // Hidden files are listed too, so a replacement key or a leftover beside the original would
    // show up under either kind of name.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList({"device%2Dkey"}));
    EXPECT_EQ(identities->load(), first);
}

// A new key that cannot be written must fail the load. Handing it out unsaved would give the
// device one id now and another after the next start.
TEST_F(IdentityOnDirectoryTest, AKeyThatCannotBeStoredFailsTheLoad) {
    // Mode 0500 still allows listing and entering the directory but not creating files in it, so
    // looking for the key works and only storing the new one fails.
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0500), 0);
    {
        PermissionChecksApply checks;
        ASSERT_TRUE(checks.active());
        EXPECT_THROW((void)identities->load(), SecretStoreError);
    }
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0700), 0);
    EXPECT_TRUE(QDir(dir).isEmpty());
}

}  // namespace
}  // namespace PelmoraKit::testing
