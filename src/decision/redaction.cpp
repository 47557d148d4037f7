#include "decision/redaction.hpp"

#include <algorithm>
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

// The end of the key=value item starting at `at`: the next joiner or "?" (a query's
// parameters are items of their own, "&" being a joiner).
std::size_t item_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !is_joiner(text[at]) && text[at] != '?') ++at;
  return at;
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

bool has_marker(std::string_view text) {
  return text.find(kRedactedMarker) != std::string_view::npos;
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

// What the words before a token say about it.
struct Context {
  bool is_value = false;  // the whole token is a credential's value
  // Keep this many leading bytes and hide the rest ("-p<password>", "user:<password>").
  std::optional<std::size_t> hide_after;
};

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

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A word that names a secret and whose value follows as the next word: "password" in a
// .netrc line, "aws_secret_access_key" in `aws configure set`, and any sensitive name
// written as a key ("secret:", "X-Api-Key:", "\"password\":").
bool is_key_word(std::string_view word) {
  bool key = false;
  if (word.ends_with(':')) {
    word.remove_suffix(1);
    word = stripped_enclosing(word);
    key = true;
  }
  if (word.empty() || word.starts_with('-')) return false;
  for (const char c : word) {
    if (!is_name_char(c)) return false;
  }
  if (key) return is_secret_key(word);
  if (!is_sensitive_name(word)) return false;
  const std::string normal = normalised(word);
  return word.find('_') != std::string_view::npos || normal == "password" || normal == "passwd";
}

// The authentication scheme that `word` ends with, lowercased: "bearer" for "Bearer",
// "Bearer:" and "Authorization:Bearer".
std::string auth_scheme(std::string_view word) {
  if (const auto colon = word.find_last_of(':', word.size() < 2 ? 0 : word.size() - 2);
      colon != std::string_view::npos && colon + 1 < word.size()) {
    word = word.substr(colon + 1);
  }
  return normalised(without_leading_hyphens(word));
}

bool names_authorization(std::string_view word) {
  return normalised(word).ends_with("authorization");
}

// The command a token belongs to, as far as the redactor follows it: the program and
// what it has seen, for the programs that take a password as a plain argument.
class CommandState {
 public:
  // A line feed ends the command.
  void new_line() { reset(); }

  // Called with the redacted form of each token once its rules have run: the state
  // then follows the text a second redaction reads, which makes it its own fixed
  // point. A joiner inside the word starts another command, whose program is the word
  // after the last joiner.
  void update(std::string_view word) {
    std::size_t joiner = 0;
    while (joiner < word.size() && !is_joiner(word[joiner])) ++joiner;
    add(word.substr(0, joiner));
    if (joiner == word.size()) return;
    reset();
    add(last_item(word));
  }

  // What the program makes of `token`, given the word before it.
  Context context(std::string_view token, std::string_view previous) const {
    Context found;
    if (program_.empty()) return found;
    const std::string_view option = stripped_enclosing(last_item(previous));
    const std::string_view word = stripped_enclosing(token);
    const bool mysql = program_.starts_with("mysql") || program_.starts_with("mariadb");
    if (mysql || program_ == "sshpass") {
      // The password written onto the option: "-phunter2".
      if (word.size() > 2 && word.starts_with("-p") && word.data() == token.data()) {
        found.hide_after = 2;
        return found;
      }
    }
    if (program_ == "sshpass" && option == "-p") found.is_value = true;
    if (program_ == "redis-cli" && (option == "-a" || option == "--pass")) found.is_value = true;
    if (login_ && option == "-p") found.is_value = true;  // docker, podman, helm, az login
    if (program_ == "htpasswd" && batch_ && !token.starts_with('-') &&
        operands_ + 1 == (no_file_ ? 2u : 3u)) {
      found.is_value = true;
    }
    if (program_ == "curl" || program_ == "wget" || program_ == "http") {
      // "-u user:password", "--user user:password", "-uuser:password".
      std::size_t skip = 0;
      if (option == "-u" || option == "--user" || option == "-U" || option == "--proxy-user" ||
          option == "-a" || option == "--auth") {
        skip = 0;
      } else if (token.starts_with("-u") && token.size() > 2) {
        skip = 2;
      } else {
        return found;
      }
      const auto colon = token.find(':', skip);
      if (colon != std::string_view::npos && colon + 1 < token.size()) found.hide_after = colon + 1;
    }
    return found;
  }

 private:
  static bool is_wrapper(std::string_view word) {
    return word == "sudo" || word == "env" || word == "command" || word == "exec" ||
           word == "nohup" || word == "time" || word == "nice" || word == "xargs";
  }
  void add(std::string_view item) {
    item = stripped_enclosing(item);
    if (item.empty()) return;
    if (program_.empty()) {
      if (item.starts_with('-') || is_wrapper(item) || item.find('=') != std::string_view::npos) {
        return;
      }
      program_ = item.substr(item.rfind('/') + 1);
      return;
    }
    if (item == "login") login_ = true;
    if (item.size() > 1 && item.starts_with('-') && item[1] != '-') {
      batch_ = batch_ || item.find('b') != std::string_view::npos;
      no_file_ = no_file_ || item.find('n') != std::string_view::npos;
    } else if (!item.starts_with('-')) {
      ++operands_;
    }
  }
  void reset() {
    program_.clear();
    login_ = false;
    batch_ = false;
    no_file_ = false;
    operands_ = 0;
  }

  std::string program_;
  bool login_ = false;
  bool batch_ = false;
  bool no_file_ = false;
  unsigned operands_ = 0;
};

// Whether the token is the value of the credential named just before it: the word
// after "Bearer" (or "Basic" after an authorization header), after a separate option
// naming a secret, or after a key word. A previous token holding the marker is itself
// redacted text, and leaves the next token to its own rules.
bool follows_credential_name(std::string_view token, std::optional<std::string_view> previous,
                             std::optional<std::string_view> before_previous) {
  if (!previous) return false;
  const std::string_view item = last_item(*previous);
  const std::string_view name = stripped_enclosing(item);
  const std::string scheme = auth_scheme(name);
  if (scheme == "bearer") return true;
  if (scheme == "basic") {
    const auto colon = name.find(':');
    if (colon != std::string_view::npos && names_authorization(name.substr(0, colon))) return true;
    if (before_previous && names_authorization(last_item(*before_previous))) return true;
  }
  if (has_marker(name)) return false;
  if (name.starts_with('-')) {
    return name.find('=') == std::string_view::npos && is_sensitive_name(name);
  }
  // A key word's value is a word: not an option, nor punctuation such as "|".
  if (!is_key_word(name) || token.starts_with('-')) return false;
  return std::any_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80 || c == '*';
  });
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

