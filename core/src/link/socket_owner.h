#pragma once
// Who made a loopback TCP connection: the user id that owns the other end of an accepted
// socket, as Linux lists it in /proc/net/tcp (IPv4) and /proc/net/tcp6 (IPv6). The tunnel's
// listener serves connections of its own user only, so another account on a shared machine
// cannot reach the remote desktop through it.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace pelmora {

// The owner of the socket whose local address is `local` and whose remote address is `remote`,
// read from the text of a /proc/net/tcp or /proc/net/tcp6 table. None when no row matches, when
// the row's socket no longer belongs to a process (its inode is 0: closed, or in TIME_WAIT), or
// when the matching row does not read. Rows of the other address family never match.
[[nodiscard]] std::optional<uint32_t> tcp_socket_owner(std::string_view table,
                                                       const boost::asio::ip::tcp::endpoint& local,
                                                       const boost::asio::ip::tcp::endpoint& remote);

// The same, asked of the kernel's socket diagnostics (netlink) by the exact address pair: one
// lookup instead of a walk over every socket of the machine. None when the kernel does not
// answer, or has no such socket held by a process.
[[nodiscard]] std::optional<uint32_t> kernel_socket_owner(const boost::asio::ip::tcp::endpoint& local,
                                                          const boost::asio::ip::tcp::endpoint& remote);

// The owner of the peer's end of `accepted`, a connection accepted on this machine: the row of
// the peer's socket, whose local address is our remote one and the other way round. None when it
// cannot be found (the table cannot be read, the peer has gone). The kernel is asked first, the
// table read only when it does not answer; both off the
// caller's thread; the result comes back on the caller's executor.
[[nodiscard]] boost::asio::awaitable<std::optional<uint32_t>> peer_owner(
    const boost::asio::ip::tcp::socket& accepted);

}  // namespace pelmora
