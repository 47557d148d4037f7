/*
 * Parses TOML text again and compares it with the intended table, turning a mismatch or a parse
 * exception into a reason.
 */
#include "model/toml_readback.hpp"

namespace ostrel::config {

std::optional<std::string> toml_readback_fault(std::string_view text,
                                               const toml::table& expected) {
  try {
    const toml::table read = toml::parse(text);
    // Parsed values are compared, so comments and spacing in the text cause no mismatch.
    if (read != expected) return std::string("it reads back as another document");
  } catch (const toml::parse_error& error) {
    return "it does not read back (" + std::string(error.description()) + ")";
  }
  return std::nullopt;
}

}  // namespace ostrel::config
