/*
 * Turns the asynchronous callbacks of a session into state that a test thread can wait on and
 * read. start() leaves a worker thread inside pelmora_session_run; the static callbacks get the
 * runner back from their user pointer, change the recorded state under mutex_ and finish in
 * note(), which wakes the waiters. The wait functions sleep on changed_ with that same mutex, and
 * the getters return copies taken under it. A test builds a runner, checks created(), calls
 * start(), waits, then reads.
 */
#include "support/session_runner.h"

#include <cstdlib>
#include <cstring>

namespace pelmora::test {

// The strings are stored as pointers, not copied, so user and password must outlive the returned
// config.
pelmora_session_config loopback_config(uint16_t port, const char* user, const char* password) {
    pelmora_session_config config{};
    config.host = "127.0.0.1";
    config.port = port;
    config.user = user;
    config.password = password;
    config.width = 800;
    config.height = 600;
    config.scale_percent = 100;
    config.keyboard_layout = 1033;
    config.audio = PELMORA_AUDIO_OFF;
    config.quality = PELMORA_QUALITY_AUTOMATIC;
    config.clipboard = 1;
    config.auto_reconnect = 0;
    config.h264 = 0;
    return config;
}

SessionRunner::SessionRunner(const pelmora_session_config& config) {
    pelmora_session_callbacks callbacks{};
    // The session holds this address for its callbacks, so the runner must stay where it is; that
    // is why copying is deleted.
    callbacks.user_data = this;
    callbacks.on_connected = on_connected;
    callbacks.on_resized = on_resized;
    callbacks.on_frame = on_frame;
    callbacks.on_pointer = on_pointer;
    callbacks.on_clipboard = on_clipboard;
    callbacks.on_reconnecting = on_reconnecting;
    session_ = pelmora_session_new(&config, &callbacks);
}

SessionRunner::~SessionRunner() {
    // The order matters: stop makes the run return, join waits until the worker no longer uses
    // session_, and only then may it be freed. A runner that was never started has no joinable
    // thread.
    if (session_) pelmora_session_stop(session_);
    if (thread_.joinable()) thread_.join();
    pelmora_session_free(session_);
}

void SessionRunner::start() {
    // Call this once per runner: assigning to a std::thread that is still joinable terminates the
    // program.
    thread_ = std::thread([this] {
        uint32_t last_error = 0;
        uint32_t error_info = 0;
        // The run writes to locals with the mutex free, because the callbacks need to lock it. The
        // results are then published together with ended_, so a waiter that sees ended_ also sees
        // the final codes.
        const int32_t code = pelmora_session_run(session_, &last_error, &error_info);
        std::lock_guard lock(mutex_);
        ended_ = true;
        end_code_ = code;
        last_error_ = last_error;
        error_info_ = error_info;
        changed_.notify_all();
    });
}

std::optional<int32_t> SessionRunner::wait_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return ended_; })) return std::nullopt;
    return end_code_;
}

// Stays 0 until the run has returned, so call wait_end() first.
uint32_t SessionRunner::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

uint32_t SessionRunner::error_info() const {
    std::lock_guard lock(mutex_);
    return error_info_;
}

bool SessionRunner::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The end of the session does not cut this wait short, unlike the counting waits below; a
    // condition that can no longer come true uses up the whole timeout.
    return changed_.wait_for(lock, timeout, done);
}

// Counts from construction, not from the call: after one connection, times = 1 returns at once and
// the next one needs times = 2. The end of the run also wakes the wait, so the result is taken
// from the count again.
bool SessionRunner::wait_connected(int times, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return connected_ >= times || ended_; });
    return connected_ >= times;
}

bool SessionRunner::wait_reconnecting(int times, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return reconnecting_ >= times || ended_; });
    return reconnecting_ >= times;
}

bool SessionRunner::wait_frames(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return frames_ >= count || ended_; });
    return frames_ >= count;
}

bool SessionRunner::wait_for_pixels(const std::vector<std::pair<std::pair<int, int>, uint32_t>>& expected,
                                    int tolerance, std::chrono::milliseconds timeout) {
    // The tolerance applies to each channel alone: with 8, a wanted red of 0xE0 (224) accepts 216
    // to 232.
    auto near = [tolerance](int a, int b) { return std::abs(a - b) <= tolerance; };
    return wait_until(
        [&] {
            for (const auto& [at, colour] : expected) {
                const auto [x, y] = at;
                // A point outside the picture means "not yet", as a later resize may bring it in.
                // Before the first resize the size is 0 x 0, so every point stops here and
                // picture_ is not read.
                if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= width_ ||
                    static_cast<uint32_t>(y) >= height_)
                    return false;
                // Four bytes per pixel, blue first: in an 800 wide picture, (10, 2) starts at byte
                // (2 * 800 + 10) * 4 = 6440, with red at p[2].
                const uint8_t* p = picture_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
                if (!near(p[2], (colour >> 16) & 0xFF) || !near(p[1], (colour >> 8) & 0xFF) ||
                    !near(p[0], colour & 0xFF))
                    return false;
            }
            return true;
        },
        timeout);
}

