// Session creation (the settings written into FreeRDP, the hooks installed, the log level)
// and the run loop's ends that need no server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <freerdp/client/cmdline.h>
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <winpr/wlog.h>

#include "pelmora_shim.h"
#include "pelmora_shim_testing.h"
#include "support/live_servers.h"
#include "support/session_runner.h"

namespace {

using namespace std::chrono_literals;
using pelmora::test::loopback_config;
using pelmora::test::SessionRunner;

// Owns one session that is created but not connected, so tests can read its settings and call its
// hooks directly. Creation may fail and leave handle null; assert on it before using settings() or
// instance().
struct Session {
    explicit Session(const pelmora_session_config& config) {
        pelmora_session_callbacks callbacks{};
        handle = pelmora_session_new(&config, &callbacks);
    }
    // Also runs when creation failed, which relies on pelmora_session_free accepting null.
    ~Session() { pelmora_session_free(handle); }
    rdpSettings* settings() const { return pelmora_shim_testing_context(handle)->settings; }
    freerdp* instance() const { return pelmora_shim_testing_context(handle)->instance; }
    pelmora_session* handle = nullptr;
};

// Keeps an unset string apart from an empty one, and avoids building a std::string from a null
// pointer.
std::string str(const rdpSettings* s, FreeRDP_Settings_Keys_String key) {
    const char* v = freerdp_settings_get_string(s, key);
    return v ? v : "<null>";
}

// Values the test puts into the config must come out under the matching FreeRDP keys.
TEST(SessionSettings, ConnectionFields) {
    pelmora_session_config config = loopback_config(3390, "alice", "pa55");
    config.domain = "CORP";
    config.width = 1440;
    config.height = 900;
    config.keyboard_layout = 0x407;
    Session session(config);
    ASSERT_NE(session.handle, nullptr);
    rdpSettings* s = session.settings();
    EXPECT_EQ(str(s, FreeRDP_ServerHostname), "127.0.0.1");
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_ServerPort), 3390u);
    EXPECT_EQ(str(s, FreeRDP_Username), "alice");
    EXPECT_EQ(str(s, FreeRDP_Password), "pa55");
    EXPECT_EQ(str(s, FreeRDP_Domain), "CORP");
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth), 1440u);
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight), 900u);
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_ColorDepth), 32u);
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_KeyboardLayout), 0x407u);
    // From here on the test checks switches and a retry count that it never set itself: they are
    // the bridge's fixed choices or come from the base config.
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_SupportGraphicsPipeline));
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_RemoteFxCodec));
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_SupportDisplayControl));
    EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_DynamicResolutionUpdate));
    EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_AutoReconnectMaxRetries), 10u);
}

// Null and "" are kept distinct: null leaves the setting unset, while "" is stored as an empty
// string. The credentials hook depends on this, since it accepts an empty password but declines an
// unset one.
TEST(SessionSettings, MissingAndEmptyStrings) {
    Session defaults(loopback_config(3389, nullptr, nullptr));
    Session empty(loopback_config(3389, "", ""));
    // A null host does not make creation fail; the host name is just left unset.
    pelmora_session_config no_host = loopback_config(3389, "u", "p");
    no_host.host = nullptr;
    Session hostless(no_host);
    ASSERT_NE(defaults.handle, nullptr);
    ASSERT_NE(empty.handle, nullptr);
    ASSERT_NE(hostless.handle, nullptr);
    EXPECT_EQ(str(defaults.settings(), FreeRDP_Username), "<null>");
    EXPECT_EQ(str(defaults.settings(), FreeRDP_Password), "<null>");
    EXPECT_EQ(str(defaults.settings(), FreeRDP_Domain), "<null>");
    EXPECT_EQ(str(empty.settings(), FreeRDP_Username), "");
    EXPECT_EQ(str(empty.settings(), FreeRDP_Password), "");
    EXPECT_EQ(str(hostless.settings(), FreeRDP_ServerHostname), "<null>");
}

