#include "policy/shell_reader.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace ostrel::policy {
namespace {

constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxReadBytes = 8u << 20;  // code strings re-read, all levels together
constexpr std::size_t kMaxBraceWords = 256;      // words one brace expansion may give

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Bytes that end an unquoted word.
bool is_metachar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' ||
         c == ')' || c == '<' || c == '>';
}

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// NAME=value or NAME+=value: the length of NAME, or 0.
std::size_t assignment_name_length(std::string_view word) {
  if (word.empty() || !is_name_start(word[0])) return 0;
  std::size_t i = 1;
  while (i < word.size() && is_name_char(word[i])) ++i;
  if (i < word.size() && word[i] == '=') return i;
  if (i + 1 < word.size() && word[i] == '+' && word[i + 1] == '=') return i;
  return 0;
}

std::string_view last_part(std::string_view word) {
  const std::string_view last = word.substr(word.rfind('/') + 1);
  return last.empty() ? word : last;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// Reserved words after which the next word is still in a command's first place.
bool is_leading_keyword(std::string_view word) {
  return is_one_of(word, {"!", "{", "}", "if", "then", "elif", "else", "fi", "while", "until",
                          "do", "done", "time", "coproc", "esac", "[[", "]]"});
}

bool is_shell(std::string_view name) {
  return is_one_of(name, {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh",
                          "fish", "rbash"});
}

// Interpreters that run what they read on standard input when given no script.
bool is_interpreter(std::string_view name) {
  return is_one_of(name, {"python", "python2", "python3", "perl", "ruby", "node", "php", "lua",
                          "Rscript", "osascript", "pwsh"});
}

// A program that runs the program named among its arguments, with the options of its
// own that take a separate value.
struct Wrapper {
  std::string_view name;
  std::string_view value_letters;               // short options followed by a value
  std::array<std::string_view, 5> value_names;  // long options followed by a value
  bool skips_assignments;                       // env: NAME=value arguments before the program
  int operands_before;                          // timeout: the duration before the program
};

const Wrapper* wrapper_named(std::string_view name) {
  // clang-format off
  static constexpr std::array<Wrapper, 21> kWrappers = {{
      {"sudo", "ughpCDrtUTR", {"--user", "--group", "--host", "--prompt", "--chdir"}, false, 0},
      {"doas", "uC", {}, false, 0},
      {"env", "uCS", {"--unset", "--chdir", "--split-string"}, true, 0},
      {"command", "", {}, false, 0},
      {"builtin", "", {}, false, 0},
      {"exec", "a", {}, false, 0},
      {"nice", "n", {"--adjustment"}, false, 0},
      {"nohup", "", {}, false, 0},
      {"time", "fo", {"--format", "--output"}, false, 0},
      {"xargs", "adEILnPs",
       {"--arg-file", "--delimiter", "--max-lines", "--max-args", "--max-procs"}, false, 0},
      {"timeout", "sk", {"--signal", "--kill-after"}, false, 1},
      {"stdbuf", "ioe", {"--input", "--output", "--error"}, false, 0},
      {"setsid", "", {}, false, 0},
      {"ionice", "cnp", {"--class", "--classdata", "--pid"}, false, 0},
      {"chrt", "", {}, false, 1},
      {"taskset", "", {}, false, 1},
      {"unbuffer", "", {}, false, 0},
      {"watch", "n", {"--interval"}, false, 0},
      // A multi-call binary runs the applet its first argument names.
      {"busybox", "", {}, false, 0},
      {"toybox", "", {}, false, 0},
      {"parallel", "jSaEIn", {"--jobs", "--sshlogin", "--arg-file", "--delimiter", "--max-args"},
       false, 0},
  }};
  // clang-format on
  for (const Wrapper& wrapper : kWrappers) {
    if (wrapper.name == name) return &wrapper;
  }
  return nullptr;
}

bool takes_next_word(const Wrapper& wrapper, std::string_view word) {
  if (word.starts_with("--")) {
    return std::find(wrapper.value_names.begin(), wrapper.value_names.end(), word) !=
           wrapper.value_names.end();
  }
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (wrapper.value_letters.find(word[i]) != std::string_view::npos) return i + 1 == word.size();
  }
  return false;
}

