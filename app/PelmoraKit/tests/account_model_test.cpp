// The account model against the fake account service, with real Cores whose event watch
// carries the service's presence and close codes (in a network namespace of the program's
// own): sign-in by e-mail code, restoring a stored sign-in, the device lists and their order,
// when presence leads to a refresh, sign-out by the service, removal, renaming and account
// deletion; and the sign-in generation and the per-Core event bridge that keep results and
// events of an earlier sign-in out of the current one.

#include <gtest/gtest.h>

#include <QDir>
#include <QLocale>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "PelmoraCore/core_error.h"
#include "PelmoraCore/device_functions.h"
#include "account_model.h"
#include "core_account_service.h"
#include "directory_store.h"
#include "identity_store.h"
#include "memory_store.h"
#include "support/core_errors.h"
#include "support/fake_service.h"
#include "support/private_network.h"
#include "support/qt_tasks.h"

namespace PelmoraKit {
namespace {

using namespace std::chrono_literals;
namespace test = pelmora::test;
using PelmoraCore::CoreError;
using testing::blockOn;
using testing::errorOf;
using testing::processUntil;

QString q(const std::string& text) { return QString::fromStdString(text); }

QStringList namesOf(const QList<DeviceRow>& rows) {
    QStringList names;
    for (const DeviceRow& row : rows) names.append(row.name);
    return names;
}

bool listed(const QList<DeviceRow>& rows, const QString& id) {
    return std::any_of(rows.begin(), rows.end(), [&](const DeviceRow& row) { return row.id == id; });
}

// The account service as the model sees it, counting the device-list requests at the moment
// the model makes them (a presence event's refresh starts within the event).
class CountingService final : public AccountService {
public:
    explicit CountingService(std::shared_ptr<AccountService> inner) : inner_(std::move(inner)) {}

    int listCalls = 0;
    std::function<void()> onList;  // runs as each list request is made

    QCoro::Task<std::optional<QString>> signInStart(QString email) override {
        return inner_->signInStart(email);
    }
    QCoro::Task<PelmoraCore::SignedIn> signInVerify(QString email, QString code, QByteArray secret,
                                                    QString name, QString platform) override {
        return inner_->signInVerify(email, code, secret, name, platform);
    }
    QCoro::Task<QList<PelmoraCore::DeviceInfo>> listDevices(QString token) override {
        ++listCalls;
        if (onList) onList();
        return inner_->listDevices(token);
    }
    QCoro::Task<> rename(QString token, QString name) override { return inner_->rename(token, name); }
    QCoro::Task<> removeDevice(QString token, QString deviceId) override {
        return inner_->removeDevice(token, deviceId);
    }
    QCoro::Task<> deleteAccount(QString token) override { return inner_->deleteAccount(token); }

private:
    std::shared_ptr<AccountService> inner_;
};

class IgnoringListener final : public PelmoraCore::CoreEventListener {
public:
    void onEvent(const QString&) override {}
};

// A Core without a core object: its event watch is the listener it was handed, which the
// test calls as the core would.
class ScriptedCore final : public PelmoraCore::Core {
public:
    ScriptedCore() : Core(PelmoraCore::NoHandle{}) {}

    QCoro::Task<std::shared_ptr<PelmoraCore::Tunnel>> connect(QString, QString, PelmoraCore::Mode,
                                                              std::optional<QString>) override {
        throw CoreError::Closed();
    }
    QCoro::Task<std::shared_ptr<PelmoraCore::Tunnel>> connectAt(QString, QString, PelmoraCore::Mode,
                                                                std::optional<QString>, QString) override {
        throw CoreError::Closed();
    }
    QCoro::Task<> watchEvents(std::shared_ptr<PelmoraCore::CoreEventListener> listener) override {
        this->listener = std::move(listener);
        co_return;
    }

    std::shared_ptr<PelmoraCore::CoreEventListener> listener;
};

// Another device of the account; online while its Core watches.
struct Peer {
    QByteArray secret;
    test::FakeService::Enrolled enrolled;
    std::shared_ptr<PelmoraCore::Core> core;

