/*
 * Turns the text of one message into a `ServiceFrame` in three steps: JSON parsing, choosing a
 * reader by the "type" tag, and reading that frame's fields. The first step to fail ends the read,
 * and its error goes back to the caller as it is. The functions keep no state between calls.
 */
#include "service/service_frames.h"

#include <array>

namespace pelmora {

namespace {

// In the order of the cases of `ServiceFrame::Case`.
constexpr std::array<std::string_view, 4> kFrameTags = {"welcome", "presence", "ice-servers", "error"};

using F = JsonField;

Result<ServiceFrame> read_welcome(const JsonValue& value) {
    if (auto read = read_record(value, "Welcome", {}); !read) return std::move(read).error();
    return ServiceFrame(ServiceFrame::Welcome{});
}

Result<ServiceFrame> read_presence(const JsonValue& value) {
    ServiceFrame::Presence frame;
    // The field list points into `frame`, which is filled in place. On failure whatever was
    // already stored is dropped with it and only the error leaves.
    if (auto read = read_record(value, "Presence", {F::required("devices", frame.devices)}); !read) {
        return std::move(read).error();
    }
    return ServiceFrame(std::move(frame));
}

Result<ServiceFrame> read_ice_servers(const JsonValue& value) {
    IceServers frame;
    auto read = read_record(value, "IceServers",
                            {
                                F::required("stun", frame.stun),
                                F::required("turn", frame.turn),
                                F::required("ttl", frame.ttl),
                            });
    if (!read) return std::move(read).error();
    return ServiceFrame(std::move(frame));
}

Result<ServiceFrame> read_error(const JsonValue& value) {
    ServiceFrame::Error frame;
    if (auto read = read_record(value, "Error", {F::required("code", frame.code)}); !read) {
        return std::move(read).error();
    }
    return ServiceFrame(std::move(frame));
}

}  // namespace

Result<void> read_json(const JsonValue& value, Presence& out) {
    return read_record(value, "Presence",
                       {
                           F::required("id", out.id),
                           F::required("online", out.online),
                       });
}

Result<ServiceFrame> read_service_frame(const JsonValue& value) {
    using Reader = Result<ServiceFrame> (*)(const JsonValue&);
    // Indexed by the tag's position in `kFrameTags`, so both arrays must keep one order:
    // "ice-servers" is index 2 and runs `read_ice_servers`. The assertion below compares counts
    // only, so two swapped entries would still compile.
    static constexpr std::array<Reader, 4> kReaders = {read_welcome, read_presence, read_ice_servers,
                                                       read_error};
    static_assert(std::variant_size_v<ServiceFrame::Case> == kFrameTags.size());
    auto tag = read_tag(value, "type", kFrameTags, "ServiceFrame");
    if (!tag) return std::move(tag).error();
    return kReaders[*tag](value);
}

Result<ServiceFrame> parse_service_frame(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return std::move(value).error();
    return read_service_frame(*value);
}

}  // namespace pelmora
