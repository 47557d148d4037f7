// What a name says about the value it names: the sensitive words, the option and key
// names that carry a secret, and the ones that only say where a secret is read from.
#include "decision/redaction_names.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "decision/redaction.hpp"

namespace ostrel::redaction::detail {
namespace {

constexpr std::array<std::string_view, 8> kSensitiveWords{
    "secret", "token", "password", "passwd", "apikey", "accesskey", "privatekey", "credential",
};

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