int SessionRunner::connected_count() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

int SessionRunner::reconnecting_count() const {
    std::lock_guard lock(mutex_);
    return reconnecting_;
}

int SessionRunner::frame_count() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::pair<uint32_t, uint32_t>> SessionRunner::sizes() const {
    std::lock_guard lock(mutex_);
    return sizes_;
}

std::optional<Rgb> SessionRunner::pixel(int x, int y) const {
    std::lock_guard lock(mutex_);
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= width_ || static_cast<uint32_t>(y) >= height_)
        return std::nullopt;
    const uint8_t* p = picture_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
    return Rgb{p[2], p[1], p[0]};
}

std::vector<PointerShape> SessionRunner::pointers() const {
    std::lock_guard lock(mutex_);
    return pointers_;
}

std::vector<std::string> SessionRunner::clipboard_texts() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

std::vector<std::string> SessionRunner::order() const {
    std::lock_guard lock(mutex_);
    return order_;
}

void SessionRunner::note(const char* what) {
    // The caller must hold mutex_. A run of frames is logged once, while other events are logged
    // each time: frame, frame, resized, frame becomes frame, resized, frame. frames_ still counts
    // every frame.
    if (order_.empty() || order_.back() != what || std::strcmp(what, "frame") != 0) order_.emplace_back(what);
    changed_.notify_all();
}

void SessionRunner::on_connected(void* user) {
    auto* self = static_cast<SessionRunner*>(user);
    std::lock_guard lock(self->mutex_);
    self->connected_++;
    self->note("connected");
}

void SessionRunner::on_resized(void* user, const uint8_t* pixels, uint32_t stride, uint32_t width,
                               uint32_t height) {
    auto* self = static_cast<SessionRunner*>(user);
    std::lock_guard lock(self->mutex_);
    self->width_ = width;
    self->height_ = height;
    // The old picture is dropped and the new one starts zeroed, which is what remains when pixels
    // is null.
    self->picture_.assign(static_cast<size_t>(width) * height * 4, 0);
    // Rows are copied one by one because the source may be padded: at width 800 and stride 3328,
    // row 1 is read from byte 3328 and stored at 3200.
    for (uint32_t y = 0; y < height && pixels; y++)
        std::memcpy(self->picture_.data() + static_cast<size_t>(y) * width * 4,
                    pixels + static_cast<size_t>(y) * stride, static_cast<size_t>(width) * 4);
    self->sizes_.emplace_back(width, height);
    self->note("resized");
}

void SessionRunner::on_frame(void* user, const uint8_t* pixels, uint32_t stride, int32_t x, int32_t y,
                             int32_t width, int32_t height) {
    auto* self = static_cast<SessionRunner*>(user);
    std::lock_guard lock(self->mutex_);
    self->frames_++;
    // Clip to the picture last reported: a frame never reaches outside it.
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    // The sum is made in 64 bits so that it cannot overflow. In an 800 wide picture, x = 780 with
    // width 50 copies columns 780 to 799, and x = -10 with width 50 copies 0 to 39.
    const int64_t x1 = std::min<int64_t>(int64_t{x} + width, self->width_);
    const int64_t y1 = std::min<int64_t>(int64_t{y} + height, self->height_);
    // pixels is the start of the whole frame buffer, not of the changed rectangle, so source and
    // target use the same row and column. The x1 > x0 test keeps an empty clip from becoming a
    // huge unsigned length.
    for (int64_t row = y0; row < y1 && x1 > x0 && pixels; row++)
        std::memcpy(self->picture_.data() + (static_cast<size_t>(row) * self->width_ + x0) * 4,
                    pixels + static_cast<size_t>(row) * stride + static_cast<size_t>(x0) * 4,
                    static_cast<size_t>(x1 - x0) * 4);
    self->note("frame");
}

void SessionRunner::on_pointer(void* user, const uint8_t* image, uint32_t width, uint32_t height, uint32_t hx,
                               uint32_t hy) {
    auto* self = static_cast<SessionRunner*>(user);
    PointerShape shape;
    // Null means the default pointer, while an image with a zero side means a hidden one; both
    // keep an empty rgba.
    shape.is_default = image == nullptr;
    shape.hidden = image != nullptr && (width == 0 || height == 0);
    if (image && !shape.hidden) {
        shape.width = width;
        shape.height = height;
        shape.hotspot_x = hx;
        shape.hotspot_y = hy;
        shape.rgba.assign(image, image + static_cast<size_t>(width) * height * 4);
    }
    std::lock_guard lock(self->mutex_);
    self->pointers_.push_back(std::move(shape));
    self->note("pointer");
}

void SessionRunner::on_clipboard(void* user, const char* text) {
    auto* self = static_cast<SessionRunner*>(user);
    std::lock_guard lock(self->mutex_);
    self->clipboard_.emplace_back(text ? text : "");
    self->note("clipboard");
}

void SessionRunner::on_reconnecting(void* user) {
    auto* self = static_cast<SessionRunner*>(user);
    std::lock_guard lock(self->mutex_);
    self->reconnecting_++;
    self->note("reconnecting");
}

}  // namespace pelmora::test
