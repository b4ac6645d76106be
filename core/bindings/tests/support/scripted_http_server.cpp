/*
 * Answers HTTP requests on a loopback socket from one background thread, one connection at a time.
 * The thread waits in short polls so that it notices the stop flag, then reads a request, looks up
 * its scripted reply, records it and answers. The test's thread and the server's thread share the
 * replies and the records under one mutex. A reply has to be set before the request it is meant
 * for arrives.
 */
#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace PelmoraCore::testing {

namespace {

// A TCP socket bound to 127.0.0.1 on a port the system picks.
int boundLoopbackSocket(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname below reads back which one it chose.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

std::string lower(std::string text) {
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char above 0x7f can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        // Other codes get a filler word, as clients go by the number and not by the phrase.
        default: return "Status";
    }
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer() {
    listener_ = boundLoopbackSocket(port_);
    // Listening starts before the constructor returns, so a client may connect at once;
    // connections wait in the backlog while another is served. On failure the socket is closed
    // here, since no destructor runs for an object whose constructor throws.
    if (::listen(listener_, 16) != 0) {
        ::close(listener_);
        throw std::runtime_error("listen failed");
    }
    // Started last, when the socket is listening and the members that run uses are ready.
    thread_ = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // socket closed that the thread was polling.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

void ScriptedHttpServer::reply(const std::string& method, const std::string& target, HttpReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later reply for the same method and target replaces the earlier one, and a reply stays in
    // place however often it is requested.
    replies_[{method, target}] = std::move(reply);
}

std::string ScriptedHttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> ScriptedHttpServer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can look through it while the server goes
    // on recording.
    return requests_;
}

void ScriptedHttpServer::run() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // After 50 ms without a connection the loop looks at the stop flag again, which keeps
        // destruction short when the server is idle.
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        serve(connection);
        ::close(connection);
    }
}

void ScriptedHttpServer::serve(int connection) {
    // Five seconds for each single receive or send, not for the request as a whole.
    const timeval limit{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    // The head, then as much body as Content-Length says; at most 1 MiB in all.
    std::string data;
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    char chunk[4096];
    while (data.size() < (1u << 20)) {
        // The 4 is the blank line that ends the head. With a head of 100 bytes and a
        // Content-Length of 20, reading stops at 124 bytes.
        if (headEnd != std::string::npos && data.size() >= headEnd + 4 + wanted) break;
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        // A closed connection, an error and a timeout all end here: the request is neither
        // answered nor recorded.
        if (n <= 0) return;
        data.append(chunk, static_cast<size_t>(n));
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd == std::string::npos) continue;
            const std::string head = lower(data.substr(0, headEnd));
            const size_t field = head.find("\r\ncontent-length:");
            if (field != std::string::npos) {
                // 17 is the length of the searched text, line break included. stoul skips the
                // space before the number and stops at the line break after it.
                wanted = std::stoul(head.substr(field + 17));
            }
        }
    }
    if (headEnd == std::string::npos) return;

    HttpRequest request;
    const std::string head = data.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives the method "GET" and the
    // six characters "/a?b=1" as target.
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // `lineEnd` stands on the line break before the header being read. The last header has none
    // after it, as the head was cut there, so `next` becomes npos and ends the loop.
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line =
            head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t valueStart = colon + 1;
            while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
            // A header name that comes twice keeps its later value.
            request.headers[lower(line.substr(0, colon))] = line.substr(valueStart);
        }
        lineEnd = next;
    }
    request.body = data.substr(headEnd + 4, wanted);

    HttpReply reply{404, R"({"error":"not-found"})"};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = replies_.find({request.method, request.target});
        if (found != replies_.end()) reply = found->second;
        // Recorded before the answer goes out, so a test that has received its reply finds the
        // request in requests(). The lookup comes first because this line moves the request away.
        requests_.push_back(std::move(request));
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nContent-Type: " + reply.contentType +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
        // MSG_NOSIGNAL turns a client that has gone into an error return; without it SIGPIPE would
        // end the test program. One call may send just a part, hence the loop.
        const ssize_t n = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Being bound keeps the port from being given to another socket, and without listen the system
// refuses connections to it.
RefusingPort::RefusingPort() { socket_ = boundLoopbackSocket(port_); }

RefusingPort::~RefusingPort() { ::close(socket_); }

}  // namespace PelmoraCore::testing
