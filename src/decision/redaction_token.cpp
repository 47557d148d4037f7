// The rules that redact within one word: vendor tokens and JSON web tokens, URL user
// information and webhook paths, sensitive key=value items and JSON members, and the
// value a context names.
#include "decision/redaction_token.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <optional>

#include "decision/redaction.hpp"

namespace ostrel::redaction::detail {
namespace {

struct VendorToken {
  std::string_view prefix;
  std::size_t minimum_length;
  // The minimum length's bytes after the prefix must be capital letters or digits: the
  // prefix is a common word ("ASIA_PACIFIC_REGION").
  bool upper_alphanumeric = false;
};

// Vendors' published token prefixes. A token matching several rows (an Anthropic key
// also starts with "sk-") is redacted as soon as one row's minimum length is met. The
// minimum leaves room for at least a dozen characters after the prefix, so that words
// that merely begin alike ("sk-learn", "hvs.log") stay.
constexpr std::array<VendorToken, 69> kVendorTokens{{
    {"AKIA", 20},              // AWS access key id
    {"ASIA", 20, true},        // AWS temporary access key id
    {"sk-ant-", 24},           // Anthropic API key
    {"sk-", 20},               // OpenAI-style secret key (also sk-proj-, sk-svcacct-)
    {"sk_live_", 20},          // Stripe live secret key
    {"rk_live_", 20},          // Stripe live restricted key
    {"sk_test_", 20},          // Stripe test secret key
    {"rk_test_", 20},          // Stripe test restricted key
    {"whsec_", 20},            // Stripe webhook signing secret
    {"hf_", 20},               // Hugging Face access token
    {"xapp-", 20},             // Slack app-level token
    {"npm_", 20},              // npm access token
    {"ghp_", 20},              // GitHub personal access token (classic)
    {"gho_", 20},              // GitHub OAuth access token
    {"ghs_", 20},              // GitHub server-to-server token
    {"ghr_", 20},              // GitHub refresh token
    {"ghu_", 20},              // GitHub user-to-server token
    {"github_pat_", 24},       // GitHub fine-grained personal access token
    {"glpat-", 20},            // GitLab personal access token
    {"gldt-", 20},             // GitLab deploy token
    {"glptt-", 20},            // GitLab pipeline trigger token
    {"glrt-", 20},             // GitLab runner token
    {"glcbt-", 20},            // GitLab CI/CD job token
    {"glimt-", 20},            // GitLab incoming mail token
    {"glft-", 20},             // GitLab feed token
    {"gloas-", 20},            // GitLab OAuth application secret
    {"GR1348941", 24},         // GitLab runner registration token
    {"xoxb-", 15},             // Slack bot token
    {"xoxp-", 15},             // Slack user token
    {"xoxa-", 15},             // Slack workspace access token
    {"xoxr-", 15},             // Slack refresh token
    {"xoxs-", 15},             // Slack session token
    {"xoxe.", 15},             // Slack rotating token
    {"xoxe-", 15},             // Slack rotating refresh token
    {"AIza", 30},              // Google API key
    {"ya29.", 20},             // Google OAuth 2.0 access token
    {"GOCSPX-", 24},           // Google OAuth client secret
    {"SG.", 50},               // SendGrid API key
    {"hvs.", 20},              // HashiCorp Vault service token
    {"hvb.", 20},              // HashiCorp Vault batch token
    {"hvr.", 20},              // HashiCorp Vault recovery token
    {"dckr_pat_", 24},         // Docker Hub personal access token
    {"dckr_oat_", 24},         // Docker Hub organisation access token
    {"pypi-", 24},             // PyPI API token
    {"dop_v1_", 24},           // DigitalOcean personal access token
    {"doo_v1_", 24},           // DigitalOcean OAuth token
    {"dor_v1_", 24},           // DigitalOcean refresh token
    {"shpat_", 20},            // Shopify access token
    {"shpss_", 20},            // Shopify shared secret
    {"shpca_", 20},            // Shopify custom app token
    {"shppa_", 20},            // Shopify private app token
    {"ATATT3", 24},            // Atlassian API token
    {"ATBB", 24},              // Bitbucket app password
    {"dapi", 36},              // Databricks access token
    {"lin_api_", 24},          // Linear API key
    {"PMAK-", 24},             // Postman API key
    {"glsa_", 24},             // Grafana service account token
    {"glc_", 24},              // Grafana Cloud token
    {"NRAK-", 24},             // New Relic user key
    {"sntrys_", 24},           // Sentry organisation token
    {"sntryu_", 24},           // Sentry user token
    {"dp.pt.", 24},            // Doppler personal token
    {"dp.st.", 24},            // Doppler service token
    {"pul-", 24},              // Pulumi access token
    {"tskey-", 20},            // Tailscale key
    {"ops_eyJ", 40},           // 1Password service account token
    {"AGE-SECRET-KEY-1", 32},  // age private key
    {"sbp_", 24},              // Supabase access token
    {"r8_", 20},               // Replicate API token
}};

constexpr std::array<std::string_view, 8> kSensitiveWords{
    "secret", "token", "password", "passwd", "apikey", "accesskey", "privatekey", "credential",
};

// Host of the chat service's incoming webhooks followed by its path root (25 bytes).
constexpr std::string_view kWebhookAddress = "hooks.slack.com/services/";

// The first bytes of the prefixes, and the shortest minimum: most words are turned
// away by these two before any prefix is compared.
constexpr std::array<bool, 256> kVendorFirstBytes = [] {
  std::array<bool, 256> first{};
  for (const auto& row : kVendorTokens) first[static_cast<unsigned char>(row.prefix[0])] = true;
  return first;
}();
constexpr std::size_t kShortestVendorToken = [] {
  std::size_t shortest = kVendorTokens[0].minimum_length;
  for (const auto& row : kVendorTokens) shortest = std::min(shortest, row.minimum_length);
  return shortest;
}();

bool is_vendor_token(std::string_view token) {
  if (token.size() < kShortestVendorToken ||
      !kVendorFirstBytes[static_cast<unsigned char>(token[0])]) {
    return false;
  }
  for (const auto& row : kVendorTokens) {
    if (token.size() < row.minimum_length || !token.starts_with(row.prefix)) continue;
    if (!row.upper_alphanumeric) return true;
    const auto tail = token.substr(row.prefix.size(), row.minimum_length - row.prefix.size());
    if (std::all_of(tail.begin(), tail.end(),
                    [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); })) {
      return true;
    }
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
// bracket or "="; an authorization header keeps its scheme for the word rules, and a
// path after the colon is a mount or an address ("secrets:/run/secrets").
std::optional<std::string> redact_named_value(std::string_view token) {
  const auto colon = token.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= token.size()) {
    return std::nullopt;
  }
  std::size_t start = colon;
  while (start > 0 && (std::isalnum(static_cast<unsigned char>(token[start - 1])) != 0 ||
                       token[start - 1] == '_' || token[start - 1] == '-' ||
                       token[start - 1] == '.')) {
    --start;
  }
  if (start == colon || (start > 0 && !is_enclosing(token[start - 1]) && token[start - 1] != '=')) {
    return std::nullopt;
  }
  const std::string_view name = token.substr(start, colon - start);
  if (name.starts_with('-') || normalised(name).ends_with("authorization") || !is_secret_key(name)) {
    return std::nullopt;
  }
  const std::size_t end = value_end(token, colon + 1);
  const std::string_view value = token.substr(colon + 1, end - colon - 1);
  if (stripped_enclosing(value).empty() || value.starts_with('/') || value.starts_with('~') ||
      value.starts_with(':')) {
    return std::nullopt;
  }
  return std::string(token.substr(0, colon + 1))
      .append(hidden_value(value))
      .append(redact_token_once(token.substr(end), Context{}));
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

namespace {

// The last word of a name, lowercased, and how many words it has: words are runs of
// ASCII letters and digits, also cut where a small letter meets a capital ("dbPass").
struct LastWord {
  std::string word;
  std::string before;  // the word before it, lowercased; empty for a one-word name
  std::size_t count = 0;
};

LastWord last_word(std::string_view name) {
  LastWord found;
  std::string current;
  const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto end_word = [&] {
    if (current.empty()) return;
    found.before = std::move(found.word);
    found.word = std::move(current);
    current.clear();
    ++found.count;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool digit = c >= '0' && c <= '9';
    if (!is_lower(c) && !is_upper(c) && !digit) {
      end_word();
      continue;
    }
    if (is_upper(c) && i > 0 && is_lower(name[i - 1])) end_word();
    current.push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
  }
  end_word();
  return found;
}

}  // namespace

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// An option whose value is a secret: a sensitive name, or one that names a password,
// passphrase, cookie or authorization in its own words ("--passphrase", "-storepass",
// "--db-pass", "-pw", "--cookie", "--auth", "--oauth2-bearer").
bool is_secret_option(std::string_view name) {
  const LastWord last = last_word(name);
  // A switch that reads the secret from standard input takes no value.
  if (last.word == "stdin") return false;
  if (is_sensitive_name(name)) return true;
  // Where a secret is read from, not the secret: "--passphrase-file", "--pass-fd".
  if (is_one_of(last.word, {"file", "fd", "env", "path", "dir", "cmd", "command", "helper",
                            "prompt", "type", "length", "policy"})) {
    return false;
  }
  const std::string normal = normalised(without_leading_hyphens(name));
  if (normal.find("passphrase") != std::string::npos) return true;
  if (normal.ends_with("pass") && !normal.ends_with("bypass")) return true;
  // The working directories are not passwords ("PWD", "OLDPWD"); an option or a key
  // not written as that variable is ("--pwd", "Pwd=" in a connection string).
  if (normal == "pwd") {
    return name.starts_with('-') || std::any_of(name.begin(), name.end(), [](char c) {
             return c >= 'a' && c <= 'z';
           });
  }
  if (normal.ends_with("pwd") && normal != "oldpwd") return true;
  return is_one_of(last.word,
                   {"pw", "auth", "authorization", "bearer", "cookie", "cookies", "jwt", "netrc"});
}

// A key whose value is a secret: a secret option's name, one of the short names that
// hold one in connection strings, SAS addresses and registry configs ("AccountKey=",
// "sig=", "auth":), or a name whose last word says key, session or DSN after another
// word ("OPENAI_KEY", "BW_SESSION", "SENTRY_DSN"), unless that key is an index or a
// public one.
bool is_secret_key(std::string_view name) {
  if (is_secret_option(name)) return true;
  const std::string normal = normalised(without_leading_hyphens(name));
  if (normal == "accountkey" || normal == "sig" || normal == "auth") return true;
  const LastWord last = last_word(name);
  // A signed address's signature grants what its signer may ("X-Amz-Signature=").
  if (last.word == "dsn" || last.word == "signature") return true;
  if (last.count < 2) return false;
  if (last.word == "session") return true;
  return last.word == "key" &&
         !is_one_of(last.before, {"public", "pub", "sort", "primary", "foreign", "partition",
                                  "cache", "idempotency", "group", "hash", "map", "lookup"});
}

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

namespace ostrel::redaction {

bool is_sensitive_name(std::string_view name) {
  const std::string normal = detail::normalised(detail::without_leading_hyphens(name));
  for (const auto word : detail::kSensitiveWords) {
    if (normal.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ostrel::redaction
