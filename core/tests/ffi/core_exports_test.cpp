// The Core and Account exports through the C ABI: unreadable arguments and the self-check.

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pelmora_core.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_ready_calls{0};
void on_poll(uint64_t, int8_t code) {
    if (code == PELMORA_CORE_POLL_READY) ++g_ready_calls;
}

CoreBuffer buffer_of(const std::vector<uint8_t>& bytes) {
    CallStatus status{};
    return pelmora_core_buffer_from_bytes(ByteView{static_cast<int32_t>(bytes.size()), bytes.data()},
                                          &status);
}

std::string text_of(CoreBuffer buffer) {
    std::string text(reinterpret_cast<const char*>(buffer.data), buffer.length);
    CallStatus status{};
    pelmora_core_buffer_free(buffer, &status);
    return text;
}

TEST(CoreExports, ConnectWithAnUnknownModeIsReadyAtItsFirstPoll) {
    // Bytes travel with their 32-bit count.
    std::vector<uint8_t> secret = {0, 0, 0, 32};
    secret.resize(36, 1);
    CallStatus status{};
    const uint64_t core =
        pelmora_core_fn_constructor_core_new(buffer_of(secret), buffer_of({}), buffer_of({}), &status);
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS) << text_of(status.error);
    const uint64_t future = pelmora_core_fn_method_core_connect(core, buffer_of({'p'}), buffer_of({'k'}),
                                                                buffer_of({0, 0, 0, 3}), buffer_of({0}));
    g_ready_calls = 0;
    pelmora_core_future_poll_u64(future, &on_poll, 1);
    EXPECT_EQ(g_ready_calls.load(), 1);
    status = {};
    EXPECT_EQ(pelmora_core_future_complete_u64(future, &status), 0u);
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_INTERNAL);
    EXPECT_NE(text_of(status.error).find("mode"), std::string::npos);
    pelmora_core_future_free_u64(future);
    status = {};
    pelmora_core_fn_free_core(core, &status);
    EXPECT_NE(status.code, PELMORA_CORE_CALL_SUCCESS) << "connect took over the only Core reference";
    if (status.code != PELMORA_CORE_CALL_SUCCESS) {
        CallStatus ignored{};
        pelmora_core_buffer_free(status.error, &ignored);
    }
}

std::atomic<int> g_wakes{0};
std::atomic<int> g_last_poll_code{-1};
void on_wake(uint64_t, int8_t code) {
    g_last_poll_code = code;
    ++g_wakes;
}

// Polls a u64 future as the application does, once per wake-up, until it reports ready.
bool poll_u64_until_ready(uint64_t future, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const int before = g_wakes.load();
        pelmora_core_future_poll_u64(future, &on_wake, 4);
        while (g_wakes.load() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        if (g_wakes.load() != before && g_last_poll_code.load() == PELMORA_CORE_POLL_READY) return true;
    }
    return false;
}

// Signing out while a window connects: the application frees its last Core handle between the
// call and the first poll. The pending call keeps the Core alive and ends cleanly; here the
// service cannot be reached, so it fails with a Signaling error.
TEST(CoreExports, ConnectOutlivesTheFreedCore) {
    std::vector<uint8_t> secret = {0, 0, 0, 32};
    secret.resize(36, 1);
    std::vector<uint8_t> peer_secret = {0, 0, 0, 32};
    peer_secret.resize(36, 2);
    CallStatus status{};
    const std::string peer_id = text_of(pelmora_core_fn_func_device_id(buffer_of(peer_secret), &status));
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);
    const std::string peer_key =
        text_of(pelmora_core_fn_func_device_public_b64(buffer_of(peer_secret), &status));
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);
    auto text_buffer = [](const std::string& text) { return buffer_of({text.begin(), text.end()}); };
    // Nothing listens on port 1: the signaling connection is refused at once.
    const std::string unreachable = "ws://127.0.0.1:1/v1/ws";
    const std::vector<uint8_t> session_mode = {0, 0, 0, 1};
    struct Case {
        const char* name;
        std::function<uint64_t(uint64_t core)> call;
    };
    const Case cases[] = {
        {"connect",
         [&](uint64_t core) {
             return pelmora_core_fn_method_core_connect(core, text_buffer(peer_id), text_buffer(peer_key),
                                                        buffer_of(session_mode), buffer_of({0}));
         }},
        {"connect_at",
         [&](uint64_t core) {
             return pelmora_core_fn_method_core_connect_at(core, text_buffer(peer_id), text_buffer(peer_key),
                                                           buffer_of(session_mode), buffer_of({0}),
                                                           text_buffer("127.0.0.1"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        status = {};
        const uint64_t core = pelmora_core_fn_constructor_core_new(
            buffer_of(secret), text_buffer(unreachable), text_buffer("token"), &status);
        ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS) << text_of(status.error);
        // As the application calls a method: on a clone, which the call consumes.
        status = {};
        const uint64_t future = c.call(pelmora_core_fn_clone_core(core, &status));
        ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);
        pelmora_core_fn_free_core(core, &status);
        ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS) << "the Core handle was not live";
        ASSERT_TRUE(poll_u64_until_ready(future, 30s));
        status = {};
        EXPECT_EQ(pelmora_core_future_complete_u64(future, &status), 0u);
        ASSERT_EQ(status.code, PELMORA_CORE_CALL_ERROR);
        const std::string error = text_of(status.error);
        // A CoreError: its case number (Signaling is 7), then its text.
        ASSERT_GE(error.size(), 4u);
        EXPECT_EQ(error.substr(0, 4), std::string("\0\0\0\7", 4)) << error;
        pelmora_core_future_free_u64(future);
    }
}

