/*
 * Fills a TurnServer from JSON by binding its members for read_record, and turns a PathKind into
 * its fixed text.
 */
#include "protocol/ice_servers.h"

namespace pelmora {

Result<void> read_json(const JsonValue& value, TurnServer& out) {
    return read_record(value, "TurnServer",
                       {
                           JsonField::required("url", out.url),
                           JsonField::required("username", out.username),
                           JsonField::required("credential", out.credential),
                       });
}

const char* path_kind_name(PathKind kind) {
    switch (kind) {
        case PathKind::Lan: return "lan";
        case PathKind::Direct: return "direct";
        case PathKind::Relay: return "relay";
    }
    // Reached only by a number outside the three enumerators, such as a cast 3.
    return "direct";
}

}  // namespace pelmora
