/*
 * Pins the bytes that CoreError::lower produces: a four-byte big-endian code, followed, for errors
 * that carry text, by a four-byte big-endian byte count and the text. The remaining tests check
 * the message taken from a std::error_code, and that equality looks at the text as well as the
 * kind.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <system_error>

namespace pelmora {
namespace {

using Bytes = std::vector<uint8_t>;

struct LowerCase {
    CoreError error;
    Bytes expected;
};

TEST(CoreErrorTest, LowersToTheBoundaryForm) {
    // An empty text still writes its count: rejected("") gives eight bytes, while closed() ends
    // after its four-byte code.
    const LowerCase cases[] = {
        {CoreError::ice_timeout(), {0, 0, 0, 1}},
        {CoreError::peer_auth(), {0, 0, 0, 3}},
        {CoreError::bad_password(), {0, 0, 0, 4}},
        {CoreError::locked(), {0, 0, 0, 5}},
        {CoreError::closed(), {0, 0, 0, 0x0a}},
        {CoreError::host_busy(), {0, 0, 0, 0x0b}},
        {CoreError::protocol("pake"), {0, 0, 0, 9, 0, 0, 0, 4, 'p', 'a', 'k', 'e'}},
        {CoreError::rejected(""), {0, 0, 0, 6, 0, 0, 0, 0}},
        {CoreError::ice("x"), {0, 0, 0, 2, 0, 0, 0, 1, 'x'}},
        {CoreError::signaling("s"), {0, 0, 0, 7, 0, 0, 0, 1, 's'}},
        // "é" is two bytes: the count is in bytes, not characters.
        {CoreError::io("\xc3\xa9"), {0, 0, 0, 8, 0, 0, 0, 2, 0xc3, 0xa9}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.lower(), c.expected) << c.error.describe();
    }
}

TEST(CoreErrorTest, IoErrorKeepsItsDisplayText) {
    auto ec = std::make_error_code(std::errc::connection_refused);
    CoreError e = CoreError::from_io(ec);
    EXPECT_EQ(e.kind(), CoreError::Kind::Io);
    EXPECT_EQ(e.text(), ec.message());
    // Index 3 is the low byte of the big-endian code.
    EXPECT_EQ(e.lower()[3], 8);
}

TEST(CoreErrorTest, CopiesOwnTheirText) {
    CoreError a = CoreError::rejected("busy");
    CoreError b = a;
    EXPECT_EQ(a, b);
    EXPECT_NE(a, CoreError::rejected("declined"));
    EXPECT_NE(CoreError::closed(), CoreError::host_busy());
}

}  // namespace
}  // namespace pelmora
