/*
 * Builds the receiver first, since the queued listener is constructed with its raw pointer.
 */
#include "event_bridge.h"

namespace PelmoraKit {

EventBridge::EventBridge(Handler handler)
    : receiver_(std::make_unique<QObject>()),
      listener_(std::make_shared<PelmoraCore::QueuedEventListener>(receiver_.get(), std::move(handler))) {}

EventBridge::~EventBridge() = default;

}  // namespace PelmoraKit
