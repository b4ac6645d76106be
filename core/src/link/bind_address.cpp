#include "link/bind_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace pelmora {

namespace asio = boost::asio;

namespace {

// The longest IPv6 text ("ffff:…:255.255.255.255") has 45 characters.
constexpr size_t kMaxAddressText = 45;

// Digits, hexadecimal letters, dots and colons: every character an address text may hold.
// Anything else (white space, brackets, a zone's "%", a NUL) rules the text out before the
// system parser sees it.
bool address_characters_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
               c == ':';
    });
}

// inet_pton is strict: four decimal parts without leading zeros for IPv4, the RFC 4291 forms
// for IPv6 (with an IPv4 tail allowed), no zones.
std::optional<asio::ip::address> parse_address(std::string_view text) {
    if (text.empty() || text.size() > kMaxAddressText || !address_characters_only(text)) return std::nullopt;
    const std::string terminated(text);
    if (text.find(':') != std::string_view::npos) {
        asio::ip::address_v6::bytes_type bytes{};
        if (inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
        return asio::ip::address(asio::ip::address_v6(bytes));
    }
    asio::ip::address_v4::bytes_type bytes{};
    if (inet_pton(AF_INET, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
    return asio::ip::address(asio::ip::address_v4(bytes));
}

}  // namespace

Result<asio::ip::address> parse_bind_address(std::string_view text) {
    auto address = parse_address(text);
    if (!address) return CoreError::protocol("bad bind address " + std::string(text));
    if (auto loopback = require_loopback(*address); !loopback) return std::move(loopback).error();
    return *address;
}

Result<void> require_loopback(const asio::ip::address& address) {
    const bool loopback = address.is_v4() ? address.to_v4().to_bytes()[0] == 127
                                          : address.to_v6() == asio::ip::address_v6::loopback();
    if (!loopback) return CoreError::protocol(address.to_string() + " is not a loopback address");
    return success();
}

}  // namespace pelmora
