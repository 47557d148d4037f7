// The rules that redact within one word: vendor tokens and JSON web tokens, URL user
// information and webhook paths, sensitive key=value items and JSON members, and the
// value a context names.
#include "decision/redaction_token.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>

#include "decision/redaction.hpp"
#include "decision/redaction_secret_formats.hpp"

namespace ostrel::redaction::detail {
namespace {

// Host of the chat service's incoming webhooks followed by its path root (25 bytes).
constexpr std::string_view kWebhookAddress = "hooks.slack.com/services/";

// The value with its secret part replaced: the quotes and brackets around it stay, so
// the command keeps its shape; a value that is nothing but those stays as it is. A
// quote closed inside the value stays too, so that the text still closes it
// ("'a b'x" becomes "'***'***"); one never closed does not ("'ab" becomes "***").
std::string hidden_value(std::string_view value) {
  if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
    const auto close = value.find(value[0], 1);
    // A quote the text never closes goes with the value: kept, a later redaction could
    // pair it with another quote and hide a different span.
    if (close == std::string_view::npos) {
      std::size_t end = value.size();
      while (end > 1 && is_enclosing(value[end - 1])) --end;
      if (end == 1) return std::string(value);
      return std::string(kRedactedMarker).append(value.substr(end));
    }
    if (close > 1 && close + 1 < value.size()) {
      return std::string(value.substr(0, 1))
          .append(kRedactedMarker)
          .append(value.substr(close, 1))
          .append(hidden_value(value.substr(close + 1)));
    }
  }
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && is_enclosing(value[begin])) ++begin;
  while (end > begin && is_enclosing(value[end - 1])) --end;
  if (begin == end) return std::string(value);
  return std::string(value.substr(0, begin)).append(kRedactedMarker).append(value.substr(end));
}

