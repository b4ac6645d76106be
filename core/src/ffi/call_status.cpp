/*
 * Writes the outcome of a call, a code and an error buffer, into the caller's CallStatus. The
 * specific reporters all end in report, which uses the pointer unchecked, so require_status has to
 * come first. Those that copy text catch a failed allocation themselves and still leave a code and
 * a valid empty buffer.
 */
#include "ffi/call_status.h"

#include <new>
#include <span>

#include "ffi/core_buffer.h"

namespace pelmora::ffi {

BoundaryFault argument_fault(std::string_view argument, const CoreError& fault) {
    return BoundaryFault("argument " + std::string(argument) + ": " + fault.text());
}

std::string abort_message(std::exception_ptr error) {
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {}
    // Covers an exception that is not a std::exception as well as one whose what() is empty.
    if (message.empty()) message = kAbortText;
    return message;
}

void require_status(const CallStatus* status) {
    if (status == nullptr) fatal("call boundary: null CallStatus pointer");
}

void report(CallStatus* status, int8_t code, CoreBuffer error) {
    status->code = code;
    status->error = error;
}

void report_error(CallStatus* status, const CoreError& error) {
    try {
        report(status, PELMORA_CORE_CALL_ERROR, copy_to_buffer(error.lower()));
    } catch (const std::bad_alloc&) {
        // Status 1 comes with a serialised error; when there is no memory for one, the outcome
        // becomes an internal failure instead.
        report(status, PELMORA_CORE_CALL_INTERNAL, empty_buffer());
    }
}

void report_internal(CallStatus* status, std::string_view message) {
    CoreBuffer text = empty_buffer();
    try {
        text = copy_to_buffer(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
    } catch (const std::bad_alloc&) {
        // An empty message: the application shows its own fixed text.
    }
    report(status, PELMORA_CORE_CALL_INTERNAL, text);
}

void report_cancelled(CallStatus* status) { report(status, PELMORA_CORE_CALL_CANCELLED, empty_buffer()); }

}  // namespace pelmora::ffi
