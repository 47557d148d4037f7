// Secret redaction for the free-text fields of an event before it is stored.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::redaction {

// The text that takes the place of every hidden secret.
inline constexpr std::string_view kRedactedMarker = "***REDACTED***";

// `text` with credentials (sensitive key=value pairs and options, URL passwords and
// sensitive query values, chat webhook paths, vendor tokens, JSON web tokens, the word
// after "Bearer") replaced by kRedactedMarker; every other byte, white space included,
// is kept. Never fails; bytes that are not UTF-8 are carried through unchanged.
std::string redact_secrets(std::string_view text);

// True when `name` (a key, query parameter name or option, leading hyphens allowed)
// names a secret: its ASCII letters and digits, lowercased, contain "secret", "token",
// "password", "passwd", "apikey", "accesskey", "privatekey" or "credential".
bool is_sensitive_name(std::string_view name);

}  // namespace ostrel::redaction
