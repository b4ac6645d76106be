/*
 * Carries byte buffers and call statuses between the application and the core, turning failures
 * into C++ exceptions or a stopped process. Arguments are copied by bufferFromBytes into buffers
 * the core makes, itself an export call made through callExport. Results arrive as an
 * OwnedCoreBuffer, are read through bytes() and go back to the core when their owner is dropped.
 * checkStatus has to run before a result is used, since it tells a real result from a failed call.
 */
#include "PelmoraCore/boundary_call.h"

#include <QtGlobal>

#include <string>

namespace PelmoraCore::detail {

namespace {

bool allZero(const CoreBuffer& buffer) {
    return buffer.capacity == 0 && buffer.length == 0 && buffer.data == nullptr;
}

// Why the buffer breaks the buffer invariant, or null.
const char* invalidBuffer(const CoreBuffer& buffer) {
    if (buffer.length > buffer.capacity) return "a buffer length above its capacity";
    if (buffer.data == nullptr && (buffer.capacity != 0 || buffer.length != 0)) {
        return "a null buffer pointer with a non-zero capacity or length";
    }
    return nullptr;
}

}  // namespace

// The text is an argument to %s, so percent signs inside it are printed and not read as format
// codes.
void stopProcess(const QString& message) { qFatal("%s", qPrintable(message)); }

void stopAfterFailure(const char* operation, const char* what) {
    stopProcess(QStringLiteral("PelmoraCore: %1 failed, which it must never do: %2")
                    .arg(QLatin1String(operation), QString::fromUtf8(what)));
}

// ---- Buffers ----

OwnedCoreBuffer& OwnedCoreBuffer::operator=(OwnedCoreBuffer&& other) noexcept {
    // Moving an owner onto itself must change nothing: without this test reset() would free the
    // buffer and leave the owner empty.
    if (this != &other) {
        reset();
        buffer_ = std::exchange(other.buffer_, CoreBuffer{});
    }
    return *this;
}

void OwnedCoreBuffer::reset() {
    // The field is emptied before the free, so a second reset() finds an all-zero buffer and does
    // not free twice.
    const CoreBuffer buffer = std::exchange(buffer_, CoreBuffer{});
    // Nothing was allocated for an all-zero buffer, and one that breaks the invariant is not
    // the core's to take back.
    if (allZero(buffer) || invalidBuffer(buffer) != nullptr) return;
    // Uses a bare status, not callExport, which throws on failure; this runs inside the destructor
    // and a noexcept move.
    CallStatus status = zeroStatus();
    pelmora_core_buffer_free(buffer, &status);
    if (status.code != PELMORA_CORE_CALL_SUCCESS) {
        stopProcess(QStringLiteral("PelmoraCore: the core refused to release a buffer it made "
                                   "(status %1)")
                        .arg(status.code));
    }
}

std::span<const uint8_t> OwnedCoreBuffer::bytes() const {
    if (const char* fault = invalidBuffer(buffer_)) {
        throw BindingInternalError(std::string("the core handed out ") + fault + " (capacity " +
                                   std::to_string(buffer_.capacity) + ", length " +
                                   std::to_string(buffer_.length) + ")");
    }
    if (buffer_.length == 0) return {};
    return {buffer_.data, static_cast<size_t>(buffer_.length)};
}

OwnedCoreBuffer bufferFromBytes(std::span<const uint8_t> bytes) {
    // The view's length is passed as an int32_t: 2147483647 bytes still fit, one more would not
    // survive the cast below.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) {
        throw BindingInternalError("an argument of " + std::to_string(bytes.size()) +
                                   " bytes is too long for the call boundary");
    }
    return callExport(Throws::nothing, [&](CallStatus* status) {
        return pelmora_core_buffer_from_bytes(ByteView{static_cast<int32_t>(bytes.size()), bytes.data()},
                                              status);
    });
}

OwnedCoreBuffer bufferFromBytes(const QByteArray& bytes) {
    return bufferFromBytes(
        std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size())));
}

QString liftText(OwnedCoreBuffer result) { return textFromUtf8(result.bytes()); }

// ---- Status ----

void checkStatus(CallStatus& status, Throws throws) {
    const int8_t code = status.code;
    if (code == PELMORA_CORE_CALL_SUCCESS) return;
    if (code == PELMORA_CORE_CALL_CANCELLED) {
        stopProcess(
            QStringLiteral("PelmoraCore: a call completed as cancelled: its future held "
                           "no result to take"));
    }
    if (code != PELMORA_CORE_CALL_ERROR && code != PELMORA_CORE_CALL_INTERNAL) {
        throw BindingInternalError("the core answered with status code " + std::to_string(code));
    }
    // From here the error buffer has an owner, so each throw below frees it; the exception is
    // built from the bytes before that happens.
    OwnedCoreBuffer error(std::exchange(status.error, CoreBuffer{}));
    if (code == PELMORA_CORE_CALL_ERROR) {
        if (throws == Throws::nothing) {
            throw BindingInternalError(
                std::string("the core reported an error for an operation that declares none"));
        }
        throw liftValue<CoreError>(error.bytes());
    }
    const auto message = error.bytes();
    if (message.empty()) {
        throw BindingInternalError("the core failed internally and gave no reason");
    }
    throw BindingInternalError(textFromUtf8(message));
}

}  // namespace PelmoraCore::detail
