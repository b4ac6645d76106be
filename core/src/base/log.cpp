/*
 * Formats log events as single lines and delivers them to standard error or to a sink set in its
 * place. The macros ask for the threshold first, which comes from the environment on first need
 * unless one was set before. write() then builds the whole line without a lock and takes the
 * sink's lock only to deliver it, so lines from several threads stay whole. loggable_url() and
 * without_quoted_values() are not applied by write(); callers use them on a text before they log
 * it.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/utf8.h"

namespace pelmora::log {

namespace {

// Longer messages are cut here (at a character boundary), so that no peer's text makes a
// line of unbounded length.
constexpr size_t kMessageLimit = 2048;

struct SinkSlot {
    std::mutex lock;
    Sink sink;  // guarded by lock; empty: standard error
};

// Built on first use, so a log line from another static's constructor finds it ready.
SinkSlot& sink_slot() {
    static SinkSlot slot;  // never destroyed before a late log line of another static's teardown
    return slot;
}

// The system may take only part of the line, so the loop goes on with the rest; a call interrupted
// by a signal is repeated.
void write_to_stderr(std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to write: the line is lost, nothing else is
        line.remove_prefix(static_cast<size_t>(n));
    }
}

// Folds ASCII letters only and ignores the locale, so level names match the same way everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void append_escaped_byte(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
}

// The message as one line of valid UTF-8, cut at kMessageLimit input bytes.
void append_message(std::string& out, std::string_view message) {
    size_t at = 0;
    while (at < message.size()) {
        // Tested only between characters, so one that starts at byte 2047 is still copied whole.
        // The limit counts input: 2048 control bytes become 8192 characters of escapes. A message
        // of 2049 ASCII bytes ends in "(1 more bytes)".
        if (at >= kMessageLimit) {
            out += " … (" + std::to_string(message.size() - at) + " more bytes)";
            return;
        }
        const auto byte = static_cast<unsigned char>(message[at]);
        if (byte < 0x20 || byte == 0x7f) {
            append_escaped_byte(out, byte);
            ++at;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++at;
        } else if (const size_t length = utf8_sequence_length(message, at); length > 0) {
            out.append(message.substr(at, length));
            at += length;
        } else {
            append_escaped_byte(out, byte);
            ++at;
        }
    }
}

// "2025-06-01T12:34:56.789Z " in UTC.
std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    // gmtime_r fills our own struct; gmtime's shared buffer would be a race, as write() calls this
    // before it takes the lock.
    gmtime_r(&seconds, &utc);
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                                static_cast<int>(millis));
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

std::optional<Level> level_named(std::string_view name) {
    for (const Level level :
         {Level::Off, Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        // Compares with level_name(), so the names are spelled in one place only.
        if (equals_ignoring_case(name, level_name(level))) return level;
    }
    return std::nullopt;
}

Level parse_level(const char* text) {
    if (text == nullptr) return Level::Off;
    return level_named(text).value_or(Level::Off);
}

Level level_from_environment() { return parse_level(std::getenv("PELMORA_LOG")); }

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Off: return "off";
        case Level::Error: return "error";
        case Level::Warn: return "warn";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
        case Level::Trace: return "trace";
    }
    return "off";
}

namespace detail {

int read_threshold() {
    // The static's initializer runs once, and threads that arrive meanwhile wait for it, so the
    // environment is read and the warning given a single time.
    static const int from_environment = [] {
        const char* text = std::getenv("PELMORA_LOG");
        // An empty value counts as unset and gives no warning. The warning goes straight to
        // standard error, past any sink.
        if (text != nullptr && *text != '\0' && !level_named(text)) {
            // Said once, so that a misspelt level does not look like a silent core.
            write_to_stderr(
                "pelmora: PELMORA_LOG names no level (error, warn, info, debug, trace); "
                "the core's log stays off\n");
        }
        return static_cast<int>(parse_level(text));
    }();
    int expected = kUnread;
    // A threshold set meanwhile wins over the environment.
    if (g_threshold.compare_exchange_strong(expected, from_environment, std::memory_order_relaxed)) {
        return from_environment;
    }
    return expected;
}

}  // namespace detail

void set_threshold(Level level) {
    detail::g_threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

// Waits for a line being delivered, so the old sink is no longer running when this returns. A sink
// must not log or call set_sink itself: the lock is already held and is not recursive.
void set_sink(Sink sink) {
    SinkSlot& slot = sink_slot();
    std::lock_guard guard(slot.lock);
    slot.sink = std::move(sink);
}

std::string format_event(Level level, std::string_view area, std::string_view message) {
    std::string out;
    out.reserve(area.size() + message.size() + 10);
    const std::string_view name = level_name(level);
    out += name;
    // Pads the name to five characters so that the areas line up: "info" gets one space here and
    // then the separating one.
    out.append(name.size() < 5 ? 5 - name.size() : 0, ' ');
    out += ' ';
    append_message(out, area);
    out += ": ";
    append_message(out, message);
    return out;
}

void write(Level level, std::string_view area, std::string_view message) {
    std::string line = timestamp();
    line += format_event(level, area, message);
    line += '\n';
    SinkSlot& slot = sink_slot();
    std::lock_guard guard(slot.lock);
    if (slot.sink) {
        slot.sink(line);
    } else {
        write_to_stderr(line);
    }
}

std::string loggable_url(std::string_view url) {
    // Cut first, so that a slash or an @ inside the query or fragment cannot be taken for part of
    // the address.
    const size_t end = url.find_first_of("?#");
    std::string_view kept = url.substr(0, end);
    const size_t scheme_end = kept.find("://");
    if (scheme_end == std::string_view::npos) return std::string(kept);
    const size_t authority = scheme_end + 3;
    const size_t path = kept.find('/', authority);
    // Looks only before the path's first slash, so an @ in the path stays. Without a path, the
    // whole rest is searched.
    const size_t at = kept.substr(0, path).find('@', authority);
    if (at == std::string_view::npos) return std::string(kept);
    return std::string(kept.substr(0, authority)) + std::string(kept.substr(at + 1));
}

// For example, bad "a\"b" here becomes bad "…" here. If the closing quote is missing, everything
// after the opening one is dropped and no closing quote is added.
std::string without_quoted_values(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const char c = text[at++];
        out += c;
        if (c != '"') continue;
        // Skip to the closing quote, past escaped ones.
        bool closed = false;
        while (at < text.size()) {
            const char inner = text[at++];
            // Steps over the escaped character, so that \" does not end the part early and let the
            // rest of the value through.
            if (inner == '\\' && at < text.size()) {
                ++at;
            } else if (inner == '"') {
                closed = true;
                break;
            }
        }
        out += "…";
        if (closed) out += '"';
    }
    return out;
}

}  // namespace pelmora::log
