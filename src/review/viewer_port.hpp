// The viewer's port option.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::viewer {

// The port written in `text` (an optional "+", then decimal digits, 1 to 65535).
// Fails with "invalid viewer port `{text}`; expected 1-65535"; any zero ("0", "00",
// "+0") fails naming `0`.
tl::expected<std::uint16_t, std::string> parse_viewer_port(std::string_view text);

}  // namespace ostrel::viewer