// The index of the program after the wrappers from `program`; words.size() when a
// wrapper names none (it is then the program itself: "env", "sudo -l").
std::size_t program_after_wrappers(const std::vector<ShellWord>& words, std::size_t program) {
  const std::size_t n = words.size();
  while (program < n) {
    const Wrapper* wrapper = wrapper_named(last_part(words[program].value));
    if (wrapper == nullptr) break;
    std::size_t i = program + 1;
    while (i < n) {
      const std::string_view w = words[i].value;
      if (w == "--") {
        ++i;
        break;
      }
      if (w.size() > 1 && w.starts_with('-')) {
        i += takes_next_word(*wrapper, w) ? 2 : 1;
      } else if (wrapper->skips_assignments && assignment_name_length(w) > 0) {
        ++i;
      } else {
        break;
      }
    }
    i += static_cast<std::size_t>(wrapper->operands_before);
    if (i >= n) break;
    program = i;
  }
  return program;
}

void append_folded(std::vector<std::string_view>& parts, std::string_view path, bool absolute) {
  for_each_path_component(path, [&](std::string_view piece) {
    if (piece != "..") {
      parts.push_back(piece);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!absolute) {
      parts.push_back(piece);
    }
  });
}

// One word being read: its expanded and its literal text, the places where an unquoted
// expansion splits it, and the unquoted brace characters for brace expansion.
struct WordBuilder {
  std::vector<ShellWord> fields;  // words completed by splitting
  ShellWord current;
  bool started = false;       // something (even "") was read for `current`
  bool has_quotes = false;    // a quote made the word exist even when empty
  std::vector<std::size_t> braces;  // offsets in current.value of unquoted "{", ",", "}"
  std::optional<std::string> home;  // for a tilde that brace expansion brings to a word's start

  void add(char c) {
    started = true;
    current.value += c;
    current.literal += c;
  }
  void add_value(std::string_view text) {
    started = true;
    current.value += text;
  }
  void add_literal(std::string_view text) { current.literal += text; }
  // Ends the word here; an unquoted expansion to nothing leaves no word.
  void split() {
    if (started || has_quotes) {
      push_current();
    } else {
      current = ShellWord{};
      braces.clear();
    }
  }
  void push_current();
};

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

struct Variable {
  std::string name;
  std::string value;
  bool known = true;
};

struct PendingHereDocument {
  std::size_t command;      // index in the reading
  std::size_t redirection;  // index in that command's redirections
  std::string delimiter;
  bool strip_tabs = false;
};

// What a command reads on its standard input, as far as it can be known unrun.
struct StandardInput {
  enum class Kind { None, Known, Unknown } kind = Kind::None;
  std::string text;
  bool here_document = false;  // `text` is a here-document's body, unexpanded
};

// Programs that delete, move or link the entries they are given: run by xargs or
// parallel, their targets are whatever the input holds.
bool changes_given_entries(std::string_view name) {
  return is_one_of(name, {"rm", "rmdir", "unlink", "shred", "mv", "srm", "wipe", "trash",
                          "truncate", "ln"});
}

class Reader {
 public:
  Reader(const ShellEnvironment& environment, ShellReading& out)
      : environment_(environment), out_(out) {
    if (environment.home) set_variable("HOME", *environment.home, true);
    if (environment.xdg_config_home) {
      set_variable("XDG_CONFIG_HOME", *environment.xdg_config_home, true);
    } else if (environment.home) {
      set_variable("XDG_CONFIG_HOME", *environment.home + "/.config", true);
    }
    if (environment.xdg_state_home) {
      set_variable("XDG_STATE_HOME", *environment.xdg_state_home, true);
    } else if (environment.home) {
      set_variable("XDG_STATE_HOME", *environment.home + "/.local/state", true);
    }
  }

  // Reads `text` as a list of commands at `depth`, in `directory`; returns the offset
  // after the closing `closer` (")" for "$( … )"), or the text's size.
  std::size_t read_list(std::string_view text, std::size_t start, char closer, std::size_t depth,
                        std::string& directory);

 private:
  struct Frame {
    std::string_view text;
    std::size_t i = 0;
    std::size_t depth = 0;
    std::string* directory = nullptr;
  };

