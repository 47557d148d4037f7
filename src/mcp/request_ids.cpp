/*
 * Turns JSON-RPC ids into text keys, so that an answer can be looked up among the pending
 * requests. Numbers pass through double and one formatter, which gives every spelling of a value
 * the same key; strings keep their text under a different prefix, so the number 1 and the string
 * "1" stay apart. An answer's string id gets a second, numeric key when the JavaScript number
 * reader accepts it. Nothing here keeps state.
 */
#include "mcp/request_ids.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "model/text.hpp"

namespace ostrel::mcp_proxy {
namespace {

using strict_json::Kind;
using strict_json::Node;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string number_key(double value) {
  // JSON has no infinity and dump() would write null for both signs, so they get keys of their
  // own.
  if (std::isinf(value)) return value > 0 ? "n:inf" : "n:-inf";
  // JavaScript's maps hold 0 and -0 as one key.
  if (value == 0) value = 0;
  return "n:" + nlohmann::json(value).dump();
}

// JavaScript trims White_Space, line terminators and U+FEFF, but not U+0085.
std::string_view js_trim(std::string_view text) {
  for (;;) {
    const std::string_view trimmed = text::trim(text);
    std::string_view rest = trimmed;
    if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
    if (rest.ends_with(kByteOrderMark)) rest.remove_suffix(kByteOrderMark.size());
    // Stops once a pass removes nothing; white space and marks may alternate, so stripping one can
    // expose the other.
    if (rest.size() == text.size()) return text;
    text = rest;
  }
}

std::optional<double> radix_integer(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  double value = 0;
  for (const char c : digits) {
    const int digit = text::hex_digit_value(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    // Accumulates in double, so long digit strings round or reach infinity instead of wrapping;
    // "0x1F" gives 1 * 16 + 15 = 31.
    value = value * base + digit;
  }
  return value;
}

}  // namespace

std::optional<double> js_string_number(std::string_view text) {
  text = js_trim(text);
  if (text.empty()) return 0.0;
  // A bare "0x", or a sign before the prefix, falls through to the decimal grammar, which rejects
  // the letter.
  if (text.size() > 2 && text[0] == '0') {
    const char radix = static_cast<char>(text[1] | 0x20);
    if (radix == 'x') return radix_integer(text.substr(2), 16);
    if (radix == 'o') return radix_integer(text.substr(2), 8);
    if (radix == 'b') return radix_integer(text.substr(2), 2);
  }
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == "Infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  // The decimal grammar: digits with an optional fraction, or a fraction alone, then an
  // optional exponent. from_chars reads more (inf, nan, hex floats), so check first.
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t start = at;
    while (at < body.size() && body[at] >= '0' && body[at] <= '9') ++at;
    return at - start;
  };
  std::size_t mantissa = digits();
  if (at < body.size() && body[at] == '.') {
    ++at;
    mantissa += digits();
  }
  // Counts digits on both sides of the point: "5." and ".5" pass, while "." and a lone sign fail.
  if (mantissa == 0) return std::nullopt;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) ++at;
    if (digits() == 0) return std::nullopt;
  }
  if (at != body.size()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Past the range on either side: zero for a negative exponent or a zero integer
    // part, else infinity.
    const auto exponent = body.find_first_of("eE");
    // npos is the largest value, so min picks whichever of point and exponent comes first, or the
    // whole body.
    const std::string_view whole = body.substr(0, std::min(exponent, body.find('.')));
    const bool tiny = (exponent != std::string_view::npos && body[exponent + 1] == '-') ||
                      whole.find_first_not_of('0') == std::string_view::npos;
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (error != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::string> request_key(const Node& id) {
  switch (id.kind) {
    case Kind::Unsigned:
      // Integers above 2^53 round as they do in JavaScript: 9007199254740993 shares the key of
      // 9007199254740992.
      return number_key(static_cast<double>(id.unsigned_value));
    case Kind::Negative:
      return number_key(static_cast<double>(id.negative_value));
    case Kind::Float:
      return number_key(id.float_value);
    case Kind::String:
      return "s:" + id.text;
    default:
      return std::nullopt;
  }
}

std::vector<std::string> answer_keys(const Node& id) {
  std::vector<std::string> keys;
  // Order matters, because record_answer takes the first pending match: "1" tries "s:1" before
  // "n:1.0".
  if (auto exact = request_key(id)) keys.push_back(std::move(*exact));
  if (id.kind == Kind::String) {
    if (const auto number = js_string_number(id.text)) keys.push_back(number_key(*number));
  }
  return keys;
}

}  // namespace ostrel::mcp_proxy
