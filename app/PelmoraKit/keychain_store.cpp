/*
 * Turns QtKeychain's asynchronous jobs into blocking calls. Reading and writing both post a lambda
 * that starts a job on the keychain thread, then wait on a shared answer that the job's finished
 * handler fills. When an entry is not found or a removal succeeds, the handler first asks the
 * Secret Service over D-Bus whether its collection is unlocked. One deadline, fixed before
 * posting, serves both the wait and that query.
 */
#include "keychain_store.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <qt6keychain/keychain.h>

#include "keychain_thread.h"

namespace PelmoraKit {
namespace {

using Clock = std::chrono::steady_clock;

// The callers treat unknown like locked; only the message differs.
enum class CollectionState { unlocked, locked, unknown };

// A deadline that has passed still gives 1: QtDBus takes a timeout of -1 as its own default, which
// could hold the keychain thread long after the caller gave up.
int remainingMilliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(left, 1));
}

// Whether the Secret Service's default collection, where QtKeychain writes, can be read now.
// Runs on the keychain thread.
CollectionState defaultCollectionState(Clock::time_point deadline) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(call, QDBus::Block, remainingMilliseconds(deadline));
    // A timeout or an absent service comes back as an error message instead of a reply, and so
    // counts as unknown.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return CollectionState::unknown;
    const QVariant locked = reply.arguments().constFirst().value<QDBusVariant>().variant();
    // Without this test an invalid variant would convert to false and pass as unlocked.
    if (locked.typeId() != QMetaType::Bool) return CollectionState::unknown;
    return locked.toBool() ? CollectionState::locked : CollectionState::unlocked;
}

QString collectionProblem(CollectionState state) {
    return state == CollectionState::locked
               ? QStringLiteral("the keyring is locked")
               : QStringLiteral("the Secret Service does not say whether its default collection is unlocked");
}

// The default value means success; the finished handler in set gives it when nothing went wrong.
struct Outcome {
    int32_t status = QKeychain::NoError;
    QString message;
};

void prepare(QKeychain::Job* job, const QString& key) {
    // The job deletes itself once it has finished; read and set keep no owner for the pointers
    // they create.
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(key);
}

}  // namespace

KeychainError::KeychainError(int32_t status, const QString& message)
    : SecretStoreError(QStringLiteral("keychain error %1: %2").arg(status).arg(message)), status_(status) {}

KeychainStore::KeychainStore(QString service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

SecretRead KeychainStore::read(const QString& key) {
    KeychainThread& thread = KeychainThread::instance();
    Q_ASSERT(!thread.isCurrent());
    // Taken before posting, so time spent queued behind other work on the keychain thread counts
    // against the limit.
    const auto deadline = Clock::now() + timeout_;
    // Shared with the posted work, which also captures its inputs by value: after a timeout this
    // call returns while the job may still finish and give its answer.
    auto answer = std::make_shared<KeychainAnswer<SecretRead>>();
    thread.post([service = service_, key, deadline, answer] {
        auto* job = new QKeychain::ReadPasswordJob(service);
        prepare(job, key);
        // With the job as context object the handler runs in the thread the job lives in, the
        // keychain thread, where defaultCollectionState has to run.
        QObject::connect(job, &QKeychain::Job::finished, job, [job, deadline, answer] {
            switch (job->error()) {
                case QKeychain::NoError: answer->give(SecretRead::found(job->binaryData())); return;
                case QKeychain::EntryNotFound: {
                    const CollectionState state = defaultCollectionState(deadline);
                    answer->give(state == CollectionState::unlocked
                                     ? SecretRead::absent()
                                     : SecretRead::unavailable(collectionProblem(state)));
                    return;
                }
                default: answer->give(SecretRead::unavailable(job->errorString())); return;
            }
        });
        job->start();
    });
    if (auto read = answer->waitUntil(deadline)) return *read;
    return SecretRead::unavailable(QStringLiteral("the keychain did not answer in time"));
}

void KeychainStore::set(const QString& key, const std::optional<QByteArray>& value) {
    KeychainThread& thread = KeychainThread::instance();
    Q_ASSERT(!thread.isCurrent());
    const auto deadline = Clock::now() + timeout_;
    auto answer = std::make_shared<KeychainAnswer<Outcome>>();
    thread.post([service = service_, key, value, deadline, answer] {
        QKeychain::Job* job;
        if (value) {
            auto* write = new QKeychain::WritePasswordJob(service);
            write->setBinaryData(*value);
            job = write;
        } else {
            job = new QKeychain::DeletePasswordJob(service);
        }
        prepare(job, key);
        // Only this flag goes on to the finished handler, which therefore captures no copy of the
        // secret.
        const bool removal = !value;
        QObject::connect(job, &QKeychain::Job::finished, job, [job, removal, deadline, answer] {
            if (job->error() != QKeychain::NoError) {
                answer->give({job->error(), job->errorString()});
                return;
            }
            // The Secret Service removes what it can see and calls it done: nothing, in a
            // locked collection.
            if (removal) {
                // The job has already reported success here, so an error from this check does not
                // prove that the item is still stored.
                const CollectionState state = defaultCollectionState(deadline);
                if (state != CollectionState::unlocked) {
                    answer->give({KeychainError::notUnlocked, collectionProblem(state)});
                    return;
                }
            }
            answer->give({});
        });
        job->start();
    });
    const std::optional<Outcome> outcome = answer->waitUntil(deadline);
    // Giving up does not cancel the posted job: the write or removal can still take effect after
    // this throws.
    if (!outcome)
        throw KeychainError(KeychainError::timedOut, QStringLiteral("the keychain did not answer in time"));
    if (outcome->status != QKeychain::NoError) throw KeychainError(outcome->status, outcome->message);
}

}  // namespace PelmoraKit
