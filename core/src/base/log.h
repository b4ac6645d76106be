#pragma once
// The core's diagnostic log: one line per event on standard error, off unless the environment
// variable PELMORA_LOG names a level ("error", "warn", "info", "debug" or "trace", in any case).
//
//   PELMORA_LOG_INFO("signaling", "closed by the service: code ", code, " \"", reason, "\"");
//
// writes
//
//   2025-06-01T12:34:56.789Z info  signaling: closed by the service: code 1000 "bye"
//
// The macros evaluate their message arguments only when the level is enabled, so a disabled
// level costs one relaxed atomic load. Lines are whole: control characters and bytes that are
// not UTF-8 in a message are written as \xNN escapes, so text from a peer cannot forge or break
// a line, and a long message is cut.
//
// Never hand a secret to the log: no session token, password, SPAKE2 value, key, RDP sign-in,
// relay grant token or ICE password. A URL that may carry one goes through loggable_url().
//
// Threading: every function may be called on any thread (the core's runtime, libnice's GLib
// thread, the application's threads); lines never interleave.

#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace pelmora::log {

// From the most severe; a threshold writes its own level and those above it.
enum class Level : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// The level a name stands for ("off" included), in any case; none for anything else.
[[nodiscard]] std::optional<Level> level_named(std::string_view name);
// The threshold a PELMORA_LOG value gives: Off when it is absent (null), empty or names no level.
[[nodiscard]] Level parse_level(const char* text);
// What PELMORA_LOG holds now.
[[nodiscard]] Level level_from_environment();

// "error", "warn", "info", "debug", "trace", "off".
[[nodiscard]] std::string_view level_name(Level level);

namespace detail {
inline constexpr int kUnread = -1;
// The threshold; kUnread until the environment was read or a threshold was set.
inline std::atomic<int> g_threshold{kUnread};
// Reads PELMORA_LOG once; gives the threshold in force.
int read_threshold();
}  // namespace detail

// The most detailed level written: PELMORA_LOG's, read on first use, unless set_threshold came
// first.
[[nodiscard]] inline Level threshold() {
    int value = detail::g_threshold.load(std::memory_order_relaxed);
    if (value == detail::kUnread) value = detail::read_threshold();
    return static_cast<Level>(value);
}

[[nodiscard]] inline bool enabled(Level level) {
    return level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(threshold());
}

// For tools and tests: replaces the threshold (the environment is then no longer read).
void set_threshold(Level level);

// Where finished lines go, each with its newline; called under the log's lock.
using Sink = std::function<void(std::string_view line)>;
// For tests: sends every line to `sink` instead of standard error; an empty sink restores
// standard error.
void set_sink(Sink sink);

// Writes one event, whatever the threshold (the macros check it first).
void write(Level level, std::string_view area, std::string_view message);

// The line write() makes, without the time: "<level> <area>: <message>" with the message
// escaped and cut as described above.
[[nodiscard]] std::string format_event(Level level, std::string_view area, std::string_view message);

// A URL fit for the log: scheme, host, port and path; a user part, the query (where a relay's
// token travels) and the fragment are left out.
[[nodiscard]] std::string loggable_url(std::string_view url);

// A fault text with the contents of its double-quoted parts left out ("…" in their place): a
// reader's fault quotes the value it refused, and a malformed message may carry a secret there.
[[nodiscard]] std::string without_quoted_values(std::string_view text);

// One message from pieces: texts, characters, integers, floating-point numbers and booleans
// ("yes"/"no").
template <typename... Parts>
[[nodiscard]] std::string concat(const Parts&... parts);

namespace detail {

template <typename T>
void append(std::string& out, const T& part) {
    if constexpr (std::is_same_v<T, bool>) {
        out += part ? "yes" : "no";
    } else if constexpr (std::is_same_v<T, char>) {
        out += part;
    } else if constexpr (std::is_integral_v<T>) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, part).ptr;
        out.append(digits, end);
    } else if constexpr (std::is_floating_point_v<T>) {
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<double>(part),
                                       std::chars_format::fixed, 1)
                             .ptr;
        out.append(digits, end);
    } else {
        static_assert(std::is_convertible_v<const T&, std::string_view>, "a log part is a text or a number");
        out += std::string_view(part);
    }
}

}  // namespace detail

template <typename... Parts>
std::string concat(const Parts&... parts) {
    std::string out;
    (detail::append(out, parts), ...);
    return out;
}

}  // namespace pelmora::log

// The message arguments are evaluated only when `level` is enabled.
#define PELMORA_LOG(level, area, ...)                                                \
    do {                                                                             \
        if (::pelmora::log::enabled(level)) {                                        \
            ::pelmora::log::write(level, area, ::pelmora::log::concat(__VA_ARGS__)); \
        }                                                                            \
    } while (false)

#define PELMORA_LOG_ERROR(area, ...) PELMORA_LOG(::pelmora::log::Level::Error, area, __VA_ARGS__)
#define PELMORA_LOG_WARN(area, ...) PELMORA_LOG(::pelmora::log::Level::Warn, area, __VA_ARGS__)
#define PELMORA_LOG_INFO(area, ...) PELMORA_LOG(::pelmora::log::Level::Info, area, __VA_ARGS__)
#define PELMORA_LOG_DEBUG(area, ...) PELMORA_LOG(::pelmora::log::Level::Debug, area, __VA_ARGS__)
#define PELMORA_LOG_TRACE(area, ...) PELMORA_LOG(::pelmora::log::Level::Trace, area, __VA_ARGS__)
