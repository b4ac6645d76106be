#include "pixel_buffer.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace pelmora {

std::unique_ptr<PixelBuffer> PixelBuffer::create(int64_t width, int64_t height) {
    if (width < 1 || height < 1) return nullptr;
    size_t rowBytes = 0;
    size_t stride = 0;
    size_t total = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(width), bytesPerPixel, &rowBytes) ||
        __builtin_add_overflow(rowBytes, rowAlignment - 1, &stride)) {
        return nullptr;
    }
    stride -= stride % rowAlignment;
    if (__builtin_mul_overflow(stride, static_cast<uint64_t>(height), &total)) return nullptr;
    // The total is a multiple of the alignment, as aligned_alloc wants.
    auto* pixels = static_cast<uint8_t*>(std::aligned_alloc(rowAlignment, total));
    if (pixels == nullptr) return nullptr;
    std::memset(pixels, 0, total);
    return std::unique_ptr<PixelBuffer>(new PixelBuffer(width, height, stride, pixels));
}

PixelBuffer::PixelBuffer(int64_t width, int64_t height, size_t stride, uint8_t* pixels)
    : width_(width), height_(height), stride_(stride), pixels_(pixels) {}

PixelBuffer::~PixelBuffer() { std::free(pixels_); }

namespace {

// Copies `rows` rows of `rowBytes` bytes each with `copyRow`, advancing by each stride.
template <typename CopyRow>
void eachRow(uint8_t* to, size_t toStride, const uint8_t* from, size_t fromStride, int64_t rows,
             CopyRow copyRow) {
    for (; rows > 0; --rows, to += toStride, from += fromStride) copyRow(to, from);
}

// `Word` bytes at a time: a scalar or a vector register.
template <typename Word>
Word load(const uint8_t* from) {
    Word word;
    std::memcpy(&word, from, sizeof word);
    return word;
}

template <typename Word>
void store(uint8_t* to, const Word& word) {
    std::memcpy(to, &word, sizeof word);
}

using Vector [[gnu::vector_size(16)]] = uint8_t;

// A row of more than `count` × sizeof(Word) and at most twice that many bytes as two
// copies of `count` words, one from each end, overlapping in the middle. Both ends are
// loaded before either is stored: a load just after a store 4 KiB away (rows of both
// pictures often share an offset in their pages) would wait for the store.
template <typename Word, size_t count>
auto twoEnds(size_t rowBytes) {
    return [tail = rowBytes - count * sizeof(Word)](uint8_t* to, const uint8_t* from) {
        std::array<Word, count> head;
        std::array<Word, count> end;
        for (size_t i = 0; i < count; ++i) {
            head[i] = load<Word>(from + i * sizeof(Word));
            end[i] = load<Word>(from + tail + i * sizeof(Word));
        }
        for (size_t i = 0; i < count; ++i) {
            store(to + i * sizeof(Word), head[i]);
            store(to + tail + i * sizeof(Word), end[i]);
        }
    };
}

}  // namespace

void PixelBuffer::copyRows(const PixelSource& source, const PixelRect& rect) {
    const size_t rowBytes = static_cast<size_t>(rect.width) * bytesPerPixel;
    const size_t column = static_cast<size_t>(rect.x) * bytesPerPixel;
    const size_t fromStride = source.stride;
    uint8_t* to = pixels_ + static_cast<size_t>(rect.y) * stride_ + column;
    const uint8_t* from = source.pixels + static_cast<size_t>(rect.y) * fromStride + column;
    // Most paints are small (glyphs, a caret, a cursor's trail): a call into the C
    // library's memcpy for each of their short rows would cost more than the bytes.
    if (rowBytes > 128) {
        eachRow(to, stride_, from, fromStride, rect.height,
                [rowBytes](uint8_t* row, const uint8_t* fromRow) { std::memcpy(row, fromRow, rowBytes); });
    } else if (rowBytes > 64) {
        eachRow(to, stride_, from, fromStride, rect.height, twoEnds<Vector, 4>(rowBytes));
    } else if (rowBytes > 32) {
        eachRow(to, stride_, from, fromStride, rect.height, twoEnds<Vector, 2>(rowBytes));
    } else if (rowBytes > 16) {
        eachRow(to, stride_, from, fromStride, rect.height, twoEnds<Vector, 1>(rowBytes));
    } else if (rowBytes > 8) {
        eachRow(to, stride_, from, fromStride, rect.height, twoEnds<uint64_t, 1>(rowBytes));
    } else {
        // One or two pixels: 4 bytes from each end.
        eachRow(to, stride_, from, fromStride, rect.height, twoEnds<uint32_t, 1>(rowBytes));
    }
}

}  // namespace pelmora
