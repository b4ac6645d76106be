#include "link/socket_owner.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The columns of a table row: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when
// retrnsmt uid timeout inode ...".
constexpr size_t kLocalColumn = 1;
constexpr size_t kRemoteColumn = 2;
constexpr size_t kUidColumn = 7;
constexpr size_t kInodeColumn = 9;

template <typename T>
std::optional<T> read_decimal(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || at != end) return std::nullopt;
    return value;
}

// An address column as the kernel writes it, "0100007F:1F90": the address as 32-bit words in
// hexadecimal (one for IPv4, four for IPv6), each the host's reading of four network-order
// bytes, then the port.
std::string address_column(const tcp::endpoint& endpoint) {
    auto words = [](const uint8_t* bytes, size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i) {
            uint32_t word = 0;
            std::memcpy(&word, bytes + i * 4, 4);
            char text[9];
            std::snprintf(text, sizeof text, "%08X", word);
            out += text;
        }
        return out;
    };
    const asio::ip::address address = endpoint.address();
    std::string out = address.is_v4() ? words(address.to_v4().to_bytes().data(), 1)
                                      : words(address.to_v6().to_bytes().data(), 4);
    char port[6];
    std::snprintf(port, sizeof port, ":%04X", endpoint.port());
    return out + port;
}

std::vector<std::string_view> columns(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const size_t end = std::min(line.find(' ', start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// The whole of a file that reports no size (procfs), or nothing when it cannot be read.
std::optional<std::string> read_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    std::array<char, 65536> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return out;
        }
        out.append(chunk.data(), static_cast<size_t>(n));
    }
}

}  // namespace

std::optional<uint32_t> tcp_socket_owner(std::string_view table, const tcp::endpoint& local,
                                         const tcp::endpoint& remote) {
    if (local.address().is_v4() != remote.address().is_v4()) return std::nullopt;
    const std::string local_text = address_column(local);
    const std::string remote_text = address_column(remote);
    // The table holds a row for every TCP socket of the machine: look for the pair's text and
    // read only the rows it is in.
    const std::string pair = " " + local_text + " " + remote_text + " ";
    for (size_t at = table.find(pair); at != std::string_view::npos; at = table.find(pair, at + 1)) {
        const size_t line_start = table.rfind('\n', at);
        const size_t start = line_start == std::string_view::npos ? 0 : line_start + 1;
        const std::vector<std::string_view> row = columns(table.substr(start, table.find('\n', at) - start));
        if (row.size() <= kInodeColumn || row[kLocalColumn] != local_text ||
            row[kRemoteColumn] != remote_text)
            continue;
        const auto uid = read_decimal<uint32_t>(row[kUidColumn]);
        const auto inode = read_decimal<uint64_t>(row[kInodeColumn]);
        // A row without an inode is a socket no process holds any more (closed, or in TIME_WAIT);
        // its uid column says nothing about who made it.
        if (uid && inode && *inode != 0) return uid;
    }
    return std::nullopt;
}

std::optional<uint32_t> kernel_socket_owner(const tcp::endpoint& local, const tcp::endpoint& remote) {
    if (local.address().is_v4() != remote.address().is_v4()) return std::nullopt;
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = local.address().is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(local.port());
    request.body.id.idiag_dport = htons(remote.port());
    auto put = [](const asio::ip::address& address, __be32* out) {
        if (address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            std::memcpy(out, bytes.data(), bytes.size());
        } else {
            const auto bytes = address.to_v6().to_bytes();
            std::memcpy(out, bytes.data(), bytes.size());
        }
    };
    put(local.address(), request.body.id.idiag_src);
    put(remote.address(), request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    std::optional<uint32_t> owner;
    if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) std::array<uint8_t, 8192> reply;
        const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
        const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
        // One answer: the socket, or an error when there is none.
        if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n)) &&
            header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // A socket without an inode is one no process holds any more (closed, in TIME_WAIT).
            if (found->idiag_inode != 0 && found->id.idiag_sport == htons(local.port()) &&
                found->id.idiag_dport == htons(remote.port()))
                owner = found->idiag_uid;
        }
    }
    ::close(fd);
    return owner;
}

asio::awaitable<std::optional<uint32_t>> peer_owner(const tcp::socket& accepted) {
    boost::system::error_code error;
    const tcp::endpoint ours = accepted.local_endpoint(error);
    if (error) co_return std::nullopt;
    const tcp::endpoint theirs = accepted.remote_endpoint(error);
    if (error) co_return std::nullopt;
    // Making the table walks every TCP socket bucket of the kernel, milliseconds on a large
    // machine: it is read on a thread of its own, so that the runtime's other work goes on.
    static asio::thread_pool reader(1);
    auto lookup = [ours, theirs]() -> asio::awaitable<std::optional<uint32_t>> {
        // The peer's socket is the one seen from its side.
        if (auto owner = kernel_socket_owner(theirs, ours)) co_return owner;
        const std::optional<std::string> table =
            read_file(ours.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
        if (!table) co_return std::nullopt;
        // The peer's socket is the row seen from its side.
        co_return tcp_socket_owner(*table, theirs, ours);
    };
    co_return co_await asio::co_spawn(reader, lookup(), asio::use_awaitable);
}

}  // namespace pelmora
