// A shell command written the way the shell reads it, so that a rule's text fragments
// and word tokens see the same command however its words are spelled: "\rm", "r''m",
// "/bin/rm", "sudo -u root rm" and "rm<TAB>-rf" all read as "rm -rf".
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/command_tokens.hpp"
#include "policy/event_facts.hpp"

namespace ostrel::policy {
namespace {

// Words the shell reads before a command's program: after them the next word is still
// the one it runs.
bool is_leading_keyword(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kKeywords = {
      "!", "{", "}", "if", "then", "elif", "else", "while", "until", "do"};
  return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

// NAME=value: a variable set for the command, not its program.
bool is_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  const auto name_char = [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  return !(word[0] >= '0' && word[0] <= '9') &&
         std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(equals), name_char);
}

// A redirection ("2>", ">x", "<in", ">&2"). Returns 2 when its file is the next word,
// 1 when the word holds it, 0 for any other word.
int redirection_words(std::string_view word) {
  const std::size_t start = word.find_first_not_of("0123456789");
  if (start == std::string_view::npos || (word[start] != '<' && word[start] != '>')) return 0;
  const std::size_t rest = word.find_first_not_of("<>&|", start);
  return rest == std::string_view::npos ? 2 : 1;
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
  static constexpr std::array<Wrapper, 14> kWrappers = {{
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
  }};
  // clang-format on

  for (const Wrapper& wrapper : kWrappers) {
    if (wrapper.name == name) return &wrapper;
  }
  return nullptr;
}

// Whether the option word `word` of `wrapper` is followed by its value as the next word.
bool takes_next_word(const Wrapper& wrapper, std::string_view word) {
  if (word.starts_with("--")) {
    return std::find(wrapper.value_names.begin(), wrapper.value_names.end(), word) !=
           wrapper.value_names.end();
  }
  // A short cluster: the first letter that takes a value takes the rest of the word, or
  // the next word when nothing follows it.
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (wrapper.value_letters.find(word[i]) != std::string_view::npos) return i + 1 == word.size();
  }
  return false;
}

// A byte that is a word's text wherever it stands: no white space (nor the lead byte of
// a Unicode one), quote, escape or operator.
bool is_plain_text(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x80) return byte != 0xC2 && (byte < 0xE1 || byte > 0xE3);
  return byte > ' ' && std::string_view("'\"\\;&|()`").find(c) == std::string_view::npos;
}

std::string_view last_part(std::string_view word) {
  const std::string_view last = word.substr(word.rfind('/') + 1);
  return last.empty() ? word : last;
}

