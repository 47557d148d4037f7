#include "decision/redaction.hpp"

#include <array>
#include <cstddef>
#include <optional>

namespace ostrel::redaction {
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

// Length of the White_Space character starting at `text[at]`, 0 when there is none.
// Matching the encoded bytes directly is exact for valid UTF-8 and leaves invalid
// bytes inside tokens, where they are copied unchanged.
std::size_t whitespace_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t offset) -> unsigned {
    return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0u;
  };
  const unsigned b0 = byte(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  if (b0 == 0xE1) return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;  // U+3000
  if (b0 == 0xE2) {
    const unsigned b1 = byte(1), b2 = byte(2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000–200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  return 0;
}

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

// Hides the password of "scheme://user:password@host", or a user name that
// is itself a vendor token.
std::optional<std::string> redact_user_information(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto authority_start = scheme_end + 3;
  auto authority_end = text.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  const auto authority = text.substr(authority_start, authority_end - authority_start);
  // The last "@" ends the user information: a host holds none, while a password typed
  // with a bare "@" would otherwise be stored from that "@" on.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const auto user_information = authority.substr(0, at);
  std::string replacement;
  if (const auto colon = user_information.find(':'); colon != std::string_view::npos) {
    replacement.append(user_information.substr(0, colon)).append(":").append(kRedactedMarker);
  } else if (is_vendor_token(user_information) || user_information == kRedactedMarker) {
    // Already the marker: found again, so that the key=value rule leaves the URL alone.
    replacement.append(kRedactedMarker);
  } else {
    return std::nullopt;
  }
  std::string out(text.substr(0, authority_start));
  out.append(replacement).append(text.substr(authority_start + at));
  return out;
}

// Hides the values of sensitive query parameters, keeping the fragment.
std::optional<std::string> redact_query(std::string_view text) {
  const auto question = text.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const auto hash = text.find('#', question + 1);
  const auto query_end = hash == std::string_view::npos ? text.size() : hash;
  const auto query = text.substr(question + 1, query_end - question - 1);

  std::string rebuilt;
  bool changed = false;
  std::size_t start = 0;
  for (;;) {
    const auto amp = query.find('&', start);
    const auto parameter = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (start != 0) rebuilt.push_back('&');
    const auto equals = parameter.find('=');
    if (equals != std::string_view::npos && equals + 1 < parameter.size() &&
        is_sensitive_name(parameter.substr(0, equals))) {
      rebuilt.append(parameter.substr(0, equals + 1)).append(kRedactedMarker);
      changed = true;
    } else {
      rebuilt.append(parameter);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  if (!changed) return std::nullopt;
  std::string out(text.substr(0, question + 1));
  out.append(rebuilt).append(text.substr(query_end));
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
// its own credential with or without a scheme in front.
std::optional<std::string> redact_url(std::string_view token) {
  if (token.find("://") == std::string_view::npos && token.find('?') == std::string_view::npos &&
      token.find(kWebhookAddress) == std::string_view::npos) {
    return std::nullopt;
  }
  // A rule that finds a secret counts as a change even when the secret is already the
  // marker. Outcome updates redact stored rows again, and a URL falling through to the
  // key=value rule would then lose everything after its first "=".
  std::string text(token);
  bool found = false;
  for (auto rule : {redact_user_information, redact_query, redact_webhook}) {
    if (auto next = rule(text)) {
      found = true;
      text = std::move(*next);
    }
  }
  if (!found) return std::nullopt;
  return text;
}

// Quotes and brackets: they surround a credential without being part of it.
bool is_enclosing(char c) {
  return c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' || c == '[' || c == ']' ||
         c == '{' || c == '}' || c == '<' || c == '>';
}

bool is_whole_secret(std::string_view text) {
  return is_vendor_token(text) || is_json_web_token(text);
}

// The token with its leading and trailing quotes and brackets taken off.
std::string_view enclosed(std::string_view token) {
  std::size_t begin = 0;
  std::size_t end = token.size();
  while (begin < end && is_enclosing(token[begin])) ++begin;
  while (end > begin && is_enclosing(token[end - 1])) --end;
  return token.substr(begin, end - begin);
}

bool has_marker(std::string_view text) { return text.find(kRedactedMarker) != std::string_view::npos; }

// Whether the token after `previous` is the value of a credential: the word after
// "Bearer", or after a separate option naming a secret. A previous token holding the
// marker is itself redacted text, and leaves the next token to its own rules.
bool follows_credential_name(std::optional<std::string_view> previous) {
  if (!previous) return false;
  const std::string_view name = enclosed(*previous);
  if (normalised(without_leading_hyphens(name)) == "bearer") return true;
  return name.starts_with('-') && name.find('=') == std::string_view::npos &&
         !has_marker(name) && is_sensitive_name(name);
}

// Every run between quotes and brackets that is a vendor token or a JSON web token
// becomes the marker: `"ghp_…"`, `'eyJ…'` and `{"key":"sk-…"}` hide nothing.
std::string redact_enclosed_secrets(std::string_view token) {
  std::string out;
  std::size_t at = 0;
  while (at < token.size()) {
    if (is_enclosing(token[at])) {
      out.push_back(token[at++]);
      continue;
    }
    const std::size_t start = at;
    while (at < token.size() && !is_enclosing(token[at])) ++at;
    const std::string_view run = token.substr(start, at - start);
    if (is_whole_secret(run)) {
      out.append(kRedactedMarker);
    } else {
      out.append(run);
    }
  }
  return out;
}

// One application of the token rules: a token that is a secret as a whole, or the
// value after a credential's name, becomes the marker; otherwise the URL rules, or
// failing those the key=value rule, and then the enclosed secrets.
std::string redact_token_once(std::string_view token, std::optional<std::string_view> previous) {
  if (is_whole_secret(token) || follows_credential_name(previous)) {
    return std::string(kRedactedMarker);
  }
  if (const std::string_view inner = enclosed(token);
      inner.size() != token.size() && is_whole_secret(inner)) {
    const std::size_t lead = static_cast<std::size_t>(inner.data() - token.data());
    return std::string(token.substr(0, lead))
        .append(kRedactedMarker)
        .append(token.substr(lead + inner.size()));
  }
  std::string text(token);
  if (auto url = redact_url(token)) {
    text = std::move(*url);
  } else if (const auto equals = token.find('=');
             equals != std::string_view::npos && equals + 1 < token.size() &&
             is_sensitive_name(token.substr(0, equals))) {
    text = std::string(token.substr(0, equals + 1)).append(kRedactedMarker);
  }
  return redact_enclosed_secrets(text);
}

// Appends the redacted form of one token; `previous` is the token before it as written.
// Stored rows are redacted again when their outcome is recorded, so the result must be
// its own redaction. One rule's marker can complete what another looks for (a URL
// whose password became the marker is now long enough to pass as a vendor token), so
// the rules run again on their result until it no longer changes; each change puts a
// marker in place of text, and a handful of rounds settles every token.
void append_redacted_token(std::string& out, std::string_view token,
                           std::optional<std::string_view> previous) {
  std::string current = redact_token_once(token, previous);
  if (current == token) {
    out.append(token);
    return;
  }
  for (int round = 0; round < 8; ++round) {
    std::string next = redact_token_once(current, previous);
    if (next == current) break;
    current = std::move(next);
  }
  out.append(current);
}

// The body of every PEM private-key block ("-----BEGIN … PRIVATE KEY-----" up to
// "-----END", or the end of the text) becomes the marker, keeping the white space
// around it; the header and footer lines stay, so the text still shows a key was there.
std::string redact_private_key_blocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  for (;;) {
    const std::size_t begin = text.find(kBegin, search);
    if (begin == std::string_view::npos) break;
    std::size_t label_end = begin + kBegin.size();
    while (label_end < text.size() &&
           ((text[label_end] >= 'A' && text[label_end] <= 'Z') ||
            (text[label_end] >= '0' && text[label_end] <= '9') || text[label_end] == ' ')) {
      ++label_end;
    }
    const std::string_view label = text.substr(begin + kBegin.size(), label_end - begin - kBegin.size());
    if (!(label.ends_with("PRIVATE KEY") || label.ends_with("PRIVATE KEY BLOCK")) ||
        text.substr(label_end, kDashes.size()) != kDashes) {
      search = begin + 1;
      continue;
    }
    const std::size_t body_start = label_end + kDashes.size();
    std::size_t body_end = text.find("-----END", body_start);
    if (body_end == std::string_view::npos) body_end = text.size();
    // The body without the white space at its ends.
    std::size_t first = body_start;
    std::size_t last = body_start;
    for (std::size_t at = body_start; at < body_end;) {
      const std::size_t space = whitespace_length(text.substr(0, body_end), at);
      if (space != 0) {
        at += space;
        continue;
      }
      if (last == body_start) first = at;
      last = ++at;
    }
    if (last != body_start) {
      out.append(text.substr(copied, first - copied)).append(kRedactedMarker);
      copied = last;
    }
    search = body_end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

bool is_sensitive_name(std::string_view name) {
  const std::string normal = normalised(without_leading_hyphens(name));
  for (const auto word : kSensitiveWords) {
    if (normal.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string redact_secrets(std::string_view input) {
  const std::string without_keys = redact_private_key_blocks(input);
  const std::string_view text = without_keys;
  std::string out;
  out.reserve(text.size() + kRedactedMarker.size());
  std::optional<std::string_view> previous;
  std::size_t at = 0;
  while (at < text.size()) {
    if (const auto space = whitespace_length(text, at); space != 0) {
      out.append(text.substr(at, space));
      at += space;
      continue;
    }
    const std::size_t start = at;
    while (at < text.size() && whitespace_length(text, at) == 0) ++at;
    const auto token = text.substr(start, at - start);
    append_redacted_token(out, token, previous);
    previous = token;
  }
  return out;
}

}  // namespace ostrel::redaction