    [[nodiscard]] QString id() const { return q(enrolled.deviceId); }
};

class AccountModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = test::enter_private_network(); !why.empty()) {
            GTEST_SKIP() << "no network namespace of our own: " << why;
        }
        service = test::FakeService::start();
        base = q(service->base_url());
        account = std::make_shared<PelmoraCore::Account>(base);
        wsUrl = account->wsUrl();
        counting = std::make_shared<CountingService>(std::make_shared<CoreAccountService>(account, base));
    }

    // Real Cores for the model's identities, counted.
    AccountModel::MakeCore realCores() {
        return [this](const Identity& identity) -> std::shared_ptr<PelmoraCore::Core> {
            ++coresMade;
            return std::make_shared<PelmoraCore::Core>(identity.secret, wsUrl,
                                                       identity.token.value_or(QString()));
        };
    }

    std::unique_ptr<AccountModel> makeModel(AccountModel::MakeCore makeCore) {
        return std::make_unique<AccountModel>(counting, IdentityStore(store), "This PC", "linux",
                                              std::move(makeCore));
    }
    std::unique_ptr<AccountModel> makeModel() { return makeModel(realCores()); }

    // This device, enrolled on the service and stored as signed in, as a sign-in leaves it.
    test::FakeService::Enrolled storeSignedIn(const std::string& email) {
        if (!store->get(IdentityStore::deviceKeyItem)) {
            store->set(IdentityStore::deviceKeyItem, PelmoraCore::deviceKeyGenerate());
        }
        const QByteArray secret = *store->get(IdentityStore::deviceKeyItem);
        const auto enrolled =
            service->enroll(email, PelmoraCore::devicePublicB64(secret).toStdString(), "This PC", "linux");
        IdentityStore(store).save(Identity{.secret = secret,
                                           .deviceId = q(enrolled.deviceId),
                                           .token = q(enrolled.token),
                                           .accountId = q(enrolled.accountId),
                                           .email = q(email)});
        return enrolled;
    }

    Peer enrollPeer(const std::string& email, const std::string& name, std::vector<std::string> modes = {}) {
        Peer peer;
        peer.secret = PelmoraCore::deviceKeyGenerate();
        peer.enrolled = service->enroll(email, PelmoraCore::devicePublicB64(peer.secret).toStdString(), name,
                                        "windows", std::move(modes));
        return peer;
    }

    void bringOnline(Peer& peer) {
        peer.core = std::make_shared<PelmoraCore::Core>(peer.secret, wsUrl, q(peer.enrolled.token));
        blockOn(peer.core->watchEvents(std::make_shared<IgnoringListener>()));
        ASSERT_TRUE(processUntil([&] { return service->online(peer.enrolled.deviceId); }));
    }

    // Waits for the model to have applied the presence of exactly `ids`.
    static bool presenceApplied(const AccountModel& model, const QSet<QString>& ids) {
        return processUntil([&] { return model.onlineIds() == ids; });
    }

    std::unique_ptr<test::FakeService> service;
    QString base;
    std::shared_ptr<PelmoraCore::Account> account;
    QString wsUrl;
    std::shared_ptr<CountingService> counting;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    int coresMade = 0;
};

TEST_F(AccountModelTest, SignInByEmailCodeFillsTheListsWithoutThisDevice) {
    const Peer host = enrollPeer("me@example.test", "Studio PC", {"session", "share"});
    const Peer phone = enrollPeer("me@example.test", "Phone");
    auto model = makeModel();

    blockOn(model->start(" me@example.test \n"));
    EXPECT_EQ(model->state(), SignInState::codeSent("me@example.test"));
    const auto code = service->dev_code("me@example.test");
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(model->devCode(), q(*code));

    blockOn(model->verify(" " + q(*code) + "\t"));
    EXPECT_EQ(model->state(), SignInState::signedIn());
    EXPECT_EQ(model->email(), QString("me@example.test"));
    ASSERT_TRUE(model->core());
    EXPECT_EQ(coresMade, 1);

    const Identity stored = IdentityStore(store).load();
    ASSERT_TRUE(stored.token.has_value());
    EXPECT_EQ(stored.email, QString("me@example.test"));
    ASSERT_TRUE(store->get(IdentityStore::sessionItem).has_value());

    EXPECT_EQ(namesOf(model->hosts()), QStringList{"Studio PC"});
    EXPECT_EQ(model->hosts()[0].modes, (QList<HostMode>{HostMode::session, HostMode::share}));
    EXPECT_EQ(model->hosts()[0].publicKey, PelmoraCore::devicePublicB64(host.secret));
    EXPECT_EQ(namesOf(model->otherDevices()), QStringList{"Phone"});
    EXPECT_FALSE(listed(model->hosts(), stored.deviceId));
    EXPECT_FALSE(listed(model->otherDevices(), stored.deviceId));
    EXPECT_TRUE(listed(model->otherDevices(), phone.id()));

    const auto self = service->device(stored.deviceId.toStdString());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->name, "This PC");
    EXPECT_EQ(self->platform, "linux");
    EXPECT_TRUE(self->modes.empty());
    EXPECT_TRUE(processUntil([&] { return model->serviceOnline(); }));
}