  void set_variable(std::string_view name, std::string value, bool known) {
    for (Variable& v : variables_) {
      if (v.name == name) {
        v.value = std::move(value);
        v.known = known;
        return;
      }
    }
    variables_.push_back({std::string(name), std::move(value), known});
  }
  const Variable* variable(std::string_view name) const {
    for (const Variable& v : variables_) {
      if (v.name == name) return &v;
    }
    return nullptr;
  }

  bool may_read(std::size_t depth, std::size_t bytes) {
    if (depth > kMaxDepth || read_bytes_ + bytes > kMaxReadBytes) {
      out_.truncated = true;
      return false;
    }
    read_bytes_ += bytes;
    return true;
  }

  // Reads one word from frame.i into `word`; stops before an unquoted metacharacter.
  void read_word(Frame& frame, WordBuilder& word, bool assignment_context);
  void read_double_quoted(Frame& frame, WordBuilder& word);
  void read_dollar(Frame& frame, WordBuilder& word, bool quoted);
  void read_substitution(Frame& frame, WordBuilder& word, std::size_t source_start, char closer);
  void read_parameter(Frame& frame, WordBuilder& word, bool quoted);
  void expand_variable(std::string_view name, std::string_view source, WordBuilder& word,
                       bool quoted);
  void append_expansion(std::string_view value, WordBuilder& word, bool quoted);

  void finish_command(SimpleCommand& command, std::size_t depth, std::string& directory);
  void analyse(std::size_t index, std::string& directory);
  StandardInput standard_input(std::size_t index) const;
  void take_input_arguments(std::size_t index);
  void read_code(std::string_view code, std::size_t depth, const std::string& directory);
  void read_here_documents(Frame& frame);

  const ShellEnvironment& environment_;
  ShellReading& out_;
  std::vector<Variable> variables_;
  std::vector<PendingHereDocument> pending_;
  std::vector<std::size_t> unanalysed_;  // commands waiting for the end of their line
  std::size_t read_bytes_ = 0;
  std::string* directory_ = nullptr;  // where the command being read runs
};

// Skips a balanced "( … )" (or "{ … }") from just after its opening byte, minding quotes
// and escapes; returns the offset after the closer.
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
    word.add_literal(t.substr(at, 2));
    word.add_value(t.substr(at, 2));
    word.current.unknown = true;
    return;
  }
  frame.i = at + 1;
  word.add('$');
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

