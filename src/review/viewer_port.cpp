/*
 * Checks a port number given as text and narrows it to 16 bits.
 */
#include "review/viewer_port.hpp"

#include "model/decimal.hpp"

namespace ostrel::viewer {

tl::expected<std::uint16_t, std::string> parse_viewer_port(std::string_view text) {
  const auto value = text::parse_unsigned_decimal(text);
  if (value && *value == 0)
    return tl::unexpected(std::string("invalid viewer port `0`; expected 1-65535"));
  // The range is tested before the cast, which would turn 65536 into 0.
  if (!value || *value > 65535) {
    return tl::unexpected("invalid viewer port `" + std::string(text) + "`; expected 1-65535");
  }
  return static_cast<std::uint16_t>(*value);
}

}  // namespace ostrel::viewer
