// The shared core library seen from outside, as the application sees it: this test knows
// nothing but pelmora_core.h and links nothing of the core but libpelmora_core.so.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pelmora_core.h"

extern "C" {
// Filled by the C side of the test. The array is declared without a size here, so its length comes
// in c_layout_count.
extern size_t c_layout[];
extern size_t c_layout_count;
uint32_t contract_version_from_c(void);
}

namespace {

using Bytes = std::vector<uint8_t>;

// Compares the record layout that a C compiler and a C++ compiler derive from the same header. A
// difference would make one side read the other's fields at wrong offsets.
TEST(FfiAbiTest, CAndCxxSeeOneLayout) {
    // The comparison is by position, so these entries must keep the order of c_layout in the C
    // source; a new field has to be added to both lists at the same place.
    const std::vector<size_t> cxx = {
        sizeof(CoreBuffer),
        offsetof(CoreBuffer, capacity),
        offsetof(CoreBuffer, length),
        offsetof(CoreBuffer, data),
        sizeof(ByteView),
        offsetof(ByteView, length),
        offsetof(ByteView, data),
        sizeof(CallStatus),
        offsetof(CallStatus, code),
        offsetof(CallStatus, error),
        sizeof(CoreEventListenerCallbacks),
        offsetof(CoreEventListenerCallbacks, free),
        offsetof(CoreEventListenerCallbacks, clone),
        offsetof(CoreEventListenerCallbacks, on_event),
    };
    // The first check compares the two languages; the next one pins the first four entries to
    // numbers, which hold where pointers have 8 bytes: three 8-byte fields make 24.
    EXPECT_EQ(std::vector<size_t>(c_layout, c_layout + c_layout_count), cxx);
    // The record fields in their documented order: capacity, length, data.
    EXPECT_EQ((std::vector<size_t>(c_layout, c_layout + 4)), (std::vector<size_t>{24, 0, 8, 16}));
    EXPECT_EQ(contract_version_from_c(), PELMORA_CORE_CONTRACT_VERSION);
}

// A status to hand to a call: code 0 and an error buffer that owns nothing.
CallStatus zeroed() { return CallStatus{0, CoreBuffer{0, 0, nullptr}}; }

// Copies the bytes into a buffer made by the core. The tests pass such a buffer as an argument and
// do not free it afterwards: ownership goes with the call.
CoreBuffer buffer_of(const Bytes& bytes) {
    CallStatus status = zeroed();
    CoreBuffer buffer =
        pelmora_core_buffer_from_bytes(ByteView{static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
    EXPECT_EQ(status.code, 0);
    return buffer;
}

// Copies the content out and then gives the buffer back to the core, so a buffer can be taken once
// and its data must not be used afterwards. With length 0 the data pointer is not read, as it may
// be null or a placeholder.
Bytes take(CoreBuffer buffer) {
    Bytes bytes;
    if (buffer.length != 0) bytes.assign(buffer.data, buffer.data + buffer.length);
    CallStatus status = zeroed();
    pelmora_core_buffer_free(buffer, &status);
    EXPECT_EQ(status.code, 0);
    return bytes;
}

std::string take_text(CoreBuffer buffer) {
    const Bytes bytes = take(buffer);
    return std::string(bytes.begin(), bytes.end());
}

// The bytes form: a 32-bit big-endian count, then the bytes.
Bytes counted(const Bytes& bytes) {
    const auto n = static_cast<uint32_t>(bytes.size());
    Bytes out(4 + bytes.size());
    // Most significant byte first: the shifts are 24, 16, 8 and 0, so 32 bytes get the prefix 0,
    // 0, 0, 32.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    std::copy(bytes.begin(), bytes.end(), out.begin() + 4);
    return out;
}

// The bytes 0, 1, 2 and so on, a fixed input whose results can be written down as constants. The
// value would wrap to 0 after 255.
Bytes counting_seed(size_t size) {
    Bytes seed(size);
    for (size_t i = 0; i < size; ++i) seed[i] = static_cast<uint8_t>(i);
    return seed;
}

using SecretFunction = CoreBuffer (*)(CoreBuffer, CallStatus*);

// Pins what both functions derive from one known secret. A changed result would mean that a stored
// secret gives a device another identity than before.
TEST(FfiAbiTest, DeviceIdAndPublicKeyOfTheCountingSeed) {
    struct Case {
        const char* name;
        SecretFunction function;
        std::string text;
    };
    const Case cases[] = {
        {"device_id", &pelmora_core_fn_func_device_id, "kzdvvj2umnduyauf35o36k6kw4"},
        {"device_public_b64", &pelmora_core_fn_func_device_public_b64,
         "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg"},
    };
    for (const auto& c : cases) {
        CallStatus status = zeroed();
        // The argument is made anew for each case, because the call takes it over.
        const CoreBuffer result = c.function(buffer_of(counted(counting_seed(32))), &status);
        ASSERT_EQ(status.code, PELMORA_CORE_CALL_SUCCESS) << c.name;
        EXPECT_EQ(take_text(result), c.text) << c.name;
    }
}

// A secret that decodes well but has the wrong size is a reported error: the code is CALL_ERROR
// and the error buffer holds a serialized record, not bare text.
TEST(FfiAbiTest, SecretsOfAnotherSizeAreProtocolErrors) {
    // Protocol (9), then the counted text "device secret must be 32 bytes".
    Bytes protocol = {0, 0, 0, 9, 0, 0, 0, 30};
    // The text has 30 characters, matching the count that ends the eight bytes above.
    for (char c : std::string("device secret must be 32 bytes")) {
        protocol.push_back(static_cast<uint8_t>(c));
    }
    for (SecretFunction function :
         {&pelmora_core_fn_func_device_id, &pelmora_core_fn_func_device_public_b64}) {
        // Nothing, half the size, and the two neighbours of the valid 32.
        for (size_t size : {0, 16, 31, 33}) {
            CallStatus status = zeroed();
            const CoreBuffer result = function(buffer_of(counted(counting_seed(size))), &status);
            EXPECT_EQ(result.length, 0u);
            ASSERT_EQ(status.code, PELMORA_CORE_CALL_ERROR) << size;
            EXPECT_EQ(take(status.error), protocol) << size;
        }
    }
}

// Here the argument's own encoding is broken, so the call fails before there is a secret to judge.
// Unlike a wrong size, this gives CALL_INTERNAL, and the error buffer holds the plain message
// without a code or count.
TEST(FfiAbiTest, AnUnreadableSecretIsAnInternalFailureNamingIt) {
    Bytes short_by_one = counted(counting_seed(32));
    short_by_one.pop_back();
    Bytes one_too_many = counted(counting_seed(32));
    one_too_many.push_back(0);
    struct Case {
        const char* what;
        Bytes argument;
        std::string message;
    };
    // In the case without a count, the seed's first bytes 0, 1, 2, 3 are read as the count:
    // 0x00010203 is 65536 + 512 + 3 = 66051, with 28 of the 32 bytes left. The count is signed, so
    // a leading 0x80 makes it negative.
    const Case cases[] = {
        {"count 32 holding 31", short_by_one,
         "argument secret_bytes: not enough bytes remaining in buffer (31 < 32)"},
        {"a byte after the bytes", one_too_many,
         "argument secret_bytes: junk data left in buffer after lifting (count: 1)"},
        {"the seed without its count", counting_seed(32),
         "argument secret_bytes: not enough bytes remaining in buffer (28 < 66051)"},
        {"a negative count", Bytes{0x80, 0, 0, 0},
         "argument secret_bytes: out of range integral type conversion attempted"},
        {"an empty buffer", Bytes{}, "argument secret_bytes: not enough bytes remaining in buffer (0 < 4)"},
    };
    for (const auto& c : cases) {
        CallStatus status = zeroed();
        (void)pelmora_core_fn_func_device_id(buffer_of(c.argument), &status);
        ASSERT_EQ(status.code, PELMORA_CORE_CALL_INTERNAL) << c.what;
        EXPECT_EQ(take_text(status.error), c.message) << c.what;
    }
}

// Two generated secrets must differ, and each comes in the counted form: 4 bytes of count and 32
// of secret make 36.
TEST(FfiAbiTest, GeneratedSecretsAreNewAndUsable) {
    CallStatus status = zeroed();
    const Bytes first = take(pelmora_core_fn_func_device_key_generate(&status));
    const Bytes second = take(pelmora_core_fn_func_device_key_generate(&status));
    ASSERT_EQ(status.code, 0);
    ASSERT_EQ(first.size(), 36u);
    ASSERT_EQ(second.size(), 36u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0, 0, 0, 32}));
    EXPECT_NE(first, second);

    // The result is the argument form: it goes straight back in.
    const std::string id = take_text(pelmora_core_fn_func_device_id(buffer_of(first), &status));
    ASSERT_EQ(status.code, 0);
    EXPECT_EQ(id.size(), 26u);
}

TEST(FfiAbiTest, BufferFromBytes) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    struct Case {
        const char* what;
        ByteView view;
        int8_t code;
        std::string message;
    };
    // A null pointer is accepted only together with length 0; a negative length is refused even
    // when the pointer is good.
    const Case cases[] = {
        {"three bytes", ByteView{3, abc}, 0, ""},
        {"no bytes", ByteView{0, nullptr}, 0, ""},
        {"no bytes at an address", ByteView{0, abc}, 0, ""},
        {"negative length", ByteView{-1, abc}, 2, "byte view with a negative length -1"},
        {"null data", ByteView{3, nullptr}, 2, "byte view with a null data pointer and length 3"},
    };
    for (const auto& c : cases) {
        CallStatus status = zeroed();
        const CoreBuffer buffer = pelmora_core_buffer_from_bytes(c.view, &status);
        ASSERT_EQ(status.code, c.code) << c.what;
        // A failed call leaves a message instead of a buffer, so the checks of the buffer below
        // are skipped.
        if (c.code != 0) {
            EXPECT_EQ(take_text(status.error), c.message) << c.what;
            continue;
        }
        // The negative length has left the loop above, so the cast cannot turn it into a huge
        // value.
        const auto length = static_cast<uint64_t>(c.view.length);
        EXPECT_EQ(buffer.length, length) << c.what;
        EXPECT_EQ(buffer.capacity, length) << c.what;
        EXPECT_NE(buffer.data, nullptr) << c.what;  // a placeholder when empty
        // For the null view the range runs from nullptr to nullptr + 0, which C++ allows and which
        // gives an empty vector.
        EXPECT_EQ(take(buffer), Bytes(c.view.data, c.view.data + c.view.length)) << c.what;
    }
}