// Hides the password of every "scheme://user:password@host" in the token, or a user
// name that is itself a vendor token.
std::optional<std::string> redact_user_information(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  bool found = false;
  for (std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos;
       scheme_end = text.find("://", scheme_end + 3)) {
    const auto authority_start = scheme_end + 3;
    if (authority_start < copied) continue;
    // The authority also ends where a list item does: in "x://db:1;password=a@b" the
    // "@" belongs to the password of the next item, not to this address.
    auto authority_end = text.find_first_of("/?#,;&|`", authority_start);
    if (authority_end == std::string_view::npos) authority_end = text.size();
    const auto authority = text.substr(authority_start, authority_end - authority_start);
    // The last "@" ends the user information: a host holds none, while a password typed
    // with a bare "@" would otherwise be stored from that "@" on.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    const auto user_information = authority.substr(0, at);
    std::string replacement;
    if (const auto colon = user_information.find(':'); colon != std::string_view::npos) {
      replacement.append(user_information.substr(0, colon)).append(":").append(kRedactedMarker);
    } else if (is_vendor_token(user_information) || user_information == kRedactedMarker) {
      // Already the marker: found again, so that a second pass sees the same URL.
      replacement.append(kRedactedMarker);
    } else {
      continue;
    }
    out.append(text.substr(copied, authority_start - copied)).append(replacement);
    copied = authority_start + at;
    found = true;
  }
  if (!found) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Hides the path of a chat incoming-webhook address, which is its credential.
std::optional<std::string> redact_webhook(std::string_view text) {
  const auto found = text.find(kWebhookAddress);
  if (found == std::string_view::npos) return std::nullopt;
  const auto path_start = found + kWebhookAddress.size();
  if (path_start >= text.size()) return std::nullopt;
  std::string out(text.substr(0, path_start));
  out.append(kRedactedMarker);
  return out;
}

// The URL rules, each applied to the previous one's result. The webhook address is
// its own credential with or without a scheme in front. Sensitive query parameters
// are left to the key=value rule, which reads a query's parameters as items.
std::string redact_url(std::string_view token) {
  std::string text(token);
  if (token.find("://") == std::string_view::npos && token.find('?') == std::string_view::npos &&
      token.find(kWebhookAddress) == std::string_view::npos) {
    return text;
  }
  for (auto rule : {redact_user_information, redact_webhook}) {
    if (auto next = rule(text)) text = std::move(*next);
  }
  return text;
}

// A value the working-directory variable may hold: a path or what expands to one. In a
// connection string "PWD=" is the password ("UID=sa;PWD=pw").
bool names_directory(std::string_view value) {
  return value.empty() || value.find_first_of("/~$.\"'`") == 0;
}

// "name:value" written as one word ("x-api-key:k", "password:pw", "--header=X-Token:k"):
// the value of a secret's name is hidden. The name starts the word or follows a quote,
// bracket, "=" or a joiner; an authorization header keeps its scheme for the word rules, and a
// path after the colon is a mount or an address ("secrets:/run/secrets").
std::optional<std::string> redact_named_value(std::string_view token) {
  for (std::size_t colon = token.find(':'); colon != std::string_view::npos;
       colon = token.find(':', colon + 1)) {
    if (colon == 0 || colon + 1 >= token.size()) continue;
    std::size_t start = colon;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(token[start - 1])) != 0 ||
                         token[start - 1] == '_' || token[start - 1] == '-' ||
                         token[start - 1] == '.')) {
      --start;
    }
    if (start == colon || (start > 0 && !is_enclosing(token[start - 1]) &&
                           token[start - 1] != '=' && !is_joiner(token[start - 1]))) {
      continue;
    }
    const std::string_view name = token.substr(start, colon - start);
    if (name.starts_with('-') || normalised(name).ends_with("authorization") ||
        !is_secret_key(name)) {
      continue;
    }
    const std::size_t end = value_end(token, colon + 1);
    const std::string_view value = token.substr(colon + 1, end - colon - 1);
    // ":=" is an assignment, which the word rules read with the value after it.
    if (stripped_enclosing(value).empty() || value.starts_with('/') || value.starts_with('~') ||
        value.starts_with(':') || value.starts_with('=')) {
      continue;
    }
    // The text around it goes through the rules on its own: other items may hold secrets.
    return redact_token_once(token.substr(0, start), Context{})
        .append(token.substr(start, colon + 1 - start))
        .append(hidden_value(value))
        .append(redact_token_once(token.substr(end), Context{}));
  }
  return std::nullopt;
}

// The key=value rule over a token's items ("a=1,TOKEN=x", "AccountName=n;AccountKey=k",
// "https://e.com/x?api_key=k&page=2"): a sensitive key's value is hidden up to the
// next joiner.
std::string redact_key_values(std::string_view text) {
  if (text.find('=') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = item_end(text, at);
    const std::string_view item = text.substr(at, end - at);
    // The key is the text before the first "=", or between two later ones: an option
    // carrying a key=value pair ("--from-literal=password=x", "-e=DB_PASS=x").
    auto equals = item.find('=');
    for (std::size_t key_start = 0; equals != std::string_view::npos;) {
      const std::string_view key = item.substr(key_start, equals - key_start);
      if (is_secret_key(key) || (key == "PWD" && !names_directory(item.substr(equals + 1)))) break;
      key_start = equals + 1;
      equals = item.find('=', key_start);
    }
    if (equals == std::string_view::npos || equals + 1 >= item.size()) {
      out.append(item);
      if (end < text.size()) out.push_back(text[end]);
      at = end + 1;
      continue;
    }
    const std::size_t value_start = at + equals + 1;
    // A "#" does not end it: a password may hold one, and a query's value cannot tell
    // a fragment from it without knowing the text before ("x?a" joined to "TOKEN=b#c").
    const std::size_t end_of_value = value_end(text, value_start);
    out.append(text.substr(at, equals + 1));
    out.append(hidden_value(text.substr(value_start, end_of_value - value_start)));
    at = end_of_value;
    // The joiner after the value starts the next item.
    if (at < text.size() && is_joiner(text[at])) {
      out.push_back(text[at]);
      ++at;
    } else if (at >= text.size()) {
      break;
    }
  }
  return out;
}

