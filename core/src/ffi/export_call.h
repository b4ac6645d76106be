#pragma once
// The bodies of the exported functions. An export takes over its argument buffers as
// `OwnedBuffer`s first, so every one of them is released whatever happens, then hands a body
// to `sync_export` or `async_export`:
//
//   CoreBuffer pelmora_core_fn_func_device_id(CoreBuffer secret_bytes, CallStatus* status) {
//       OwnedBuffer secret_arg(secret_bytes);
//       return sync_export(status, [&] {
//           const auto secret = lift_arg<SecretBytes>(secret_arg, "secret_bytes");
//           return device_id(secret.span());
//       });
//   }
//
// A body reads its arguments in order with `lift_arg` / `take_arg`, which throw a
// BoundaryFault naming the argument, and returns the operation's value or Result (sync), or
// the operation's awaitable (async). The value's C form follows its type: void, bool as
// int8_t, integers as they are, an object (shared_ptr) as a new handle, a text as its bare
// bytes, anything else in a buffer. A Result's error is status 1; a BoundaryFault or any other
// exception is status 2 with its message.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "ffi/call_status.h"
#include "ffi/core_buffer.h"
#include "ffi/event_listener.h"
#include "ffi/future.h"
#include "ffi/object_handles.h"
#include "ffi/wire.h"

namespace pelmora::ffi {

namespace detail {

template <typename T>
struct ResultValue {
    using type = T;
    static constexpr bool is_result = false;
};
template <typename T>
struct ResultValue<Result<T>> {
    using type = T;
    static constexpr bool is_result = true;
};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

}  // namespace detail

// The C form of a result of type T.
template <typename T>
struct CForm {
    using type = CoreBuffer;
    static CoreBuffer lower(const T& value) { return lower_top(value).release(); }
    static CoreBuffer zero() { return CoreBuffer{0, 0, nullptr}; }
};
template <>
struct CForm<CoreBuffer> {
    using type = CoreBuffer;
    static CoreBuffer lower(CoreBuffer value) { return value; }
    static CoreBuffer zero() { return CoreBuffer{0, 0, nullptr}; }
};
template <>
struct CForm<void> {
    using type = void;
};
template <>
struct CForm<bool> {
    using type = int8_t;
    static int8_t lower(bool value) { return value ? 1 : 0; }
    static int8_t zero() { return 0; }
};
template <typename T>
requires std::integral<T> &&(!std::same_as<T, bool>)struct CForm<T> {
    using type = T;
    static T lower(T value) { return value; }
    static T zero() { return 0; }
};
template <typename T>
struct CForm<std::shared_ptr<T>> {
    using type = uint64_t;
    static uint64_t lower(std::shared_ptr<T> object) {
        return HandleTable::instance().insert(ObjectRef::of(std::move(object)));
    }
    static uint64_t zero() { return 0; }
};

// Reads an argument from its top-level form.
template <typename T>
[[nodiscard]] T lift_arg(const OwnedBuffer& buffer, std::string_view argument) {
    auto bytes = buffer.bytes();
    if (!bytes) throw argument_fault(argument, bytes.error());
    auto value = lift_top<T>(*bytes);
    if (!value) throw argument_fault(argument, value.error());
    return std::move(value).value();
}

// The value of an operation that declares no error; its failure becomes an internal failure
// carrying the error's text.
template <typename T>
[[nodiscard]] T checked(Result<T> result) {
    if (!result) throw BoundaryFault(result.error().text());
    if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

// Takes over the reference an object handle argument carries.
template <typename T>
[[nodiscard]] std::shared_ptr<T> take_arg(uint64_t handle, std::string_view argument) {
    auto object = take_object<T>(handle);
    if (!object) throw argument_fault(argument, object.error());
    return std::move(object).value();
}

// Takes over the reference a listener handle argument carries.
[[nodiscard]] inline std::shared_ptr<CoreEventListener> take_listener_arg(uint64_t handle,
                                                                          std::string_view argument) {
    auto listener = listener_from_handle(handle);
    if (!listener) throw argument_fault(argument, listener.error());
    return std::move(listener).value();
}

template <typename Body>
auto sync_export(CallStatus* status, Body&& body) {
    using Returned = std::invoke_result_t<Body&>;
    using Value = typename detail::ResultValue<Returned>::type;
    using Form = CForm<Value>;
    require_status(status);
    try {
        if constexpr (detail::ResultValue<Returned>::is_result) {
            Returned outcome = body();
            if (!outcome) {
                report_error(status, outcome.error());
                if constexpr (std::is_void_v<Value>) {
                    return;
                } else {
                    return Form::zero();
                }
            }
            if constexpr (std::is_void_v<Value>) {
                return;
            } else {
                return Form::lower(std::move(outcome).value());
            }
        } else if constexpr (std::is_void_v<Value>) {
            body();
            return;
        } else {
            return Form::lower(body());
        }
    } catch (...) {
        report_internal(status, abort_message(std::current_exception()));
    }
    if constexpr (!std::is_void_v<Value>) return Form::zero();
}

// The outcome of an asynchronous operation in the form its future's kind hands back.
template <FutureKind Kind, typename T>
boost::asio::awaitable<FutureOutcome> outcome_of(boost::asio::awaitable<Result<T>> operation) {
    Result<T> result = co_await std::move(operation);
    if (!result) co_return FutureOutcome::error(result.error());
    if constexpr (Kind == FutureKind::Void) {
        static_assert(std::is_void_v<T>, "a void future's operation has no result");
        co_return FutureOutcome::success();
    } else if constexpr (Kind == FutureKind::U64) {
        static_assert(detail::IsSharedPtr<T>::value, "a u64 future's operation makes an object");
        co_return FutureOutcome::value(ObjectRef::of(std::move(result).value()));
    } else {
        static_assert(!std::is_void_v<T> && !detail::IsSharedPtr<T>::value,
                      "a buffer future's operation has a value");
        co_return FutureOutcome::value(lower_top(result.value()));
    }
}

// Returns the future of the operation the body makes. A body that fails (an unreadable
// argument) gives a future that is ready at its first poll and reports the failure.
template <FutureKind Kind, typename Body>
uint64_t async_export(Body&& body) {
    std::shared_ptr<Future> future;
    try {
        future = Future::pending(Kind, outcome_of<Kind>(body()));
    } catch (...) {
        future = Future::ready(Kind, FutureOutcome::internal(abort_message(std::current_exception())));
    }
    return FutureTable::instance().insert(std::move(future));
}

}  // namespace pelmora::ffi
