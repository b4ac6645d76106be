/*
 * Turns control frames into JSON bodies and back. The tag table, the reader table and the
 * alternatives of Frame::Case share one order, and an index into it ties them together: writing
 * finds the tag by the variant's index, and reading turns the tag into an index and calls the
 * reader at that place. The read_case and write_case overloads name the fields of each case, so a
 * changed field must be changed in both. Only the body is handled here, not the length in front of
 * it.
 */
#include "control.h"

#include <array>

namespace pelmora {

namespace {

// In the order of the cases of `Frame::Case`.
constexpr std::array<std::string_view, 6> kFrameTags = {
    "client-hello", "hello", "pake", "confirm", "ready", "deny",
};
// This compares counts, not order: two tags that changed places would still compile and name the
// wrong cases.
static_assert(std::variant_size_v<Frame::Case> == kFrameTags.size());

using F = JsonField;

// ---- Reading, one function per case ----

Result<void> read_case(const JsonValue& value, Frame::ClientHello& out) {
    return read_record(value, "ClientHello", {F::required("v", out.v)});
}

Result<void> read_case(const JsonValue& value, Frame::Hello& out) {
    return read_record(value, "Hello", {
        F::required("v", out.v),
        F::required("password", out.password),
        F::required("modes", out.modes),
    });
}

Result<void> read_case(const JsonValue& value, Frame::Pake& out) {
    return read_record(value, "Pake", {F::required("msg", out.msg)});
}

Result<void> read_case(const JsonValue& value, Frame::Confirm& out) {
    return read_record(value, "Confirm", {F::required("mac", out.mac)});
}

Result<void> read_case(const JsonValue& value, Frame::Ready& out) {
    return read_record(value, "Ready", {F::optional("rdp", out.rdp)});
}

Result<void> read_case(const JsonValue& value, Frame::Deny& out) {
    return read_record(value, "Deny", {F::required("reason", out.reason)});
}

template <typename Case>
Result<Frame> read_as(const JsonValue& value) {
    // Filled in place and moved into the frame only once the whole record has been read; on a
    // fault the partly filled case is dropped.
    Case result;
    if (auto read = read_case(value, result); !read) return std::move(read).error();
    return Frame(std::move(result));
}

// ---- Writing, one function per case ----

void write_case(JsonWriter& w, const Frame::ClientHello& f) { w.key("v").integer(f.v); }

void write_case(JsonWriter& w, const Frame::Hello& f) {
    w.key("v").integer(f.v);
    w.key("password").boolean(f.password);
    w.key("modes").begin_array();
    for (Mode mode : f.modes) w.string(mode_name(mode));
    w.end_array();
}

void write_case(JsonWriter& w, const Frame::Pake& f) { w.key("msg").string(f.msg); }

void write_case(JsonWriter& w, const Frame::Confirm& f) { w.key("mac").string(f.mac); }

void write_case(JsonWriter& w, const Frame::Ready& f) {
    w.key("rdp");
    // Without a sign-in the member is still written, giving {"t":"ready","rdp":null}.
    if (!f.rdp) {
        w.null();
        return;
    }
    w.begin_object();
    w.key("user").string(f.rdp->user);
    w.key("pass").string(f.rdp->pass);
    w.end_object();
}

void write_case(JsonWriter& w, const Frame::Deny& f) { w.key("reason").string(f.reason); }

}  // namespace

std::string_view Frame::tag() const { return kFrameTags[value.index()]; }

std::string frame_to_json(const Frame& frame) {
    JsonWriter w(128);
    w.begin_object();
    w.key("t").string(frame.tag());
    // The overload is chosen by the type of the case held, so a case without a write_case does not
    // compile.
    std::visit([&w](const auto& f) { write_case(w, f); }, frame.value);
    w.end_object();
    return std::move(w).take();
}

Result<Frame> parse_frame(std::string_view body) {
    using Reader = Result<Frame> (*)(const JsonValue&);
    // Must keep the order of kFrameTags. All entries have the same signature, so the compiler does
    // not notice a swap.
    static constexpr std::array<Reader, kFrameTags.size()> kReaders = {
        read_as<Frame::ClientHello>, read_as<Frame::Hello>, read_as<Frame::Pake>,
        read_as<Frame::Confirm>,     read_as<Frame::Ready>, read_as<Frame::Deny>,
    };
    auto value = parse_json(body);
    if (!value) return std::move(value).error();
    auto tag = read_tag(*value, "t", kFrameTags, "Frame");
    if (!tag) return std::move(tag).error();
    // The tag is the position in kFrameTags: "pake" gives 2, which selects read_as<Frame::Pake>.
    // It has to be read before the other fields because it decides which ones are expected.
    return kReaders[*tag](*value);
}

Result<void> read_json(const JsonValue& value, RdpCredentials& out) {
    return read_record(value, "RdpCredentials", {
        F::required("user", out.user),
        F::required("pass", out.pass),
    });
}

}  // namespace pelmora
