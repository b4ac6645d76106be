/*
 * Makes the function that creates a session for a target and wraps it in a port.
 */
#include "rdp_session_port.h"

namespace PelmoraApp {
using pelmora::MainThreadDispatcher;
using pelmora::RdpSession;
using pelmora::RdpSessionDelegate;
using pelmora::RdpTarget;

SessionFactory RdpSessionPort::factory(std::shared_ptr<MainThreadDispatcher> dispatcher) {
    // The lambda holds a share of the dispatcher, keeping it alive as long as the factory.
    return [dispatcher = std::move(dispatcher)](const RdpTarget& target,
                                                std::weak_ptr<RdpSessionDelegate> delegate) {
        return std::make_shared<RdpSessionPort>(RdpSession::create(target, dispatcher, std::move(delegate)));
    };
}

}  // namespace PelmoraApp
