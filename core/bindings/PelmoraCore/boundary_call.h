#pragma once
// One call across the boundary, application side: argument buffers in, the status read,
// result buffers lifted and released.
//
// - Every buffer the core hands out is owned by an OwnedCoreBuffer and released exactly once.
// - A status of 1 throws the CoreError read from its buffer when the operation declares one,
//   and is a broken contract otherwise; 2 raises the core's internal failure; 3 stops the
//   process; any other code is a broken contract.
// - An operation declared as not throwing runs its body through noThrow, which stops the
//   process with the failure's text instead.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "PelmoraCore/core_error.h"
#include "PelmoraCore/wire.h"
#include "pelmora_core.h"

namespace PelmoraCore::detail {

[[nodiscard]] inline CallStatus zeroStatus() { return CallStatus{0, CoreBuffer{0, 0, nullptr}}; }

// Writes `message` to standard error and ends the process.
[[noreturn]] void stopProcess(const QString& message);

// A buffer the core made, released with pelmora_core_buffer_free when dropped unless handed
// on to an export with release(). A release the core refuses stops the process.
class OwnedCoreBuffer {
public:
    OwnedCoreBuffer() = default;
    explicit OwnedCoreBuffer(CoreBuffer buffer) : buffer_(buffer) {}
    ~OwnedCoreBuffer() { reset(); }
    OwnedCoreBuffer(OwnedCoreBuffer&& other) noexcept : buffer_(std::exchange(other.buffer_, {})) {}
    OwnedCoreBuffer& operator=(OwnedCoreBuffer&& other) noexcept;
    OwnedCoreBuffer(const OwnedCoreBuffer&) = delete;
    OwnedCoreBuffer& operator=(const OwnedCoreBuffer&) = delete;

    // The bytes in use; BindingInternalError for a buffer that breaks the buffer invariant
    // (a null pointer holding bytes, a length above the capacity).
    [[nodiscard]] std::span<const uint8_t> bytes() const;
    // Hands the buffer over; this owner is then empty.
    [[nodiscard]] CoreBuffer release() { return std::exchange(buffer_, CoreBuffer{}); }

private:
    void reset();

    CoreBuffer buffer_{};
};

// A new argument buffer holding a copy of `bytes`.
[[nodiscard]] OwnedCoreBuffer bufferFromBytes(std::span<const uint8_t> bytes);
[[nodiscard]] OwnedCoreBuffer bufferFromBytes(const QByteArray& bytes);

// A text argument: its bare UTF-8 bytes.
[[nodiscard]] inline OwnedCoreBuffer lowerText(const QString& text) { return bufferFromBytes(text.toUtf8()); }

// Any other argument: its form inside a buffer.
template <typename T>
[[nodiscard]] OwnedCoreBuffer lowerArgument(const T& value) {
    return bufferFromBytes(lowerValue(value));
}

// A text result: the buffer's bytes as UTF-8; the buffer is released.
[[nodiscard]] QString liftText(OwnedCoreBuffer result);

// Any other buffer result: exactly one value; the buffer is released.
template <typename T>
[[nodiscard]] T liftResult(OwnedCoreBuffer result) {
    return liftValue<T>(result.bytes());
}

// Whether an operation declares CoreError as its error.
enum class Throws : bool {
    nothing = false,
    coreError = true,
};

// Raises what a status other than 0 stands for; its error buffer is released.
void checkStatus(CallStatus& status, Throws throws);

// Calls `call(&status)` with a zeroed status and checks it. A buffer result comes back owned;
// on a failed status it is released before the failure is raised.
template <typename Call>
auto callExport(Throws throws, Call&& call) {
    CallStatus status = zeroStatus();
    using Result = std::invoke_result_t<Call, CallStatus*>;
    if constexpr (std::is_void_v<Result>) {
        call(&status);
        checkStatus(status, throws);
    } else if constexpr (std::is_same_v<Result, CoreBuffer>) {
        OwnedCoreBuffer result(call(&status));
        checkStatus(status, throws);
        return result;
    } else {
        const Result result = call(&status);
        checkStatus(status, throws);
        return result;
    }
}

[[noreturn]] void stopAfterFailure(const char* operation, const char* what);

// The body of an operation declared as not throwing: a failure stops the process.
template <typename Body>
auto noThrow(const char* operation, Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& failure) {
        stopAfterFailure(operation, failure.what());
    } catch (...) {
        stopAfterFailure(operation, "an exception of an unknown type");
    }
}

}  // namespace PelmoraCore::detail
