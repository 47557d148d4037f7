// Word expansion: one word of a command read the way bash expands it (quotes, escapes,
// "$'…'", substitutions, tilde, brace lists, splitting of what expands); parameters
// are expanded in shell_reader_parameters.cpp.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading {
namespace {

// The words of a brace sequence's body "x..y" or "x..y..step" (integers, or single
// letters), as bash gives them: "01..03" keeps the width. Nothing when it is none.
std::optional<std::vector<std::string>> brace_sequence(std::string_view body, std::size_t room) {
  const std::size_t dots = body.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const std::string_view from = body.substr(0, dots);
  std::string_view to = body.substr(dots + 2);
  std::string_view step_text;
  if (const std::size_t more = to.find(".."); more != std::string_view::npos) {
    step_text = to.substr(more + 2);
    to = to.substr(0, more);
  }
  long long step = 1;
  if (!step_text.empty()) {
    const auto s = parse_integer(step_text);
    if (!s) return std::nullopt;
    step = *s < 0 ? -*s : *s;
    if (step == 0) step = 1;
  }
  std::vector<std::string> words;
  const auto a = parse_integer(from);
  const auto b = parse_integer(to);
  auto letter = [](std::string_view t) {
    return t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
  };
  if (a && b) {
    auto padded = [](std::string_view t) {
      if (t.starts_with('-')) t.remove_prefix(1);
      return t.size() > 1 && t[0] == '0';
    };
    const std::size_t width = padded(from) || padded(to) ? std::max(from.size(), to.size()) : 0;
    const long long direction = *a <= *b ? step : -step;
    for (long long n = *a; (direction > 0 ? n <= *b : n >= *b) && words.size() <= room; n += direction) {
      std::string digits = std::to_string(n < 0 ? -n : n);
      const std::size_t sign = n < 0 ? 1 : 0;
      if (digits.size() + sign < width) digits.insert(0, width - digits.size() - sign, '0');
      words.push_back((n < 0 ? "-" : "") + digits);
    }
  } else if (letter(from) && letter(to)) {
    const int x = from[0];
    const int y = to[0];
    const int direction = x <= y ? static_cast<int>(step) : -static_cast<int>(step);
    for (int c = x; (direction > 0 ? c <= y : c >= y) && words.size() <= room; c += direction) {
      words.emplace_back(1, static_cast<char>(c));
    }
  } else {
    return std::nullopt;
  }
  return words;
}

// Brace expansion of `word` at the unquoted brace offsets `marks`: "{a,b}c" gives "ac",
// "bc"; "{a..c}" gives "a", "b", "c". At most kMaxBraceWords words: `cut` says more
// were left out.
void expand_braces(const ShellWord& word, const std::vector<std::size_t>& marks,
                   std::vector<ShellWord>& out, const std::optional<std::string>& home,
                   bool& cut) {
  const std::string& v = word.value;
  // The first "{" with a matching "}" and a comma between them at its level, or a
  // sequence alone between them.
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
    if (close == marks.size()) continue;
    const std::string prefix = v.substr(0, marks[a]);
    const std::string suffix = v.substr(marks[close] + 1);
    // Marks of the suffix, moved to follow an alternative `length` bytes long.
    auto suffix_marks = [&](std::size_t length, std::vector<std::size_t>& rest) {
      for (std::size_t m = close + 1; m < marks.size(); ++m) {
        rest.push_back(marks[m] - (marks[close] + 1) + prefix.size() + length);
      }
    };
    auto expand_piece = [&](const std::string& middle, std::vector<std::size_t> rest) {
      ShellWord piece = word;
      piece.value = prefix + middle + suffix;
      piece.literal = piece.value;
      if (word.unknown) {
        // What stays known after the last unknown part: at most the suffix.
        piece.known_tail =
            piece.value.size() - std::min(word.value.size() - word.known_tail, suffix.size());
      }
      // The prefix holds no complete list (the first one is this), so only the rest can.
      expand_braces(piece, rest, out, home, cut);
    };
    if (commas.empty()) {
      if (close != a + 1) continue;
      const auto sequence = brace_sequence(
          std::string_view(v).substr(marks[a] + 1, marks[close] - marks[a] - 1), kMaxBraceWords);
      if (!sequence) continue;
      for (const std::string& middle : *sequence) {
        if (out.size() >= kMaxBraceWords) {
          cut = true;
          break;
        }
        std::vector<std::size_t> rest;
        suffix_marks(middle.size(), rest);
        expand_piece(middle, std::move(rest));
      }
      return;
    }
    std::vector<std::size_t> bounds{a};
    bounds.insert(bounds.end(), commas.begin(), commas.end());
    bounds.push_back(close);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      if (out.size() >= kMaxBraceWords) {
        cut = true;
        break;
      }
      const std::size_t from = marks[bounds[k]] + 1;
      const std::size_t to = marks[bounds[k + 1]];
      // Marks of the alternative and of the suffix, moved to their new offsets.
      std::vector<std::size_t> rest;
      for (std::size_t m = bounds[k] + 1; m < bounds[k + 1]; ++m) {
        rest.push_back(marks[m] - from + prefix.size());
      }
      suffix_marks(to - from, rest);
      expand_piece(v.substr(from, to - from), std::move(rest));
    }
    return;
  }
  if (out.size() >= kMaxBraceWords) {
    cut = true;
    return;
  }
  out.push_back(word);
  // Brace expansion comes before tilde expansion: "{a,~}" names the home directory.
  std::string& v2 = out.back().value;
  if (home && (v2 == "~" || v2.starts_with("~/"))) v2.replace(0, 1, *home);
}

}  // namespace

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
  if (braces.size() > kMaxBraceMarks &&
      std::any_of(braces.begin(), braces.end(), [&](std::size_t m) { return current.value[m] == '{'; })) {
    // Too many braces to expand at a bounded cost: the reading says it stopped.
    if (truncated != nullptr) *truncated = true;
    fields.push_back(std::move(current));
  } else if (braces.size() >= 2) {
    const std::size_t first = fields.size();
    bool cut = false;
    expand_braces(current, braces, fields, home, cut);
    if (cut && truncated != nullptr) *truncated = true;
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
  // Unquoted: split at the bytes of IFS (blanks and line feeds unless the text assigned
  // it); a blank ends a word, another separator also ends an empty one ("a,,b").
  const Variable* ifs = ifs_assigned_ ? variable("IFS") : nullptr;
  if (ifs != nullptr && !ifs->known) word.add_unknown("");
  const std::string_view separators = ifs != nullptr && ifs->known ? std::string_view(ifs->value)
                                                                   : std::string_view(" \t\n");
  for (const char c : value) {
    if (separators.find(c) != std::string_view::npos) {
      if (c != ' ' && c != '\t' && c != '\n') word.started = true;
      word.split();
      continue;
    }
    if (c == '*' || c == '?' || c == '[') word.current.glob = true;
    word.started = true;
    word.current.value += c;
  }
}

