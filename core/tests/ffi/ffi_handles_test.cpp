// Object handles and listener handles through the exports: reference counts, refusals of
// handles that are not live or of another kind, and the application's listener table.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/event_listener.h"
#include "ffi/object_handles.h"
#include "pelmora_core.h"

namespace pelmora::ffi {

// A stand-in object of kind Tunnel that counts its destruction.
struct ProbeTunnel {
    explicit ProbeTunnel(std::atomic<int>* destroyed) : destroyed(destroyed) {}
    ~ProbeTunnel() { ++*destroyed; }
    // Owned by the test, and must outlive the last reference to the probe.
    std::atomic<int>* destroyed;
};
template <>
struct ObjectTraits<ProbeTunnel> {
    // The tunnel exports accept the probe's handle because of this kind, and refusals by other
    // exports name it as a Tunnel.
    static constexpr ObjectKind kind = ObjectKind::Tunnel;
};

namespace {

CallStatus zeroed() { return CallStatus{0, CoreBuffer{0, 0, nullptr}}; }

// The status's message; releases its buffer.
std::string message_of(CallStatus& status) {
    // The text is copied by length before the buffer is released.
    std::string text(reinterpret_cast<const char*>(status.error.data), status.error.length);
    CallStatus released = zeroed();
    pelmora_core_buffer_free(status.error, &released);
    EXPECT_EQ(released.code, 0);
    // The released pointer must not stay in the status, where a later use could free it twice. The
    // code is left as it was.
    status.error = CoreBuffer{0, 0, nullptr};
    return text;
}

// The caller owns the result until it is passed on; an export or status that receives it takes
// over the release. The bytes have to outlast text, since log_event returns a buffer made from a
// local string.
CoreBuffer text_buffer(const std::string& text) {
    CallStatus status = zeroed();
    CoreBuffer buffer = pelmora_core_buffer_from_bytes(
        ByteView{static_cast<int32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data())}, &status);
    EXPECT_EQ(status.code, 0);
    return buffer;
}

TEST(FfiHandlesTest, LastFreeDestroysAndCloneReturnsTheSameValue) {
    std::atomic<int> destroyed = 0;
    const uint64_t handle =
        HandleTable::instance().insert(ObjectRef::of(std::make_shared<ProbeTunnel>(&destroyed)));
    EXPECT_NE(handle, 0u);
    // Core handles are even. The listener tests below use odd values such as 7 and 9 for the
    // application's own handles, so the lowest bit tells the two apart.
    EXPECT_EQ(handle % 2, 0u);

    CallStatus status = zeroed();
    EXPECT_EQ(pelmora_core_fn_clone_tunnel(handle, &status), handle);
    ASSERT_EQ(status.code, 0);

    pelmora_core_fn_free_tunnel(handle, &status);  // one of two
    ASSERT_EQ(status.code, 0);
    // The count went from 1 to 2 with the clone and is back at 1, so the object must still be
    // alive.
    EXPECT_EQ(destroyed, 0);

    pelmora_core_fn_free_tunnel(handle, &status);  // the last one
    ASSERT_EQ(status.code, 0);
    EXPECT_EQ(destroyed, 1);

    pelmora_core_fn_free_tunnel(handle, &status);
    // A free too many is reported in the status and names the handle; it does not reach the object
    // again.
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(message_of(status), "handle " + std::to_string(handle) + " is not a live Tunnel");
}

TEST(FfiHandlesTest, HandlesOfAnotherKindOrNotLiveAreRefusedByName) {
    std::atomic<int> destroyed = 0;
    const uint64_t tunnel =
        HandleTable::instance().insert(ObjectRef::of(std::make_shared<ProbeTunnel>(&destroyed)));
    const std::string h = std::to_string(tunnel);

    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas capture nothing. Each one adapts an
        // export with its own return type or extra argument to this one shape.
        void (*call)(uint64_t, CallStatus*);
        uint64_t handle;
        std::string message;
    };
    const Case cases[] = {
        {"clone as Account", [](uint64_t x, CallStatus* s) { (void)pelmora_core_fn_clone_account(x, s); },
         tunnel, "handle " + h + " is not a live Account (it names a Tunnel)"},
        {"free as Core", [](uint64_t x, CallStatus* s) { pelmora_core_fn_free_core(x, s); }, tunnel,
         "handle " + h + " is not a live Core (it names a Tunnel)"},
        {"free as listener", [](uint64_t x, CallStatus* s) { pelmora_core_fn_free_coreeventlistener(x, s); },
         tunnel, "handle " + h + " is not a live CoreEventListener (it names a Tunnel)"},
        {"clone of 0", [](uint64_t x, CallStatus* s) { (void)pelmora_core_fn_clone_tunnel(x, s); }, 0,
         "handle 0 is not a live Tunnel"},
        {"clone of a made-up value",
         [](uint64_t x, CallStatus* s) { (void)pelmora_core_fn_clone_core(x, s); }, 0x1000,
         "handle 4096 is not a live Core"},
        {"listener method on a Tunnel",
         [](uint64_t x, CallStatus* s) {
             // The handle is an argument of a method here, not the target of a clone or free, so
             // its refusal starts with "argument self:".
             pelmora_core_fn_method_coreeventlistener_on_event(x, text_buffer("{}"), s);
         },
         tunnel, "argument self: handle " + h + " is not a live CoreEventListener (it names a Tunnel)"},
    };
    for (const auto& c : cases) {
        CallStatus status = zeroed();
        c.call(c.handle, &status);
        // The label tells which row failed, since the rows share these lines.
        ASSERT_EQ(status.code, 2) << c.what;
        EXPECT_EQ(message_of(status), c.message) << c.what;
    }
    // None of the refusals touched the tunnel's one reference.
    EXPECT_EQ(destroyed, 0);
    CallStatus status = zeroed();
    // A single free destroys the object, which shows that the count was still exactly one after
    // the refusals.
    pelmora_core_fn_free_tunnel(tunnel, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(FfiHandlesTest, ConcurrentClonesAndFreesKeepTheCount) {
    std::atomic<int> destroyed = 0;
    const uint64_t handle =
        HandleTable::instance().insert(ObjectRef::of(std::make_shared<ProbeTunnel>(&destroyed)));
    std::vector<std::thread> threads;
    // The first reference is held throughout and each thread adds at most one more, so the count
    // moves between 1 and 5 and must not reach zero while the threads run.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([handle] {
            for (int i = 0; i < 1000; ++i) {
                CallStatus status = zeroed();
                (void)pelmora_core_fn_clone_tunnel(handle, &status);
                pelmora_core_fn_free_tunnel(handle, &status);
                // Inside the lambda a failed assertion ends this thread's loop only; the others go
                // on and are still joined.
                ASSERT_EQ(status.code, 0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // A lost decrement would keep the object alive past the last free, and a lost increment would
    // destroy it too early. The checks before and after that free catch both.
    EXPECT_EQ(destroyed, 0);
    CallStatus status = zeroed();
    pelmora_core_fn_free_tunnel(handle, &status);
    EXPECT_EQ(destroyed, 1);
}

// ---- The application's listener table ----

struct ListenerLog {
    // Guards the fields below. The callbacks lock it themselves, so a test must not hold it while
    // it calls anything that may deliver an event or free a listener.
    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::string>> events;
    std::vector<uint64_t> freed;
    std::string fail_with;  // when set, on_event reports status 2 with this message

    static ListenerLog& instance() {
        static ListenerLog log;
        return log;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
        freed.clear();
        fail_with.clear();
    }
};

void log_free(uint64_t handle) {
    auto& log = ListenerLog::instance();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.freed.push_back(handle);
}

// Returns a different value that is still odd, for example 9 for 7, so a clone made during
// delivery would show up in the logged handles.
uint64_t log_clone(uint64_t handle) { return handle + 2; }

// Plays the application's side of a delivery: it owns the json buffer and must release it, whether
// or not it then reports a failure.
void log_event(uint64_t handle, CoreBuffer json, void*, CallStatus* status) {
    auto& log = ListenerLog::instance();
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.events.emplace_back(handle, std::string(reinterpret_cast<const char*>(json.data), json.length));
        // Copied under the lock, so the buffer exports below are called without holding it.
        failure = log.fail_with;
    }
    CallStatus released = zeroed();
    pelmora_core_buffer_free(json, &released);
    if (!failure.empty()) {
        status->code = 2;
        // The error buffer passes to the core together with the status.
        status->error = text_buffer(failure);
    }
}

// Registered by address, so it needs to live as long as the registration does; at namespace scope
// it lasts for the whole program.
constexpr CoreEventListenerCallbacks kLogCallbacks{&log_free, &log_clone, &log_event};

class FfiListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ListenerLog::instance().reset();
        pelmora_core_fn_init_callback_vtable_coreeventlistener(&kLogCallbacks);
    }
    // Takes the table out again, so no later test depends on this fixture having run.
    void TearDown() override { register_listener_callbacks(nullptr); }
};

TEST_F(FfiListenerTest, AnOddHandleIsWrappedAndFreedOnceAfterTheCall) {
    CallStatus status = zeroed();
    // 7 is odd, so it is treated as the application's handle and goes through the registered
    // table, not through the core's handle table.
    pelmora_core_fn_method_coreeventlistener_on_event(7, text_buffer(R"({"type":"online"})"), &status);
    ASSERT_EQ(status.code, 0);
    auto& log = ListenerLog::instance();
    // Locked only after the call, because both callbacks ran inside it and take the same mutex.
    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0], std::make_pair(uint64_t{7}, std::string(R"({"type":"online"})")));
    EXPECT_EQ(log.freed, std::vector<uint64_t>{7});
}

