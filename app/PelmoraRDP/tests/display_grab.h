#pragma once
// Reads what an X display shows, for comparing a session's pictures with it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::test {

// The top-left width × height pixels of the display's screen as 0xRRGGBB, rows packed;
// nothing when the display cannot be opened or read.
std::optional<std::vector<uint32_t>> grabDisplay(const std::string& display, int width, int height);

}  // namespace pelmora::test
