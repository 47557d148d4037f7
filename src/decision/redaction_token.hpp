// The rules that redact within one word of a text, and the helpers the reading of
// the whole text (its words, the commands they form, private-key blocks) shares with
// them, the names that hold secrets among them. Internal to the redaction; callers use
// decision/redaction.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "decision/redaction_names.hpp"

namespace ostrel::redaction::detail {

// What the words before a token say about it.
struct Context {
  bool is_value = false;  // the whole token is a credential's value
  // Keep this many leading bytes and hide the rest ("-p<password>", "user:<password>").
  std::optional<std::size_t> hide_after;
};

// One application of the token rules: a secret as a whole, the value the context
// names, then the URL, key=value, JSON member and embedded-secret rules.
std::string redact_token_once(std::string_view token, const Context& context);

// Quotes and brackets: they surround a credential without being part of it.
bool is_enclosing(char c);

// The characters that join two shell words or two list items into one token.
bool is_joiner(char c);

// The end of the value starting at `start`: the next joiner.
std::size_t value_end(std::string_view text, std::size_t start);

// The end of the key=value item starting at `at`: the next joiner or "?".
std::size_t item_end(std::string_view text, std::size_t at);

// Whether `text` holds the marker.
bool has_marker(std::string_view text);

// Length of the separator starting at `text[at]`, 0 when there is none: a White_Space
// character or a zero-width one.
std::size_t whitespace_length(std::string_view text, std::size_t at);

// The previous token as the last command word it ends with ("x;--password" gives
// "--password").
std::string_view last_item(std::string_view token);

// `token` without the quotes and brackets at its ends.
std::string_view stripped_enclosing(std::string_view token);

}  // namespace ostrel::redaction::detail