// Appends the redacted form of one token. Stored rows are redacted again when their
// outcome is recorded, so the result must be its own redaction. One rule's marker can
// complete what another looks for (a URL whose password became the marker is now long
// enough to pass as a vendor token), so the rules run again on their result until it
// no longer changes; each change puts a marker in place of text, and a handful of
// rounds settles every token. Each round reads its text in the context the words
// before give that text, as a second redaction would: a context found for the
// original ("hide after byte 8" of "ghu_bob:xw") would cut the marker a previous round
// put in its place.
template <typename ContextOf>
void append_redacted_token(std::string& out, std::string_view token, const ContextOf& context_of) {
  std::string current = redact_token_once(token, context_of(token));
  if (current == token) {
    out.append(token);
    return;
  }
  for (int round = 0; round < 8; ++round) {
    std::string next = redact_token_once(current, context_of(current));
    if (next == current) break;
    current = std::move(next);
  }
  out.append(current);
}

// Where a quoted secret value opens in the token without closing in it: at the start
// of a token that is a value, or in the first sensitive key=value item whose quote the
// token leaves open. npos when there is none.
std::size_t open_quoted_value(std::string_view token, bool is_value) {
  // The quote must stay open to the end of the token, with no joiner on the way.
  const auto opens = [&](std::size_t at) {
    return at < token.size() && (token[at] == '"' || token[at] == '\'') &&
           token.substr(at + 1).find_first_of(",;&|`") == std::string_view::npos &&
           token.find(token[at], at + 1) == std::string_view::npos;
  };
  if (is_value && opens(0)) return 0;
  // A value token's own value ends at its first joiner; key=value items may follow.
  std::size_t at = is_value ? value_end(token, 0) + 1 : 0;
  while (at < token.size()) {
    const std::size_t end = item_end(token, at);
    const std::string_view item = token.substr(at, end - at);
    const auto equals = item.find('=');
    if (equals != std::string_view::npos && is_secret_key(item.substr(0, equals)) &&
        opens(at + equals + 1)) {
      return at + equals + 1;
    }
    at = end + 1;
  }
  return std::string_view::npos;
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
    const std::string_view label =
        text.substr(begin + kBegin.size(), label_end - begin - kBegin.size());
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
  std::optional<std::string_view> before_previous;
  CommandState command;
  bool fresh_line = false;
  std::size_t at = 0;
  while (at < text.size()) {
    if (const auto space = whitespace_length(text, at); space != 0) {
      fresh_line = fresh_line || text[at] == '\n';
      out.append(text.substr(at, space));
      at += space;
      continue;
    }
    const std::size_t start = at;
    while (at < text.size() && whitespace_length(text, at) == 0) ++at;
    const auto token = text.substr(start, at - start);
    const std::size_t written = out.size();
    if (fresh_line) command.new_line();
    fresh_line = false;
    // What the words before make of a token: of this one, or of its redacted form.
    const auto context_of = [&](std::string_view word) {
      Context found = command.context(word, previous.value_or(std::string_view()));
      found.is_value = found.is_value || follows_credential_name(word, previous, before_previous);
      return found;
    };
    const Context context = context_of(token);
    // A quoted value with blanks in it ("MY_TOKEN=\"abc def\"", "--password 'a b'") is
    // hidden whole, up to its closing quote.
    const std::size_t value_start = open_quoted_value(token, context.is_value);
    if (value_start != std::string_view::npos) {
      const char quote = token[value_start];
      auto close = text.find(quote, at);
      if (close != std::string_view::npos &&
          text.substr(at, close - at).find_first_of(",;&|`") != std::string_view::npos) {
        close = std::string_view::npos;
      }
      // The word goes on after the closing quote: quotes and brackets glued to the value
      // stay with it, what follows a joiner is read on its own. Anything else glued to
      // it leaves the quote to the token rules.
      std::size_t word_end = close;
      while (word_end < text.size() && whitespace_length(text, word_end) == 0) ++word_end;
      std::size_t glued_end = close;
      if (close != std::string_view::npos) {
        glued_end = close + 1;
        while (glued_end < word_end && !is_joiner(text[glued_end])) ++glued_end;
      }
      const bool only_enclosing =
          close != std::string_view::npos &&
          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(close),
                      text.begin() + static_cast<std::ptrdiff_t>(glued_end), is_enclosing);
      if (only_enclosing) {
        // The word with the span hidden is then read as one token, as a second
        // redaction reads it.
        std::string word_out(token.substr(0, value_start + 1));
        word_out.append(kRedactedMarker);
        word_out.append(text.substr(close, word_end - close));
        append_redacted_token(out, word_out, context_of);
        const std::string_view word = text.substr(start, word_end - start);
        command.update(std::string_view(out).substr(written));
        at = word_end;
        before_previous = previous;
        previous = word;
        continue;
      }
    }
    append_redacted_token(out, token, context_of);
    command.update(std::string_view(out).substr(written));
    before_previous = previous;
    previous = token;
  }
  return out;
}

}  // namespace ostrel::redaction
