#pragma once
// A byte buffer for key material: its contents are wiped when it is released.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <sodium.h>

namespace pelmora {

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    ~SecretBytes() { wipe(); }

    // A secret is never copied by accident; moving hands the one buffer over.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_.clear();
            bytes_.swap(other.bytes_);
        }
        return *this;
    }

    [[nodiscard]] uint8_t* data() { return bytes_.data(); }
    [[nodiscard]] const uint8_t* data() const { return bytes_.data(); }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] bool empty() const { return bytes_.empty(); }
    [[nodiscard]] std::span<uint8_t> span() { return bytes_; }
    [[nodiscard]] std::span<const uint8_t> span() const { return bytes_; }
    [[nodiscard]] const uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
    [[nodiscard]] uint8_t& operator[](std::size_t i) { return bytes_[i]; }

private:
    // The buffer never grows after construction, so no stale copy is left behind.
    void wipe() {
        if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    }

    std::vector<uint8_t> bytes_;
};

}  // namespace pelmora