// The application's model: the service named by PELMORA_SERVICE, secrets in the directory
// named by PELMORA_SECRET_DIR, real Cores at the service's WebSocket.
TEST_F(AccountModelTest, TheLiveModelSignsInThroughTheConfiguredServiceAndStore) {
    QDir().mkpath("/tmp/kit-account");
    QTemporaryDir secrets("/tmp/kit-account/secrets-XXXXXX");
    ASSERT_TRUE(secrets.isValid());
    qputenv("PELMORA_SERVICE", (base + "/").toUtf8());  // one trailing "/" is dropped
    qputenv("PELMORA_SECRET_DIR", secrets.path().toUtf8());
    auto model = AccountModel::live("Workstation", "linux");
    qunsetenv("PELMORA_SERVICE");
    qunsetenv("PELMORA_SECRET_DIR");

    blockOn(model->restore());
    EXPECT_EQ(model->state(), SignInState::signedOut());
    DirectoryStore files(secrets.path());
    EXPECT_EQ(files.get(IdentityStore::deviceKeyItem).value_or(QByteArray()).size(), 32);

    blockOn(model->start("live@example.test"));
    ASSERT_TRUE(model->devCode().has_value());
    blockOn(model->verify(*model->devCode()));
    EXPECT_EQ(model->state(), SignInState::signedIn());
    ASSERT_TRUE(model->core());
    EXPECT_TRUE(processUntil([&] { return model->serviceOnline(); }));
    EXPECT_TRUE(files.get(IdentityStore::sessionItem).has_value());
    const Identity stored = IdentityStore(std::make_shared<DirectoryStore>(secrets.path())).load();
    EXPECT_EQ(service->device(stored.deviceId.toStdString())->name, "Workstation");
}

TEST_F(AccountModelTest, VerifyWithoutACodeSentSendsNothing) {
    auto model = makeModel();
    blockOn(model->verify("123456"));
    EXPECT_EQ(model->state(), SignInState::signedOut());
    EXPECT_TRUE(service->requests().empty());
    EXPECT_FALSE(store->get(IdentityStore::sessionItem).has_value());
}

TEST_F(AccountModelTest, TheCodeKeepsItsLineBreaksAndAFailedVerifyChangesNothing) {
    auto model = makeModel();
    blockOn(model->start("\t code@example.test\r\n"));
    const QString code = q(*service->dev_code("code@example.test"));
    service->clear_requests();

    EXPECT_EQ(errorOf(model->verify(" " + code + "\n")), CoreError::Rejected("invalid-code"));
    ASSERT_EQ(service->requests().size(), 1u);
    EXPECT_NE(service->requests()[0].body.find("\"" + code.toStdString() + "\\n\""), std::string::npos);
    EXPECT_EQ(model->state(), SignInState::codeSent("code@example.test"));
    EXPECT_FALSE(model->core());
    EXPECT_FALSE(store->get(IdentityStore::sessionItem).has_value());

    blockOn(model->verify(QChar(0x00A0) + code + " \t"));  // no-break space and tab go
    EXPECT_EQ(model->state(), SignInState::signedIn());
}

