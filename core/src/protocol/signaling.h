#pragma once
// How a peer link exchanges signals with the device it is meeting and learns that device's
// public key, without knowing which channel carries the signals: the service's WebSocket in
// real use, an in-process pair in the self-test and in tests.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "protocol/identity.h"
#include "protocol/messages.h"
#include "runtime/async_mutex.h"
#include "runtime/async_queue.h"

namespace pelmora {

// A session id: 32 lower-case hexadecimal characters from 16 fresh random bytes. It names one
// connection attempt in every signal; ids are compared byte for byte.
[[nodiscard]] std::string new_sid();

// One signaling channel, shared by every task that talks through it. Implementations are
// safe for concurrent calls. The pending operations can be abandoned (cancelled or timed out
// by the caller) at any suspension point without harm.
class Signaling {
public:
    virtual ~Signaling() = default;

    // Hands the signal to the channel, in call order. An error means it was not delivered.
    virtual boost::asio::awaitable<Result<void>> send(Signal signal) = 0;

    // The next incoming signal, in delivery order. A channel that routes by session does not
    // hand out here a signal held for a session announced with expect().
    virtual boost::asio::awaitable<Result<Signal>> recv() = 0;

    // From now on every incoming signal of `sid` is held for recv_for(sid), so a reply that
    // arrives before recv_for is called is not lost. Here: nothing.
    virtual void expect(const std::string& sid) { (void)sid; }

    // The next incoming signal whose sid equals `sid` byte for byte; signals of other sessions
    // never come out of it. Here: a loop over recv() that discards every other signal (an
    // error signal without a sid carries the empty text, so it is discarded unless `sid` is
    // empty) and passes on recv()'s error unchanged.
    virtual boost::asio::awaitable<Result<Signal>> recv_for(std::string sid);

    // The session is over: its routing state and any signals held for it are dropped. Here:
    // nothing.
    virtual void forget(const std::string& sid) { (void)sid; }
};

// The source of a peer's public key.
class DeviceDirectory {
public:
    virtual ~DeviceDirectory() = default;

    // The key of that device, or none when the device is unknown. Never waits.
    [[nodiscard]] virtual std::optional<DevicePublicKey> public_key(const std::string& device_id) const = 0;
};

// How many signals wait unreceived in each direction of an in-process pair before a send
// waits for room.
inline constexpr size_t MEM_SIGNALING_CAPACITY = 64;

// One end of an in-process pair: what it sends the other end receives, first in, first out.
// Dropping an end refuses the other end's later sends (Closed) and ends its receiving once
// the signals already sent have been taken. It reports no error but Closed and never times
// out; time limits belong to the callers. The session operations are the interface's
// defaults. Safe for concurrent calls from any thread.
class MemSignaling final : public Signaling {
public:
    using Queue = AsyncQueue<Signal>;

    MemSignaling(Queue::Sender to_peer, Queue::Receiver incoming)
        : to_peer_(std::move(to_peer)), incoming_(std::move(incoming)) {}
    MemSignaling(const MemSignaling&) = delete;
    MemSignaling& operator=(const MemSignaling&) = delete;

    // Waits while the peer already has MEM_SIGNALING_CAPACITY signals to take.
    boost::asio::awaitable<Result<void>> send(Signal signal) override;
    // One receive at a time waits on the queue; a second waits for the first to finish.
    boost::asio::awaitable<Result<Signal>> recv() override;

private:
    Queue::Sender to_peer_;
    AsyncMutex recv_lock_;      // held by the one recv() that waits on incoming_
    Queue::Receiver incoming_;  // guarded by recv_lock_
};

// Two connected ends (A, B): A sends into B's queue and B into A's.
[[nodiscard]] std::pair<std::shared_ptr<Signaling>, std::shared_ptr<Signaling>> mem_signaling_pair();

}  // namespace pelmora
