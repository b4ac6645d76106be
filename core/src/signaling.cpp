#include "signaling.h"

#include <array>
#include <cstdint>

#include <sodium.h>

#include "util/codec.h"

namespace pelmora {

namespace {

constexpr size_t kSidBytes = 16;

void require_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) fatal("libsodium init");
}

}  // namespace

std::string new_sid() {
    require_sodium();
    std::array<uint8_t, kSidBytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return hex_encode(bytes);
}

boost::asio::awaitable<Result<Signal>> Signaling::recv_for(std::string sid) {
    // Ends with the first matching signal or the first error; a caller's time limit or the
    // channel's end bounds it.
    while (true) {
        auto signal = co_await recv();
        if (!signal || signal->sid() == sid) co_return signal;
    }
}

}  // namespace pelmora
