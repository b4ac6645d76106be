#include "core_account_service.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <coroutine>
#include <utility>

#include "PelmoraCore/core_error.h"

namespace PelmoraKit {

using PelmoraCore::CoreError;

namespace {

// The URL of `text`, when it is an http or https URL with a host.
std::optional<QUrl> serviceUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    if (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https"))
        return std::nullopt;
    return url;
}

// Whether the token can stand in a header as it is: visible ASCII only, so no CR or LF can
// end the header early and no byte is changed on the way.
bool isHeaderSafeToken(const QString& token) {
    for (const QChar ch : token) {
        if (ch.unicode() < 0x21 || ch.unicode() > 0x7E) return false;
    }
    return true;
}

QNetworkRequest requestTo(const QUrl& url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

// Resumes the awaiting coroutine once the reply has finished, from the event loop rather
// than inside the reply's own signal: Qt still runs code of the reply after that signal, so
// a coroutine that drops the reply or its manager there would pull them from under it.
class Finished {
public:
    explicit Finished(QNetworkReply* reply) : reply_(reply) {}
    [[nodiscard]] bool await_ready() const noexcept { return reply_->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiting) const {
        QObject::connect(
            reply_, &QNetworkReply::finished, QCoreApplication::instance(), [waiting] { waiting.resume(); },
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    void await_resume() const noexcept {}

private:
    QNetworkReply* reply_;
};

struct ServiceReply {
    int status = 0;
    QByteArray body;
};

enum class Verb { post, deleteResource };

// Sends one request and waits for its reply, at most `limit`. Throws Signaling when there is
// no reply; any status is a reply.
QCoro::Task<ServiceReply> exchange(std::shared_ptr<QNetworkAccessManager> network, QNetworkRequest request,
                                   Verb verb, QByteArray body, std::chrono::milliseconds limit) {
    std::unique_ptr<QNetworkReply> reply(verb == Verb::post ? network->post(request, body)
                                                            : network->deleteResource(request));
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&timedOut, sent = reply.get()] {
        timedOut = true;
        sent->abort();
    });
    deadline.start(limit);
    co_await Finished(reply.get());
    deadline.stop();

    if (timedOut) throw CoreError::Signaling(QStringLiteral("service: no answer within the time limit"));
    // Qt sets error() for refusals such as 401 or 503 as well: a status means a reply.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() && reply->error() != QNetworkReply::NoError) {
        throw CoreError::Signaling(QStringLiteral("service: ") + reply->errorString());
    }
    co_return ServiceReply{status.isValid() ? status.toInt() : 0, reply->readAll()};
}

// The reply's body as a JSON object; an empty object when it is anything else.
QJsonObject bodyObject(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    return document.isObject() ? document.object() : QJsonObject();
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

CoreError refusal(const ServiceReply& reply) {
    const QJsonValue error = bodyObject(reply.body).value(QStringLiteral("error"));
    if (error.isString()) return CoreError::Rejected(error.toString());
    return CoreError::Rejected(QStringLiteral("http-%1").arg(reply.status));
}

const QString badServiceBase = QStringLiteral("bad-service-base");

}  // namespace

CoreAccountService::CoreAccountService(std::shared_ptr<PelmoraCore::AccountProtocol> account, QString base,
                                       std::chrono::milliseconds timeLimit)
    : account_(std::move(account)),
      base_(std::move(base)),
      timeLimit_(timeLimit),
      network_(std::make_shared<QNetworkAccessManager>()) {}

CoreAccountService::CoreAccountService(QString base)
    : CoreAccountService(std::make_shared<PelmoraCore::Account>(base), base) {}

CoreAccountService::~CoreAccountService() = default;

QCoro::Task<std::optional<QString>> CoreAccountService::signInStart(QString email) {
    const std::optional<QUrl> url = serviceUrl(base_ + QStringLiteral("/v1/auth/start"));
    if (!url) throw CoreError::Rejected(badServiceBase);
    QNetworkRequest request = requestTo(*url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("email"), email}}).toJson(QJsonDocument::Compact);

    const ServiceReply reply = co_await exchange(network_, request, Verb::post, body, timeLimit_);
    if (!isSuccess(reply.status)) throw refusal(reply);
    const QJsonValue code = bodyObject(reply.body).value(QStringLiteral("devCode"));
    if (!code.isString()) co_return std::nullopt;
    co_return code.toString();
}

QCoro::Task<PelmoraCore::SignedIn> CoreAccountService::signInVerify(QString email, QString code,
                                                                    QByteArray secret, QString name,
                                                                    QString platform) {
    const auto account = account_;
    co_return co_await account->signInVerify(email, code, secret, name, platform, std::nullopt, {});
}

QCoro::Task<QList<PelmoraCore::DeviceInfo>> CoreAccountService::listDevices(QString token) {
    const auto account = account_;
    co_return co_await account->listDevices(token);
}

QCoro::Task<> CoreAccountService::rename(QString token, QString name) {
    const auto account = account_;
    co_await account->updateSelf(token, name, std::nullopt);
}

QCoro::Task<> CoreAccountService::removeDevice(QString token, QString deviceId) {
    const auto account = account_;
    co_await account->removeDevice(token, deviceId);
}

QCoro::Task<> CoreAccountService::deleteAccount(QString token) {
    const std::optional<QUrl> url = serviceUrl(base_ + QStringLiteral("/v1/account"));
    if (!url) throw CoreError::Rejected(badServiceBase);
    if (!isHeaderSafeToken(token)) throw CoreError::Signaling(QStringLiteral("service: bad token"));
    QNetworkRequest request = requestTo(*url);
    request.setRawHeader("Authorization", "Bearer " + token.toLatin1());

    const ServiceReply reply = co_await exchange(network_, request, Verb::deleteResource, {}, timeLimit_);
    if (!isSuccess(reply.status)) throw refusal(reply);
}

}  // namespace PelmoraKit
