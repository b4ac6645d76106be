#pragma once
// The signaling channel as the peer link sees it: signals are sent and received, and a
// session that announces its id with `expect` gets the replies of its attempt through
// `recv_for`. Implementations are shared and called from several tasks at once.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "messages.h"
#include "util/result.h"

namespace pelmora {

class Signaling {
public:
    virtual ~Signaling() = default;

    // Hands the signal to the channel, in call order; an error means it was not delivered.
    virtual boost::asio::awaitable<Result<void>> send(Signal signal) = 0;

    // The next incoming signal that no announced session holds.
    virtual boost::asio::awaitable<Result<Signal>> recv() = 0;

    // From now on every incoming signal with this session id is held for `recv_for`.
    virtual void expect(const std::string& sid) { (void)sid; }

    // The next incoming signal whose "sid" equals `sid` byte for byte. By default a loop
    // over `recv` that discards the signals of other sessions and passes errors on.
    virtual boost::asio::awaitable<Result<Signal>> recv_for(std::string sid) {
        for (;;) {
            Result<Signal> next = co_await recv();
            if (!next) co_return std::move(next).error();
            if (next->sid() == sid) co_return std::move(next).value();
        }
    }

    // The session is over: its routing and the signals still held for it are dropped.
    virtual void forget(const std::string& sid) { (void)sid; }
};

}  // namespace pelmora
