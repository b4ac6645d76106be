/*
 * Takes a peer link apart on the runtime in two turns. Destruction and move assignment both go
 * through release(), which moves the parts into the posted work and leaves the link empty at once.
 */
#include "link/peer_link.h"

#include <utility>

#include "runtime/runtime.h"

namespace pelmora {

PeerLink& PeerLink::operator=(PeerLink&& other) noexcept {
    if (this != &other) {
        release();
        connection = std::move(other.connection);
        control = std::move(other.control);
        endpoint = std::move(other.endpoint);
        ice = std::move(other.ice);
        relay = std::move(other.relay);
    }
    return *this;
}

PeerLink::~PeerLink() { release(); }

void PeerLink::release() {
    // A link already released returns here, so a repeated call or the destructor posts no second
    // task.
    if (!control.reader && !control.writer && !connection && !endpoint && !ice && !relay) return;
    teardown_on_runtime([control = std::move(control), connection = std::move(connection),
                         endpoint = std::move(endpoint), ice = std::move(ice),
                         relay = std::move(relay)]() mutable {
        control.reader.reset();
        control.writer.reset();
        connection.reset();
        endpoint.reset();
        // ice and relay move on into the inner task; left in the outer one's captures, they would
        // be destroyed with it, a turn too early.
        post_to_runtime([ice = std::move(ice), relay = std::move(relay)]() mutable {
            if (relay) relay->shutdown();
            relay.reset();
            ice.reset();
        });
    });
    // What was moved from is left empty, whatever the moved-from state of the types.
    control = ByteStream{};
    connection.reset();
    endpoint.reset();
    ice.reset();
    relay.reset();
}

}  // namespace pelmora