TEST_F(AccountModelTest, CancellingTheCodeKeepsTheDevCodeUntilTheNextStart) {
    auto model = makeModel();
    blockOn(model->start("again@example.test"));
    ASSERT_TRUE(model->devCode().has_value());
    model->cancelCode();
    EXPECT_EQ(model->state(), SignInState::signedOut());
    EXPECT_TRUE(model->devCode().has_value());

    test::HttpFault noCode;
    noCode.path = "/v1/auth/start";
    noCode.status = 200;
    noCode.body = R"({"ok":true})";
    service->add_fault(noCode);
    blockOn(model->start("again@example.test"));
    EXPECT_EQ(model->devCode(), std::nullopt);
    EXPECT_EQ(model->state(), SignInState::codeSent("again@example.test"));

    service->clear_faults();
    test::HttpFault limited;
    limited.path = "/v1/auth/start";
    limited.status = 429;
    limited.body = R"({"error":"rate-limited"})";
    service->add_fault(limited);
    EXPECT_EQ(errorOf(model->start("other@example.test")), CoreError::Rejected("rate-limited"));
    EXPECT_EQ(model->state(), SignInState::codeSent("again@example.test"));
}

TEST_F(AccountModelTest, RestoreSignsInFromTheStoreAndSignOutKeepsTheDeviceKey) {
    auto model = makeModel();
    blockOn(model->restore());  // nothing stored: a device key is made, nothing else
    EXPECT_EQ(model->state(), SignInState::signedOut());
    const std::optional<QByteArray> key = store->get(IdentityStore::deviceKeyItem);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32);
    EXPECT_EQ(coresMade, 0);
    EXPECT_EQ(counting->listCalls, 0);

    storeSignedIn("stored@example.test");
    enrollPeer("stored@example.test", "Den PC", {"session"});
    blockOn(model->restore());
    EXPECT_EQ(model->state(), SignInState::signedIn());
    EXPECT_EQ(model->email(), QString("stored@example.test"));
    EXPECT_TRUE(model->core());
    EXPECT_EQ(namesOf(model->hosts()), QStringList{"Den PC"});

    blockOn(model->start("stored@example.test"));  // a code sent while signed in, then signed out
    model->signOut();
    EXPECT_EQ(model->state(), SignInState::signedOut());
    EXPECT_FALSE(model->core());
    EXPECT_TRUE(model->hosts().isEmpty());
    EXPECT_EQ(model->email(), std::nullopt);
    EXPECT_FALSE(model->serviceOnline());
    EXPECT_FALSE(store->get(IdentityStore::sessionItem).has_value());
    EXPECT_EQ(store->get(IdentityStore::deviceKeyItem), key);
}

TEST_F(AccountModelTest, ACoreThatCannotBeMadeLeavesTheModelSignedInWithoutOne) {
    storeSignedIn("nocore@example.test");
    enrollPeer("nocore@example.test", "Den PC", {"session"});
    auto model = makeModel([](const Identity&) { return std::shared_ptr<PelmoraCore::Core>(); });
    blockOn(model->restore());
    EXPECT_EQ(model->state(), SignInState::signedIn());
    EXPECT_FALSE(model->core());
    EXPECT_EQ(namesOf(model->hosts()), QStringList{"Den PC"});
}

// The main window restores each time it shows; the connector closes every tunnel of a Core
// that is replaced, so the same sign-in must keep its Core.
TEST_F(AccountModelTest, RestoringTheSameSignInAgainKeepsItsCore) {
    storeSignedIn("again@example.test");
    auto model = makeModel();
    blockOn(model->restore());
    const std::shared_ptr<PelmoraCore::Core> first = model->core();
    ASSERT_TRUE(first);
    enrollPeer("again@example.test", "Late PC", {"session"});

    blockOn(model->restore());
    EXPECT_EQ(model->core(), first);
    EXPECT_EQ(coresMade, 1);
    EXPECT_EQ(counting->listCalls, 2);  // the list is still fetched again
    EXPECT_EQ(namesOf(model->hosts()), QStringList{"Late PC"});

    storeSignedIn("again@example.test");  // a new token for the same device
    blockOn(model->restore());
    EXPECT_NE(model->core(), first);
    EXPECT_EQ(coresMade, 2);
}

