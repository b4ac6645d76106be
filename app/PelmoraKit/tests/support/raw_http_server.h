#pragma once
// A plain HTTP server on 127.0.0.1 on the test's main thread, for replies the fake account
// service cannot give (redirects): each connection gets the next scripted reply, written as
// it stands, and is closed. Requests are recorded in arrival order; it serves only while the
// thread runs its event loop.

#include <QByteArray>
#include <QList>
#include <QTcpServer>

#include <cstdint>
#include <map>
#include <optional>

namespace PelmoraKit::testing {

struct RawRequest {
    QByteArray method;
    QByteArray target;
    std::map<QByteArray, QByteArray> headers;  // by lower-case name
    QByteArray body;
};

class RawHttpServer {
public:
    RawHttpServer();

    // The reply of the next connection still without one, in full: status line, headers, body.
    void script(QByteArray reply) { replies_.append(std::move(reply)); }

    [[nodiscard]] uint16_t port() const { return server_.serverPort(); }
    // "http://127.0.0.1:PORT"
    [[nodiscard]] QString base() const;
    [[nodiscard]] const QList<RawRequest>& requests() const { return requests_; }

private:
    void serve(QTcpSocket* socket);

    QTcpServer server_;
    QList<QByteArray> replies_;
    QList<RawRequest> requests_;
};

}  // namespace PelmoraKit::testing
