// Who owns the other end of a loopback connection: rows of /proc/net/tcp and /proc/net/tcp6.

#include "link/socket_owner.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <optional>
#include <string>

namespace pelmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint at(const char* address, uint16_t port) { return {asio::ip::make_address(address), port}; }

// A listener on 127.0.0.1:8080 (1F90) and, on 127.0.0.1:50000 (C350), the client of user 1000
// with the row of the server's accepted end (user 0) beside it; then rows that must not count.
const std::string kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 400013 1 "
    "00000000ef1a14c2 100 0 0 10 0\n"
    "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 400100 1 "
    "0000000000000001 20 4 30 10 -1\n"
    "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 400101 1 "
    "0000000000000002 20 4 30 10 -1\n"
    // A closed client of the same pair of ports on 127.0.0.2, now in TIME_WAIT: no inode.
    "   3: 0200007F:C351 0100007F:1F90 06 00000000:00000000 03:00001383 00000000     0        0 0 3 "
    "000000004afc52c9\n"
    // A row whose uid column does not read.
    "   4: 0100007F:C352 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  xyz        0 400102 1 "
    "0000000000000003 20 4 30 10 -1\n"
    // A row cut short.
    "   5: 0100007F:C353 0100007F:1F90 01 00000000\n";

// The client of user 1001 on [::1]:50004 (C354) of a listener on [::1]:8080.
const std::string kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:C354 00000000000000000000000001000000:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 500200 1 0000000000000004 20 4 30 10 -1\n";

TEST(TcpSocketOwner, ReadsTheRowOfThatAddressPair) {
    struct Case {
        const char* name;
        const std::string& table;
        tcp::endpoint local, remote;
        std::optional<uint32_t> owner;
    };
    const Case cases[] = {
        {"the client's row", kTcp, at("127.0.0.1", 50000), at("127.0.0.1", 8080), 1000},
        {"the accepted end's row, seen from the server", kTcp, at("127.0.0.1", 8080), at("127.0.0.1", 50000),
         0},
        {"no row for that pair", kTcp, at("127.0.0.1", 50009), at("127.0.0.1", 8080), std::nullopt},
        {"the same ports on another address", kTcp, at("127.0.0.3", 50000), at("127.0.0.1", 8080),
         std::nullopt},
        {"a socket no process holds", kTcp, at("127.0.0.2", 50001), at("127.0.0.1", 8080), std::nullopt},
        {"a uid that does not read", kTcp, at("127.0.0.1", 50002), at("127.0.0.1", 8080), std::nullopt},
        {"a row cut short", kTcp, at("127.0.0.1", 50003), at("127.0.0.1", 8080), std::nullopt},
        {"IPv6 loopback", kTcp6, at("::1", 50004), at("::1", 8080), 1001},
        {"an IPv4 pair in the IPv6 table", kTcp6, at("127.0.0.1", 50004), at("127.0.0.1", 8080),
         std::nullopt},
        {"an empty table", std::string(), at("127.0.0.1", 50000), at("127.0.0.1", 8080), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tcp_socket_owner(c.table, c.local, c.remote), c.owner) << c.name;
    }
}

TEST(KernelSocketOwner, FindsTheOwnerOfALiveLoopbackSocketByItsExactPair) {
    asio::io_context ctx;
    tcp::acceptor listener(ctx, at("127.0.0.1", 0));
    tcp::socket client(ctx);
    client.connect(listener.local_endpoint());
    tcp::socket accepted = listener.accept();
    const tcp::endpoint client_end = client.local_endpoint();
    const tcp::endpoint server_end = accepted.local_endpoint();
    EXPECT_EQ(kernel_socket_owner(client_end, server_end), ::getuid());
    EXPECT_EQ(kernel_socket_owner(server_end, client_end), ::getuid());
    // The pair reversed in one port only, another address, another family: no such socket.
    EXPECT_EQ(kernel_socket_owner(client_end, tcp::endpoint(server_end.address(), client_end.port())),
              std::nullopt);
    EXPECT_EQ(kernel_socket_owner(tcp::endpoint(asio::ip::make_address("127.0.0.2"), client_end.port()),
                                  server_end),
              std::nullopt);
    EXPECT_EQ(kernel_socket_owner(at("::1", client_end.port()), server_end), std::nullopt);
    // Closed first, the client's end waits in TIME_WAIT, held by no process.
    client.close();
    accepted.close();
    EXPECT_EQ(kernel_socket_owner(client_end, server_end), std::nullopt);
}

}  // namespace
}  // namespace pelmora
