// The clipboard and display-control handlers, driven through FreeRDP's own channel events
// with stand-ins for the two channel interfaces that record what the bridge sends. The live
// xrdp tests run the same handlers over the real channels.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <freerdp/client/cliprdr.h>
#include <freerdp/client/disp.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <winpr/user.h>

#include "pelmora_shim.h"
#include "pelmora_shim_testing.h"
#include "support/session_runner.h"

namespace {

using pelmora::test::loopback_config;

// Writes each UTF-16 unit low byte first, so the euro sign U+20AC becomes AC 20. A character
// outside the basic plane is already two units in the string and gives four bytes. The terminator
// adds two zero bytes; without it a test can build text that simply ends.
std::vector<uint8_t> utf16(const std::u16string& text, bool terminator = true) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminator) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// What the bridge sent on the clipboard channel, one record per message.
struct ClipMessage {
    // Each kind of message fills only its own fields and leaves the rest at their defaults. Since
    // the comparison covers every field, a stray flag or leftover data makes a test fail too.
    uint16_t type = 0;
    uint16_t flags = 0;
    std::vector<uint32_t> formats;  // format list
    uint32_t requested = 0;         // data request
    std::vector<uint8_t> data;      // data response
    uint32_t stream = 0;            // file contents response
    bool operator==(const ClipMessage&) const = default;
};

// An empty vector is a valid list: it is what the bridge sends when there is no text to offer.
ClipMessage format_list(std::vector<uint32_t> formats) {
    return {CB_FORMAT_LIST, 0, std::move(formats), 0, {}, 0};
}
ClipMessage list_response_ok() { return {CB_FORMAT_LIST_RESPONSE, CB_RESPONSE_OK, {}, 0, {}, 0}; }
ClipMessage data_request(uint32_t format) { return {CB_FORMAT_DATA_REQUEST, 0, {}, format, {}, 0}; }
ClipMessage data_response_ok(std::vector<uint8_t> data) {
    return {CB_FORMAT_DATA_RESPONSE, CB_RESPONSE_OK, {}, 0, std::move(data), 0};
}
ClipMessage data_response_fail() { return {CB_FORMAT_DATA_RESPONSE, CB_RESPONSE_FAIL, {}, 0, {}, 0}; }

// Stands in for the channel. The constructor fills the calls the bridge makes, and connecting the
// channel lets the bridge fill the handlers that monitor_ready and the server_ helpers call, so
// connect first. The callbacks are plain function pointers and cannot capture anything; they find
// the fake by casting the interface pointer back, which works only while iface is the first
// member.
struct FakeClipboard {
    CliprdrClientContext iface{};  // first: the bridge sees only this
    std::vector<ClipMessage> sent;
    // Kept apart from the sent messages, so comparisons of what take() returns need not mention
    // the capabilities.
    std::vector<CLIPRDR_GENERAL_CAPABILITY_SET> caps;
    // What the capabilities call returns; set it before monitor_ready to play a channel that
    // fails.
    UINT caps_result = CHANNEL_RC_OK;

