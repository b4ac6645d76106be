#pragma once
// The account model's listener for the event watch of one Core: the core calls it on a
// thread of its own, and it hands each event text to its handler on the thread that made
// the bridge, in order. Destroying the bridge stops delivery at once, even of texts already
// on their way, while the core may still hold the listener (a Core that someone else keeps
// alive goes on watching): one bridge per Core, so a released Core's events never reach the
// model.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "PelmoraCore/event_listener.h"

namespace PelmoraKit {

class EventBridge final {
public:
    using Handler = std::function<void(const QString& json)>;

    explicit EventBridge(Handler handler);
    ~EventBridge();
    EventBridge(const EventBridge&) = delete;
    EventBridge& operator=(const EventBridge&) = delete;

    // What the core is handed in Core::watchEvents.
    [[nodiscard]] std::shared_ptr<PelmoraCore::CoreEventListener> listener() const { return listener_; }

private:
    std::unique_ptr<QObject> receiver_;  // the handler runs in its thread while it lives
    std::shared_ptr<PelmoraCore::QueuedEventListener> listener_;
};

}  // namespace PelmoraKit
