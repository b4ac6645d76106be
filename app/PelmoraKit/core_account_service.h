#pragma once
// The account service through the core's account client, except for the two requests the
// application sends itself over HTTP: starting a sign-in (POST /v1/auth/start) and deleting
// the account (DELETE /v1/account).
//
// Failures of the two own requests, as the core reports its own:
// - a service base that forms no http or https URL with a host: Rejected "bad-service-base",
//   nothing sent;
// - no reply (no connection, transport failure, no answer within the time limit): Signaling
//   "service: " and a description;
// - a status outside 200 to 299: Rejected with the reply's JSON "error" text, else "http-"
//   and the status.
// A token that could not travel in a header unchanged (a byte outside 0x21 to 0x7E) fails with
// Signaling "service: bad token" before anything is sent, and a redirect is followed only
// within the service's own origin, so the token never reaches another host.
//
// Lives on the main thread, whose event loop carries its requests. An operation keeps what it
// needs alive itself, so the service may be dropped while one is under way.

#include <QString>

#include <chrono>
#include <memory>

#include "PelmoraCore/account.h"
#include "account_service.h"

class QNetworkAccessManager;

namespace PelmoraKit {

class CoreAccountService final : public AccountService {
public:
    static constexpr std::chrono::milliseconds defaultTimeLimit{std::chrono::seconds(60)};

    // Shares `account`, the core's client of `base`, with its other users.
    CoreAccountService(std::shared_ptr<PelmoraCore::AccountProtocol> account, QString base,
                       std::chrono::milliseconds timeLimit = defaultTimeLimit);
    // Makes the core's client of `base` itself.
    explicit CoreAccountService(QString base);
    ~CoreAccountService() override;
    CoreAccountService(const CoreAccountService&) = delete;
    CoreAccountService& operator=(const CoreAccountService&) = delete;

    [[nodiscard]] const std::shared_ptr<PelmoraCore::AccountProtocol>& account() const { return account_; }
    [[nodiscard]] const QString& base() const { return base_; }

    QCoro::Task<std::optional<QString>> signInStart(QString email) override;
    QCoro::Task<PelmoraCore::SignedIn> signInVerify(QString email, QString code, QByteArray secret,
                                                    QString name, QString platform) override;
    QCoro::Task<QList<PelmoraCore::DeviceInfo>> listDevices(QString token) override;
    QCoro::Task<> rename(QString token, QString name) override;
    QCoro::Task<> removeDevice(QString token, QString deviceId) override;
    QCoro::Task<> deleteAccount(QString token) override;

private:
    std::shared_ptr<PelmoraCore::AccountProtocol> account_;
    QString base_;
    std::chrono::milliseconds timeLimit_;
    std::shared_ptr<QNetworkAccessManager> network_;  // main thread; held by each request under way
};

}  // namespace PelmoraKit