    FakeClipboard() {
        iface.ClientCapabilities = [](CliprdrClientContext* c, const CLIPRDR_CAPABILITIES* caps) -> UINT {
            auto* self = reinterpret_cast<FakeClipboard*>(c);
            for (UINT32 i = 0; i < caps->cCapabilitiesSets; i++)
                self->caps.push_back(
                    reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(caps->capabilitySets)[i]);
            // Returned after recording, so even a refused call leaves its sets in caps.
            return self->caps_result;
        };
        iface.ClientFormatList = [](CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list) -> UINT {
            ClipMessage m{list->common.msgType, list->common.msgFlags, {}, 0, {}, 0};
            for (UINT32 i = 0; i < list->numFormats; i++) {
                // Only the ids are copied, since the list belongs to the caller. The bridge must
                // announce formats by id alone, so a name is reported as a failure here.
                m.formats.push_back(list->formats[i].formatId);
                EXPECT_EQ(list->formats[i].formatName, nullptr);
            }
            reinterpret_cast<FakeClipboard*>(c)->sent.push_back(m);
            return CHANNEL_RC_OK;
        };
        iface.ClientFormatListResponse = [](CliprdrClientContext* c,
                                            const CLIPRDR_FORMAT_LIST_RESPONSE* r) -> UINT {
            reinterpret_cast<FakeClipboard*>(c)->sent.push_back(
                {r->common.msgType, r->common.msgFlags, {}, 0, {}, 0});
            return CHANNEL_RC_OK;
        };
        iface.ClientFormatDataRequest = [](CliprdrClientContext* c,
                                           const CLIPRDR_FORMAT_DATA_REQUEST* r) -> UINT {
            reinterpret_cast<FakeClipboard*>(c)->sent.push_back(
                {r->common.msgType, r->common.msgFlags, {}, r->requestedFormatId, {}, 0});
            return CHANNEL_RC_OK;
        };
        iface.ClientFormatDataResponse = [](CliprdrClientContext* c,
                                            const CLIPRDR_FORMAT_DATA_RESPONSE* r) -> UINT {
            ClipMessage m{r->common.msgType, r->common.msgFlags, {}, 0, {}, 0};
            // The bytes are copied during the call because the pointer is the bridge's. A response
            // without data must also state a length of zero.
            if (r->requestedFormatData)
                m.data.assign(r->requestedFormatData, r->requestedFormatData + r->common.dataLen);
            else
                EXPECT_EQ(r->common.dataLen, 0u);
            reinterpret_cast<FakeClipboard*>(c)->sent.push_back(m);
            return CHANNEL_RC_OK;
        };
        iface.ClientFileContentsResponse = [](CliprdrClientContext* c,
                                              const CLIPRDR_FILE_CONTENTS_RESPONSE* r) -> UINT {
            // A file contents response may only be a refusal, so it must carry no data; the stream
            // id is kept to show which request it answers.
            EXPECT_EQ(r->requestedData, nullptr);
            reinterpret_cast<FakeClipboard*>(c)->sent.push_back(
                {r->common.msgType, r->common.msgFlags, {}, 0, {}, r->streamId});
            return CHANNEL_RC_OK;
        };
    }
    // Hands over the record and empties it, so each comparison sees just the messages sent since
    // the previous call.
    std::vector<ClipMessage> take() { return std::exchange(sent, {}); }

    // What FreeRDP's channel calls on the bridge when the server speaks.
    UINT monitor_ready() {
        CLIPRDR_MONITOR_READY ready{};
        return iface.MonitorReady(&iface, &ready);
    }
    UINT server_format_list(const std::vector<uint32_t>& ids) {
        std::vector<CLIPRDR_FORMAT> formats;
        for (uint32_t id : ids) formats.push_back({id, nullptr});
        CLIPRDR_FORMAT_LIST list{};
        list.common.msgType = CB_FORMAT_LIST;
        list.numFormats = static_cast<UINT32>(formats.size());
        // An empty list is passed as a null pointer with a count of zero, so the handler must go
        // by the count.
        list.formats = formats.empty() ? nullptr : formats.data();
        return iface.ServerFormatList(&iface, &list);
    }
    UINT server_data_request(uint32_t format) {
        CLIPRDR_FORMAT_DATA_REQUEST request{};
        request.common.msgType = CB_FORMAT_DATA_REQUEST;
        request.requestedFormatId = format;
        return iface.ServerFormatDataRequest(&iface, &request);
    }
    // Pointer and length are separate arguments so that a test can send a null pointer, or a
    // length that is not a whole number of UTF-16 units.
    UINT server_data_response(uint16_t flags, const uint8_t* data, uint32_t length) {
        CLIPRDR_FORMAT_DATA_RESPONSE response{};
        response.common.msgType = CB_FORMAT_DATA_RESPONSE;
        response.common.msgFlags = flags;
        response.common.dataLen = length;
        response.requestedFormatData = data;
        return iface.ServerFormatDataResponse(&iface, &response);
    }
};

