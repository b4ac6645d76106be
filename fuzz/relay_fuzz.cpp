// The relay's batch codec: decode_batch of a relay message and encode_batch of datagrams.
//
// Each input is read two ways. As a message, properties:
//  - decode_batch takes it exactly when a reference reader written here from the format (records
//    of a 16-bit big-endian length and that many bytes, back to back, to the last byte) does,
//    and gives the reference's datagrams; a malformed message gives none at all, while the
//    records before its fault, cut off there, decode to the datagrams they hold;
//  - encode_batch of the datagrams read gives back exactly the message.
// As datagrams cut from the input (a length each, up to 65535, filled by repeating the bytes
// that follow it), properties:
//  - encode_batch writes each length and datagram in turn, and decode_batch reads the same list
//    back, as the reference does;
//  - the batch of a list is the batches of its two halves, one after the other.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "link/relay/wsconn.h"
#include "support/check.h"

namespace pelmora::fuzz {
namespace {

using Datagram = std::vector<uint8_t>;
using Datagrams = std::vector<Datagram>;

struct Reading {
    Datagrams datagrams;    // the whole records, in order
    size_t end = 0;         // where the last whole record ends
    bool complete = false;  // the records fill the message exactly
};

Reading reference_read(std::span<const uint8_t> message) {
    Reading out;
    while (out.end < message.size()) {
        const size_t left = message.size() - out.end;
        if (left < 2) return out;
        const size_t length = size_t{message[out.end]} * 256 + message[out.end + 1];
        if (left - 2 < length) return out;
        const auto first = message.begin() + static_cast<std::ptrdiff_t>(out.end + 2);
        out.datagrams.emplace_back(first, first + static_cast<std::ptrdiff_t>(length));
        out.end += 2 + length;
    }
    out.complete = true;
    return out;
}

std::string sizes(const Datagrams& datagrams) {
    std::string out = std::to_string(datagrams.size()) + " datagrams:";
    for (const Datagram& d : datagrams) out += " " + std::to_string(d.size());
    return out;
}

void check_message(std::span<const uint8_t> message) {
    const auto decoded = decode_batch(message);
    const Reading reference = reference_read(message);
    FUZZ_REQUIRE(decoded.has_value() == reference.complete,
                 std::string("decode_batch ") + (decoded ? "took " : "refused ") + hex_preview(message));
    if (!decoded) {
        const auto good = decode_batch(message.first(reference.end));
        FUZZ_REQUIRE(good && *good == reference.datagrams,
                     "the records before the fault decode to other datagrams: " + hex_preview(message));
        return;
    }
    FUZZ_REQUIRE(*decoded == reference.datagrams,
                 "decoded " + sizes(*decoded) + ", wanted " + sizes(reference.datagrams));
    const std::vector<uint8_t> again = encode_batch(*decoded);
    FUZZ_REQUIRE(std::equal(again.begin(), again.end(), message.begin(), message.end()),
                 "encoded back as " + hex_preview(again) + ", read from " + hex_preview(message));
}

// The input cut into datagrams, at most `budget` bytes of them in all.
Datagrams cut(const uint8_t* data, size_t size, size_t budget) {
    FuzzedDataProvider input(data, size);
    Datagrams out;
    while (input.remaining_bytes() > 0) {
        // Mostly short datagrams: a length byte from 0xf0 up gives way to a 16-bit length.
        const uint8_t short_length = input.ConsumeIntegral<uint8_t>();
        const size_t wanted = short_length < 0xf0 ? short_length : input.ConsumeIntegral<uint16_t>();
        const size_t length = std::min(wanted, budget);
        budget -= length;
        const std::vector<uint8_t> fill = input.ConsumeBytes<uint8_t>(std::min<size_t>(length, 64));
        Datagram datagram(length);
        // The fill repeated, doubling what is there: a loop over every byte would cost more
        // than the codec.
        size_t filled = std::min(fill.size(), length);
        if (filled > 0) std::memcpy(datagram.data(), fill.data(), filled);
        while (filled > 0 && filled < length) {
            const size_t n = std::min(filled, length - filled);
            std::memcpy(datagram.data() + filled, datagram.data(), n);
            filled += n;
        }
        out.push_back(std::move(datagram));
    }
    return out;
}

void check_datagrams(const Datagrams& datagrams, size_t split) {
    const std::vector<uint8_t> batch = encode_batch(datagrams);
    size_t at = 0;
    for (const Datagram& d : datagrams) {
        const bool here = batch.size() - at >= 2 + d.size() && batch[at] == d.size() >> 8 &&
                          batch[at + 1] == (d.size() & 0xff) &&
                          std::equal(d.begin(), d.end(), batch.begin() + static_cast<std::ptrdiff_t>(at + 2));
        FUZZ_REQUIRE(here, "datagram of " + std::to_string(d.size()) + " bytes not at " + std::to_string(at));
        at += 2 + d.size();
    }
    FUZZ_REQUIRE(at == batch.size(),
                 "the batch of " + sizes(datagrams) + " has " + std::to_string(batch.size()) + " bytes");

    const auto decoded = decode_batch(batch);
    FUZZ_REQUIRE(decoded && *decoded == datagrams,
                 "read back as " + (decoded ? sizes(*decoded) : std::string("malformed")) + ", written " +
                     sizes(datagrams));
    const Reading reference = reference_read(batch);
    FUZZ_REQUIRE(reference.complete && reference.datagrams == datagrams, "the reference reads it otherwise");

    const std::span<const Datagram> all(datagrams);
    std::vector<uint8_t> halves = encode_batch(all.first(split));
    const std::vector<uint8_t> second = encode_batch(all.subspan(split));
    halves.insert(halves.end(), second.begin(), second.end());
    FUZZ_REQUIRE(halves == batch, "the halves cut at " + std::to_string(split) + " encode otherwise");
}

}  // namespace
}  // namespace pelmora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pelmora::fuzz;
    check_message({data, size});
    const Datagrams datagrams = cut(data, size, size_t{1} << 16);
    check_datagrams(datagrams, size == 0 ? 0 : data[0] % (datagrams.size() + 1));
    return 0;
}
