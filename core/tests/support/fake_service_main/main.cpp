// The fake account service as a program: serves on 127.0.0.1 until its standard input
// closes or it gets SIGINT or SIGTERM.
//
//   pelmora-fake-service [--tls] [--port N] [--ca-out FILE] [--stun URL]...
//                        [--turn URL,USER,CREDENTIAL]...
//
// Prints "base-url <url>" on standard output once it listens. With --tls it makes a test CA
// and writes its certificate to FILE.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "support/fake_service.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: pelmora-fake-service [--tls] [--port N] [--ca-out FILE] [--stun URL]... "
                 "[--turn URL,USER,CREDENTIAL]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    pelmora::test::FakeServiceOptions options;
    std::string ca_out;
    pelmora::IceServers servers;
    servers.ttl = 600;
    bool announce = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--port" && has_value) {
            const long port = std::strtol(argv[++i], nullptr, 10);
            if (port < 0 || port > 65535) return usage();
            options.port = static_cast<uint16_t>(port);
        } else if (arg == "--ca-out" && has_value) {
            ca_out = argv[++i];
        } else if (arg == "--stun" && has_value) {
            servers.stun.emplace_back(argv[++i]);
            announce = true;
        } else if (arg == "--turn" && has_value) {
            const std::string server = argv[++i];
            const size_t first = server.find(',');
            const size_t second = first == std::string::npos ? first : server.find(',', first + 1);
            if (second == std::string::npos) return usage();
            servers.turn.push_back({server.substr(0, first), server.substr(first + 1, second - first - 1),
                                    server.substr(second + 1)});
            announce = true;
        } else {
            return usage();
        }
    }

    // Signals are taken by sigwait below, on this thread only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<pelmora::test::FakeService> service;
    try {
        service = pelmora::test::FakeService::start(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelmora-fake-service: %s\n", e.what());
        return 1;
    }
    if (announce) service->set_ice_servers(servers);
    if (!ca_out.empty()) {
        std::ofstream out(ca_out);
        out << service->ca_pem();
        if (!out) {
            std::fprintf(stderr, "pelmora-fake-service: cannot write %s\n", ca_out.c_str());
            return 1;
        }
    }
    std::cout << "base-url " << service->base_url() << std::endl;

    // The end of standard input stops the service like a signal does.
    std::thread stdin_watch([] {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {}
        ::kill(::getpid(), SIGTERM);
    });
    stdin_watch.detach();
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    service.reset();
    return 0;
}