TEST(FfiAbiTest, BufferFreeRefusesBuffersTheCoreCannotHaveMade) {
    uint8_t byte = 0;
    struct Case {
        const char* what;
        CoreBuffer buffer;
        int8_t code;
        std::string message;
    };
    // The all-zero record counts as an empty buffer and freeing it succeeds. The second case
    // points at a variable on the stack, so the refusal has to come before any attempt to release
    // the memory.
    const Case cases[] = {
        {"all zero", CoreBuffer{0, 0, nullptr}, 0, ""},
        {"length above capacity", CoreBuffer{1, 2, &byte}, 2, "buffer length 2 above its capacity 1"},
        {"null with a capacity", CoreBuffer{4, 0, nullptr}, 2,
         "buffer with a null data pointer and capacity 4, length 0"},
    };
    for (const auto& c : cases) {
        CallStatus status = zeroed();
        pelmora_core_buffer_free(c.buffer, &status);
        ASSERT_EQ(status.code, c.code) << c.what;
        if (c.code != 0) {
            EXPECT_EQ(take_text(status.error), c.message) << c.what;
        }
    }
}

// Handles arrive as plain numbers, so each call has to look its handle up and answer an unknown
// one with an error that names the number and the expected type.
TEST(FfiAbiTest, ObjectHandlesThatAreNotLiveAreRefused) {
    struct Case {
        const char* what;
        void (*call)(CallStatus*);
        std::string message;
    };
    // Lambdas without captures convert to one function pointer type, which lets calls with and
    // without a return value share the table.
    const Case cases[] = {
        {"clone tunnel", [](CallStatus* s) { (void)pelmora_core_fn_clone_tunnel(16, s); },
         "handle 16 is not a live Tunnel"},
        {"free core", [](CallStatus* s) { pelmora_core_fn_free_core(0, s); }, "handle 0 is not a live Core"},
        {"free account", [](CallStatus* s) { pelmora_core_fn_free_account(8, s); },
         "handle 8 is not a live Account"},
        {"clone listener", [](CallStatus* s) { (void)pelmora_core_fn_clone_coreeventlistener(3, s); },
         "handle 3 is not a live CoreEventListener"},
    };
    for (const auto& c : cases) {
        CallStatus status = zeroed();
        c.call(&status);
        ASSERT_EQ(status.code, PELMORA_CORE_CALL_INTERNAL) << c.what;
        EXPECT_EQ(take_text(status.error), c.message) << c.what;
    }
}

