/*
 * Collects the bytes of each connection until parse() finds a complete request, then records it,
 * sends the next scripted reply and closes. Everything runs from socket signals, so replies go to
 * connections in the order their requests complete.
 */
#include "support/raw_http_server.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace PelmoraKit::testing {

namespace {

// A request once its head and as much body as Content-Length says have arrived.
std::optional<RawRequest> parse(const QByteArray& data) {
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0) return std::nullopt;
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    // value() gives an empty array for a missing part, so a malformed request line leaves empty
    // fields.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    RawRequest request{requestLine.value(0), requestLine.value(1), {}, {}};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0) continue;
        request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    const auto length = request.headers.find("content-length");
    const qsizetype wanted = length == request.headers.end() ? 0 : length->second.toLongLong();
    // With the head ending at 50 and a length of 10, 64 bytes are needed: 4 are the blank line.
    if (data.size() < headEnd + 4 + wanted) return std::nullopt;
    request.body = data.mid(headEnd + 4, wanted);
    return request;
}

}  // namespace

RawHttpServer::RawHttpServer() {
    // Port 0 lets the system pick a free one.
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) serve(socket);
    });
}

QString RawHttpServer::base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

void RawHttpServer::serve(QTcpSocket* socket) {
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The mutable lambda owns the buffer, so partial requests survive between signals, separately
    // for each socket.
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, data = QByteArray()]() mutable {
        data += socket->readAll();
        const std::optional<RawRequest> request = parse(data);
        if (!request) return;
        requests_.append(*request);
        if (!replies_.isEmpty()) socket->write(replies_.takeFirst());
        // Pending reply bytes are still written before the socket closes; with no reply left, the
        // client just sees the close.
        socket->disconnectFromHost();
    });
}

}  // namespace PelmoraKit::testing