TEST(CoreExports, SelfCheckCompletesWithItsReport) {
    const uint64_t future = pelmora_core_fn_func_self_check();
    g_ready_calls = 0;
    for (int polls = 0; polls < 300 && g_ready_calls.load() == 0; ++polls) {
        const int before = g_ready_calls.load();
        pelmora_core_future_poll_buffer(future, &on_poll, 2);
        for (int i = 0; i < 100 && g_ready_calls.load() == before; ++i) std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(g_ready_calls.load(), 1);
    CallStatus status{};
    const std::string report = text_of(pelmora_core_future_complete_buffer(future, &status));
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS);
    EXPECT_TRUE(std::regex_match(report, std::regex("ok lan [0-9]+"))) << report;
    pelmora_core_future_free_buffer(future);
}

// Arguments are read in their order, so with several unreadable ones the first is named.
TEST(CoreExports, TheFirstUnreadableArgumentIsTheOneNamed) {
    using Bytes = std::vector<uint8_t>;
    const Bytes good_secret = {0, 0, 0, 1, 7};
    const Bytes bad_secret = {0, 0};          // a count cut short
    const Bytes good_edition = {0};           // none
    const Bytes bad_edition = {9};            // no such option tag
    const Bytes good_modes = {0, 0, 0, 0};    // empty list
    const Bytes bad_modes = {0, 0, 0, 1, 0};  // one mode, its number cut short
    struct Case {
        const char* what;
        Bytes secret, edition, modes;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"all three bad", bad_secret, bad_edition, bad_modes, "argument secret: "},
        {"edition and modes bad", good_secret, bad_edition, bad_modes, "argument edition: "},
        {"modes bad", good_secret, good_edition, bad_modes, "argument modes: "},
    };
    using Export = uint64_t (*)(uint64_t, CoreBuffer, CoreBuffer, CoreBuffer, CoreBuffer, CoreBuffer,
                                CoreBuffer, CoreBuffer);
    const std::vector<std::pair<const char*, Export>> exports = {
        {"enroll_with_token", &pelmora_core_fn_method_account_enroll_with_token},
        {"sign_in_verify", &pelmora_core_fn_method_account_sign_in_verify},
    };
    for (const auto& [name, call] : exports) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.what);
            CallStatus status{};
            const std::string base = "http://127.0.0.1:9";
            const uint64_t account =
                pelmora_core_fn_constructor_account_new(buffer_of(Bytes(base.begin(), base.end())), &status);
            ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS) << text_of(status.error);
            const uint64_t future =
                call(account, buffer_of({'a'}), buffer_of({'b'}), buffer_of(c.secret), buffer_of({'n'}),
                     buffer_of({'p'}), buffer_of(c.edition), buffer_of(c.modes));
            g_ready_calls = 0;
            pelmora_core_future_poll_buffer(future, &on_poll, 3);
            EXPECT_EQ(g_ready_calls.load(), 1);
            status = {};
            const CoreBuffer value = pelmora_core_future_complete_buffer(future, &status);
            EXPECT_EQ(value.length, 0);
            ASSERT_EQ(status.code, PELMORA_CORE_CALL_INTERNAL);
            const std::string error = text_of(status.error);
            EXPECT_EQ(error.rfind(c.named, 0), 0u) << error;
            pelmora_core_future_free_buffer(future);
        }
    }
}

}  // namespace
