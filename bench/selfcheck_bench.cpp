// Wall time of the whole in-process self-check (fresh keys, signaling, ICE on 127.0.0.1,
// pinned QUIC, the control handshake, a 1 MiB echo through a tunnel) beside a 1 MiB echo over
// one plain loopback TCP connection, measured in the same run.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "api/self_check.h"
#include "runtime/runtime.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr size_t kEchoBytes = 1 << 20;

void BM_SelfCheck(benchmark::State& state) {
    for (auto _ : state) {
        auto report = pelmora::block_on(pelmora::self_check());
        if (!report) {
            state.SkipWithError(report.error().describe().c_str());
            return;
        }
    }
}

// The baseline: a fresh loopback TCP connection that echoes 1 MiB, as the self-check's
// tunnel carries it, without any of the set-up.
void BM_PlainTcpEcho(benchmark::State& state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto at = acceptor.local_endpoint();
    std::vector<uint8_t> out(kEchoBytes, 0x5a);
    std::vector<uint8_t> in(kEchoBytes);
    for (auto _ : state) {
        std::thread server([&] {
            tcp::socket peer = acceptor.accept();
            std::array<uint8_t, 65536> chunk{};
            boost::system::error_code ec;
            for (;;) {
                size_t n = peer.read_some(asio::buffer(chunk), ec);
                if (ec) break;
                asio::write(peer, asio::buffer(chunk.data(), n), ec);
                if (ec) break;
            }
        });
        tcp::socket client(io);
        client.connect(at);
        std::thread writer([&] { asio::write(client, asio::buffer(out)); });
        asio::read(client, asio::buffer(in));
        writer.join();
        client.shutdown(tcp::socket::shutdown_both);
        client.close();
        server.join();
    }
}

}  // namespace

BENCHMARK(BM_PlainTcpEcho)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_SelfCheck)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

BENCHMARK_MAIN();