TEST_F(FfiListenerTest, AFailedDeliveryCarriesTheApplicationsMessage) {
    ListenerLog::instance().fail_with = "stale listener handle";
    auto listener = listener_from_handle(9);
    ASSERT_TRUE(listener.ok());
    auto delivered = (*listener)->on_event(R"({"type":"signed-out"})");
    ASSERT_FALSE(delivered.ok());
    EXPECT_EQ(delivered.error().text(), "the event listener failed (status 2): stale listener handle");
    // Dropping the listener makes the free callback run, and that callback locks the log. It has
    // to happen before the lock below, or the test would deadlock.
    listener->reset();
    std::lock_guard<std::mutex> lock(ListenerLog::instance().mutex);
    EXPECT_EQ(ListenerLog::instance().freed, std::vector<uint64_t>{9});
}

TEST_F(FfiListenerTest, ABrokenJsonArgumentStillReleasesTheListener) {
    CallStatus status = zeroed();
    // The buffer claims 8 bytes with a capacity of 4 and no data, so it is refused before
    // delivery. The handle was already taken over by then and must still be freed once.
    pelmora_core_fn_method_coreeventlistener_on_event(11, CoreBuffer{4, 8, nullptr}, &status);
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(message_of(status), "argument json: buffer with a null data pointer and capacity 4, length 8");
    std::lock_guard<std::mutex> lock(ListenerLog::instance().mutex);
    EXPECT_TRUE(ListenerLog::instance().events.empty());
    EXPECT_EQ(ListenerLog::instance().freed, std::vector<uint64_t>{11});
}