void Reader::read_here_documents(Frame& frame) {
  // frame.i is at the start of the line after the one holding the operators.
  const std::string_view t = frame.text;
  for (const PendingHereDocument& pending : pending_) {
    std::string body;
    while (frame.i < t.size()) {
      std::size_t end = t.find('\n', frame.i);
      if (end == std::string_view::npos) end = t.size();
      std::string_view line = t.substr(frame.i, end - frame.i);
      frame.i = end == t.size() ? end : end + 1;
      if (pending.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
      if (line == pending.delimiter) break;
      body += line;
      body += '\n';
    }
    if (pending.command < out_.commands.size() &&
        pending.redirection < out_.commands[pending.command].redirections.size()) {
      out_.commands[pending.command].redirections[pending.redirection].target = std::move(body);
    }
  }
  pending_.clear();
}

void Reader::read_code(std::string_view code, std::size_t depth, const std::string& directory) {
  if (!may_read(depth, code.size())) return;
  std::string inner_directory = directory;
  read_list(code, 0, '\0', depth, inner_directory);
}

void Reader::finish_command(SimpleCommand& command, std::size_t depth, std::string& directory) {
  if (command.words.empty() && command.redirections.empty() && command.assignments.empty()) {
    return;
  }
  command.depth = depth;
  command.directory = directory;
  command.program = program_after_wrappers(command.words, 0);
  const std::string_view name = command.program_name();
  const std::size_t n = command.words.size();
  if (name == "cd" || name == "pushd") {
    std::size_t k = command.program + 1;
    while (k < n && command.words[k].value.size() > 1 && command.words[k].value.starts_with('-')) {
      ++k;
    }
    if (k >= n) {
      directory = environment_.home.value_or(std::string());
    } else if (command.words[k].unknown || command.words[k].value == "-") {
      directory.clear();
    } else {
      directory = fold_shell_path(command.words[k].value, directory, environment_.home);
      if (!directory.starts_with('/')) directory.clear();
    }
  } else if (is_one_of(name, {"export", "declare", "typeset", "local", "readonly"})) {
    for (std::size_t k = command.program + 1; k < n; ++k) {
      const ShellWord& w = command.words[k];
      if (const std::size_t len = assignment_name_length(w.literal); len > 0) {
        const std::size_t eq = w.value.find('=');
        set_variable(w.literal.substr(0, len),
                     eq == std::string::npos ? std::string() : w.value.substr(eq + 1), !w.unknown);
      }
    }
  } else if (name == "unset") {
    for (std::size_t k = command.program + 1; k < n; ++k) {
      set_variable(command.words[k].value, std::string(), true);
    }
  }
  const std::size_t index = out_.commands.size();
  for (PendingHereDocument& pending : pending_) {
    if (pending.command == SIZE_MAX) pending.command = index;
  }
  out_.commands.push_back(std::move(command));
  unanalysed_.push_back(index);
}

// "xargs rm -rf", "… | parallel mv {} /x": the program's targets come from its input.
// Read from a here-string, a here-document or a printed text, they are its arguments;
// from anywhere else they cannot be known without running the command.
void Reader::take_input_arguments(std::size_t index) {
  SimpleCommand& command = out_.commands[index];
  bool from_input = false;
  for (std::size_t k = 0; k < command.program; ++k) {
    const std::string_view runner = last_part(command.words[k].value);
    if (runner == "xargs" || runner == "parallel") from_input = true;
    // parallel's arguments after ":::" are already words of the command.
    if (runner == "parallel" &&
        std::any_of(command.words.begin() + static_cast<std::ptrdiff_t>(command.program),
                    command.words.end(), [](const ShellWord& w) { return w.value == ":::"; })) {
      from_input = false;
    }
    if (runner == "xargs" &&
        std::any_of(command.words.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                    command.words.begin() + static_cast<std::ptrdiff_t>(command.program),
                    [](const ShellWord& w) {
                      return w.value.starts_with("-a") || w.value.starts_with("--arg-file");
                    })) {
      command.unknowable_program = true;  // arguments from a file
      return;
    }
  }
  if (!from_input) return;
  const StandardInput input = standard_input(index);
  // Text the shell would still expand, or that xargs unquotes itself, is not known.
  if (input.kind != StandardInput::Kind::Known ||
      input.text.find_first_of(input.here_document ? "$`\\'\"" : "$`") != std::string::npos) {
    out_.commands[index].unknowable_program = true;
    return;
  }
  std::size_t start = 0;
  const std::string& text = input.text;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    if (end > start) {
      ShellWord word;
      word.value = text.substr(start, end - start);
      word.literal = word.value;
      out_.commands[index].words.push_back(std::move(word));
    }
    start = end + 1;
  }
}

StandardInput Reader::standard_input(std::size_t index) const {
  const SimpleCommand& command = out_.commands[index];
  StandardInput input;
  for (const ShellRedirection& r : command.redirections) {
    if (r.kind == RedirectionKind::HereDocument || r.kind == RedirectionKind::HereString) {
      input.kind = StandardInput::Kind::Known;
      input.text = r.target;
      input.here_document = r.kind == RedirectionKind::HereDocument;
    }
  }
  if (input.kind == StandardInput::Kind::Known || !command.piped_input) return input;
  // "cat <<EOF | sh", "echo 'ls' | sh": the text the command before it prints.
  input.kind = StandardInput::Kind::Unknown;
  std::size_t before = index;
  while (before > 0 && out_.commands[before - 1].depth != command.depth) --before;
  if (before == 0) return input;
  const SimpleCommand& source = out_.commands[before - 1];
  const std::string_view source_name = source.program_name();
  if (source_name == "cat" && source.program + 1 == source.words.size()) {
    for (const ShellRedirection& r : source.redirections) {
      if (r.kind == RedirectionKind::HereDocument || r.kind == RedirectionKind::HereString) {
        input.kind = StandardInput::Kind::Known;
        input.text = r.target;
        input.here_document = r.kind == RedirectionKind::HereDocument;
      }
    }
  } else if (source_name == "echo" && source.program < source.words.size()) {
    input.text.clear();
    for (std::size_t k = source.program + 1; k < source.words.size(); ++k) {
      if (source.words[k].unknown) return input;
      if (!input.text.empty()) input.text += ' ';
      input.text += source.words[k].value;
    }
    input.kind = StandardInput::Kind::Known;
  }
  return input;
}