// Works like the clipboard fake: SendMonitorLayout is the bridge's way out, and DisplayControlCaps
// is filled in by the bridge when the channel connects, so server_caps needs a connected channel.
struct FakeDisplayControl {
    DispClientContext iface{};  // first
    std::vector<DISPLAY_CONTROL_MONITOR_LAYOUT> layouts;
    UINT result = CHANNEL_RC_OK;

    FakeDisplayControl() {
        iface.SendMonitorLayout = [](DispClientContext* c, UINT32 count,
                                     DISPLAY_CONTROL_MONITOR_LAYOUT* monitors) -> UINT {
            auto* self = reinterpret_cast<FakeDisplayControl*>(c);
            EXPECT_EQ(count, 1u);
            // The layout is recorded before the result is returned, so a send that the fake
            // refuses is still counted in layouts.
            self->layouts.insert(self->layouts.end(), monitors, monitors + count);
            return self->result;
        };
    }
    UINT server_caps() { return iface.DisplayControlCaps(&iface, 1, 8192, 8192); }
};

// A session whose pre-connect hook has run (it subscribes the channel events), with its
// clipboard callback recorded.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        pelmora_session_callbacks callbacks{};
        callbacks.user_data = this;
        // The callback cannot capture the fixture, so it gets it back through user_data. The text
        // is copied into a string at once.
        callbacks.on_clipboard = [](void* user, const char* text) {
            static_cast<ChannelTest*>(user)->received.emplace_back(text);
        };
        // Nothing connects to this port: the tests call the FreeRDP hooks directly and never start
        // the session.
        pelmora_session_config config = loopback_config(3389, "u", "p");
        session = pelmora_session_new(&config, &callbacks);
        ASSERT_NE(session, nullptr);
        context = pelmora_shim_testing_context(session);
        // Without this call nobody listens for the channel events, and connect_channel would leave
        // the fakes without handlers.
        ASSERT_TRUE(context->instance->PreConnect(context->instance));
    }
    void TearDown() override {
        // PostDisconnect is the counterpart of the PreConnect in SetUp and uses the context, so it
        // must run before the session is freed. It is skipped when SetUp got no session.
        if (session) context->instance->PostDisconnect(context->instance);
        pelmora_session_free(session);
    }
    // Publishes the event that FreeRDP raises when a channel opens. The subscribers run inside the
    // call, so the handlers are installed when it returns. The name tells the bridge what kind of
    // interface the untyped pointer is.
    void connect_channel(const char* name, void* iface) {
        ChannelConnectedEventArgs e;
        EventArgsInit(&e, "test");
        e.name = name;
        e.pInterface = iface;
        PubSub_OnChannelConnected(context->pubSub, context, &e);
    }
    void disconnect_channel(const char* name, void* iface) {
        ChannelDisconnectedEventArgs e;
        EventArgsInit(&e, "test");
        e.name = name;
        e.pInterface = iface;
        PubSub_OnChannelDisconnected(context->pubSub, context, &e);
    }

    pelmora_session* session = nullptr;
    rdpContext* context = nullptr;
    std::vector<std::string> received;
};

TEST_F(ChannelTest, LocalTextIsAnnouncedAtMonitorReadyAndServed) {
    FakeClipboard clip;
    // Set before there is any channel, so the session has to store the text until monitor ready.
    pelmora_set_clipboard_text(session, "abc");
    connect_channel(CLIPRDR_SVC_CHANNEL_NAME, &clip.iface);
    ASSERT_NE(clip.iface.MonitorReady, nullptr) << "the handlers are installed";
    EXPECT_TRUE(clip.take().empty()) << "nothing goes out before monitor ready";

    ASSERT_EQ(clip.monitor_ready(), CHANNEL_RC_OK);
    ASSERT_EQ(clip.caps.size(), 1u);
    EXPECT_EQ(clip.caps[0].capabilitySetType, 1);
    EXPECT_EQ(clip.caps[0].capabilitySetLength, 12);
    EXPECT_EQ(clip.caps[0].version, 2u);
    EXPECT_EQ(clip.caps[0].generalFlags, 0x2u);
    EXPECT_EQ(clip.take(), std::vector<ClipMessage>{format_list({13})});

    ASSERT_EQ(clip.server_data_request(13), CHANNEL_RC_OK);
    // Three letters and the terminator, at two bytes each, make eight bytes.
    EXPECT_EQ(clip.take(), std::vector<ClipMessage>{data_response_ok({'a', 0, 'b', 0, 'c', 0, 0, 0})});
}

