#pragma once
// The bytes of one QUIC stream while the transport holds them, as plain data: what was written
// and not yet acknowledged (the peer may ask for any of it again), and what arrived in order
// and the reader has not taken yet. No QUIC library here: the driver hands the transport the
// spans gather() gives and reports what it sent and what the peer acknowledged.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace pelmora::detail {

// Sent data of one stream, in chunks of a fixed size so that the spans handed to the transport
// stay valid while more is written.
class SendBuffer {
public:
    static constexpr size_t kChunkSize = 64 * 1024;

    // Keeps a copy of `data` after what was written before.
    void append(std::span<const uint8_t> data);

    // Spans over the written bytes not yet sent, in stream order, into `out` (as many as fit);
    // how many spans were filled. `bytes` is their total.
    size_t gather(std::span<std::span<const uint8_t>> out, uint64_t& bytes);

    // `n` more bytes went into packets.
    void sent(uint64_t n) { sent_ += n; }

    // The peer acknowledged everything before stream offset `acked`: full chunks wholly before
    // it are freed. How many bytes that acknowledged newly (0 for an older offset).
    uint64_t release_acked(uint64_t acked);

    // Forgets everything (the stream stopped or ended); how many bytes were written and not yet
    // acknowledged. Everything counts as sent and acknowledged from here on.
    uint64_t drop();

    [[nodiscard]] uint64_t written() const { return written_; }
    [[nodiscard]] uint64_t sent() const { return sent_; }
    [[nodiscard]] uint64_t acked() const { return acked_; }
    [[nodiscard]] bool has_unsent() const { return sent_ < written_; }
    // Chunks held (freed ones not counted).
    [[nodiscard]] size_t chunks() const { return chunks_.size(); }

private:
    struct Chunk {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
        uint64_t offset = 0;  // stream offset of data[0]
        [[nodiscard]] uint64_t end() const { return offset + size; }
        [[nodiscard]] bool full() const { return size == kChunkSize; }
    };

    std::deque<Chunk> chunks_;  // the front may already be acknowledged in part
    // The last chunk freed, for the next one needed: a stream moving bulk frees and needs a
    // chunk about every kChunkSize bytes, and keeps one allocation going round instead.
    std::unique_ptr<uint8_t[]> spare_;
    size_t unsent_chunk_ = 0;  // index of the first chunk with unsent bytes
    uint64_t written_ = 0;     // stream offset after the last written byte
    uint64_t sent_ = 0;        // bytes handed to the transport
    uint64_t acked_ = 0;       // bytes acknowledged
};

// The streams that have data or a FIN to send, in the order they get to send: round robin by
// bytes. The stream at the front keeps its turn until it has sent `quantum` bytes (or has nothing
// more), then goes behind the others. A turn of one packet would interleave every busy stream
// packet by packet, so a peer serving many streams would get a few hundred bytes per stream per
// read and pass them on in as many small writes; a turn of a few packets keeps its reads and
// writes large while no stream waits longer than one quantum per other busy stream.
class SendRotation {
public:
    static constexpr uint64_t kQuantum = 16 * 1024;

    explicit SendRotation(uint64_t quantum = kQuantum) : quantum_(quantum) {}

    void push_back(int64_t id) { ids_.push_back(id); }
    [[nodiscard]] bool empty() const { return ids_.empty(); }
    [[nodiscard]] size_t size() const { return ids_.size(); }
    // The stream whose turn it is; only when not empty().
    [[nodiscard]] int64_t front() const { return ids_.front(); }
    // The front stream leaves the rotation (nothing to send, blocked, gone); the next one's turn
    // starts.
    void pop_front();
    // Stream `id` put `n` more bytes into a packet; `more` whether it has anything left to send.
    // Ends its turn once it used up the quantum and another stream waits.
    void sent(int64_t id, uint64_t n, bool more);
    void clear();

private:
    uint64_t quantum_;
    std::deque<int64_t> ids_;
    uint64_t turn_sent_ = 0;  // what the front stream sent in its current turn
};

// Received data of one stream, in order, until the reader takes it, in blocks of a fixed size.
class ReceiveQueue {
public:
    static constexpr size_t kBlockSize = 64 * 1024;

    // Keeps a copy of `data` after what arrived before.
    void push(std::span<const uint8_t> data);
    // Copies up to `out.size()` unread bytes into `out` and forgets them; how many.
    size_t take(std::span<uint8_t> out);
    // Forgets every unread byte; how many there were.
    uint64_t discard();

    [[nodiscard]] uint64_t buffered() const { return buffered_; }

private:
    std::deque<std::vector<uint8_t>> blocks_;  // each with a capacity of kBlockSize
    // The last block the reader emptied, for the next one needed: a reader that keeps up
    // empties the only block on every read, and the next packet would allocate again.
    std::vector<uint8_t> spare_;
    size_t pos_ = 0;         // read position in blocks_.front()
    uint64_t buffered_ = 0;  // unread bytes
};

}  // namespace pelmora::detail
