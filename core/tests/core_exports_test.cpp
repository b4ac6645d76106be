// The Core exports through the C ABI: an unreadable argument and the self-check.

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
    return pelmora_core_buffer_from_bytes(ByteView{static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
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
    const uint64_t core = pelmora_core_fn_constructor_core_new(buffer_of(secret), buffer_of({}), buffer_of({}), &status);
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

}  // namespace