void Reader::analyse(std::size_t index, std::string& directory) {
  // Copies, not references: reading a code string adds commands to the list.
  const std::size_t depth = out_.commands[index].depth;
  const std::string command_directory = out_.commands[index].directory;
  auto command = [&]() -> SimpleCommand& { return out_.commands[index]; };
  const std::size_t program = command().program;
  const std::size_t n = command().words.size();
  if (program >= n) return;
  if (command().words[program].unknown) {
    command().unknowable_program = true;
    out_.unknowable = true;
    return;
  }
  const std::string name(command().program_name());
  auto value = [&](std::size_t k) -> const std::string& { return command().words[k].value; };
  auto mark_data = [&](std::size_t k) { command().words[k].data = true; };

  if (changes_given_entries(name)) take_input_arguments(index);

  if (name == "echo" || name == "printf") {
    for (std::size_t k = program + 1; k < n; ++k) mark_data(k);
  } else if (name == "git") {
    bool commit = false;
    for (std::size_t k = program + 1; k < n; ++k) {
      const std::string& w = value(k);
      if (!commit) {
        commit = w == "commit" || w == "tag" || w == "stash";
        continue;
      }
      if (w == "-m" || w == "--message" || w == "-F") {
        if (w != "-F" && k + 1 < n) mark_data(++k);
      } else if (w.starts_with("--message=")) {
        mark_data(k);
      } else if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
        const std::size_t m = w.find('m');
        if (m != std::string::npos) {
          if (m + 1 == w.size()) {
            if (k + 1 < n) mark_data(++k);
          } else {
            mark_data(k);
          }
        }
      }
    }
  } else if (is_one_of(name, {"grep", "egrep", "fgrep", "zgrep", "rg", "ag", "ack", "git-grep"})) {
    bool pattern_given = false;
    std::size_t first_operand = SIZE_MAX;
    for (std::size_t k = program + 1; k < n; ++k) {
      const std::string& w = value(k);
      if (w == "--") {
        if (k + 1 < n && first_operand == SIZE_MAX) first_operand = k + 1;
        break;
      }
      if (w.size() > 1 && w[0] == '-') {
        if (w == "-e" || w == "--regexp") {
          pattern_given = true;
          if (k + 1 < n) mark_data(++k);
        } else if (w.starts_with("--regexp=")) {
          pattern_given = true;
          mark_data(k);
        } else if (w == "-f" || w.starts_with("--file")) {
          pattern_given = true;
          if (w == "-f") ++k;
        } else if (w[1] != '-' && std::string_view("ABCDdm").find(w.back()) != std::string_view::npos) {
          ++k;  // an option whose value is the next word
        }
        continue;
      }
      if (first_operand == SIZE_MAX) first_operand = k;
    }
    if (!pattern_given && first_operand < n) mark_data(first_operand);
  } else if (is_shell(name)) {
    bool dash_c = false;
    bool from_stdin = false;
    std::size_t operand = SIZE_MAX;
    for (std::size_t k = program + 1; k < n; ++k) {
      const std::string& w = value(k);
      if (w == "--") {
        if (k + 1 < n) operand = k + 1;
        break;
      }
      if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
        if (w[0] == '-' && w[1] != '-' && w.find('c') != std::string::npos) dash_c = true;
        if (w[0] == '-' && w[1] != '-' && w.find('s') != std::string::npos) from_stdin = true;
        if (w[1] != '-' && (w.back() == 'o' || w.back() == 'O')) ++k;
        continue;
      }
      operand = k;
      break;
    }
    if (dash_c) {
      if (operand < n) {
        ShellWord& code = command().words[operand];
        code.code = true;
        if (code.unknown) {
          command().unknowable_program = true;
        } else {
          const std::string text = code.value;
          read_code(text, depth + 1, command_directory);
        }
      }
    } else if (operand >= n || from_stdin || value(operand) == "-" ||
               value(operand) == "/dev/stdin") {
      // Commands from standard input: a here-document, a here-string or a printed text
      // we can read, or a pipe we cannot.
      const StandardInput input = standard_input(index);
      if (input.kind == StandardInput::Kind::Known) {
        read_code(input.text, depth + 1, command_directory);
      } else if (input.kind == StandardInput::Kind::Unknown) {
        command().unknowable_program = true;
      }
    }
  } else if (name == "eval") {
    std::string code;
    bool unknown = false;
    for (std::size_t k = program + 1; k < n; ++k) {
      command().words[k].code = true;
      unknown = unknown || command().words[k].unknown;
      if (!code.empty()) code += ' ';
      code += value(k);
    }
    if (unknown) {
      command().unknowable_program = true;
    } else {
      read_code(code, depth + 1, command_directory);
    }
  } else if (name == "source" || name == ".") {
    if (program + 1 < n && (command().words[program + 1].unknown ||
                            value(program + 1) == "/dev/stdin")) {
      command().unknowable_program = true;
    }
  } else if (is_interpreter(name)) {
    bool operand = false;
    for (std::size_t k = program + 1; k < n; ++k) {
      if (!value(k).starts_with('-') || value(k) == "-") operand = value(k) != "-";
      if (value(k) == "-c" || value(k) == "-e" || value(k) == "-E") operand = true;
      if (operand) break;
    }
    // Code on standard input (a pipe, a here-document, "-") is not shell: it cannot be
    // read here, so the command is not routine.
    if (!operand && standard_input(index).kind != StandardInput::Kind::None) {
      command().unknowable_program = true;
    }
  } else if (name == "find") {
    // "-exec CMD … ;" runs CMD: a simple command of its own.
    for (std::size_t k = program + 1; k < n; ++k) {
      if (!is_one_of(value(k), {"-exec", "-execdir", "-ok", "-okdir"})) continue;
      SimpleCommand inner;
      std::size_t e = k + 1;
      while (e < n && value(e) != ";" && value(e) != "+") inner.words.push_back(command().words[e++]);
      k = e;
      if (inner.words.empty() || depth + 1 > kMaxDepth) continue;
      std::string inner_directory = command_directory;
      finish_command(inner, depth + 1, inner_directory);
      const std::size_t inner_index = unanalysed_.back();
      unanalysed_.pop_back();
      analyse(inner_index, inner_directory);
    }
  }
  if (command().unknowable_program) out_.unknowable = true;
  (void)directory;
}

