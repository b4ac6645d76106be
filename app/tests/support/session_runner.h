#pragma once
// Runs one bridge session on a thread of its own and records what its callbacks report:
// a copy of the frame buffer kept up to date from on_resized and on_frame, pointer shapes,
// clipboard texts and the connection events. Every wait is bounded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pelmora_shim.h"

namespace pelmora::test {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

struct PointerShape {
    bool is_default = false;  // image NULL
    bool hidden = false;      // image with a size of 0
    uint32_t width = 0, height = 0, hotspot_x = 0, hotspot_y = 0;
    std::vector<uint8_t> rgba;
};

// A config for a loopback server with sensible defaults.
pelmora_session_config loopback_config(uint16_t port, const char* user, const char* password);

class SessionRunner {
public:
    explicit SessionRunner(const pelmora_session_config& config);
    ~SessionRunner();  // stops the session and joins its thread
    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    [[nodiscard]] bool created() const { return session_ != nullptr; }
    [[nodiscard]] pelmora_session* session() const { return session_; }

    void start();  // pelmora_session_run on a new thread
    void stop() { pelmora_session_stop(session_); }

    // The end code once the run has returned within the timeout.
    std::optional<int32_t> wait_end(std::chrono::milliseconds timeout);
    [[nodiscard]] uint32_t last_error() const;
    [[nodiscard]] uint32_t error_info() const;

    // Waits until `done` holds. It is checked under the runner's lock after every callback,
    // so it must not call the runner's other members.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    bool wait_connected(int times, std::chrono::milliseconds timeout);
    bool wait_reconnecting(int times, std::chrono::milliseconds timeout);
    bool wait_frames(int count, std::chrono::milliseconds timeout);
    // Waits until every listed pixel is within `tolerance` of its colour.
    bool wait_for_pixels(const std::vector<std::pair<std::pair<int, int>, uint32_t>>& expected, int tolerance,
                         std::chrono::milliseconds timeout);

    // Snapshots, taken under the lock.
    [[nodiscard]] int connected_count() const;
    [[nodiscard]] int reconnecting_count() const;
    [[nodiscard]] int frame_count() const;
    [[nodiscard]] std::vector<std::pair<uint32_t, uint32_t>> sizes() const;
    [[nodiscard]] std::optional<Rgb> pixel(int x, int y) const;
    [[nodiscard]] std::vector<PointerShape> pointers() const;
    [[nodiscard]] std::vector<std::string> clipboard_texts() const;
    [[nodiscard]] std::vector<std::string> order() const;  // "connected", "resized", ...

private:
    static void on_connected(void* user);
    static void on_resized(void* user, const uint8_t* pixels, uint32_t stride, uint32_t width,
                           uint32_t height);
    static void on_frame(void* user, const uint8_t* pixels, uint32_t stride, int32_t x, int32_t y,
                         int32_t width, int32_t height);
    static void on_pointer(void* user, const uint8_t* image, uint32_t width, uint32_t height, uint32_t hx,
                           uint32_t hy);
    static void on_clipboard(void* user, const char* text);
    static void on_reconnecting(void* user);
    void note(const char* what);

    pelmora_session* session_ = nullptr;
    std::thread thread_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    bool ended_ = false;
    int32_t end_code_ = -1;
    uint32_t last_error_ = 0;
    uint32_t error_info_ = 0;
    int connected_ = 0;
    int reconnecting_ = 0;
    int frames_ = 0;
    uint32_t width_ = 0, height_ = 0;
    std::vector<uint8_t> picture_;  // BGRX, width_ * 4 per row
    std::vector<std::pair<uint32_t, uint32_t>> sizes_;
    std::vector<PointerShape> pointers_;
    std::vector<std::string> clipboard_;
    std::vector<std::string> order_;
};

}  // namespace pelmora::test