// The application's side of the listener table, recording what the core asks of it.
struct Recorded {
    // Guards both lists; the callbacks and the test take it.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<uint64_t> freed;
};
// Global because the callbacks are bare function pointers that receive a handle and no other
// context of the test.
Recorded recorded;

void app_free(uint64_t handle) {
    std::lock_guard<std::mutex> lock(recorded.mutex);
    recorded.freed.push_back(handle);
}
// A clone gets a number of its own, so that it can be told from its origin: a clone of 5 would
// appear as 7 in the recorded events and frees.
uint64_t app_clone(uint64_t handle) { return handle + 2; }
// The callback owns the JSON buffer it is given; take_text copies it and returns it to the core
// before the lock is taken.
void app_on_event(uint64_t handle, CoreBuffer json, void*, CallStatus*) {
    const std::string text = take_text(json);
    std::lock_guard<std::mutex> lock(recorded.mutex);
    recorded.events.push_back(std::to_string(handle) + " " + text);
}

// Sends one event through the core to a listener on the application's side. Handle 5 is given away
// with the call, which must free it exactly once.
TEST(FfiAbiTest, AnApplicationListenerGetsItsEventAndIsFreedOnce) {
    // Static, so the table stays valid after this test has returned, for as long as the process
    // may use it.
    static const CoreEventListenerCallbacks callbacks{&app_free, &app_clone, &app_on_event};
    pelmora_core_fn_init_callback_vtable_coreeventlistener(&callbacks);
    const std::string event = R"({"online":[],"type":"presence"})";
    CallStatus status = zeroed();
    pelmora_core_fn_method_coreeventlistener_on_event(5, buffer_of(Bytes(event.begin(), event.end())),
                                                      &status);
    ASSERT_EQ(status.code, 0);
    std::lock_guard<std::mutex> lock(recorded.mutex);
    // Comparing whole lists also rules out a second event, a delivery to a clone's handle or a
    // double free.
    EXPECT_EQ(recorded.events, std::vector<std::string>{"5 " + event});
    EXPECT_EQ(recorded.freed, std::vector<uint64_t>{5});
}

