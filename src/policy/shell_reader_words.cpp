// Word expansion: one word of a command read the way bash expands it (quotes, escapes,
// "$'…'", parameters, substitutions, tilde, brace lists, splitting of what expands).
#include <algorithm>
#include <cstdint>
#include <utility>

#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading {
namespace {

// Brace expansion of `word` at the unquoted brace offsets `marks`: "{a,b}c" gives "ac",
// "bc". Only lists with a comma expand; at most kMaxBraceWords words.
void expand_braces(const ShellWord& word, const std::vector<std::size_t>& marks,
                   std::vector<ShellWord>& out, const std::optional<std::string>& home) {
  const std::string& v = word.value;
  // The first "{" with a matching "}" and a comma between them at its level.
  for (std::size_t a = 0; a < marks.size(); ++a) {
    if (v[marks[a]] != '{') continue;
    int level = 0;
    std::vector<std::size_t> commas;
    std::size_t close = marks.size();
    for (std::size_t b = a; b < marks.size(); ++b) {
      const char c = v[marks[b]];
      if (c == '{') {
        ++level;
      } else if (c == '}') {
        if (--level == 0) {
          close = b;
          break;
        }
      } else if (level == 1) {
        commas.push_back(b);
      }
    }
    if (close == marks.size() || commas.empty()) continue;
    const std::string prefix = v.substr(0, marks[a]);
    const std::string suffix = v.substr(marks[close] + 1);
    std::vector<std::size_t> bounds{a};
    bounds.insert(bounds.end(), commas.begin(), commas.end());
    bounds.push_back(close);
    for (std::size_t k = 0; k + 1 < bounds.size() && out.size() < kMaxBraceWords; ++k) {
      const std::size_t from = marks[bounds[k]] + 1;
      const std::size_t to = marks[bounds[k + 1]];
      ShellWord piece = word;
      piece.value = prefix + v.substr(from, to - from) + suffix;
      piece.literal = piece.value;
      // Marks of the alternative and of the suffix, moved to their new offsets.
      std::vector<std::size_t> rest;
      for (std::size_t m = bounds[k] + 1; m < bounds[k + 1]; ++m) {
        rest.push_back(marks[m] - from + prefix.size());
      }
      for (std::size_t m = close + 1; m < marks.size(); ++m) {
        rest.push_back(marks[m] - (marks[close] + 1) + prefix.size() + (to - from));
      }
      // The prefix holds no complete list (the first one is this), so only the rest can.
      expand_braces(piece, rest, out, home);
    }
    return;
  }
  out.push_back(word);
  // Brace expansion comes before tilde expansion: "{a,~}" names the home directory.
  std::string& v2 = out.back().value;
  if (home && (v2 == "~" || v2.starts_with("~/"))) v2.replace(0, 1, *home);
}

// "$'…'": the escapes of ANSI-C quoting.
void read_ansi_c(std::string_view t, std::size_t& i, WordBuilder& word) {
  // i is after "$'".
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto put = [&](std::uint32_t cp) {
    // UTF-8 for \u and \U; a single byte below 0x80 or from \x and octal.
    if (cp < 0x80) {
      word.add(static_cast<char>(cp));
    } else if (cp < 0x800) {
      word.add(static_cast<char>(0xC0 | (cp >> 6)));
      word.add(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      word.add(static_cast<char>(0xE0 | (cp >> 12)));
      word.add(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      word.add(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      word.add(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
      word.add(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      word.add(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      word.add(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  while (i < t.size() && t[i] != '\'') {
    if (t[i] != '\\' || i + 1 >= t.size()) {
      word.add(t[i++]);
      continue;
    }
    const char e = t[i + 1];
    i += 2;
    switch (e) {
      case 'a': word.add('\a'); break;
      case 'b': word.add('\b'); break;
      case 'e': case 'E': word.add('\x1b'); break;
      case 'f': word.add('\f'); break;
      case 'n': word.add('\n'); break;
      case 'r': word.add('\r'); break;
      case 't': word.add('\t'); break;
      case 'v': word.add('\v'); break;
      case 'c':
        if (i < t.size()) word.add(static_cast<char>(t[i++] & 0x1F));
        break;
      case 'x': case 'u': case 'U': {
        const std::size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        std::size_t k = 0;
        while (k < max && i < t.size() && hex(t[i]) >= 0) {
          cp = cp * 16 + static_cast<std::uint32_t>(hex(t[i++]));
          ++k;
        }
        if (k == 0) {
          word.add('\\');
          word.add(e);
        } else if (e == 'x') {
          word.add(static_cast<char>(cp));
        } else {
          put(cp > 0x10FFFF ? 0xFFFD : cp);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
          for (int k = 0; k < 2 && i < t.size() && t[i] >= '0' && t[i] <= '7'; ++k) {
            cp = cp * 8 + static_cast<std::uint32_t>(t[i++] - '0');
          }
          word.add(static_cast<char>(cp & 0xFF));
        } else {
          word.add(e);  // \\ \' \" \? and any other: the byte itself
        }
    }
  }
  if (i < t.size()) ++i;  // the closing "'"
}

}  // namespace

std::string decode_backslash_escapes(std::string_view text) {
  // The same escapes as "$'…'", where a bare "'" is no quote.
  std::string escaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') escaped += '\\';
    escaped += text[i];
    if (text[i] == '\\' && i + 1 < text.size()) escaped += text[++i];
  }
  WordBuilder word;
  std::size_t i = 0;
  read_ansi_c(escaped, i, word);
  return std::move(word.current.value);
}

void WordBuilder::push_current() {
  if (braces.size() >= 3 && braces.size() <= 64) {
    const std::size_t first = fields.size();
    expand_braces(current, braces, fields, home);
    // An unquoted word that brace expansion leaves empty is no word ("{sudo,} rm" runs
    // rm under sudo); a quoted one ("''{a,}") stays an empty argument.
    if (!has_quotes) {
      fields.erase(std::remove_if(fields.begin() + static_cast<std::ptrdiff_t>(first),
                                  fields.end(), [](const ShellWord& w) { return w.value.empty(); }),
                   fields.end());
    }
  } else {
    fields.push_back(std::move(current));
  }
  current = ShellWord{};
  started = false;
  has_quotes = false;
  braces.clear();
}

std::size_t skip_balanced(std::string_view text, std::size_t i, char open, char close) {
  int level = 1;
  char quote = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '\\') {
      ++i;
    } else if (quote == '"') {
      if (c == '"') quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == open) {
      ++level;
    } else if (c == close && --level == 0) {
      return i + 1;
    }
    ++i;
  }
  return text.size();
}

void Reader::append_expansion(std::string_view value, WordBuilder& word, bool quoted) {
  if (quoted) {
    word.add_value(value);
    return;
  }
  // Unquoted: split at blanks and line feeds (the default IFS); glob characters count.
  for (const char c : value) {
    if (c == ' ' || c == '\t' || c == '\n') {
      word.split();
      continue;
    }
    if (c == '*' || c == '?' || c == '[') word.current.glob = true;
    word.started = true;
    word.current.value += c;
  }
}

// $1…, ${N}, $#, $@ and $* while a function's body is read for one call; false outside
// one (they are then unknown).
bool Reader::expand_positional(std::string_view which, std::string_view source,
                               WordBuilder& word, bool quoted) {
  if (positional_ == nullptr || which == "0" || which.empty()) return false;
  if (is_digit(which[0]) && which.size() > 4) return false;
  const std::vector<ShellWord>& arguments = *positional_;
  word.add_literal(source);
  auto one = [&](const ShellWord& argument) {
    if (argument.unknown) {
      word.current.unknown = true;
      word.add_value(argument.value);
    } else {
      append_expansion(argument.value, word, quoted);
    }
  };
  if (which == "#") {
    append_expansion(std::to_string(arguments.size()), word, true);
  } else if (which == "@" || which == "*") {
    for (std::size_t k = 0; k < arguments.size(); ++k) {
      // "$@" gives one word per argument; "$*" and unquoted ones join and split.
      if (k > 0 && quoted && which == "@") word.split();
      if (k > 0 && !(quoted && which == "@")) append_expansion(" ", word, quoted);
      one(arguments[k]);
    }
  } else {
    std::size_t n = 0;
    for (const char c : which) n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n <= arguments.size()) one(arguments[n - 1]);
  }
  return true;
}

void Reader::expand_variable(std::string_view name, std::string_view source, WordBuilder& word,
                             bool quoted) {
  word.add_literal(source);
  if (name == "IFS") {
    if (quoted) {
      word.add_value(" ");
    } else {
      word.split();
    }
    return;
  }
  if (name == "PWD" && directory_ != nullptr && !directory_->empty()) {
    append_expansion(*directory_, word, quoted);
    return;
  }
  const Variable* v = variable(name);
  if (v != nullptr && v->known) {
    append_expansion(v->value, word, quoted);
    return;
  }
  word.current.unknown = true;
  word.add_value(source);
}

void Reader::read_parameter(Frame& frame, WordBuilder& word, bool quoted) {
  // frame.i is at "{" after "$".
  const std::size_t open = frame.i - 1;
  const std::size_t end = skip_balanced(frame.text, frame.i + 1, '{', '}');
  frame.i = end;
  const std::string_view source = frame.text.substr(open, end - open);
  const std::string_view inside =
      source.size() >= 3 ? source.substr(2, source.size() - 3) : std::string_view();
  std::size_t name_end = 0;
  while (name_end < inside.size() && is_name_char(inside[name_end])) ++name_end;
  const std::string_view name = inside.substr(0, name_end);
  const std::string_view rest = inside.substr(name_end);
  if (name.empty() || is_digit(name[0])) {
    const bool all_digits = !name.empty() && rest.empty() &&
                            std::all_of(name.begin(), name.end(), is_digit);
    if ((all_digits || inside == "@" || inside == "*" || inside == "#") &&
        expand_positional(all_digits ? name : inside, source, word, quoted)) {
      return;
    }
    word.add_literal(source);
    word.add_value(source);
    word.current.unknown = true;
    return;
  }
  if (rest.empty()) {
    expand_variable(name, source, word, quoted);
    return;
  }
  // ${NAME:-default} and kin: the value when it is set, else the default as written.
  const bool colon = rest.starts_with(':');
  const std::string_view op = rest.substr(colon ? 1 : 0, 1);
  const Variable* v = variable(name);
  const bool set = v != nullptr && v->known && !(colon && v->value.empty());
  if (op == "-" || op == "=" || op == "?") {
    if (set || op == "?") {
      expand_variable(name, source, word, quoted);
      return;
    }
    word.add_literal(source);
    std::string fallback(rest.substr(colon ? 2 : 1));
    fallback.erase(std::remove(fallback.begin(), fallback.end(), '"'), fallback.end());
    fallback.erase(std::remove(fallback.begin(), fallback.end(), '\''), fallback.end());
    append_expansion(fallback, word, quoted);
    return;
  }
  word.add_literal(source);
  word.add_value(source);
  word.current.unknown = true;
}

void Reader::read_substitution(Frame& frame, WordBuilder& word, std::size_t source_start,
                               char closer) {
  // frame.i is at the body; the substitution's value needs running it.
  const std::string_view t = frame.text;
  const std::string inner_directory = frame.directory != nullptr ? *frame.directory : std::string();
  std::size_t end;
  if (closer == '`') {
    // The body up to the next unescaped backquote, with "\`", "\\" and "\$" unescaped.
    std::string body;
    std::size_t i = frame.i;
    while (i < t.size() && t[i] != '`') {
      if (t[i] == '\\' && i + 1 < t.size() &&
          (t[i + 1] == '`' || t[i + 1] == '\\' || t[i + 1] == '$')) {
        ++i;
      }
      body += t[i++];
    }
    end = i < t.size() ? i + 1 : i;
    read_code(body, frame.depth + 1, inner_directory);
  } else if (frame.depth + 1 > kMaxDepth) {
    out_.truncated = true;
    end = skip_balanced(t, frame.i, '(', ')');
  } else {
    std::string directory = inner_directory;
    end = read_list(t, frame.i, ')', frame.depth + 1, directory);
  }
  const std::string_view source = t.substr(source_start, end - source_start);
  frame.i = end;
  word.add_literal(source);
  if (source == "$(pwd)" && !inner_directory.empty()) {
    append_expansion(inner_directory, word, true);
    return;
  }
  word.add_value(source);
  word.current.unknown = true;
}

void Reader::read_dollar(Frame& frame, WordBuilder& word, bool quoted) {
  // frame.i is at "$".
  const std::string_view t = frame.text;
  const std::size_t at = frame.i;
  const char next = at + 1 < t.size() ? t[at + 1] : '\0';
  if (next == '(') {
    if (at + 2 < t.size() && t[at + 2] == '(') {
      // Arithmetic: a number nobody can name here.
      const std::size_t end = skip_balanced(t, at + 2, '(', ')');
      frame.i = end;
      const std::string_view source = t.substr(at, frame.i - at);
      word.add_literal(source);
      word.add_value(source);
      word.current.unknown = true;
      return;
    }
    frame.i = at + 2;
    read_substitution(frame, word, at, ')');
    return;
  }
  if (next == '{') {
    frame.i = at + 1;
    read_parameter(frame, word, quoted);
    return;
  }
  if (is_name_start(next)) {
    std::size_t end = at + 1;
    while (end < t.size() && is_name_char(t[end])) ++end;
    frame.i = end;
    expand_variable(t.substr(at + 1, end - at - 1), t.substr(at, end - at), word, quoted);
    return;
  }
  if (is_digit(next) || std::string_view("@*#?$!-").find(next) != std::string_view::npos) {
    frame.i = at + 2;
    if (expand_positional(t.substr(at + 1, 1), t.substr(at, 2), word, quoted)) return;
    word.add_literal(t.substr(at, 2));
    word.add_value(t.substr(at, 2));
    word.current.unknown = true;
    return;
  }
  frame.i = at + 1;
  word.add('$');
}

void Reader::read_double_quoted(Frame& frame, WordBuilder& word) {
  // frame.i is after the opening '"'.
  const std::string_view t = frame.text;
  word.has_quotes = true;
  word.started = true;
  while (frame.i < t.size() && t[frame.i] != '"') {
    const char c = t[frame.i];
    if (c == '\\' && frame.i + 1 < t.size()) {
      const char e = t[frame.i + 1];
      if (e == '\n') {
        frame.i += 2;
      } else if (e == '$' || e == '`' || e == '"' || e == '\\') {
        word.add(e);
        frame.i += 2;
      } else {
        word.add(c);
        ++frame.i;
      }
    } else if (c == '$') {
      read_dollar(frame, word, true);
    } else if (c == '`') {
      ++frame.i;
      read_substitution(frame, word, frame.i - 1, '`');
    } else {
      // A run of plain bytes at once.
      std::size_t end = frame.i + 1;
      while (end < t.size() && t[end] != '"' && t[end] != '\\' && t[end] != '$' && t[end] != '`') {
        ++end;
      }
      word.current.value += t.substr(frame.i, end - frame.i);
      word.current.literal += t.substr(frame.i, end - frame.i);
      frame.i = end;
    }
  }
  if (frame.i < t.size()) ++frame.i;
}

void Reader::read_word(Frame& frame, WordBuilder& word, bool assignment_context) {
  const std::string_view t = frame.text;
  const std::size_t word_start = frame.i;
  while (frame.i < t.size()) {
    const char c = t[frame.i];
    if (is_metachar(c)) {
      // "<(" and ">(" inside a word are process substitutions too.
      if ((c == '<' || c == '>') && frame.i + 1 < t.size() && t[frame.i + 1] == '(' &&
          frame.i == word_start) {
        frame.i += 2;
        read_substitution(frame, word, frame.i - 2, ')');
        continue;
      }
      // NAME=( … ): an array assignment, one word.
      if (c == '(' && assignment_context && !word.current.literal.empty() &&
          word.current.literal.back() == '=' &&
          assignment_name_length(word.current.literal) + 1 == word.current.literal.size()) {
        const std::size_t end = skip_balanced(t, frame.i + 1, '(', ')');
        word.add_literal(t.substr(frame.i, end - frame.i));
        word.add_value(t.substr(frame.i, end - frame.i));
        word.current.unknown = true;
        frame.i = end;
        continue;
      }
      break;
    }
    if (c == '\\') {
      if (frame.i + 1 >= t.size()) {
        word.add(c);
        ++frame.i;
      } else if (t[frame.i + 1] == '\n') {
        frame.i += 2;  // a line continuation joins the word to the next line
      } else {
        word.add(t[frame.i + 1]);
        frame.i += 2;
      }
    } else if (c == '\'') {
      word.has_quotes = true;
      word.started = true;
      const std::size_t close = t.find('\'', frame.i + 1);
      const std::size_t end = close == std::string_view::npos ? t.size() : close;
      word.current.value += t.substr(frame.i + 1, end - frame.i - 1);
      word.current.literal += t.substr(frame.i + 1, end - frame.i - 1);
      frame.i = end == t.size() ? end : end + 1;
    } else if (c == '"') {
      ++frame.i;
      read_double_quoted(frame, word);
    } else if (c == '$') {
      if (frame.i + 1 < t.size() && t[frame.i + 1] == '\'') {
        word.has_quotes = true;
        frame.i += 2;
        read_ansi_c(t, frame.i, word);
      } else if (frame.i + 1 < t.size() && t[frame.i + 1] == '"') {
        frame.i += 2;
        read_double_quoted(frame, word);
      } else {
        read_dollar(frame, word, false);
      }
    } else if (c == '`') {
      ++frame.i;
      read_substitution(frame, word, frame.i - 1, '`');
    } else if (c == '~' && (frame.i == word_start ||
                            (assignment_context && (t[frame.i - 1] == '=' || t[frame.i - 1] == ':')))) {
      // A tilde prefix: "~" or "~/…" is the home directory, "~+" the current one.
      const char after = frame.i + 1 < t.size() ? t[frame.i + 1] : '\0';
      if ((after == '/' || after == '\0' || after == ':' || is_metachar(after)) &&
          environment_.home) {
        word.add_literal("~");
        append_expansion(*environment_.home, word, true);
        ++frame.i;
      } else {
        // "~user" is that user's home directory, "~+" and "~-" directories of this
        // shell: none is known here.
        if (is_name_char(after) || after == '+' || after == '-' || after == '$') {
          word.current.unknown = true;
        }
        word.add(c);
        ++frame.i;
      }
    } else if (c == '{' || c == ',' || c == '}' || c == '*' || c == '?' || c == '[') {
      if (c == '*' || c == '?' || c == '[') {
        word.current.glob = true;
      } else {
        word.braces.push_back(word.current.value.size());
      }
      word.add(c);
      ++frame.i;
    } else {
      // A run of bytes that are only text, appended at once: most of a long command.
      std::size_t end = frame.i + 1;
      while (end < t.size() && !is_metachar(t[end]) &&
             std::string_view("\\'\"$`~{},*?[").find(t[end]) == std::string_view::npos) {
        ++end;
      }
      word.started = true;
      word.current.value += t.substr(frame.i, end - frame.i);
      word.current.literal += t.substr(frame.i, end - frame.i);
      frame.i = end;
    }
  }
}

}  // namespace ostrel::policy::shell_reading
