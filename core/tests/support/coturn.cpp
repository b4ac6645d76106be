#include "support/coturn.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmora::test {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port that is free for both UDP and TCP on 127.0.0.1 right now.
uint16_t free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(udp);
            continue;
        }
        int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        bool ok = ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(tcp);
        ::close(udp);
        if (ok) return ntohs(a.sin_port);
    }
    return 0;
}

bool accepts(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// True when a STUN Binding request over UDP gets an answer within 50 ms. coturn opens its UDP
// listener a little after its TCP one (100 ms and more on a busy machine), and an ICE agent
// whose first TURN request meets the closed port gives the server up: no relay candidate.
bool answers_udp(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const sockaddr_in a = loopback(port);
    // Binding request, no attributes, the magic cookie, a fixed transaction id.
    const uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'p', 'e',
                                 'l',  'm',  'o',  'r',  'a',  '-',  'p',  'r',  'o', 'b'};
    bool answered = false;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::send(s, request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        pollfd p{s, POLLIN, 0};
        uint8_t response[512];
        // A closed port shows as an error on the receive (the ICMP answer), an open one as
        // a Binding success response (0x0101).
        answered = ::poll(&p, 1, 50) == 1 && ::recv(s, response, sizeof response, 0) >= 20 &&
                   response[0] == 0x01 && response[1] == 0x01;
    }
    ::close(s);
    return answered;
}

}  // namespace

std::unique_ptr<Coturn> Coturn::start() {
    if (!have_program(kProgram)) return nullptr;
    std::unique_ptr<Coturn> server(new Coturn());
    char pattern[] = "/tmp/pelmora-turn-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return nullptr;
    server->dir_ = pattern;

    for (int attempt = 0; attempt < 5 && !server->child_; ++attempt) {
        uint16_t port = free_port();
        if (port == 0) continue;
        const std::string conf = server->dir_ + "/turnserver.conf";
        {
            std::ofstream out(conf, std::ios::trunc);
            out << "listening-ip=127.0.0.1\n"
                << "relay-ip=127.0.0.1\n"
                << "listening-port=" << port << "\n"
                << "lt-cred-mech\n"
                << "realm=" << kRealm << "\n"
                << "user=" << kUser << ":" << kPassword << "\n"
                << "allow-loopback-peers\n"
                << "no-multicast-peers\n"
                << "no-cli\n"
                << "no-tls\n"
                << "no-dtls\n"
                << "no-rfc5780\n"
                << "no-tcp-relay\n"
                << "relay-threads=1\n"
                << "fingerprint\n"
                << "no-software-attribute\n"
                << "simple-log\n"
                << "no-stdout-log\n"
                << "log-file=" << server->dir_ << "/turn.log\n"
                << "pidfile=" << server->dir_ << "/turn.pid\n"
                << "userdb=" << server->dir_ << "/turndb\n";
        }
        auto child = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     std::string("exec ") + kProgram + " -c " + conf + " >" + server->dir_ +
                                         "/out.txt 2>&1 </dev/null"});
        if (!child->started()) continue;
        for (int i = 0; i < 250; ++i) {
            if (child->wait(std::chrono::milliseconds(0))) break;  // it exited: try another port
            if (accepts(port) && answers_udp(port)) {
                server->port_ = port;
                server->child_ = std::move(child);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!server->child_) return nullptr;
    return server;
}

Coturn::~Coturn() {
    if (child_) {
        child_->kill_now();
        child_.reset();
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string Coturn::url(bool tcp) const {
    std::string u = "turn:127.0.0.1:" + std::to_string(port_);
    if (tcp) u += "?transport=tcp";
    return u;
}

}  // namespace pelmora::test
