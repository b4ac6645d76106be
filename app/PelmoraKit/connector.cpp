#include "connector.h"

#include <QPromise>

#include <exception>
#include <utility>

namespace PelmoraKit {

namespace {

// The code of the core's "closed" error.
constexpr int32_t kClosedCode = -10;

// Runs one opening to its end and hands the outcome to every waiter. It holds the connector,
// so an opening in flight keeps it alive.
QCoro::Task<> runOpening([[maybe_unused]] std::shared_ptr<Connector> connector,
                         std::shared_ptr<TunnelOpening> opener,
                         QPromise<std::shared_ptr<TunnelHandle>> promise, DeviceRow host, HostMode mode,
                         std::optional<QString> hostPassword) {
    try {
        std::shared_ptr<TunnelHandle> handle =
            co_await opener->open(std::move(host), mode, std::move(hostPassword));
        promise.addResult(std::move(handle));
    } catch (...) {
        promise.setException(std::current_exception());
    }
    promise.finish();
}

}  // namespace

std::shared_ptr<Connector> Connector::make(std::shared_ptr<TunnelOpening> opener,
                                           std::shared_ptr<Scheduler> scheduler,
                                           std::chrono::milliseconds grace) {
    return std::shared_ptr<Connector>(new Connector(std::move(opener), std::move(scheduler), grace));
}

Connector::Connector(std::shared_ptr<TunnelOpening> opener, std::shared_ptr<Scheduler> scheduler,
                     std::chrono::milliseconds grace)
    : opener_(std::move(opener)), scheduler_(std::move(scheduler)), grace_(grace) {}

QString Connector::keyOf(const QString& hostId, HostMode mode) { return hostId + u'/' + hostModeText(mode); }

QCoro::Task<AcquireResult> Connector::acquire(DeviceRow host, HostMode mode,
                                              std::optional<QString> hostPassword) {
    const auto self = shared_from_this();  // the tables must outlive this waiter's sleep
    const QString key = keyOf(host.id, mode);

    if (const auto found = live_.find(key); found != live_.end()) {
        if (!found->second.handle->isClosed() && found->second.life->tryAttach()) {
            co_return makeLease(found->second);
        }
        const Live stale = found->second;
        live_.erase(found);
        retire(stale);
    }

    const auto running = opening_.find(key);
    const Opening opening =
        running != opening_.end() ? running->second : startOpening(key, host, mode, hostPassword);
    std::shared_ptr<TunnelHandle> handle;
    std::exception_ptr failure;
    try {
        handle = co_await opening.result;
    } catch (...) {
        failure = std::current_exception();
    }
    // The tables may have changed while this waiter slept: another waiter may already have
    // forgotten this opening and a newer one for the key be in flight.
    forgetOpening(key, opening.id);
    if (failure) co_return ConnectErrors::describe(ConnectErrors::code(failure));

    // closeAll() may have closed this tunnel after an earlier waiter of the opening entered it.
    if (!handle || handle->isClosed()) co_return ConnectErrors::describe(kClosedCode);
    if (const auto found = live_.find(key);
        found != live_.end() && found->second.handle == handle && found->second.life->tryAttach()) {
        co_return makeLease(found->second);
    }
    co_return enterLive(key, std::move(handle));
}

bool Connector::isAlive(const QString& hostId, HostMode mode) const {
    const auto found = live_.find(keyOf(hostId, mode));
    return found != live_.end() && !found->second.handle->isClosed() && !found->second.life->isExpired();
}

void Connector::closeAll() {
    for (const auto& [key, live] : std::exchange(live_, {})) retire(live);
}

std::shared_ptr<const TunnelLifetime> Connector::lifetimeOf(const QString& hostId, HostMode mode) const {
    const auto found = live_.find(keyOf(hostId, mode));
    return found != live_.end() ? found->second.life : nullptr;
}

Connector::Opening Connector::startOpening(const QString& key, const DeviceRow& host, HostMode mode,
                                           const std::optional<QString>& hostPassword) {
    QPromise<std::shared_ptr<TunnelHandle>> promise;
    const Opening opening{++lastOpeningId_, promise.future()};
    // In the table before the opener runs: an opener that answers at once finds it there.
    opening_[key] = opening;
    promise.start();
    runOpening(shared_from_this(), opener_, std::move(promise), host, mode, hostPassword);
    return opening;
}

void Connector::forgetOpening(const QString& key, uint64_t id) {
    if (const auto found = opening_.find(key); found != opening_.end() && found->second.id == id) {
        opening_.erase(found);
    }
}

std::unique_ptr<Lease> Connector::enterLive(const QString& key, std::shared_ptr<TunnelHandle> handle) {
    auto life = TunnelLifetime::make(grace_, scheduler_);
    life->setOnExpired([handle, key, connector = weak_from_this()] {
        handle->close();
        if (const auto self = connector.lock()) {
            if (const auto found = self->live_.find(key);
                found != self->live_.end() && found->second.handle == handle) {
                self->live_.erase(found);
            }
        }
    });
    life->tryAttach();
    const Live& live = live_[key] = Live{std::move(handle), std::move(life)};
    return makeLease(live);
}

std::unique_ptr<Lease> Connector::makeLease(const Live& live) const {
    return std::make_unique<Lease>(live.handle, live.life, scheduler_);
}

void Connector::retire(const Live& live) {
    live.life->setOnExpired({});
    live.life->expireNow();
    live.handle->close();
}

}  // namespace PelmoraKit
