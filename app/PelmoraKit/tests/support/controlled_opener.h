#pragma once
// Tunnels the test controls: FakeTunnel is a handle whose state the test sets, and
// ControlledOpener records every opening and leaves it in flight until the test answers it,
// with a tunnel or with an error. Main thread only.

#include <QFuture>
#include <QPromise>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "tunnel_handle.h"
#include "tunnel_opening.h"

namespace PelmoraKit::test {

class FakeTunnel final : public TunnelHandle {
public:
    explicit FakeTunnel(uint16_t port, std::optional<QString> user = std::nullopt,
                        std::optional<QString> pass = std::nullopt, QString path = "lan")
        : port_(port), user_(std::move(user)), pass_(std::move(pass)), path_(std::move(path)) {}

    uint16_t port() override { return port_; }
    std::optional<QString> oneTimeUser() override { return user_; }
    std::optional<QString> oneTimePass() override { return pass_; }
    bool isClosed() override { return closed_; }
    QString pathName() override { return path_; }
    void close() override {
        closed_ = true;
        ++closeCalls_;
    }

    // The tunnel closes by itself (the host went away), without close().
    void drop() { closed_ = true; }
    [[nodiscard]] int closeCalls() const { return closeCalls_; }

private:
    uint16_t port_;
    std::optional<QString> user_;
    std::optional<QString> pass_;
    QString path_;
    bool closed_ = false;
    int closeCalls_ = 0;
};

class ControlledOpener final : public TunnelOpening {
public:
    struct Call {
        QString hostId;
        HostMode mode;
        std::optional<QString> hostPassword;
        bool answered = false;
    };

    QCoro::Task<std::shared_ptr<TunnelHandle>> open(DeviceRow host, HostMode mode,
                                                    std::optional<QString> hostPassword) override;

    [[nodiscard]] size_t callCount() const { return calls_.size(); }
    [[nodiscard]] const Call& call(size_t index) const { return calls_.at(index)->call; }
    // Openings not yet answered, and the most there ever were at once.
    [[nodiscard]] int inFlight() const { return inFlight_; }
    [[nodiscard]] int mostInFlight() const { return mostInFlight_; }

    // Answers opening `index` with `tunnel`, which it returns.
    std::shared_ptr<FakeTunnel> succeed(size_t index, std::shared_ptr<FakeTunnel> tunnel);
    std::shared_ptr<FakeTunnel> succeed(size_t index, uint16_t port) {
        return succeed(index, std::make_shared<FakeTunnel>(port));
    }
    void fail(size_t index, std::exception_ptr error);

private:
    struct Pending {
        Call call;
        QPromise<std::shared_ptr<TunnelHandle>> promise;
    };
    Pending& unanswered(size_t index);

    std::vector<std::shared_ptr<Pending>> calls_;
    int inFlight_ = 0;
    int mostInFlight_ = 0;
};

}  // namespace PelmoraKit::test