TEST_F(ChannelTest, LocalTextChangesWhileReady) {
    FakeClipboard clip;
    connect_channel(CLIPRDR_SVC_CHANNEL_NAME, &clip.iface);
    ASSERT_EQ(clip.monitor_ready(), CHANNEL_RC_OK);
    // An empty list still goes out at monitor ready, so the server hears from the client even when
    // there is nothing to paste.
    EXPECT_EQ(clip.take(), std::vector<ClipMessage>{format_list({})}) << "no text yet";

    // In each step the text is set, the announcement compared, and then format 13 requested as a
    // server would on a paste.
    struct Step {
        const char* utf8;  // NULL: no text
        std::vector<ClipMessage> announce;
        std::vector<ClipMessage> served;
    };
    // A null text and an empty one differ: null announces no format and a request for it fails,
    // while "" is announced as text and served as the bare terminator, two zero bytes. In the last
    // row FF and FE each become one U+FFFD, and the rest of the text survives.
    const Step steps[] = {
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",  // "héllo € 😀"
         {format_list({13})},
         {data_response_ok(utf16(u"h\u00e9llo \u20ac \U0001F600"))}},
        {nullptr, {format_list({})}, {data_response_fail()}},
        {"", {format_list({13})}, {data_response_ok({0, 0})}},
        {"line1\r\nline2", {format_list({13})}, {data_response_ok(utf16(u"line1\r\nline2"))}},
        // Bytes that are not UTF-8 arrive as replacement characters.
        {"\xFF\xFE bad", {format_list({13})}, {data_response_ok(utf16(u"\uFFFD\uFFFD bad"))}},
    };
    for (const Step& s : steps) {
        pelmora_set_clipboard_text(session, s.utf8);
        EXPECT_EQ(clip.take(), s.announce) << (s.utf8 ? s.utf8 : "NULL");
        ASSERT_EQ(clip.server_data_request(13), CHANNEL_RC_OK);
        EXPECT_EQ(clip.take(), s.served) << (s.utf8 ? s.utf8 : "NULL");
    }
    pelmora_set_clipboard_text(session, "abc");
    clip.take();
    // Text is available here, so these requests fail because of their format and not for want of
    // data.
    for (uint32_t other : {1u, 7u, 49000u}) {
        ASSERT_EQ(clip.server_data_request(other), CHANNEL_RC_OK);
        EXPECT_EQ(clip.take(), std::vector<ClipMessage>{data_response_fail()}) << other;
    }
}

