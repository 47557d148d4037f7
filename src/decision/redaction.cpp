#include "decision/redaction.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "decision/redaction_token.hpp"

namespace ostrel::redaction {
namespace {

using detail::Context;
using detail::has_marker;
using detail::is_enclosing;
using detail::is_joiner;
using detail::is_secret_key;
using detail::item_end;
using detail::normalised;
using detail::redact_token_once;
using detail::value_end;
using detail::without_leading_hyphens;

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