// The core passes the 64-bit data value through untouched; here it carries the address of the
// test's vector.
void ready_at_once(uint64_t data, int8_t code) {
    auto* seen = reinterpret_cast<std::vector<int8_t>*>(data);
    seen->push_back(code);
}

TEST(FfiAbiTest, AFutureHandleThatIsNotLiveIsAnsweredWithoutTouchingMemory) {
    std::vector<int8_t> seen;
    // The result is checked right after the call, so the callback has to run inside the poll
    // itself, once, with READY. A caller waiting on a dead handle would otherwise never wake up.
    pelmora_core_future_poll_u64(0x40, &ready_at_once, reinterpret_cast<uint64_t>(&seen));
    EXPECT_EQ(seen, std::vector<int8_t>{PELMORA_CORE_POLL_READY});
    CallStatus status = zeroed();
    // 0x40 is the 64 in the message below. Completing a dead handle returns 0 and reports the
    // fault in the status.
    EXPECT_EQ(pelmora_core_future_complete_u64(0x40, &status), 0u);
    ASSERT_EQ(status.code, PELMORA_CORE_CALL_INTERNAL);
    EXPECT_EQ(take_text(status.error), "future handle 64 is not a live u64 future");
    // Free has no status to report through; for a dead handle it has to return without effect.
    pelmora_core_future_free_u64(0x40);
}

}  // namespace