TEST_F(ChannelTest, ServerFormatListsFromTable) {
    FakeClipboard clip;
    connect_channel(CLIPRDR_SVC_CHANNEL_NAME, &clip.iface);
    ASSERT_EQ(clip.monitor_ready(), CHANNEL_RC_OK);
    clip.take();
    struct Case {
        std::vector<uint32_t> offered;
        std::vector<ClipMessage> answer;
    };
    // Every list is acknowledged first, even an empty one. A data request follows only when 13 is
    // among the formats, wherever it stands, and just once.
    const Case cases[] = {
        {{1}, {list_response_ok()}},
        {{}, {list_response_ok()}},
        {{13}, {list_response_ok(), data_request(13)}},
        {{1, 7, 13, 49161}, {list_response_ok(), data_request(13)}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(clip.server_format_list(c.offered), CHANNEL_RC_OK);
        EXPECT_EQ(clip.take(), c.answer) << c.offered.size() << " formats";
    }
}

TEST_F(ChannelTest, ServerTextReachesTheApplicationOnlyWhenWellFormed) {
    FakeClipboard clip;
    connect_channel(CLIPRDR_SVC_CHANNEL_NAME, &clip.iface);
    ASSERT_EQ(clip.monitor_ready(), CHANNEL_RC_OK);

    // Before any request of ours, an answer is not taken.
    const auto early = utf16(u"early");
    // The handler reports success although it drops the text: an unasked answer is ignored and is
    // not a channel error.
    EXPECT_EQ(clip.server_data_response(CB_RESPONSE_OK, early.data(), early.size()), CHANNEL_RC_OK);
    EXPECT_TRUE(received.empty());

    // Offering format 13 makes the bridge request it, and from then on answers are taken. All the
    // cases below rely on this one request, so an answer, even a failed one, must not close the
    // door to the next.
    ASSERT_EQ(clip.server_format_list({13}), CHANNEL_RC_OK);
    struct Case {
        const char* name;
        uint16_t flags;
        std::vector<uint8_t> data;
        bool null_data;
        std::vector<std::string> expected;
    };
    // The first four rows must not call the application at all, not even with an empty text. The
    // length 5 in the NUL row is needed because the string would otherwise be built only up to the
    // NUL. In the odd row, five bytes hold two whole units and the last byte is dropped.
    const Case cases[] = {
        {"failed response", CB_RESPONSE_FAIL, utf16(u"x"), false, {}},
        {"empty", CB_RESPONSE_OK, {}, false, {}},
        {"one byte", CB_RESPONSE_OK, {'a'}, false, {}},
        {"no data", CB_RESPONSE_OK, {}, true, {}},
        {"non-ASCII text",
         CB_RESPONSE_OK,
         utf16(u"gr\u00fc\u00df \u6771\u4eac \U0001F680"),
         false,
         {"gr\xC3\xBC\xC3\x9F \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x80"}},
        {"stops at a NUL", CB_RESPONSE_OK, utf16(std::u16string(u"ab\0cd", 5)), false, {"ab"}},
        {"odd length keeps whole units", CB_RESPONSE_OK, {'a', 0, 'b', 0, 'c'}, false, {"ab"}},
        {"no terminator", CB_RESPONSE_OK, utf16(u"xyz", false), false, {"xyz"}},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so text from an earlier row cannot satisfy a later one.
        received.clear();
        EXPECT_EQ(clip.server_data_response(c.flags, c.null_data ? nullptr : c.data.data(),
                                            static_cast<uint32_t>(c.data.size())),
                  CHANNEL_RC_OK)
            << c.name;
        EXPECT_EQ(received, c.expected) << c.name;
    }
}

TEST_F(ChannelTest, FileContentsAreAlwaysRefused) {
    FakeClipboard clip;
    connect_channel(CLIPRDR_SVC_CHANNEL_NAME, &clip.iface);
    // No monitor ready comes first: the refusal works as soon as the channel is connected. The ids
    // include zero and the largest value because the answer must repeat the id exactly.
    for (uint32_t stream : {0u, 77u, 0xFFFFFFFFu}) {
        CLIPRDR_FILE_CONTENTS_REQUEST request{};
        request.streamId = stream;
        request.cbRequested = 4096;
        ASSERT_EQ(clip.iface.ServerFileContentsRequest(&clip.iface, &request), CHANNEL_RC_OK);
        EXPECT_EQ(
            clip.take(),
            (std::vector<ClipMessage>{{CB_FILECONTENTS_RESPONSE, CB_RESPONSE_FAIL, {}, 0, {}, stream}}));
    }
}

TEST_F(ChannelTest, DisconnectedChannelAnnouncesAgainAfterItsNextStart) {
    FakeClipboard first;
    connect_channel(CLIPRDR_SVC_CHANNEL_NAME, &first.iface);
    ASSERT_EQ(first.monitor_ready(), CHANNEL_RC_OK);
    first.take();
    disconnect_channel(CLIPRDR_SVC_CHANNEL_NAME, &first.iface);
    // With no channel the text is only stored; the old interface must not be called after its
    // disconnection.
    pelmora_set_clipboard_text(session, "kept");
    EXPECT_TRUE(first.take().empty());

    // A second fake instead of the first one again, so that a message sent to the wrong interface
    // would show.
    FakeClipboard second;
    connect_channel(CLIPRDR_SVC_CHANNEL_NAME, &second.iface);
    pelmora_set_clipboard_text(session, "still kept");
    EXPECT_TRUE(second.take().empty()) << "not ready before monitor ready";
    ASSERT_EQ(second.monitor_ready(), CHANNEL_RC_OK);
    // One list, although the text was set twice since the first channel closed; the request below
    // then gets the latest text.
    EXPECT_EQ(second.take(), std::vector<ClipMessage>{format_list({13})});
    ASSERT_EQ(second.server_data_request(13), CHANNEL_RC_OK);
    EXPECT_EQ(second.take(), std::vector<ClipMessage>{data_response_ok(utf16(u"still kept"))});
}

TEST_F(ChannelTest, FailedCapabilitiesLeaveTheChannelNotReady) {
    FakeClipboard clip;
    clip.caps_result = CHANNEL_RC_NO_MEMORY;
    connect_channel(CLIPRDR_SVC_CHANNEL_NAME, &clip.iface);
    // The error goes back to the channel unchanged, and no format list follows it.
    EXPECT_EQ(clip.monitor_ready(), static_cast<UINT>(CHANNEL_RC_NO_MEMORY));
    EXPECT_TRUE(clip.take().empty());
    pelmora_set_clipboard_text(session, "abc");
    EXPECT_TRUE(clip.take().empty()) << "no format list while not ready";
}

TEST_F(ChannelTest, SizeRequestsWaitForTheServersCapabilities) {
    EXPECT_EQ(pelmora_request_size(session, 1280, 800, 100), -1) << "no channel";
    FakeDisplayControl disp;
    connect_channel(DISP_DVC_CHANNEL_NAME, &disp.iface);
    ASSERT_NE(disp.iface.DisplayControlCaps, nullptr);
    EXPECT_EQ(pelmora_request_size(session, 1280, 800, 100), -1) << "no capabilities yet";
    EXPECT_TRUE(disp.layouts.empty());

    ASSERT_EQ(disp.server_caps(), CHANNEL_RC_OK);
    // The odd width 1281 is sent as 1280, and the desktop scale of 250 goes out unchanged with a
    // device scale of 180.
    EXPECT_EQ(pelmora_request_size(session, 1281, 800, 250), 0);
    ASSERT_EQ(disp.layouts.size(), 1u);
    const DISPLAY_CONTROL_MONITOR_LAYOUT& l = disp.layouts[0];
    EXPECT_EQ(l.Flags, 1u);
    EXPECT_EQ(l.Width, 1280u);
    EXPECT_EQ(l.Height, 800u);
    EXPECT_EQ(l.DesktopScaleFactor, 250u);
    EXPECT_EQ(l.DeviceScaleFactor, 180u);

    // One below the smallest accepted side; 200 by 200 passes further down.
    EXPECT_EQ(pelmora_request_size(session, 199, 600, 100), -1);
    // Refused for its width alone: 8194 by 4000 is a smaller area than 8192 by 8192.
    EXPECT_EQ(pelmora_request_size(session, 8194, 4000, 100), -1);
    EXPECT_EQ(disp.layouts.size(), 1u) << "refused sizes are not sent";
    EXPECT_EQ(pelmora_request_size(session, 200, 200, 100), 0);

    // The size is valid now, so the -1 can only come from the channel's own error, which the
    // bridge must pass on as a refusal.
    disp.result = ERROR_INTERNAL_ERROR;
    EXPECT_EQ(pelmora_request_size(session, 1024, 768, 100), -1) << "the channel refused";
    disp.result = CHANNEL_RC_OK;

    disconnect_channel(DISP_DVC_CHANNEL_NAME, &disp.iface);
    EXPECT_EQ(pelmora_request_size(session, 1024, 768, 100), -1) << "channel gone";

    FakeDisplayControl again;
    connect_channel(DISP_DVC_CHANNEL_NAME, &again.iface);
    // The capabilities received on the first channel must not count for the new one.
    EXPECT_EQ(pelmora_request_size(session, 1024, 768, 100), -1) << "new channel, no caps";
    ASSERT_EQ(again.server_caps(), CHANNEL_RC_OK);
    EXPECT_EQ(pelmora_request_size(session, 1024, 768, 100), 0);
}

}  // namespace