// FreeRDP's connection-type setter switches codecs too; every quality keeps the choices.
TEST(SessionSettings, FlagsFromTable) {
    struct Case {
        int32_t clipboard, auto_reconnect, h264, quality;
    };
    // Any non-zero value switches a flag on, hence 7, -1 and 2. The quality varies along with the
    // flags because setting the connection type could undo codec choices made before it.
    const Case cases[] = {{0, 0, 0, 0}, {1, 1, 1, 0}, {7, -1, 2, 1}, {0, 1, 0, 1},
                          {1, 0, 1, 2}, {0, 0, 0, 2}, {1, 1, 0, 5}};
    for (const Case& c : cases) {
        pelmora_session_config config = loopback_config(3389, "u", "p");
        config.clipboard = c.clipboard;
        config.auto_reconnect = c.auto_reconnect;
        config.h264 = c.h264;
        config.quality = c.quality;
        Session session(config);
        ASSERT_NE(session.handle, nullptr);
        rdpSettings* s = session.settings();
        EXPECT_EQ(freerdp_settings_get_bool(s, FreeRDP_RedirectClipboard), c.clipboard != 0);
        EXPECT_EQ(freerdp_settings_get_bool(s, FreeRDP_AutoReconnectionEnabled), c.auto_reconnect != 0);
        // The three H.264 keys follow the one config flag together, so none of them may be left on
        // when h264 is 0.
        for (auto key : {FreeRDP_GfxH264, FreeRDP_GfxAVC444, FreeRDP_GfxAVC444v2})
            EXPECT_EQ(freerdp_settings_get_bool(s, key), c.h264 != 0)
                << "h264 " << c.h264 << " quality " << c.quality;
        // These two must stay on in each row, whatever h264 and quality say.
        EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_SupportGraphicsPipeline)) << c.quality;
        EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_RemoteFxCodec)) << c.quality;
    }
}

TEST(SessionSettings, ScaleFromTable) {
    // Out of range, nothing is written: FreeRDP's defaults stay.
    pelmora_session_config plain = loopback_config(3389, "u", "p");
    // 0 is out of range, so this session shows the library's own defaults. Reading them here keeps
    // the test from depending on their actual numbers.
    plain.scale_percent = 0;
    Session reference(plain);
    ASSERT_NE(reference.handle, nullptr);
    const uint32_t default_desktop =
        freerdp_settings_get_uint32(reference.settings(), FreeRDP_DesktopScaleFactor);
    const uint32_t default_device =
        freerdp_settings_get_uint32(reference.settings(), FreeRDP_DeviceScaleFactor);
    struct Case {
        uint32_t percent, desktop, device;
    };
    // 99 and 501 lie just outside the range and must match the reference session. This differs
    // from a size request, where a scale out of range is sent as 100.
    const Case cases[] = {{99, default_desktop, default_device},
                          {100, 100, 100},
                          {139, 139, 100},
                          {140, 140, 140},
                          {179, 179, 140},
                          {180, 180, 180},
                          {500, 500, 180},
                          {501, default_desktop, default_device}};
    for (const Case& c : cases) {
        pelmora_session_config config = loopback_config(3389, "u", "p");
        config.scale_percent = c.percent;
        Session session(config);
        ASSERT_NE(session.handle, nullptr);
        rdpSettings* s = session.settings();
        EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_DesktopScaleFactor), c.desktop) << c.percent;
        EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_DeviceScaleFactor), c.device) << c.percent;
    }
}

// Same mapping as shim_connection_type, now checked in the finished settings, after everything
// else has been written.
TEST(SessionSettings, QualityFromTable) {
    const std::pair<int32_t, uint32_t> cases[] = {{0, 7}, {1, 6}, {2, 1}, {3, 7}, {-1, 7}};
    for (auto [quality, type] : cases) {
        pelmora_session_config config = loopback_config(3389, "u", "p");
        config.quality = quality;
        Session session(config);
        ASSERT_NE(session.handle, nullptr);
        rdpSettings* s = session.settings();
        EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_ConnectionType), type) << quality;
        // Network auto-detection goes with type 7 only; the fixed types 6 and 1 must have it off.
        EXPECT_EQ(freerdp_settings_get_bool(s, FreeRDP_NetworkAutoDetect), type == 7) << quality;
    }
}

