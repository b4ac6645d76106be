/*
 * Reads hand-written byte buffers through BufferReader and checks values, error texts and the
 * bytes remaining. Each successful read moves the position forward, so the order of calls must
 * follow the layout of the buffer. A failed read leaves the position where it was, which lets a
 * test try another read on the same bytes. finish() succeeds once nothing is left.
 */
#include "base/buffer_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmora {
namespace {

using Bytes = std::vector<uint8_t>;

// The fields lie end to end without padding, so one read of the wrong width would shift every
// value after it.
TEST(BufferReaderTest, ReadsBigEndianIntegersOfEveryWidth) {
    const Bytes buffer = {
        0xfe,                                            // u8
        0xfe,                                            // i8
        0x12, 0x34,                                      // u16
        0xde, 0xad, 0xbe, 0xef,                          // u32
        0xff, 0xff, 0xff, 0xfe,                          // i32
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // u64
        0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // i64
        0x00, 0x02,                                      // two booleans
    };
    BufferReader r(buffer);
    EXPECT_EQ(*r.read_u8(), 0xfe);
    // The same byte as before, now signed: 0xfe is 254 - 256 = -2.
    EXPECT_EQ(*r.read_i8(), -2);
    EXPECT_EQ(*r.read_u16(), 0x1234);
    EXPECT_EQ(*r.read_u32(), 0xdeadbeefu);
    EXPECT_EQ(*r.read_i32(), -2);
    EXPECT_EQ(*r.read_u64(), 0x0102030405060708u);
    EXPECT_EQ(*r.read_i64(), INT64_MIN);
    EXPECT_FALSE(*r.read_bool());
    EXPECT_TRUE(*r.read_bool());  // anything but 0 is true
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(r.finish().ok());
}

TEST(BufferReaderTest, ShortReadsFailWithoutConsuming) {
    const Bytes buffer = {0, 0, 0, 0, 0, 0, 0};
    BufferReader r(buffer);
    EXPECT_EQ(r.read_u64().error(), CoreError::protocol("not enough bytes remaining in buffer (7 < 8)"));
    EXPECT_EQ(r.remaining(), 7u);
    EXPECT_EQ(r.read_bytes(8).error(), CoreError::protocol("not enough bytes remaining in buffer (7 < 8)"));
    // Takes four of the seven bytes, so the next four-byte read finds three.
    EXPECT_EQ(r.read_i32().value(), 0);
    EXPECT_EQ(r.read_i32().error(), CoreError::protocol("not enough bytes remaining in buffer (3 < 4)"));
    EXPECT_EQ(r.finish().error(), CoreError::protocol("junk data left in buffer after lifting (count: 3)"));
    // finish() reported the three bytes without consuming them, so they can still be read.
    EXPECT_EQ(r.read_bytes(3)->size(), 3u);
    EXPECT_EQ(r.read_u8().error(), CoreError::protocol("not enough bytes remaining in buffer (0 < 1)"));
    EXPECT_TRUE(r.finish().ok());
}

// An accepted case has a text and an empty fault; a refused one has no text and the expected
// message.
struct TextCase {
    Bytes buffer;
    std::optional<std::string> text;
    std::string fault;
};

TEST(BufferReaderTest, ReadsCountedUtf8Texts) {
    // The count is a signed big-endian 32-bit number of bytes, not characters: 0xc3 0xa9 is one
    // character with count 2. 0xfffffffe is -2 and out of range, while 0x7fffffff is a valid count
    // that fails for lack of bytes. The last three rows are an impossible byte, a cut-off sequence
    // and an encoded surrogate.
    const TextCase cases[] = {
        {{0, 0, 0, 0}, "", ""},
        {{0, 0, 0, 2, 'h', 'i'}, "hi", ""},
        {{0, 0, 0, 2, 0xc3, 0xa9}, "\xc3\xa9", ""},
        {{0, 0, 0, 3, 'h', 'i'}, std::nullopt, "not enough bytes remaining in buffer (2 < 3)"},
        {{0, 0, 0}, std::nullopt, "not enough bytes remaining in buffer (3 < 4)"},
        {{0xff, 0xff, 0xff, 0xfe, 'h'}, std::nullopt, "out of range integral type conversion attempted"},
        {{0x7f, 0xff, 0xff, 0xff, 'h'},
         std::nullopt,
         "not enough bytes remaining in buffer (1 < 2147483647)"},
        {{0, 0, 0, 1, 0xff}, std::nullopt, "invalid UTF-8 in text"},
        {{0, 0, 0, 1, 0xc3}, std::nullopt, "invalid UTF-8 in text"},
        {{0, 0, 0, 3, 0xed, 0xa0, 0x80}, std::nullopt, "invalid UTF-8 in text"},
    };
    for (const auto& c : cases) {
        BufferReader r(c.buffer);
        auto text = r.read_string();
        if (c.text) {
            ASSERT_TRUE(text.ok()) << text.error().describe();
            EXPECT_EQ(*text, *c.text);
            EXPECT_EQ(r.remaining(), 0u);
        } else {
            ASSERT_FALSE(text.ok()) << c.fault;
            EXPECT_EQ(text.error(), CoreError::protocol(c.fault));
            // Even the four count bytes are given back when the text after them is refused.
            EXPECT_EQ(r.remaining(), c.buffer.size()) << c.fault;  // nothing consumed
        }
    }
}

TEST(BufferReaderTest, ReadsByteStringsAndOptionTags) {
    // A byte string of two bytes, followed by three option tags: 0 for absent, 1 for present and
    // 2, which is refused.
    const Bytes buffer = {0, 0, 0, 2, 0xff, 0x00, 0, 1, 2};
    BufferReader r(buffer);
    EXPECT_EQ(*r.read_byte_string(), (Bytes{0xff, 0x00}));  // bytes are not checked as text
    EXPECT_FALSE(*r.read_option_tag());
    EXPECT_TRUE(*r.read_option_tag());
    EXPECT_EQ(r.read_option_tag().error(), CoreError::protocol("unexpected tag byte for optional value: 2"));
    EXPECT_EQ(r.remaining(), 1u);

    // As a signed number this count is negative, the lowest 32-bit value.
    const Bytes negative = {0x80, 0, 0, 0};
    BufferReader n(negative);
    EXPECT_EQ(n.read_byte_string().error(),
              CoreError::protocol("out of range integral type conversion attempted"));
    // Reads the same four bytes again, which works because the failed call before it consumed
    // nothing.
    EXPECT_EQ(n.read_count().error(), CoreError::protocol("out of range integral type conversion attempted"));
    EXPECT_EQ(n.remaining(), 4u);
}

}  // namespace
}  // namespace pelmora
