// The rules that redact within one word: vendor tokens and JSON web tokens, URL user
// information and webhook paths, sensitive key=value items and JSON members, and the
// value a context names.
#include "decision/redaction_token.hpp"

#include <array>
#include <cstddef>
#include <optional>

#include "decision/redaction.hpp"

namespace ostrel::redaction::detail {
namespace {

struct VendorToken {
  std::string_view prefix;
  std::size_t minimum_length;
};

// Vendors' published token prefixes. A token matching several rows (an Anthropic key
// also starts with "sk-") is redacted as soon as one row's minimum length is met.
constexpr std::array<VendorToken, 25> kVendorTokens{{
    {"AKIA", 20},         // AWS access key id
    {"sk-ant-", 24},      // Anthropic API key
    {"sk-", 20},          // OpenAI-style secret key
    {"sk_live_", 20},     // Stripe live secret key
    {"rk_live_", 20},     // Stripe live restricted key
    {"sk_test_", 20},     // Stripe test secret key
    {"rk_test_", 20},     // Stripe test restricted key
    {"hf_", 20},          // Hugging Face access token
    {"xapp-", 20},        // Slack app-level token
    {"npm_", 20},         // npm access token
    {"ghp_", 20},         // GitHub personal access token (classic)
    {"gho_", 20},         // GitHub OAuth access token
    {"ghs_", 20},         // GitHub server-to-server token
    {"ghr_", 20},         // GitHub refresh token
    {"ghu_", 20},         // GitHub user-to-server token
    {"github_pat_", 24},  // GitHub fine-grained personal access token
    {"glpat-", 20},       // GitLab personal access token
    {"xoxb-", 15},        // Slack bot token
    {"xoxp-", 15},        // Slack user token
    {"xoxa-", 15},        // Slack workspace access token
    {"xoxr-", 15},        // Slack refresh token
    {"xoxs-", 15},        // Slack session token
    {"AIza", 30},         // Google API key
    {"ya29.", 20},        // Google OAuth 2.0 access token
    {"SG.", 50},          // SendGrid API key
}};

constexpr std::array<std::string_view, 8> kSensitiveWords{
    "secret", "token", "password", "passwd", "apikey", "accesskey", "privatekey", "credential",
};

// Host of the chat service's incoming webhooks followed by its path root (25 bytes).
constexpr std::string_view kWebhookAddress = "hooks.slack.com/services/";

bool is_vendor_token(std::string_view token) {
  for (const auto& row : kVendorTokens) {
    if (token.size() >= row.minimum_length && token.starts_with(row.prefix)) return true;
  }
  return false;
}

bool is_jwt_part_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_json_web_token(std::string_view token) {
  if (token.size() < 20 || !token.starts_with("eyJ")) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = token.find('.', start);
    const auto part = token.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (const char c : part) {
      if (!is_jwt_part_char(c)) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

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
    auto authority_end = text.find_first_of("/?#", authority_start);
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
    const auto equals = item.find('=');
    if (equals == std::string_view::npos || equals + 1 >= item.size() ||
        !is_secret_key(item.substr(0, equals))) {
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

bool is_whole_secret(std::string_view text) {
  return is_vendor_token(text) || is_json_web_token(text);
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

std::string_view without_leading_hyphens(std::string_view name) {
  const auto start = name.find_first_not_of('-');
  return start == std::string_view::npos ? std::string_view{} : name.substr(start);
}

// The ASCII letters and digits of `name`, lowercased; everything else dropped.
std::string normalised(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

// A key whose value is a secret: a sensitive name, or one of the short names that
// hold one in connection strings, SAS addresses and registry configs ("AccountKey=",
// "sig=", "auth":).
bool is_secret_key(std::string_view name) {
  if (is_sensitive_name(name)) return true;
  const std::string normal = normalised(without_leading_hyphens(name));
  return normal == "accountkey" || normal == "sig" || normal == "auth";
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
      if (is_whole_secret(item)) {
        items.append(kRedactedMarker);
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
    const std::size_t start = context.hide_after.value_or(0);
    const std::size_t end = value_end(token, start);
    return std::string(token.substr(0, start))
        .append(hidden_value(token.substr(start, end - start)))
        .append(redact_token_once(token.substr(end), Context{}));
  }
  std::string text = redact_url(token);
  text = redact_key_values(text);
  text = redact_json_members(text);
  return redact_embedded_secrets(text);
}

}  // namespace ostrel::redaction::detail

namespace ostrel::redaction {

bool is_sensitive_name(std::string_view name) {
  const std::string normal = detail::normalised(detail::without_leading_hyphens(name));
  for (const auto word : detail::kSensitiveWords) {
    if (normal.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ostrel::redaction
