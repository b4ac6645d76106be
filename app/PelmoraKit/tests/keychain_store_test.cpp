// The keychain store against a real Secret Service: gnome-keyring in a D-Bus session of the
// test's own (support/secret_service_session.h), started once for the program.

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>

#include "PelmoraCore/device_functions.h"
#include "identity_store.h"
#include "keychain_store.h"
#include "support/secret_service_session.h"
#include "support/secret_store_cases.h"

namespace PelmoraKit::testing {
namespace {

// The program's Secret Service, started before the first test and left to end with the
// process.
class SecretServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        skipReason_ = SecretServiceSession::missingTools();
        if (!skipReason_.isEmpty()) return;
        QString error;
        session_ = SecretServiceSession::start(&error);
        ASSERT_NE(session_, nullptr) << error.toStdString();
    }

    static SecretServiceEnvironment* instance;
    [[nodiscard]] const QString& skipReason() const { return skipReason_; }
    [[nodiscard]] const SecretServiceSession& session() const { return *session_; }

private:
    QString skipReason_;
    const SecretServiceSession* session_ = nullptr;
};

SecretServiceEnvironment* SecretServiceEnvironment::instance =
    static_cast<SecretServiceEnvironment*>(::testing::AddGlobalTestEnvironment(new SecretServiceEnvironment));

// A keychain service name of its own for each store, so no case sees another's items.
QString freshService() {
    static std::atomic<int> next = 0;
    return QStringLiteral("app.pelmora.test.%1").arg(next++);
}

#define SKIP_WITHOUT_SECRET_SERVICE()                                                       \
    do {                                                                                    \
        if (!SecretServiceEnvironment::instance->skipReason().isEmpty())                    \
            GTEST_SKIP() << SecretServiceEnvironment::instance->skipReason().toStdString(); \
    } while (false)

INSTANTIATE_TEST_SUITE_P(Keychain, SecretStoreCases,
                         ::testing::Values(NamedStoreFactory{
                             "Keychain", [] { return std::make_shared<KeychainStore>(freshService()); },
                             [] { return SecretServiceEnvironment::instance->skipReason(); }}),
                         storeName);

class KeychainStoreTest : public ::testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_SECRET_SERVICE(); }

    const SecretServiceSession& session() { return SecretServiceEnvironment::instance->session(); }

    // Unlocks again whatever a test locked, so later tests of the program find it open.
    struct UnlockAtEnd {
        const SecretServiceSession& session;
        ~UnlockAtEnd() {
            if (session.defaultIsLocked()) {
                EXPECT_TRUE(session.unlockDefault());
            }
        }
    };
};

QStringList threadNames() {
    QStringList names;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly)) names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}

TEST_F(KeychainStoreTest, ItemsAreNamedByServiceAndKeyOnTheKeychainThread) {
    const QString service = freshService();
    KeychainStore store(service);
    store.set("session", QByteArray("one"));
    EXPECT_EQ(KeychainStore(service).get("session"), QByteArray("one"));
    EXPECT_TRUE(KeychainStore(freshService()).read("session").isAbsent());
    // The kernel keeps the first 15 bytes of a thread's name.
    EXPECT_TRUE(threadNames().contains(QString("pelmora.keychain").left(15)))
        << threadNames().join(' ').toStdString();
}

TEST_F(KeychainStoreTest, IdentitiesRoundTripWithTheCoresDeviceId) {
    const QString service = freshService();
    IdentityStore identities(std::make_shared<KeychainStore>(service));
    Identity identity = identities.load();
    EXPECT_EQ(identity.deviceId, PelmoraCore::deviceId(identity.secret));
    identity.token = "tok";
    identity.accountId = "acc";
    identities.save(identity);
    EXPECT_EQ(KeychainStore(service).get("session"), QByteArray(R"({"accountId":"acc","token":"tok"})"));
    EXPECT_EQ(IdentityStore(std::make_shared<KeychainStore>(service)).load(), identity);
    identities.signOut();
    EXPECT_FALSE(identities.load().isSignedIn());
    EXPECT_EQ(identities.load().secret, identity.secret);
}

// A locked keyring answers "not found" for the items it holds: that must read as unavailable,
// or the identity store would replace the enrolled device key.
TEST_F(KeychainStoreTest, ALockedCollectionIsUnavailableAndKeepsTheDeviceKey) {
    const QString service = freshService();
    auto store = std::make_shared<KeychainStore>(service);
    IdentityStore identities(store);
    const Identity enrolled = identities.load();

    UnlockAtEnd unlock{session()};
    ASSERT_TRUE(session().lockDefault());
    for (const QString key : {"device-key", "never-stored"}) {
        const SecretRead read = store->read(key);
        EXPECT_TRUE(read.isUnavailable()) << key.toStdString() << " state " << static_cast<int>(read.state());
        EXPECT_EQ(store->get(key), std::nullopt);
    }
    EXPECT_THROW((void)identities.load(), SecretUnavailableError);
    EXPECT_THROW(store->set("session", QByteArray("s")), KeychainError);
    // A removal that cannot reach the locked items must not report success.
    EXPECT_THROW(store->set("device-key", std::nullopt), KeychainError);

    ASSERT_TRUE(session().unlockDefault());
    EXPECT_EQ(store->get("device-key"), enrolled.secret);
    EXPECT_EQ(identities.load(), enrolled);
    EXPECT_TRUE(store->read("session").isAbsent());
}

TEST_F(KeychainStoreTest, AKeychainThatDoesNotAnswerTimesOut) {
    using namespace std::chrono_literals;
    const QString service = freshService();
    KeychainStore store(service);
    store.set("device-key", QByteArray(32, 'k'));

    KeychainStore impatient(service, 300ms);
    session().pauseDaemon();
    const SecretRead read = impatient.read("device-key");
    try {
        impatient.set("session", QByteArray("s"));
        ADD_FAILURE() << "the write reported success";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), KeychainError::timedOut);
    }
    session().resumeDaemon();
    EXPECT_TRUE(read.isUnavailable());
    EXPECT_FALSE(read.reason().isEmpty());
    // Once it answers again, the queued work finishes and the store reads normally.
    EXPECT_EQ(store.get("device-key"), QByteArray(32, 'k'));
}

}  // namespace
}  // namespace PelmoraKit::testing
