// Saved Windows sign-ins over a memory store.

#include <gtest/gtest.h>

#include "credential_store.h"
#include "memory_store.h"

namespace PelmoraKit::testing {
namespace {

using Saved = CredentialStore::Saved;

// The credential store and the tests share one memory store, so a test can check the exact bytes
// written or plant an item of its own. memory is declared first because members are initialised in
// that order and credentials is built from it.
class CredentialStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryStore> memory = std::make_shared<MemoryStore>();
    CredentialStore credentials{memory};
    const QString host = "hosthosthosthosthosthost01";
};

TEST_F(CredentialStoreTest, SavedSignInsComeBackPerHost) {
    // The quote and the backslash need escaping in JSON, and the ö must survive as UTF-8.
    credentials.save(host, "alice", "pa\"ss\\wörd");
    EXPECT_EQ(credentials.load(host), (Saved{"alice", "pa\"ss\\wörd"}));
    EXPECT_EQ(credentials.load("another-host"), std::nullopt);
    // The stored form is compact JSON with its keys in alphabetical order, password before user.
    EXPECT_EQ(memory->get("host-credentials/" + host),
              QByteArray(R"({"password":"pa\"ss\\wörd","user":"alice"})"));
    // A second save replaces the whole item; nothing of alice remains.
    credentials.save(host, "bob", "second");
    EXPECT_EQ(credentials.load(host), (Saved{"bob", "second"}));
}

TEST_F(CredentialStoreTest, ForgettingThePasswordKeepsTheUser) {
    credentials.save(host, "alice", "secret");
    credentials.forgetPassword(host);
    EXPECT_EQ(credentials.load(host), (Saved{"alice", std::nullopt}));
    EXPECT_EQ(memory->get(CredentialStore::key(host)), QByteArray(R"({"user":"alice"})"));
    credentials.forgetPassword(host);  // a sign-in without a password is written again, the same
    EXPECT_EQ(memory->get(CredentialStore::key(host)), QByteArray(R"({"user":"alice"})"));
}

TEST_F(CredentialStoreTest, ForgettingForAHostWithoutASignInWritesNothing) {
    credentials.forgetPassword(host);
    // Reading the raw state shows that no empty item was created, which load could not tell from
    // an undecodable one.
    EXPECT_TRUE(memory->read(CredentialStore::key(host)).isAbsent());
}

TEST_F(CredentialStoreTest, AUserWithoutPasswordAndADomainAreKeptAsGiven) {
    credentials.save(host, "CORP\\alice", std::nullopt);
    // A missing password leaves its key out instead of writing null.
    EXPECT_EQ(memory->get(CredentialStore::key(host)), QByteArray(R"({"user":"CORP\\alice"})"));
    EXPECT_EQ(credentials.load(host), (Saved{"CORP\\alice", std::nullopt}));
}

TEST_F(CredentialStoreTest, DeleteRemovesTheItem) {
    credentials.save(host, "alice", "secret");
    credentials.remove(host);
    EXPECT_TRUE(memory->read(CredentialStore::key(host)).isAbsent());
    // Removing an item that is already gone is no error.
    EXPECT_NO_THROW(credentials.remove(host));
}

TEST_F(CredentialStoreTest, ItemsDecodeStrictlyAndUndecodableOnesStay) {
    // expected is nullopt where the item does not decode. The user must be text, though it may be
    // empty; the password may be missing or null but of no other type; unknown keys are ignored.
    const struct {
        const char* stored;
        std::optional<Saved> expected;
    } cases[] = {
        {R"({"user":"u","password":"p"})", Saved{"u", "p"}},
        {R"({"user":"u","password":null})", Saved{"u", std::nullopt}},
        {R"({"password":"p","user":"u","domain":"ignored"})", Saved{"u", "p"}},
        {R"({"user":"","password":""})", Saved{"", ""}},
        {R"({"password":"p"})", std::nullopt},
        {R"({"user":null})", std::nullopt},
        {R"({"user":"u","password":1})", std::nullopt},
        {R"({"user":["u"]})", std::nullopt},
        {R"("u")", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.stored);
        memory->set(CredentialStore::key(host), QByteArray(item.stored));
        EXPECT_EQ(credentials.load(host), item.expected);
        credentials.forgetPassword(host);
        // forgetPassword rewrites what it can decode. An item it cannot decode has to keep its
        // exact bytes, so that nothing is lost.
        if (!item.expected) {
            EXPECT_EQ(memory->get(CredentialStore::key(host)), QByteArray(item.stored));
        }
    }
}

}  // namespace
}  // namespace PelmoraKit::testing
