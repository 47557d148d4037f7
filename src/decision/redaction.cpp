#include "decision/redaction.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "decision/redaction_command.hpp"
#include "decision/redaction_token.hpp"
#include "model/text.hpp"

namespace ostrel::redaction {
namespace {

using detail::CommandState;
using detail::Context;
using detail::has_marker;
using detail::is_enclosing;
using detail::is_joiner;
using detail::is_secret_key;
using detail::is_secret_option;
using detail::item_end;
using detail::last_item;
using detail::normalised;
using detail::pipes_into_password_reader;
using detail::redact_token_once;
using detail::stripped_enclosing;
using detail::value_end;
using detail::whitespace_length;
using detail::without_leading_hyphens;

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

// The schemes an authorization header names before its credential, normalised.
bool is_auth_scheme(std::string_view normal) {
  return detail::is_one_of(
      normal, {"basic",          "bearer", "digest",    "token",     "bot",
               "apikey",         "key",    "ssws",      "jwt",       "oauth",
               "negotiate",      "ntlm",   "hoba",      "mutual",    "dpop",
               "gnap",           "splunk", "ssokey",    "sharedkey", "sharedaccesssignature",
               "aws4hmacsha256", "hmac",   "signature", "kerberos"});
}

// A word naming a secret before an assignment written with blanks: "password" in
// "password = pw", "\"db.password\"" in "\"db.password\" : pw".
bool names_assigned_secret(std::string_view word) {
  word = stripped_enclosing(word);
  if (word.empty()) return false;
  for (const char c : word) {
    if (!is_name_char(c) && c != '.') return false;
  }
  return is_secret_key(word);
}

// The assignment operators that may stand as words of their own.
std::size_t assignment_length(std::string_view text) {
  if (text.starts_with(":=") || text.starts_with("=>")) return 2;
  return text.starts_with('=') || text.starts_with(':') ? 1 : 0;
}

// What the words before make of a token: the value of the credential they name. That
// is the word after "Bearer", or after an authorization header's scheme ("Basic",
// "token"), after a separate option naming a secret, after a key word, or after a
// secret's name and an assignment written with blanks ("password = pw", "password
// =pw", "password= pw"). A previous token holding the marker is itself redacted text,
// and leaves the next token to its own rules.
Context credential_context(std::string_view token, std::optional<std::string_view> previous,
                           std::optional<std::string_view> before_previous) {
  Context found;
  if (!previous) return found;
  const std::string_view item = last_item(*previous);
  const std::string_view name = stripped_enclosing(item);
  const std::string scheme = auth_scheme(name);
  if (scheme == "bearer") {
    found.is_value = true;
    return found;
  }
  if (is_auth_scheme(scheme)) {
    const auto colon = name.find(':');
    if ((colon != std::string_view::npos && names_authorization(name.substr(0, colon))) ||
        (before_previous && names_authorization(last_item(*before_previous)))) {
      found.is_value = true;
      return found;
    }
  }
  if (has_marker(name)) return found;
  // SQL's "IDENTIFIED BY 'pw'", as a CREATE USER or ALTER USER statement writes it.
  if (before_previous && text::ascii_lowercase(name) == "by" &&
      text::ascii_lowercase(stripped_enclosing(last_item(*before_previous))) == "identified") {
    found.is_value = true;
    return found;
  }
  // "password = pw": an operator of its own between the name and the value.
  if (const auto length = assignment_length(item); length != 0 && length == item.size()) {
    found.is_value = before_previous && names_assigned_secret(last_item(*before_previous));
    return found;
  }
  // "password= pw": the operator ends the name.
  if (item.size() > 1 && (item.ends_with('=') || item.ends_with(":="))) {
    std::string_view key = item.substr(0, item.find_last_not_of(":=") + 1);
    key = key.substr(key.find_last_of('=') + 1);
    if (names_assigned_secret(key)) {
      found.is_value = true;
      return found;
    }
  }
  // "password =pw": the operator starts the value. (After an option the whole word is
  // its value.)
  if (const auto length = assignment_length(token); length != 0 && length < token.size() &&
                                                    !name.starts_with('-') &&
                                                    names_assigned_secret(item)) {
    found.hide_after = length;
    return found;
  }
  if (name.starts_with('-')) {
    found.is_value = name.find('=') == std::string_view::npos && is_secret_option(name);
    return found;
  }
  // A key word's value is a word: not an option, nor punctuation such as "|". After an
  // authorization header the word may be the scheme, whose own value follows.
  if (!is_key_word(name) || token.starts_with('-')) return found;
  if (names_authorization(name) &&
      is_auth_scheme(normalised(stripped_enclosing(token.substr(0, value_end(token, 0)))))) {
    return found;
  }
  found.is_value = std::any_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           static_cast<unsigned char>(c) >= 0x80 || c == '*';
  });
  return found;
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

// One reading of the text, word by word.
std::string redact_once(std::string_view input) {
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
      const Context found = command.context(word, previous.value_or(std::string_view()));
      if (found.is_value || found.hide_after) return found;
      return credential_context(word, previous, before_previous);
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
      // The word goes on after the closing quote up to the next blank or joiner (what
      // follows a joiner is read on its own, as if the text began there). The span from
      // the opening quote to the closing one becomes the marker, and the word is then
      // read as one token, as a second redaction reads it: the quoted-value rule and
      // the token rules agree on one extent.
      if (close != std::string_view::npos) {
        std::size_t word_end = close + 1;
        while (word_end < text.size() && whitespace_length(text, word_end) == 0 &&
               !is_joiner(text[word_end])) {
          ++word_end;
        }
        std::string word_out(token.substr(0, value_start + 1));
        word_out.append(kRedactedMarker);
        word_out.append(text.substr(close, word_end - close));
        append_redacted_token(out, word_out, context_of);
        const std::string_view word = text.substr(start, word_end - start);
        command.update(std::string_view(out).substr(written));
        if (command.prints_arguments()) {
          command.feeds_password_reader(pipes_into_password_reader(text, word_end));
        }
        at = word_end;
        before_previous = previous;
        previous = word;
        continue;
      }
    }
    append_redacted_token(out, token, context_of);
    command.update(std::string_view(out).substr(written));
    // "echo pw | sudo -S …": whether the printed words are a password is said by the
    // command after the pipe.
    if (command.prints_arguments()) {
      command.feeds_password_reader(pipes_into_password_reader(text, at));
    }
    before_previous = previous;
    previous = token;
  }
  return out;
}

}  // namespace

// A reading decides some words by others that a rule may hide: whether "echo … |" feeds
// a password reader is said by the words up to the pipe, and a JSON member's value may
// hold a ";". A stored row is redacted again when its outcome is recorded, so the text
// is read again until it no longer changes; a text with nothing to hide is read once,
// one with secrets usually twice.
std::string redact_secrets(std::string_view input) {
  std::string current = redact_once(input);
  if (current == input) return current;
  for (int round = 0; round < 4; ++round) {
    std::string next = redact_once(current);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

}  // namespace ostrel::redaction