std::size_t Reader::read_list(std::string_view text, std::size_t start, char closer,
                              std::size_t depth, std::string& directory) {
  std::vector<PendingHereDocument> saved_pending;
  std::vector<std::size_t> saved_unanalysed;
  std::swap(saved_pending, pending_);
  std::swap(saved_unanalysed, unanalysed_);
  std::string* saved_directory = directory_;
  directory_ = &directory;

  Frame frame{text, start, depth, &directory};
  SimpleCommand command;
  bool piped = false;
  std::vector<std::string> subshells;  // the directory before each open "("
  int cases = 0;                       // open "case … in"
  bool want_pattern = false;           // a case pattern comes next
  bool case_header = false;            // between "case" and "in"
  bool skip_name = false;              // after "function"
  std::size_t end = text.size();

  auto end_command = [&](bool pipe_next) {
    command.piped_input = piped;
    finish_command(command, depth, directory);
    command = SimpleCommand{};
    piped = pipe_next;
  };
  auto analyse_line = [&]() {
    // Each command is analysed once the here-documents of its line are read.
    std::vector<std::size_t> ready;
    std::swap(ready, unanalysed_);
    for (const std::size_t index : ready) analyse(index, directory);
  };
  const std::string_view t = text;
  while (frame.i < t.size()) {
    const char c = t[frame.i];
    if (is_blank(c)) {
      ++frame.i;
      continue;
    }
    if (c == '\\' && frame.i + 1 < t.size() && t[frame.i + 1] == '\n') {
      frame.i += 2;
      continue;
    }
    if (c == '\n') {
      end_command(false);
      ++frame.i;
      read_here_documents(frame);
      analyse_line();
      continue;
    }
    if (c == '#') {
      // A comment runs to the end of the line (a "#" inside a word is read with the word).
      const std::size_t newline = t.find('\n', frame.i);
      frame.i = newline == std::string_view::npos ? t.size() : newline;
      continue;
    }
    if (want_pattern && command.words.empty()) {
      // A case pattern up to its ")"; "esac" ends the case instead.
      if (t.substr(frame.i).starts_with("esac") &&
          (frame.i + 4 == t.size() || is_metachar(t[frame.i + 4]))) {
        frame.i += 4;
        want_pattern = false;
        --cases;
        continue;
      }
      if (c == '(') ++frame.i;
      frame.i = skip_balanced(t, frame.i, '(', ')');
      want_pattern = false;
      continue;
    }
    if (c == ';') {
      const bool case_end = frame.i + 1 < t.size() && (t[frame.i + 1] == ';' || t[frame.i + 1] == '&');
      end_command(false);
      frame.i += case_end ? 2 : 1;
      if (case_end && frame.i < t.size() && t[frame.i] == '&') ++frame.i;
      if (case_end && cases > 0) want_pattern = true;
      continue;
    }
    if (c == '&' && frame.i + 1 < t.size() && t[frame.i + 1] == '>') {
      // "&>" and "&>>": standard output and error to a file.
      const bool append = frame.i + 2 < t.size() && t[frame.i + 2] == '>';
      frame.i += append ? 3 : 2;
      while (frame.i < t.size() && is_blank(t[frame.i])) ++frame.i;
      WordBuilder target;
      read_word(frame, target, false);
      target.split();
      ShellRedirection r;
      r.kind = append ? RedirectionKind::Append : RedirectionKind::Write;
      for (const ShellWord& w : target.fields) r.target += w.value;
      command.redirections.push_back(std::move(r));
      continue;
    }
    if (c == '&' || c == '|') {
      const bool doubled = frame.i + 1 < t.size() && t[frame.i + 1] == c;
      const bool pipe_and_error = c == '|' && frame.i + 1 < t.size() && t[frame.i + 1] == '&';
      end_command(c == '|' && !doubled);
      frame.i += doubled || pipe_and_error ? 2 : 1;
      continue;
    }
    if (c == '(') {
      if (frame.i + 1 < t.size() && t[frame.i + 1] == '(' && command.words.empty()) {
        frame.i = skip_balanced(t, frame.i + 1, '(', ')');  // (( arithmetic ))
        if (frame.i < t.size() && t[frame.i] == ')') ++frame.i;
        continue;
      }
      if (command.words.size() == 1 && frame.i + 1 < t.size() && t[frame.i + 1] == ')') {
        command = SimpleCommand{};  // "name()": a function's name, its body follows
        frame.i += 2;
        continue;
      }
      end_command(false);
      subshells.push_back(directory);
      ++frame.i;
      continue;
    }
    if (c == ')') {
      end_command(false);
      ++frame.i;
      if (!subshells.empty()) {
        directory = std::move(subshells.back());
        subshells.pop_back();
        continue;
      }
      if (closer == ')') {
        end = frame.i;
        break;
      }
      continue;
    }
    // A redirection: an optional descriptor number, then the operator.
    std::size_t op = frame.i;
    while (op < t.size() && is_digit(t[op])) ++op;
    if (op < t.size() && (t[op] == '<' || t[op] == '>') &&
        !(op + 1 < t.size() && t[op + 1] == '(' && op == frame.i)) {
      std::string_view rest = t.substr(op);
      RedirectionKind kind;
      std::size_t length = 1;
      bool here_document = false;
      bool strip_tabs = false;
      if (rest.starts_with("<<<")) {
        kind = RedirectionKind::HereString;
        length = 3;
      } else if (rest.starts_with("<<-")) {
        kind = RedirectionKind::HereDocument;
        length = 3;
        here_document = strip_tabs = true;
      } else if (rest.starts_with("<<")) {
        kind = RedirectionKind::HereDocument;
        length = 2;
        here_document = true;
      } else if (rest.starts_with("<>")) {
        kind = RedirectionKind::ReadWrite;
        length = 2;
      } else if (rest.starts_with("<&")) {
        kind = RedirectionKind::Duplicate;
        length = 2;
      } else if (rest.starts_with("<")) {
        kind = RedirectionKind::Read;
      } else if (rest.starts_with(">>")) {
        kind = RedirectionKind::Append;
        length = 2;
      } else if (rest.starts_with(">&")) {
        kind = RedirectionKind::Duplicate;
        length = 2;
      } else if (rest.starts_with(">|")) {
        kind = RedirectionKind::Write;
        length = 2;
      } else {
        kind = RedirectionKind::Write;
      }
      frame.i = op + length;
      while (frame.i < t.size() && is_blank(t[frame.i])) ++frame.i;
      WordBuilder target;
      read_word(frame, target, false);
      target.split();
      ShellRedirection r;
      r.kind = kind;
      for (std::size_t k = 0; k < target.fields.size(); ++k) {
        if (k > 0) r.target += ' ';
        r.target += here_document ? target.fields[k].literal : target.fields[k].value;
      }
      if (kind == RedirectionKind::Duplicate && !r.target.empty() &&
          r.target.find_first_not_of("0123456789-") != std::string::npos) {
        // ">&file" writes the file.
        r.kind = t[op] == '>' ? RedirectionKind::Write : RedirectionKind::Read;
      }
      if (here_document) {
        pending_.push_back({SIZE_MAX, command.redirections.size(), r.target, strip_tabs});
        r.target.clear();
      }
      command.redirections.push_back(std::move(r));
      continue;
    }
    // A word, or several after splitting and brace expansion.
    WordBuilder word;
    word.home = environment_.home;
    read_word(frame, word, command.words.empty());
    word.split();
    for (ShellWord& w : word.fields) {
      if (skip_name) {
        skip_name = false;
        continue;
      }
      if (case_header) {
        if (w.value == "in") {
          case_header = false;
          ++cases;
          want_pattern = true;
          command = SimpleCommand{};
        }
        continue;
      }
      if (command.words.empty()) {
        if (const std::size_t len = assignment_name_length(w.literal); len > 0) {
          const std::size_t eq = w.value.find('=');
          set_variable(w.literal.substr(0, len),
                       eq == std::string::npos ? std::string() : w.value.substr(eq + 1), !w.unknown);
          command.assignments.push_back(std::move(w.value));
          continue;
        }
        if (is_leading_keyword(w.value)) continue;
        if (w.value == "function") {
          skip_name = true;
          continue;
        }
        if (w.value == "case") {
          case_header = true;
          continue;
        }
      }
      command.words.push_back(std::move(w));
    }
  }
  end_command(false);
  if (end == t.size()) read_here_documents(frame);
  analyse_line();
  std::swap(saved_pending, pending_);
  std::swap(saved_unanalysed, unanalysed_);
  directory_ = saved_directory;
  return end;
}

}  // namespace

std::string_view SimpleCommand::program_name() const {
  if (program >= words.size()) return {};
  // An unknown word ("$(printf rm)") has no name to take apart.
  if (words[program].unknown) return words[program].value;
  return last_part(words[program].value);
}

std::string fold_shell_path(std::string_view path, std::string_view directory,
                            const std::optional<std::string>& home) {
  std::string joined;
  if (home && (path == "~" || path.starts_with("~/"))) {
    joined = *home;
    joined += path.substr(1);
    path = joined;
  } else if (!path.starts_with('/') && directory.starts_with('/')) {
    joined = directory;
    joined += '/';
    joined += path;
    path = joined;
  }
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  append_folded(parts, path, absolute);
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

ShellReading read_shell_command(std::string_view command, const ShellEnvironment& environment) {
  ShellReading reading;
  Reader reader(environment, reading);
  std::string directory = environment.workspace.starts_with('/')
                              ? fold_shell_path(environment.workspace, "", std::nullopt)
                              : std::string();
  reader.read_list(command, 0, '\0', 0, directory);
  return reading;
}

}  // namespace ostrel::policy
