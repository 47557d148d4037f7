// The check every TOML text the product writes passes before it replaces a file: neither
// toml++'s formatter nor one of our renderers is trusted to have written what it meant,
// and a file that would not read back is better left as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace ostrel::config {

// The forms the product writes TOML in through toml++'s formatter: basic strings only,
// never literal or multi-line ones, no indentation, integers in the base they were read in.
inline constexpr toml::format_flags kTomlWriteFlags =
    toml::format_flags::allow_unicode_strings | toml::format_flags::allow_binary_integers |
    toml::format_flags::allow_octal_integers | toml::format_flags::allow_hexadecimal_integers;

// Nothing when `text` parses to exactly `expected`; otherwise why not: the parser's
// fault, or that it reads back as another document.
std::optional<std::string> toml_readback_fault(std::string_view text, const toml::table& expected);

}  // namespace ostrel::config