void Reader::read_substitution(Frame& frame, WordBuilder& word, std::size_t source_start,
                               char closer, bool quoted) {
  // frame.i is at the body; the substitution's value needs running it.
  const std::string_view t = frame.text;
  const std::string inner_directory = frame.directory != nullptr ? *frame.directory : std::string();
  const std::size_t first = out_.commands.size();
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
  // One echo or printf of known words prints a known text ("$(echo ~)"), less its
  // trailing line feeds; "$(mktemp …)" prints a name it has just made.
  const bool one = out_.commands.size() == first + 1 && !out_.commands[first].unknowable_program &&
                   !out_.commands[first].piped_input;
  const std::string_view name = one ? out_.commands[first].program_name() : std::string_view();
  const bool printed_here = source.starts_with('$') || source.starts_with('`');  // not "<( … )"
  if (printed_here && (name == "echo" || name == "printf") &&
      out_.commands[first].redirections.empty()) {
    if (std::optional<std::string> printed = printed_text(first)) {
      while (!printed->empty() && printed->back() == '\n') printed->pop_back();
      append_expansion(*printed, word, quoted);
      return;
    }
  }
  word.add_unknown(source, name == "mktemp");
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
      word.add_unknown(source);
      return;
    }
    frame.i = at + 2;
    read_substitution(frame, word, at, ')', quoted);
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
    const std::string_view name = t.substr(at + 1, 1);
    emit_parameter(parameter_value(ParameterName{name, {}, false, 1}), t.substr(at, 2), word, quoted);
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
      read_substitution(frame, word, frame.i - 1, '`', true);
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
  word.truncated = &out_.truncated;
  while (frame.i < t.size()) {
    const char c = t[frame.i];
    if (is_metachar(c)) {
      // "<(" and ">(" inside a word are process substitutions too.
      if ((c == '<' || c == '>') && frame.i + 1 < t.size() && t[frame.i + 1] == '(' &&
          frame.i == word_start) {
        frame.i += 2;
        read_substitution(frame, word, frame.i - 2, ')', false);
        continue;
      }
      // NAME=( … ): an array assignment, one word.
      if (c == '(' && assignment_context && !word.current.literal.empty() &&
          word.current.literal.back() == '=' &&
          assignment_name_length(word.current.literal) + 1 == word.current.literal.size()) {
        const std::size_t end = skip_balanced(t, frame.i + 1, '(', ')');
        read_array(word.current.literal, Frame{t.substr(0, end > frame.i + 1 ? end - 1 : end),
                                               frame.i + 1, frame.depth, frame.directory});
        word.add_literal(t.substr(frame.i, end - frame.i));
        word.add_unknown(t.substr(frame.i, end - frame.i));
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
      read_substitution(frame, word, frame.i - 1, '`', false);
    } else if (c == '~' && (frame.i == word_start ||
                            (assignment_context && (t[frame.i - 1] == '=' || t[frame.i - 1] == ':')))) {
      // A tilde prefix: "~" or "~/…" is the home directory, "~+" the current one and
      // "~-" the previous one (OLDPWD).
      const char after = frame.i + 1 < t.size() ? t[frame.i + 1] : '\0';
      const char then = frame.i + 2 < t.size() ? t[frame.i + 2] : '\0';
      auto ends_prefix = [](char c) { return c == '/' || c == '\0' || c == ':' || is_metachar(c); };
      const Variable* previous = after == '-' ? variable("OLDPWD") : nullptr;
      if (ends_prefix(after) && environment_.home) {
        word.add_literal("~");
        append_expansion(*environment_.home, word, true);
        ++frame.i;
      } else if (after == '+' && ends_prefix(then) && directory_ != nullptr && !directory_->empty()) {
        word.add_literal("~+");
        append_expansion(*directory_, word, true);
        frame.i += 2;
      } else if (previous != nullptr && previous->known && !previous->value.empty() &&
                 ends_prefix(then)) {
        word.add_literal("~-");
        append_expansion(previous->value, word, true);
        frame.i += 2;
      } else {
        // "~user" is that user's home directory, "~+" and "~-" directories of this
        // shell: none is known here.
        word.add(c);
        ++frame.i;
        if (is_name_char(after) || after == '+' || after == '-' || after == '$') {
          word.current.unknown = true;
          word.current.known_tail = word.current.value.size();
        }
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

bool names_standard_input(std::string_view path) {
  const std::string folded = fold_shell_path(path, "/", std::nullopt);
  return is_one_of(folded, {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "/proc/thread-self/fd/0"});
}

void Reader::read_code_with_arguments(std::string_view code, std::size_t depth,
                                      const std::string& directory, std::vector<ShellWord> arguments,
                                      ShellWord zero) {
  const std::vector<ShellWord>* saved = positional_;
  const ShellWord* saved_zero = positional_zero_;
  if (!arguments.empty()) {
    zero = std::move(arguments.front());
    arguments.erase(arguments.begin());
  }
  positional_ = &arguments;
  positional_zero_ = &zero;
  read_code(code, depth, directory);
  positional_ = saved;
  positional_zero_ = saved_zero;
}

}  // namespace ostrel::policy::shell_reading
