// The signaling connection's reader: every message the service sends, routed to the session
// that waits for it or into the inbox, and the presence and ICE-server watches kept.
#include <algorithm>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "service/service_frames.h"
#include "service/signaling_ws_detail.h"

namespace pelmora::signaling_detail {

using log::without_quoted_values;

uint64_t millis_since(const TimeSource& clock, TimeSource::time_point start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
    return elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

namespace {

bool is_signal_type(std::string_view type) {
    return type == "offer" || type == "answer" || type == "reject" || type == "bye" || type == "error" ||
           type == "relay-grant";
}

bool is_service_frame_type(std::string_view type) {
    return type == "welcome" || type == "presence" || type == "ice-servers";
}

// Puts a signal into its session's queue, or else into the inbox without waiting.
void route(Reader& reader, Signal signal) {
    if (const auto* error = signal.get_if<Signal::Error>()) {
        PELMORA_LOG_INFO("signaling", "the service reports \"", error->code, "\" for session ", error->sid);
    }
    if (!signal.sid().empty()) {
        std::lock_guard lock(reader.routes->lock);
        auto it = reader.routes->senders.find(signal.sid());
        if (it != reader.routes->senders.end()) {
            Signal copy = signal;
            if (it->second.try_send(std::move(copy)) == TrySend::Sent) {
                PELMORA_LOG_DEBUG("signaling", "received ", signal.type(), " signal of session ",
                                  signal.sid());
                return;
            }
        }
    }
    Result<Signal> entry = signal;
    if (const auto* error = signal.get_if<Signal::Error>()) entry = CoreError::signaling(error->code);
    // A full inbox or one nobody holds costs this signal, never the reader's pace.
    const TrySend queued = reader.inbox.try_send(std::move(entry));
    if (queued == TrySend::Full) {
        PELMORA_LOG_WARN("signaling", "inbox full (", kInboxCapacity, " entries): dropped a ", signal.type(),
                         " signal of session ", signal.sid());
    } else if (queued == TrySend::Closed) {
        PELMORA_LOG_DEBUG("signaling", "no reader: dropped a ", signal.type(), " signal of session ",
                          signal.sid());
    } else {
        PELMORA_LOG_DEBUG("signaling", "received ", signal.type(), " signal of session ", signal.sid(),
                          " (into the inbox)");
    }
}

void dispatch_text(Reader& reader, const std::string& text) {
    auto value = parse_json(text);
    if (!value) {
        PELMORA_LOG_WARN("signaling", "dropped a text message that is not JSON (", text.size(),
                         " bytes): ", without_quoted_values(value.error().text()));
        return;
    }
    const JsonValue* type = value->find("type");
    const std::string* type_text = type != nullptr ? type->as_string() : nullptr;
    if (type_text != nullptr && is_signal_type(*type_text)) {
        auto signal = read_signal(*value);
        if (signal) {
            route(reader, std::move(signal).value());
        } else {
            PELMORA_LOG_WARN("signaling", "dropped a malformed ", *type_text, " signal (", text.size(),
                             " bytes): ", without_quoted_values(signal.error().text()));
        }
        return;
    }
    auto frame = read_service_frame(*value);
    if (!frame) {
        if (type_text != nullptr && !is_service_frame_type(*type_text)) {
            // A newer service may send frames this core does not know.
            PELMORA_LOG_DEBUG("signaling", "skipped a frame of unknown type (", text.size(), " bytes)");
        } else {
            PELMORA_LOG_WARN("signaling", "dropped a malformed service frame (", text.size(),
                             " bytes): ", without_quoted_values(frame.error().text()));
        }
        return;
    }
    if (const auto* presence = frame->get_if<ServiceFrame::Presence>()) {
        PELMORA_LOG_DEBUG("signaling", "presence: ", presence->devices.size(), " devices, ",
                          std::count_if(presence->devices.begin(), presence->devices.end(),
                                        [](const Presence& device) { return device.online; }),
                          " online");
        reader.presence.set(presence->devices);
    } else if (const auto* servers = frame->get_if<ServiceFrame::IceServers>()) {
        PELMORA_LOG_DEBUG("signaling", "ICE servers: ", servers->stun.size(), " STUN, ", servers->turn.size(),
                          " TURN");
        reader.ice_servers.set(*servers);
    }
}

// How the connection ended, when `item` ends it.
void log_connection_end(const Inbound& item) {
    switch (item.kind) {
        case Inbound::Kind::Close:
            PELMORA_LOG_INFO("signaling", "closed by the service: code ", item.close_code, " \"", item.data,
                             "\"");
            break;
        case Inbound::Kind::End:
            PELMORA_LOG_INFO("signaling", "connection ended by the service without a Close frame");
            break;
        case Inbound::Kind::Error:
            PELMORA_LOG_INFO("signaling", "connection failed: ", item.ec.message());
            break;
        case Inbound::Kind::Text:
        case Inbound::Kind::Binary: break;
    }
}

}  // namespace

asio::awaitable<void> read_loop(Reader reader) {
    // Ping and Pong frames count as inbound frames too.
    std::weak_ptr<std::atomic<uint64_t>> last_rx = reader.last_rx_ms;
    const TimeSource::time_point started_at = reader.started_at;
    reader.link->on_control = [last_rx, clock = reader.clock, started_at] {
        if (auto shared = last_rx.lock()) shared->exchange(millis_since(*clock, started_at));
    };
    // Each round takes one inbound item; the loop ends with the connection.
    for (;;) {
        Inbound item = co_await reader.link->read();
        if (!reader.cancel->cancelled()) log_connection_end(item);
        if (item.kind == Inbound::Kind::End || reader.cancel->cancelled()) break;
        reader.last_rx_ms->exchange(millis_since(*reader.clock, reader.started_at));
        if (item.kind == Inbound::Kind::Error) break;
        if (item.kind == Inbound::Kind::Close) {
            reader.close_code->exchange(item.close_code);
            break;
        }
        if (item.kind == Inbound::Kind::Text) dispatch_text(reader, item.data);
    }
    reader.link->on_control = nullptr;
    // The end, in this order: closed, then the inbox ends (what it holds is still handed
    // out, then Closed), then both watches close.
    reader.closed->exchange(true);
    reader.inbox.close();
    reader.presence.close();
    reader.ice_servers.close();
}

}  // namespace pelmora::signaling_detail