TEST_F(FfiListenerTest, ACoreListenerObjectIsUsedDirectly) {
    struct Collecting final : CoreEventListener {
        Result<void> on_event(const std::string& json) override {
            texts.push_back(json);
            return success();
        }
        std::vector<std::string> texts;
    };
    auto collecting = std::make_shared<Collecting>();
    const uint64_t handle =
        HandleTable::instance().insert(ObjectRef::of(std::shared_ptr<CoreEventListener>(collecting)));
    EXPECT_EQ(handle % 2, 0u);

    CallStatus status = zeroed();
    // The method call uses up one reference, so the test clones first to keep one for itself.
    EXPECT_EQ(pelmora_core_fn_clone_coreeventlistener(handle, &status), handle);
    pelmora_core_fn_method_coreeventlistener_on_event(handle, text_buffer("{\"a\":1}"), &status);
    ASSERT_EQ(status.code, 0);
    EXPECT_EQ(collecting->texts, std::vector<std::string>{"{\"a\":1}"});
    // The call consumed the clone; the first reference is still there to free.
    pelmora_core_fn_free_coreeventlistener(handle, &status);
    EXPECT_EQ(status.code, 0);
    // Only the test's own pointer is left, so neither the table nor the finished call still holds
    // the object.
    EXPECT_EQ(collecting.use_count(), 1);
    // No application table entry was involved.
    std::lock_guard<std::mutex> lock(ListenerLog::instance().mutex);
    EXPECT_TRUE(ListenerLog::instance().freed.empty());
}

TEST(FfiListenerWithoutTableTest, DeliveryFailsWhenNoTableIsRegistered) {
    // Clears the table itself, so the result does not depend on which tests ran before.
    register_listener_callbacks(nullptr);
    CallStatus status = zeroed();
    // An odd handle needs the application's table, so with none set the delivery fails with a
    // message and calls nothing.
    pelmora_core_fn_method_coreeventlistener_on_event(13, text_buffer("{}"), &status);
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(message_of(status), "the foreign callback table is not set");
}

}  // namespace
}  // namespace pelmora::ffi