TEST_F(AccountModelTest, PresenceRefreshesExactlyWhenAListMissesSomething) {
    const auto mine = storeSignedIn("presence@example.test");
    Peer host = enrollPeer("presence@example.test", "Studio PC", {"session"});
    Peer phone = enrollPeer("presence@example.test", "Phone");
    auto model = makeModel();
    blockOn(model->restore());
    ASSERT_EQ(counting->listCalls, 1);
    const QString self = q(mine.deviceId);

    // This device alone: its own id is never a newcomer.
    ASSERT_TRUE(presenceApplied(*model, {self}));
    EXPECT_EQ(counting->listCalls, 1);

    // A device the lists hold.
    bringOnline(phone);
    ASSERT_TRUE(presenceApplied(*model, {self, phone.id()}));
    EXPECT_EQ(counting->listCalls, 1);
    ASSERT_EQ(model->otherDevices().size(), 1);
    EXPECT_TRUE(model->otherDevices()[0].online);

    // A device neither list holds.
    Peer newcomer = enrollPeer("presence@example.test", "New Tablet");
    bringOnline(newcomer);
    ASSERT_TRUE(presenceApplied(*model, {self, phone.id(), newcomer.id()}));
    EXPECT_EQ(counting->listCalls, 2);
    EXPECT_TRUE(processUntil([&] { return listed(model->otherDevices(), newcomer.id()); }));

    bringOnline(host);
    ASSERT_TRUE(presenceApplied(*model, {self, phone.id(), newcomer.id(), host.id()}));
    EXPECT_EQ(counting->listCalls, 2);
    ASSERT_EQ(model->hosts().size(), 1);
    EXPECT_TRUE(model->hosts()[0].online);

    // An empty list while a host is shown online. The refresh it starts brings the watch
    // enrolled meanwhile, and from now on the presence set decides over the service's flags
    // (the service still has the host online).
    const Peer watch = enrollPeer("presence@example.test", "Watch");
    ASSERT_TRUE(service->send_text(mine.deviceId, R"({"type":"presence","devices":[]})"));
    ASSERT_TRUE(presenceApplied(*model, {}));
    EXPECT_EQ(counting->listCalls, 3);
    ASSERT_TRUE(processUntil([&] { return listed(model->otherDevices(), watch.id()); }));
    EXPECT_FALSE(model->hosts()[0].online);
    for (const DeviceRow& row : model->otherDevices()) EXPECT_FALSE(row.online) << row.name.toStdString();
}

TEST_F(AccountModelTest, OnlineHostsComeFirstInNumericNameOrder) {
    const std::pair<const char*, QLocale> locales[] = {
        {"en_US", QLocale(QLocale::English, QLocale::UnitedStates)},
        {"C, which falls back to en_US", QLocale::c()},
    };
    for (const auto& [what, locale] : locales) {
        SCOPED_TRACE(what);
        QLocale::setDefault(locale);
        store->set(IdentityStore::deviceKeyItem, std::nullopt);  // a device of its own in each account
        const std::string email =
            std::string("order-") + (locale == QLocale::c() ? "c" : "us") + "@example.test";
        const auto mine = storeSignedIn(email);
        enrollPeer(email, "Aardvark (offline)", {"session"});
        Peer ten = enrollPeer(email, "pc 10", {"session"});
        Peer nine = enrollPeer(email, "PC 9", {"share"});
        bringOnline(ten);
        bringOnline(nine);
        auto model = makeModel();
        blockOn(model->restore());
        ASSERT_TRUE(presenceApplied(*model, {q(mine.deviceId), ten.id(), nine.id()}));
        EXPECT_EQ(namesOf(model->hosts()), (QStringList{"PC 9", "pc 10", "Aardvark (offline)"}));
    }
    QLocale::setDefault(QLocale::system());
}