// Hides the values of sensitive members of JSON text inside the token:
// {"password":"x"}, {\"auth\":\"x\"} (escaped inside a shell string), {"pin":1234}.
std::string redact_json_members(std::string_view text) {
  if (text.find("\":") == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t colon = text.find("\":"); colon != std::string_view::npos;
       colon = text.find("\":", colon + 2)) {
    if (colon < copied) continue;
    std::size_t key_end = colon;
    if (key_end > 0 && text[key_end - 1] == '\\') --key_end;
    const auto key_quote = text.rfind('"', key_end == 0 ? 0 : key_end - 1);
    if (key_quote == std::string_view::npos || key_quote >= key_end) continue;
    if (!is_secret_key(text.substr(key_quote + 1, key_end - key_quote - 1))) continue;
    std::size_t value_start = colon + 2;
    std::size_t value_end;
    const bool escaped =
        value_start + 1 < text.size() && text[value_start] == '\\' && text[value_start + 1] == '"';
    if (escaped || (value_start < text.size() && text[value_start] == '"')) {
      value_start += escaped ? 2 : 1;
      value_end = text.find('"', value_start);
      if (value_end == std::string_view::npos) value_end = text.size();
      if (escaped && value_end > value_start && value_end < text.size() &&
          text[value_end - 1] == '\\') {
        --value_end;
      }
    } else {
      value_end = text.find_first_of(",}]", value_start);
      if (value_end == std::string_view::npos) value_end = text.size();
    }
    if (value_end <= value_start) continue;
    out.append(text.substr(copied, value_start - copied)).append(kRedactedMarker);
    copied = value_end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// A delimiter between the runs that are tested as whole secrets: quotes, brackets,
// joiners and the punctuation of addresses and assignments. No vendor token or JSON
// web token holds one.
bool is_run_delimiter(char c) {
  return is_enclosing(c) || is_joiner(c) || c == '/' || c == ':' || c == '=' || c == '?' ||
         c == '#' || c == '@';
}

// Every run between delimiters that is a vendor token or a JSON web token becomes the
// marker: `"ghp_…"`, `key=AIza…`, `https://host/ghp_…` and `session=eyJ…;` hide nothing.
std::string redact_embedded_secrets(std::string_view token) {
  std::string out;
  std::size_t at = 0;
  while (at < token.size()) {
    if (is_run_delimiter(token[at])) {
      out.push_back(token[at++]);
      continue;
    }
    const std::size_t start = at;
    while (at < token.size() && !is_run_delimiter(token[at])) ++at;
    const std::string_view run = token.substr(start, at - start);
    if (is_whole_secret(run)) {
      out.append(kRedactedMarker);
    } else {
      out.append(run);
    }
  }
  return out;
}

}  // namespace

// Length of the separator starting at `text[at]`, 0 when there is none: a White_Space
// character, or a zero-width one ("Bearer\u200Bxyz" is two words to a reader, and to
// a server that strips it). Matching the encoded bytes directly is exact for valid
// UTF-8 and leaves invalid bytes inside tokens, where they are copied unchanged.
std::size_t whitespace_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t offset) -> unsigned {
    return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0u;
  };
  const unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 < 0x80) return 0;
  if (b0 == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (b0 == 0xE1) return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;  // U+3000
  if (b0 == 0xEF) return byte(1) == 0xBB && byte(2) == 0xBF ? 3 : 0;  // U+FEFF
  if (b0 == 0xE2) {
    const unsigned b1 = byte(1), b2 = byte(2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8D) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000–200D, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && (b2 == 0x9F || b2 == 0xA0)) return 3;  // U+205F, U+2060
  }
  return 0;
}

