// Decimal numbers as the command line and the viewer accept them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::text {

// `word` read as an unsigned decimal: an optional single leading "+", then one or more
// ASCII digits and nothing else. Nothing when the form is wrong or the value does not
// fit in 64 bits. Leading zeros are allowed ("007" is 7).
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view word);

}  // namespace ostrel::text