TEST_F(AccountModelTest, TheServiceRefusingTheSignInSignsOut) {
    const auto mine = storeSignedIn("refused@example.test");
    enrollPeer("refused@example.test", "Studio PC", {"session"});
    auto model = makeModel();
    blockOn(model->restore());
    ASSERT_TRUE(processUntil([&] { return model->serviceOnline(); }));
    const std::optional<QByteArray> key = store->get(IdentityStore::deviceKeyItem);
    ASSERT_FALSE(model->hosts().isEmpty());

    service->close_device(mine.deviceId, 4401, "token revoked");
    ASSERT_TRUE(processUntil([&] { return model->state() == SignInState::signedOut(); }));
    EXPECT_TRUE(model->hosts().isEmpty());
    EXPECT_TRUE(model->otherDevices().isEmpty());
    EXPECT_FALSE(model->core());
    EXPECT_FALSE(model->serviceOnline());
    EXPECT_FALSE(store->get(IdentityStore::sessionItem).has_value());
    EXPECT_EQ(store->get(IdentityStore::deviceKeyItem), key);
}

TEST_F(AccountModelTest, RemoveTakesTheDeviceOffTheListsBeforeTheRefresh) {
    storeSignedIn("remove@example.test");
    const Peer phone = enrollPeer("remove@example.test", "Phone");
    const Peer host = enrollPeer("remove@example.test", "Studio PC", {"session"});
    auto model = makeModel();
    blockOn(model->restore());
    ASSERT_TRUE(listed(model->otherDevices(), phone.id()));

    bool listedAtRefresh = true;
    counting->onList = [&] { listedAtRefresh = listed(model->otherDevices(), phone.id()); };
    const DeviceRow row = model->otherDevices()[0];
    blockOn(model->remove(row));
    EXPECT_FALSE(listedAtRefresh);
    EXPECT_FALSE(listed(model->otherDevices(), phone.id()));
    EXPECT_TRUE(listed(model->hosts(), host.id()));
    EXPECT_FALSE(service->device(phone.enrolled.deviceId).has_value());

    counting->onList = nullptr;
    const int calls = counting->listCalls;
    EXPECT_EQ(errorOf(model->remove(row)), CoreError::Rejected("unknown-device"));
    EXPECT_EQ(counting->listCalls, calls);
    EXPECT_TRUE(listed(model->hosts(), host.id()));
}

TEST_F(AccountModelTest, RenameAndDeleteAccount) {
    const auto mine = storeSignedIn("delete@example.test");
    auto model = makeModel();
    blockOn(model->restore());

    blockOn(model->rename("Den"));
    EXPECT_EQ(service->device(mine.deviceId)->name, "Den");

    service->revoke_token(mine.token);
    EXPECT_EQ(errorOf(model->deleteAccount()), CoreError::Rejected("unauthorized"));
    EXPECT_EQ(model->state(), SignInState::signedIn());

    storeSignedIn("delete@example.test");
    auto fresh = makeModel();
    blockOn(fresh->restore());
    blockOn(fresh->deleteAccount());
    EXPECT_EQ(fresh->state(), SignInState::signedOut());
    EXPECT_FALSE(fresh->core());
    EXPECT_TRUE(service->devices(mine.accountId).empty());
    EXPECT_FALSE(store->get(IdentityStore::sessionItem).has_value());

    // Without a sign-in these do nothing and succeed.
    blockOn(fresh->rename("x"));
    blockOn(fresh->deleteAccount());
    blockOn(fresh->refresh());
}

// A device list that comes back after the sign-in changed belongs to the earlier one.
TEST_F(AccountModelTest, ALateDeviceListOfAnEarlierSignInIsDropped) {
    storeSignedIn("first@example.test");
    enrollPeer("first@example.test", "First PC", {"session"});
    auto model = makeModel();
    blockOn(model->restore());
    ASSERT_EQ(namesOf(model->hosts()), QStringList{"First PC"});

    test::HttpFault slow;
    slow.method = "GET";
    slow.path = "/v1/devices";
    slow.delay = 500ms;
    slow.times = 1;

    // Signed out while the list is on its way.
    service->add_fault(slow);
    QCoro::Task<> late = model->refresh();
    model->signOut();
    blockOn(std::move(late));
    EXPECT_TRUE(model->hosts().isEmpty());

    // Signed in to another account while the list is on its way.
    storeSignedIn("first@example.test");
    blockOn(model->restore());
    service->add_fault(slow);
    QCoro::Task<> earlier = model->refresh();
    store->set(IdentityStore::sessionItem, std::nullopt);
    store->set(IdentityStore::deviceKeyItem, std::nullopt);  // another device, another account
    storeSignedIn("second@example.test");
    enrollPeer("second@example.test", "Second PC", {"session"});
    blockOn(model->restore());
    ASSERT_EQ(namesOf(model->hosts()), QStringList{"Second PC"});
    blockOn(std::move(earlier));
    EXPECT_EQ(namesOf(model->hosts()), QStringList{"Second PC"});
}