// The previous token as the last command word it ends with: "x;--password" and
// "a&&Bearer" name the same value as "--password" and "Bearer" do.
std::string_view last_item(std::string_view token) {
  std::size_t at = token.size();
  while (at > 0 && !is_joiner(token[at - 1])) --at;
  return token.substr(at);
}

std::string_view stripped_enclosing(std::string_view token) {
  std::size_t begin = 0;
  std::size_t end = token.size();
  while (begin < end && is_enclosing(token[begin])) ++begin;
  while (end > begin && is_enclosing(token[end - 1])) --end;
  return token.substr(begin, end - begin);
}

// Quotes and brackets: they surround a credential without being part of it.
bool is_enclosing(char c) {
  return c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' || c == '[' || c == ']' ||
         c == '{' || c == '}' || c == '<' || c == '>';
}

// The characters that join two shell words or two list items into one token.
bool is_joiner(char c) { return c == ',' || c == ';' || c == '&' || c == '|' || c == '`'; }

// The end of the value starting at `start`: the next joiner, as an unquoted ";" or "|"
// ends a shell word and a "," ends a list item. Quotes are paired only between
// joiners, so that the words after a joiner are read alike whatever came before it.
std::size_t value_end(std::string_view text, std::size_t start) {
  while (start < text.size() && !is_joiner(text[start])) ++start;
  return start;
}

// The end of the key=value item starting at `at`: the next joiner or "?" (a query's
// parameters are items of their own, "&" being a joiner).
std::size_t item_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !is_joiner(text[at]) && text[at] != '?') ++at;
  return at;
}

bool has_marker(std::string_view text) {
  return text.find(kRedactedMarker) != std::string_view::npos;
}

// One application of the token rules: a token that is a secret as a whole, or the
// value after a credential's name, is hidden (its quotes and brackets kept); otherwise
// the URL rules, then the key=value rule on what they left, the JSON members, and
// the secrets embedded between delimiters.
std::string redact_token_once(std::string_view token, const Context& context) {
  // Each command word or list item joined into the token ("x;ghp_…", or the token
  // alone) that is a secret as a whole: the other rules see the result in the next round.
  {
    std::string items;
    bool found = false;
    std::size_t at = 0;
    while (at <= token.size()) {
      std::size_t end = at;
      while (end < token.size() && !is_joiner(token[end])) ++end;
      const std::string_view item = token.substr(at, end - at);
      // The quotes and brackets around it stay: "ghp_…\"" keeps its closing quote.
      std::size_t begin = 0;
      std::size_t finish = item.size();
      while (begin < finish && is_enclosing(item[begin])) ++begin;
      while (finish > begin && is_enclosing(item[finish - 1])) --finish;
      if (begin < finish && is_whole_secret(item.substr(begin, finish - begin))) {
        items.append(item.substr(0, begin)).append(kRedactedMarker).append(item.substr(finish));
        found = true;
      } else {
        items.append(item);
      }
      if (end < token.size()) items.push_back(token[end]);
      at = end + 1;
    }
    if (found) return items;
  }
  if (context.is_value || context.hide_after) {
    // The value ends at a joiner; what follows is read with no context.
    // The text before the value goes through the rules on its own: an option or user
    // name there may be a token itself.
    const std::size_t start = std::min(context.hide_after.value_or(0), token.size());
    const std::size_t end = value_end(token, start);
    return (start == 0 ? std::string() : redact_token_once(token.substr(0, start), Context{}))
        .append(hidden_value(token.substr(start, end - start)))
        .append(redact_token_once(token.substr(end), Context{}));
  }
  if (auto named = redact_named_value(token)) return *named;
  std::string text = redact_url(token);
  text = redact_key_values(text);
  text = redact_json_members(text);
  return redact_embedded_secrets(text);
}

}  // namespace ostrel::redaction::detail
