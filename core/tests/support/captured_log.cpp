/*
 * Collects log lines through a sink that appends to a list under a mutex; the readers copy that
 * list under the same mutex.
 */
#include "support/captured_log.h"

namespace pelmora::test {

CapturedLog::CapturedLog(log::Level threshold) {
    // The sink holds its own share of the state, so the list and mutex last as long as it does.
    log::set_sink([state = state_](std::string_view line) {
        std::lock_guard lock(state->mutex);
        state->lines.emplace_back(line);
    });
    log::set_threshold(threshold);
}

CapturedLog::~CapturedLog() {
    log::set_threshold(log::level_from_environment());
    log::set_sink({});
}

std::vector<std::string> CapturedLog::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::string CapturedLog::text() const {
    std::string out;
    for (const std::string& line : lines()) out += line;
    return out;
}

}  // namespace pelmora::test