// A Core the model has let go of may live on (the connector holds it while its tunnels
// close), and its event watch with it.
TEST_F(AccountModelTest, EventsOfAReleasedCoreNoLongerReachTheModel) {
    storeSignedIn("events@example.test");
    QList<std::shared_ptr<ScriptedCore>> cores;
    auto model = makeModel([&](const Identity&) {
        cores.append(std::make_shared<ScriptedCore>());
        return cores.last();
    });
    blockOn(model->restore());
    ASSERT_EQ(cores.size(), 1);
    ASSERT_TRUE(cores[0]->listener);
    const auto fromCore = [](const std::shared_ptr<ScriptedCore>& core, const QString& json) {
        std::thread([&] { core->listener->onEvent(json); }).join();  // as the core does, off the main thread
    };

    fromCore(cores[0], R"({"type":"online"})");
    ASSERT_TRUE(processUntil([&] { return model->serviceOnline(); }));

    // An event already on its way when the Core is replaced, and one after.
    fromCore(cores[0], R"({"retryInMs":1000,"type":"offline"})");
    storeSignedIn("events@example.test");
    blockOn(model->restore());
    ASSERT_EQ(cores.size(), 2);
    fromCore(cores[0], R"({"type":"signed-out"})");
    // Texts of one thread arrive in the order they were posted: once the new Core's presence
    // is in, whatever the old one sent before it has been delivered or dropped.
    fromCore(cores[1], R"({"online":[],"type":"presence"})");
    ASSERT_TRUE(presenceApplied(*model, {}));
    EXPECT_EQ(model->state(), SignInState::signedIn());
    EXPECT_TRUE(model->serviceOnline());

    fromCore(cores[1], R"({"type":"signed-out"})");
    EXPECT_TRUE(processUntil([&] { return model->state() == SignInState::signedOut(); }));
}

TEST_F(AccountModelTest, EventTextsThatAreNotUnderstoodAreIgnored) {
    storeSignedIn("texts@example.test");
    Peer host = enrollPeer("texts@example.test", "Studio PC", {"session"});
    bringOnline(host);
    std::shared_ptr<ScriptedCore> core;
    auto model = makeModel([&](const Identity&) { return core = std::make_shared<ScriptedCore>(); });
    blockOn(model->restore());
    ASSERT_TRUE(model->hosts()[0].online);  // the service's flag, before any presence
    const int calls = counting->listCalls;

    for (const char* text : {"", "not json", "[]", R"({"type":7})", R"({"kind":"online"})",
                             R"({"type":"ONLINE"})", R"({"type":"welcome"})"}) {
        core->listener->onEvent(text);
    }
    core->listener->onEvent(R"({"type":"online"})");
    ASSERT_TRUE(processUntil([&] { return model->serviceOnline(); }));
    EXPECT_EQ(model->onlineIds(), std::nullopt);
    EXPECT_EQ(counting->listCalls, calls);

    // A presence whose list holds something else than texts counts as empty; the refresh it
    // starts brings the device enrolled meanwhile.
    const Peer phone = enrollPeer("texts@example.test", "Phone");
    core->listener->onEvent(R"({"online":[")" + host.id() + R"(",1],"type":"presence"})");
    ASSERT_TRUE(presenceApplied(*model, {}));
    EXPECT_FALSE(model->hosts()[0].online);
    EXPECT_EQ(counting->listCalls, calls + 1);
    EXPECT_TRUE(processUntil([&] { return listed(model->otherDevices(), phone.id()); }));
}

}  // namespace
}  // namespace PelmoraKit