// Reads a command into simple commands of unquoted words and writes each back, the
// program word by its name alone and the wrappers before it left out.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::size_t size) { out_.reserve(size); }

  void add_char(char c) {
    in_word_ = true;
    words_text_ += c;
  }
  void add_text(std::string_view text) {
    in_word_ = true;
    words_text_ += text;
  }
  // A quote opened: the word exists even when the quotes hold nothing ("''").
  void mark_word() { in_word_ = true; }
  bool in_word() const { return in_word_; }
  bool word_ends_with(char c) const {
    return in_word_ && words_text_.size() > word_start_ && words_text_.back() == c;
  }

  void end_word() {
    if (!in_word_) return;
    spans_.emplace_back(word_start_, words_text_.size() - word_start_);
    word_start_ = words_text_.size();
    in_word_ = false;
  }

  // Ends the simple command; `separator` (";", "&&", "(", …) is written after it.
  void end_command(std::string_view separator) {
    end_word();
    write_command();
    if (!separator.empty()) write(separator);
  }

  std::string take() {
    end_command({});
    return std::move(out_);
  }

 private:
  std::string_view word(std::size_t i) const {
    return std::string_view(words_text_).substr(spans_[i].first, spans_[i].second);
  }

  void write(std::string_view text) {
    if (!out_.empty()) out_ += ' ';
    out_ += text;
  }

  // The index of the word after `wrapper`'s options and operands, from `i`.
  std::size_t after_wrapper(const Wrapper& wrapper, std::size_t i) const {
    const std::size_t n = spans_.size();
    while (i < n) {
      const std::string_view w = word(i);
      if (w == "--") return i + 1;
      if (w.size() > 1 && w.starts_with('-')) {
        i += takes_next_word(wrapper, w) ? 2 : 1;
      } else if (wrapper.skips_assignments && is_assignment(w)) {
        ++i;
      } else {
        break;
      }
    }
    return i + static_cast<std::size_t>(wrapper.operands_before);
  }

  void write_command() {
    const std::size_t n = spans_.size();
    std::size_t program = 0;
    while (program < n) {
      const std::string_view w = word(program);
      const int redirection = redirection_words(w);
      if (redirection > 0) {
        program += static_cast<std::size_t>(redirection);
      } else if (is_leading_keyword(w) || is_assignment(w)) {
        ++program;
      } else {
        break;
      }
    }
    std::size_t lead_end = std::min(program, n);
    // Each wrapper with its own arguments is left out; a wrapper that names no program
    // after them is the program itself ("env", "sudo -l").
    while (program < n) {
      const Wrapper* wrapper = wrapper_named(last_part(word(program)));
      if (wrapper == nullptr) break;
      const std::size_t next = after_wrapper(*wrapper, program + 1);
      if (next >= n) break;
      program = next;
    }
    for (std::size_t i = 0; i < lead_end; ++i) write(word(i));
    if (program < n) {
      write(last_part(word(program)));
      for (std::size_t i = program + 1; i < n; ++i) write(word(i));
    }
    spans_.clear();
    words_text_.clear();
    word_start_ = 0;
  }

  std::string out_;
  std::string words_text_;  // the simple command's unquoted words, back to back
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::size_t word_start_ = 0;
  bool in_word_ = false;
};

}  // namespace

std::string canonical_command(std::string_view command) {
  CanonicalWriter writer(command.size());
  const std::size_t n = command.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = command[i];
    if (c == '\n') {
      writer.end_command(";");
      ++i;
    } else if (const std::size_t space = command_text::space_length_at(command, i); space > 0) {
      writer.end_word();
      i += space;
    } else if (c == '\\') {
      // An escaped character is itself; an escaped line feed joins two lines.
      if (i + 1 < n && command[i + 1] != '\n') writer.add_char(command[i + 1]);
      if (i + 1 == n) writer.add_char(c);
      i += 2;
    } else if (c == '\'') {
      writer.mark_word();
      const std::size_t close = command.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? n : close;
      for (std::size_t k = i + 1; k < end; ++k) writer.add_char(command[k]);
      i = end + 1;
    } else if (c == '"') {
      writer.mark_word();
      ++i;
      while (i < n && command[i] != '"') {
        // Inside double quotes a backslash escapes only these.
        if (command[i] == '\\' && i + 1 < n &&
            std::string_view("$`\"\\\n").find(command[i + 1]) != std::string_view::npos) {
          if (command[i + 1] != '\n') writer.add_char(command[i + 1]);
          i += 2;
          continue;
        }
        writer.add_char(command[i++]);
      }
      ++i;
    } else if ((c == '&' && (writer.word_ends_with('>') || writer.word_ends_with('<'))) ||
               (c == '|' && writer.word_ends_with('>'))) {
      writer.add_char(c);  // ">&2", "2>&1", ">|": part of the redirection
      ++i;
    } else if (c == ';' || c == '&' || c == '|') {
      std::size_t end = i + 1;
      while (end < n && end < i + 2 && command_text::is_shell_operator(command[end])) ++end;
      writer.end_command(command.substr(i, end - i));
      i = end;
    } else if (c == '(' || c == ')' || c == '`') {
      writer.end_command(command.substr(i, 1));
      ++i;
    } else {
      // A run of bytes that are only text, appended at once: most of a long command.
      std::size_t end = i + 1;
      while (end < n && is_plain_text(command[end])) ++end;
      writer.add_text(command.substr(i, end - i));
      i = end;
    }
  }
  return writer.take();
}

}  // namespace ostrel::policy
