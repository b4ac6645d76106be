/*
 * Holds stream bytes in 64 KiB pieces on both sides of the transport. On the way out, append
 * copies data in, gather exposes what is unsent, the caller reports progress through sent, and
 * release_acked frees from the front, so acked_ <= sent_ <= written_ must hold. SendRotation
 * decides which stream goes next. On the way in, push fills blocks and take empties them in the
 * same order. Nothing here locks, so calls on one object must not overlap.
 */
#include "link/quic/stream_buffers.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace pelmora::detail {

void SendBuffer::append(std::span<const uint8_t> data) {
    while (!data.empty()) {
        if (chunks_.empty() || chunks_.back().full()) {
            Chunk c;
            c.data = spare_ ? std::move(spare_) : std::make_unique_for_overwrite<uint8_t[]>(kChunkSize);
            c.offset = written_;
            chunks_.push_back(std::move(c));
        }
        Chunk& back = chunks_.back();
        const size_t n = std::min(data.size(), kChunkSize - back.size);
        std::memcpy(back.data.get() + back.size, data.data(), n);
        back.size += n;
        written_ += n;
        data = data.subspan(n);
    }
}

// Leaves sent_ alone: until sent() is called, a second call yields the same bytes. With sent_
// 70000 and written_ 140000, chunk 0 (ending at 65536) is skipped, chunk 1 gives 61072 bytes from
// index 4464, and chunk 2 gives 8928.
size_t SendBuffer::gather(std::span<std::span<const uint8_t>> out, uint64_t& bytes) {
    while (unsent_chunk_ + 1 < chunks_.size() && chunks_[unsent_chunk_].end() <= sent_) ++unsent_chunk_;
    size_t n = 0;
    bytes = 0;
    for (size_t i = unsent_chunk_; i < chunks_.size() && n < out.size(); ++i) {
        const Chunk& c = chunks_[i];
        const uint64_t from = std::max(c.offset, sent_);
        if (from >= c.end()) continue;
        out[n] =
            std::span<const uint8_t>(c.data.get() + (from - c.offset), static_cast<size_t>(c.end() - from));
        bytes += out[n].size();
        ++n;
    }
    return n;
}

uint64_t SendBuffer::release_acked(uint64_t acked) {
    if (acked <= acked_) return 0;
    const uint64_t newly = acked - acked_;
    acked_ = acked;
    // A partly filled chunk stays even when fully acknowledged, because append still writes into
    // its free space.
    while (!chunks_.empty() && chunks_.front().end() <= acked && chunks_.front().full()) {
        if (!spare_) spare_ = std::move(chunks_.front().data);
        chunks_.pop_front();
        if (unsent_chunk_ > 0) --unsent_chunk_;
    }
    return newly;
}

uint64_t SendBuffer::drop() {
    const uint64_t unacked = written_ > acked_ ? written_ - acked_ : 0;
    // Level counters make has_unsent() false and let a late acknowledgement release nothing, so no
    // byte is counted twice.
    acked_ = sent_ = written_;
    chunks_.clear();
    spare_.reset();
    unsent_chunk_ = 0;
    return unacked;
}

void SendRotation::pop_front() {
    ids_.pop_front();
    turn_sent_ = 0;
}

void SendRotation::sent(int64_t id, uint64_t n, bool more) {
    if (ids_.empty() || ids_.front() != id) return;
    turn_sent_ += n;
    // With packets of 1200 bytes and a quantum of 16384, the turn ends after the 14th (16800). A
    // stream with nothing more stays in front until pop_front.
    if (!more || ids_.size() < 2 || turn_sent_ < quantum_) return;
    ids_.pop_front();
    ids_.push_back(id);
    turn_sent_ = 0;
}

void SendRotation::clear() {
    ids_.clear();
    turn_sent_ = 0;
}

void ReceiveQueue::push(std::span<const uint8_t> data) {
    buffered_ += data.size();
    while (!data.empty()) {
        if (blocks_.empty() || blocks_.back().size() == kBlockSize) {
            if (spare_.capacity() == kBlockSize) {
                blocks_.push_back(std::move(spare_));
                spare_ = {};
            } else {
                blocks_.emplace_back().reserve(kBlockSize);
            }
        }
        std::vector<uint8_t>& back = blocks_.back();
        const size_t n = std::min(data.size(), kBlockSize - back.size());
        back.insert(back.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
    }
}

size_t ReceiveQueue::take(std::span<uint8_t> out) {
    size_t copied = 0;
    while (copied < out.size() && !blocks_.empty()) {
        auto& front = blocks_.front();
        const size_t n = std::min(out.size() - copied, front.size() - pos_);
        std::memcpy(out.data() + copied, front.data() + pos_, n);
        copied += n;
        pos_ += n;
        // A drained block goes even if it was never filled, which keeps pos_ inside the front
        // block.
        if (pos_ == front.size()) {
            if (spare_.capacity() == 0) {
                spare_ = std::move(front);
                spare_.clear();
            }
            blocks_.pop_front();
            pos_ = 0;
        }
    }
    buffered_ -= copied;
    return copied;
}

uint64_t ReceiveQueue::discard() {
    const uint64_t unread = buffered_;
    blocks_.clear();
    spare_ = {};
    pos_ = 0;
    buffered_ = 0;
    return unread;
}

}  // namespace pelmora::detail
