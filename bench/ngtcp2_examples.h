#pragma once
// ngtcp2's own example server and client (GnuTLS build, as Debian ships them) moving one file
// over HTTP/3 on UDP loopback: the baseline the QUIC benchmarks compare with. A download is
// timed from the client's start to its exit, less the median time of a one-byte download
// (process start, handshake, request). The one-byte downloads are themselves the baseline of a
// session set-up: their wall time, the client's CPU time each and the server's CPU time per
// download are kept.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include "protocol/identity.h"

extern char** environ;

namespace pelmora::bench {

inline constexpr const char* kExampleServer = "/usr/sbin/gtlsserver";
inline constexpr const char* kExampleClient = "/usr/bin/gtlsclient";

struct ExampleFigures {
    std::vector<double> gbit;              // one per download
    std::vector<double> setup_seconds;     // wall time of each one-byte download, whole process
    std::vector<double> setup_client_cpu;  // the client's CPU seconds (user + system) of each
    double server_cpu_per_fetch = 0;       // the server's CPU seconds over all fetches, per fetch
    std::string failure;
};

inline bool examples_installed() {
    return ::access(kExampleServer, X_OK) == 0 && ::access(kExampleClient, X_OK) == 0;
}

namespace examples_detail {

using Clock = std::chrono::steady_clock;

inline std::optional<std::string> pem(std::span<const uint8_t> der, const char* label) {
    gnutls_datum_t in{const_cast<uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
    gnutls_datum_t out{};
    if (gnutls_pem_base64_encode2(label, &in, &out) < 0) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return text;
}

inline uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Starts `argv` with standard output and error going nowhere.
inline pid_t start(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline double cpu_seconds(const rusage& usage) {
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Waits for `pid` at most `limit`; its exit status, or nothing (it is then killed). Its CPU
// seconds go to `cpu` when it exits.
inline std::optional<int> wait_for(pid_t pid, std::chrono::seconds limit, double* cpu = nullptr) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
            if (cpu) *cpu = cpu_seconds(usage);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

}  // namespace examples_detail

// `setups` one-byte downloads, then `rounds` downloads of `bytes` each.
inline ExampleFigures run_ngtcp2_examples(uint64_t bytes, int rounds, int setups = 5) {
    using namespace examples_detail;
    namespace fs = std::filesystem;
    ExampleFigures out;
    char dir_template[] = "/dev/shm/pelmora-bench-XXXXXX";
    if (!::mkdtemp(dir_template)) {
        out.failure = "no temporary directory";
        return out;
    }
    const fs::path dir = dir_template;
    fs::create_directories(dir / "htdocs");
    fs::create_directories(dir / "download");
    {
        std::ofstream blob(dir / "htdocs" / "blob", std::ios::binary);
        std::vector<char> chunk(1 << 20, 0x5a);
        for (uint64_t n = 0; n < bytes; n += chunk.size())
            blob.write(chunk.data(), static_cast<long>(std::min<uint64_t>(chunk.size(), bytes - n)));
        std::ofstream(dir / "htdocs" / "tiny", std::ios::binary) << "k";
        const DeviceKey key = DeviceKey::generate();
        const DeviceCert cert = key.tls_cert();
        const auto cert_pem = pem(cert.cert_der, "CERTIFICATE");
        const auto key_pem = pem(cert.key_pkcs8_der.span(), "PRIVATE KEY");
        if (!cert_pem || !key_pem) {
            out.failure = "could not write the example server's certificate";
            fs::remove_all(dir);
            return out;
        }
        std::ofstream(dir / "cert.pem") << *cert_pem;
        std::ofstream(dir / "key.pem") << *key_pem;
    }
    const std::string port = std::to_string(free_udp_port());
    const pid_t server =
        start({kExampleServer, "-q", "--no-quic-dump", "--no-http-dump", "-d", (dir / "htdocs").string(),
               "127.0.0.1", port, (dir / "key.pem").string(), (dir / "cert.pem").string()});
    if (server < 0) {
        out.failure = "gtlsserver did not start";
        fs::remove_all(dir);
        return out;
    }
    int fetches = 0;
    double client_cpu = 0;
    auto fetch = [&](const char* name) -> std::optional<Clock::duration> {
        std::error_code ec;
        fs::remove(dir / "download" / name, ec);
        const auto begin = Clock::now();
        const pid_t c = start({kExampleClient, "-q", "--no-quic-dump", "--no-http-dump",
                               "--exit-on-all-streams-close", "--download", (dir / "download").string(),
                               "127.0.0.1", port, "https://127.0.0.1:" + port + "/" + name});
        if (c < 0) return std::nullopt;
        ++fetches;
        const auto status = wait_for(c, std::chrono::seconds(120), &client_cpu);
        const auto took = Clock::now() - begin;
        if (!status || *status != 0) return std::nullopt;
        return took;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<Clock::duration> setup;
    for (int i = 0; i < setups; ++i) {
        client_cpu = 0;
        if (auto t = fetch("tiny")) {
            setup.push_back(*t);
            out.setup_seconds.push_back(std::chrono::duration<double>(*t).count());
            out.setup_client_cpu.push_back(client_cpu);
        }
    }
    std::sort(setup.begin(), setup.end());
    if (setup.empty()) {
        out.failure = "gtlsclient could not fetch from gtlsserver";
    } else {
        const auto overhead = setup[setup.size() / 2];
        for (int round = 0; round < rounds; ++round) {
            auto t = fetch("blob");
            std::error_code ec;
            if (!t || fs::file_size(dir / "download" / "blob", ec) != bytes) {
                out.failure = "a bulk download did not complete";
                break;
            }
            const double seconds = std::chrono::duration<double>(*t - overhead).count();
            out.gbit.push_back(static_cast<double>(bytes) * 8 / seconds / 1e9);
        }
    }
    ::kill(server, SIGTERM);
    double server_cpu = 0;
    wait_for(server, std::chrono::seconds(10), &server_cpu);
    if (fetches > 0) out.server_cpu_per_fetch = server_cpu / fetches;
    fs::remove_all(dir);
    return out;
}

}  // namespace pelmora::bench