// Local sound turns playback on and adds an "rdpsnd" channel. Remote sound sets only the console
// flag, and off sets neither; both leave the channel out, even when a test backend is named.
TEST(SessionSettings, AudioFromTable) {
    struct Case {
        int32_t audio;
        const char* backend;  // for the test seam
        bool playback, remote;
        int channel_args;  // 0: no "rdpsnd" channel
        // Null means there is no second argument to compare; with a backend it is "sys:" followed
        // by the backend's name.
        const char* second_arg;
    };
    const Case cases[] = {
        {PELMORA_AUDIO_LOCAL, nullptr, true, false, 1, nullptr},
        {PELMORA_AUDIO_LOCAL, "fake", true, false, 2, "sys:fake"},
        {PELMORA_AUDIO_REMOTE, "fake", false, true, 0, nullptr},
        {PELMORA_AUDIO_OFF, nullptr, false, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        pelmora_shim_testing_set_sound_backend(c.backend);
        pelmora_session_config config = loopback_config(3389, "u", "p");
        config.audio = c.audio;
        Session session(config);
        // The backend is shared state outside the session. It is reset as soon as the session
        // exists and before the first ASSERT, because a failed ASSERT returns from the test and
        // would leave the fake backend set for later tests.
        pelmora_shim_testing_set_sound_backend(nullptr);
        ASSERT_NE(session.handle, nullptr);
        rdpSettings* s = session.settings();
        EXPECT_EQ(freerdp_settings_get_bool(s, FreeRDP_AudioPlayback), c.playback) << c.audio;
        EXPECT_EQ(freerdp_settings_get_bool(s, FreeRDP_RemoteConsoleAudio), c.remote) << c.audio;
        ADDIN_ARGV* channel = freerdp_static_channel_collection_find(s, "rdpsnd");
        if (c.channel_args == 0) {
            EXPECT_EQ(channel, nullptr) << c.audio;
            continue;
        }
        ASSERT_NE(channel, nullptr) << c.audio;
        // Must be an ASSERT: the lines below index argv, and argv[1] exists only if the count is
        // right.
        ASSERT_EQ(channel->argc, c.channel_args);
        EXPECT_STREQ(channel->argv[0], "rdpsnd");
        if (c.second_arg) {
            EXPECT_STREQ(channel->argv[1], c.second_arg);
        }
    }
}

// Loopback covers the whole 127 block, the IPv6 form and the name "localhost". For other hosts
// both certificate hooks must refuse.
TEST(SessionSettings, CertificatesAcceptedForLoopbackTargetsOnly) {
    const std::pair<const char*, bool> cases[] = {{"127.0.0.1", true},  {"127.8.9.10", true},
                                                  {"::1", true},        {"localhost", true},
                                                  {"192.0.2.7", false}, {"rdp.example.org", false}};
    for (auto [host, loopback] : cases) {
        pelmora_session_config config = loopback_config(3389, "u", "p");
        config.host = host;
        Session session(config);
        ASSERT_NE(session.handle, nullptr);
        // Acceptance has two routes, this setting and the two hooks, and they must agree for each
        // host; a host refused by the hooks but ignored by the setting would still get through.
        EXPECT_EQ(freerdp_settings_get_bool(session.settings(), FreeRDP_IgnoreCertificate), loopback) << host;
        freerdp* instance = session.instance();
        ASSERT_NE(instance->VerifyCertificateEx, nullptr);
        ASSERT_NE(instance->VerifyChangedCertificateEx, nullptr);
        // For FreeRDP, 2 means accept for this session only, without storing the certificate, and
        // 0 means reject. The certificate details are made-up text.
        EXPECT_EQ(instance->VerifyCertificateEx(instance, host, 3389, "cn", "subject", "issuer", "ab:cd", 0),
                  loopback ? 2u : 0u)
            << host;
        EXPECT_EQ(instance->VerifyChangedCertificateEx(instance, host, 3389, "cn", "subject", "issuer",
                                                       "ab:cd", "old", "old", "ef", 0),
                  loopback ? 2u : 0u)
            << host;
    }
}

// FreeRDP asks before every TLS connection, and under NLA when credentials are missing:
// the bridge goes on with the settings' credentials when it has them, else declines.
TEST(SessionSettings, NobodyIsAskedForCredentials) {
    struct Case {
        const char* user;
        const char* password;
        rdp_auth_reason reason;
        bool proceed;
    };
    // To go on, the hook needs a user name that is not empty and a password that is not null; an
    // empty password will do. The reason must also be TLS, NLA or RDP: a smartcard PIN or a
    // gateway login is declined even with full credentials.
    const Case cases[] = {
        {"alice", "pw", AUTH_TLS, true},
        {"alice", "pw", AUTH_NLA, true},
        {"alice", "pw", AUTH_RDP, true},
        {"alice", "", AUTH_TLS, true},
        {"alice", nullptr, AUTH_TLS, false},
        {nullptr, "pw", AUTH_TLS, false},
        {"", "pw", AUTH_NLA, false},
        {nullptr, nullptr, AUTH_NLA, false},
        {"alice", "pw", AUTH_SMARTCARD_PIN, false},
        {"alice", "pw", GW_AUTH_HTTP, false},
    };
    for (const Case& c : cases) {
        Session session(loopback_config(3389, c.user, c.password));
        freerdp* instance = session.instance();
        ASSERT_NE(instance->AuthenticateEx, nullptr);
        rdpSettings* s = session.settings();
        char* u = nullptr;
        char* p = nullptr;
        char* d = nullptr;
        // Going on means returning true without filling in the out parameters, so u and p must
        // still be null afterwards and FreeRDP uses what the settings already hold.
        EXPECT_EQ(instance->AuthenticateEx(instance, &u, &p, &d, c.reason), c.proceed)
            << (c.user ? c.user : "NULL") << "/" << (c.password ? c.password : "NULL") << " " << c.reason;
        EXPECT_EQ(u, nullptr);
        EXPECT_EQ(p, nullptr);
        // The hook must not write to the settings either: the user name is still the configured
        // one, or still unset.
        EXPECT_EQ(str(s, FreeRDP_Username), c.user ? c.user : "<null>");
    }
}

TEST(SessionSettings, OtherHooksAskNothing) {
    Session session(loopback_config(3389, nullptr, nullptr));
    freerdp* instance = session.instance();
    ASSERT_NE(instance->LogonErrorInfo, nullptr);
    EXPECT_EQ(instance->LogonErrorInfo(instance, 0, 0), 1);
    ASSERT_NE(instance->GetAccessToken, nullptr);
    // A dummy non-null value that is never dereferenced. It proves that the hook itself sets the
    // token to null when it refuses, instead of leaving the caller's pointer as it was.
    char* token = reinterpret_cast<char*>(1);
    EXPECT_FALSE(instance->GetAccessToken(instance, ACCESS_TOKEN_TYPE_AVD, &token, 0));
    EXPECT_EQ(token, nullptr);
}

// Only the presence of the variable counts, not its text: "" and even "no" switch debug logging
// on.
TEST(SessionSettings, DebugLogLevelFromEnvironment) {
    const std::pair<const char*, DWORD> cases[] = {
        {nullptr, WLOG_ERROR}, {"", WLOG_DEBUG}, {"1", WLOG_DEBUG}, {"no", WLOG_DEBUG}};
    for (auto [value, level] : cases) {
        if (value)
            setenv("PELMORA_FREERDP_DEBUG", value, 1);
        else
            unsetenv("PELMORA_FREERDP_DEBUG");
        // The variable has to be in place before this line, since the level is expected to be set
        // by the time creation returns.
        Session session(loopback_config(3389, "u", "p"));
        EXPECT_EQ(WLog_GetLogLevel(WLog_GetRoot()), level) << (value ? value : "unset");
    }
    unsetenv("PELMORA_FREERDP_DEBUG");
    // The level belongs to WLog's root logger and so to the whole process. Creating one more
    // session without the variable puts it back to errors only for the tests that follow.
    Session quiet(loopback_config(3389, "u", "p"));
}

// Calls the hooks by hand, with no connection. A stop made before connecting has to be remembered
// by the session itself: PreConnect then returns false and sets 0x2000B again, although the last
// error has just been cleared.
TEST(SessionLifecycle, PreConnectAnnouncesUnixAndHonoursAnEarlierStop) {
    for (bool stopped : {false, true}) {
        Session session(loopback_config(3389, "u", "p"));
        freerdp* instance = session.instance();
        if (stopped) pelmora_session_stop(session.handle);
        // freerdp_connect clears the library's own abort state right before this hook.
        freerdp_set_last_error(instance->context, 0);
        EXPECT_EQ(instance->PreConnect(instance), !stopped);
        // The OS type is written in both rounds, so it does not depend on whether the connection
        // goes ahead.
        EXPECT_EQ(freerdp_settings_get_uint32(session.settings(), FreeRDP_OsMajorType), 4u);
        EXPECT_EQ(freerdp_settings_get_uint32(session.settings(), FreeRDP_OsMinorType), 7u);
        EXPECT_EQ(freerdp_get_last_error(instance->context), stopped ? 0x2000Bu : 0u);
        // Nothing disconnects here, so the counterpart of PreConnect is called by hand, also after
        // a refusal.
        instance->PostDisconnect(instance);
    }
}

// Calls that return nothing must simply come back. The others have fixed answers for null: no
// session from pelmora_session_new, -1 from a size request and PELMORA_END_OTHER from a run.
TEST(SessionLifecycle, NullArgumentsAreHarmless) {
    pelmora_session_config config = loopback_config(3389, "u", "p");
    pelmora_session_callbacks callbacks{};
    EXPECT_EQ(pelmora_session_new(nullptr, &callbacks), nullptr);
    EXPECT_EQ(pelmora_session_new(&config, nullptr), nullptr);
    pelmora_session_stop(nullptr);
    pelmora_session_free(nullptr);
    pelmora_send_mouse(nullptr, 0x0800, 1, 1);
    pelmora_send_wheel(nullptr, true, 120, 1, 1);
    pelmora_send_key(nullptr, 0x1E, false, true);
    pelmora_set_clipboard_text(nullptr, "x");
    EXPECT_EQ(pelmora_request_size(nullptr, 800, 600, 100), -1);
    EXPECT_EQ(pelmora_session_run(nullptr, nullptr, nullptr), PELMORA_END_OTHER);
    EXPECT_NE(std::strlen(pelmora_freerdp_version()), 0u);
    EXPECT_STREQ(pelmora_freerdp_version(), freerdp_get_version_string());
}

// If the early stop were lost, the run would try a port nobody listens on and end as
// PELMORA_END_NETWORK_LOST, as in the test further down. The cancelled code, 0x2000B and the empty
// order together show that it never got that far.
TEST(SessionLifecycle, StopBeforeRunEndsAtOnceAsCancelled) {
    const uint16_t port = pelmora::test::pick_free_port();
    SessionRunner runner(loopback_config(port, "u", "p"));
    ASSERT_TRUE(runner.created());
    runner.stop();
    runner.start();
    auto code = runner.wait_end(10s);
    // Without a value the end did not come in time, and reading the code below would be undefined.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, PELMORA_END_CANCELLED);
    EXPECT_EQ(runner.last_error(), 0x2000Bu);
    EXPECT_EQ(runner.connected_count(), 0);
    EXPECT_TRUE(runner.order().empty());
}

// A session is used up by its first run. The second call gives PELMORA_END_OTHER, not
// PELMORA_END_CANCELLED, although the stop was never withdrawn; to connect again, create a new
// session.
TEST(SessionLifecycle, RunsOnlyOnce) {
    Session session(loopback_config(pelmora::test::pick_free_port(), "u", "p"));
    pelmora_session_stop(session.handle);
    // Starting at 1 makes the later check for 0 prove that the run writes error_info.
    uint32_t last_error = 1, error_info = 1;
    EXPECT_EQ(pelmora_session_run(session.handle, &last_error, &error_info), PELMORA_END_CANCELLED);
    EXPECT_EQ(error_info, 0u);
    // Null is allowed for both out parameters.
    EXPECT_EQ(pelmora_session_run(session.handle, nullptr, nullptr), PELMORA_END_OTHER);
}

// A refused connection leaves a connect error behind, and that is what makes this a network loss:
// a session that never connected and has no error would end as PELMORA_END_OTHER.
TEST(SessionLifecycle, NothingListeningEndsAsNetworkLost) {
    const uint16_t port = pelmora::test::pick_free_port();
    SessionRunner runner(loopback_config(port, "u", "p"));
    ASSERT_TRUE(runner.created());
    runner.start();
    auto code = runner.wait_end(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, PELMORA_END_NETWORK_LOST) << std::hex << runner.last_error();
    EXPECT_EQ(runner.connected_count(), 0);
}

// Without a run there is nothing to drain the input, so these calls may only queue or store, and
// must not need a connection.
TEST(SessionLifecycle, InputAndRequestsWithoutAConnection) {
    Session session(loopback_config(3389, "u", "p"));
    // Equal plain moves, which the queue policy folds into a single word.
    for (int i = 0; i < 100; i++) pelmora_send_mouse(session.handle, 0x0800, 1, 1);
    pelmora_send_key(session.handle, 0x1E, false, true);
    pelmora_send_unicode(session.handle, 0x20AC, true);
    // INT32_MIN is the extreme for the wheel split, which caps the number of steps.
    pelmora_send_wheel(session.handle, false, INT32_MIN, 1, 1);
    // Unlike input, a size request is not kept for later: without a connection it fails with -1.
    EXPECT_EQ(pelmora_request_size(session.handle, 1024, 768, 100), -1);
    pelmora_set_clipboard_text(session.handle, "stored only");
    // Null after a stored text takes the path that has to let go of the earlier copy.
    pelmora_set_clipboard_text(session.handle, nullptr);
    // Freed with words still queued: LeakSanitizer checks that nothing stays behind.
}

}  // namespace
