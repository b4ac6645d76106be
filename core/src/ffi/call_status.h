#pragma once
// Writing a call's outcome into the application's `CallStatus`, and the message of a failure
// inside the core.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pelmora_core.h"

namespace pelmora::ffi {

// The message of an internal failure that carried no text of its own.
inline constexpr std::string_view kAbortText = "the core failed internally";

// An internal failure of one call: an argument that cannot be read, a handle that is not
// live, an operation without an error type that failed. The export reports it as status 2.
class BoundaryFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The fault of an unreadable argument, naming it: "argument <name>: <reader's fault>".
[[nodiscard]] BoundaryFault argument_fault(std::string_view argument, const CoreError& fault);

// The text of a failure caught inside the core: the exception's message, or kAbortText.
[[nodiscard]] std::string abort_message(std::exception_ptr error);

// Every synchronous export needs a status to report into; a null pointer stops the process.
void require_status(const CallStatus* status);

// Status 1 with the serialised error.
void report_error(CallStatus* status, const CoreError& error);
// Status 2 with the message as bare UTF-8.
void report_internal(CallStatus* status, std::string_view message);
// Status 3 with an empty buffer.
void report_cancelled(CallStatus* status);
// Status `code` with an error buffer already made.
void report(CallStatus* status, int8_t code, CoreBuffer error);

}  // namespace pelmora::ffi
