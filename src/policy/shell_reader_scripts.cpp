// Texts a command line writes or prints, read as the commands they become: script files
// an earlier command of the same text wrote and that a later one runs, what a program
// prints into a shell or onto another's input, and makefiles' and crontabs' texts.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading {
namespace {

constexpr std::size_t kMaxWrittenFiles = 64;

}  // namespace

// The shell code make runs for a makefile's text: its recipe lines (after a tab, or
// after ";" on a rule line) with make's "$$" and "$(NAME)" turned into the shell's, and
// the commands of "$(shell …)" anywhere.
std::string makefile_commands(std::string_view text) {
  std::string code;
  for_each_line(text, [&](std::string_view line) {
    std::string_view recipe;
    bool is_recipe = line.starts_with('\t');
    if (is_recipe) {
      recipe = line.substr(1);
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      const std::size_t semicolon = line.find(';', colon);
      is_recipe = semicolon != std::string_view::npos;
      if (is_recipe) recipe = line.substr(semicolon + 1);
    }
    if (!is_recipe) {
      for (std::size_t at = line.find("$(shell "); at != std::string_view::npos;
           at = line.find("$(shell ", at + 1)) {
        const std::size_t close = skip_balanced(line, at + 2, '(', ')');
        if (close > at + 8) code.append(line.substr(at + 8, close - 1 - (at + 8))) += '\n';
      }
      return;
    }
    while (!recipe.empty() && std::string_view("@-+ \t").find(recipe.front()) != std::string_view::npos) {
      recipe.remove_prefix(1);
    }
    for (std::size_t i = 0; i < recipe.size(); ++i) {
      const char c = recipe[i];
      const char next = i + 1 < recipe.size() ? recipe[i + 1] : '\0';
      if (c != '$' || (next != '$' && next != '(' && next != '{')) {
        code += c;
      } else if (next == '$') {
        code += '$';
        ++i;
      } else if (recipe.substr(i + 2).starts_with("shell ")) {
        code += "$(";  // its closing ")" closes the shell's substitution
        i += 7;
      } else {
        std::size_t name_end = i + 2;
        while (name_end < recipe.size() && is_name_char(recipe[name_end])) ++name_end;
        if (name_end < recipe.size() && recipe[name_end] == (next == '(' ? ')' : '}') &&
            name_end > i + 2) {
          code += "${";
          code.append(recipe.substr(i + 2, name_end - (i + 2))) += '}';
          i = name_end;
        } else {
          code += c;
        }
      }
    }
    code += '\n';
  });
  return code;
}

// The commands of a crontab's text: each entry after its five time fields (or one
// "@reboot"-like word), up to the first "%" that is not escaped.
std::string crontab_commands(std::string_view text) {
  std::string code;
  for_each_line(text, [&](std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || assignment_name_length(line) > 0) return;
    int fields = line.front() == '@' ? 1 : 5;
    while (fields-- > 0 && !line.empty()) {
      while (!line.empty() && !is_blank(line.front())) line.remove_prefix(1);
      while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        code += line[++i];
      } else if (line[i] == '%') {
        break;
      } else {
        code += line[i];
      }
    }
    code += '\n';
  });
  return code;
}

void Reader::read_code_of(std::size_t index, std::string_view code) {
  const std::size_t depth = out_.commands[index].depth;
  const std::string directory = out_.commands[index].directory;
  const std::size_t saved_from = input_from_;
  const std::size_t saved_depth = input_depth_;
  input_from_ = index;
  input_depth_ = depth + 1;
  read_code(code, depth + 1, directory);
  input_from_ = saved_from;
  input_depth_ = saved_depth;
}

void Reader::read_input_as_code(std::size_t index) {
  const StandardInput input = standard_input(index);
  if (input.kind == StandardInput::Kind::Known) {
    read_code(input.text, out_.commands[index].depth + 1, out_.commands[index].directory);
  } else if (input.kind == StandardInput::Kind::Unknown) {
    out_.commands[index].unknowable_program = true;
  }
}

const WrittenFile* Reader::written_file(std::string_view word, const std::string& directory) const {
  if (written_.empty()) return nullptr;
  const std::string path = fold_shell_path(word, directory, environment_.home);
  for (const WrittenFile& file : written_) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

bool Reader::read_written_script(std::size_t index, std::size_t word, bool shell) {
  const ShellWord& w = out_.commands[index].words[word];
  if (w.unknown) {
    // "bash <(curl …)", "sh "$SCRIPT"": a script nobody can name without running something.
    if (w.value.starts_with('$') || w.value.starts_with('`') || w.value.starts_with("<(")) {
      out_.commands[index].unknowable_program = true;
      return true;
    }
    return false;
  }
  const WrittenFile* file = written_file(w.value, out_.commands[index].directory);
  if (file == nullptr) return false;
  if (!file->known) {
    // Written by a program whose output is not known ("curl … > x.sh; sh x.sh").
    out_.commands[index].unknowable_program = true;
  } else if (shell) {
    const std::string text = file->text;  // the list may grow while it is read
    read_code_of(index, text);
  } else {
    const std::string text = file->text;
    read_interpreter(index, text);
  }
  return true;
}

// What the command at `index` prints when that is known without running anything:
// echo's and printf's words, cat's here-document or here-string.
std::optional<std::string> Reader::printed_text(std::size_t index) const {
  const SimpleCommand& command = out_.commands[index];
  const std::string_view name = command.program_name();
  const std::size_t n = command.words.size();
  std::size_t k = command.program + 1;
  for (std::size_t j = k; j < n; ++j) {
    if (command.words[j].unknown) return std::nullopt;
  }
  if (command.program >= n) return std::string();  // "> file" alone empties it
  if (name == "echo") {
    // zsh's and dash's echo decode escapes unasked; bash's only with -e.
    bool newline = true;
    bool escapes = true;
    for (; k < n; ++k) {
      const std::string& w = command.words[k].value;
      if (w.size() < 2 || w[0] != '-' || w.find_first_not_of("neE", 1) != std::string::npos) break;
      newline = newline && w.find('n') == std::string::npos;
      escapes = w.find('E') == std::string::npos;
    }
    std::string out = words_as_code(command.words, k, n);
    if (escapes) out = decode_backslash_escapes(out);
    if (newline) out += '\n';
    return out;
  }
  if (name == "printf") {
    if (k < n && command.words[k].value == "--") ++k;
    if (k >= n || command.words[k].value == "-v") return std::string();
    // The format, used again while arguments remain; each conversion takes one.
    const std::string format = command.words[k].value;
    std::size_t argument = k + 1;
    std::string out;
    for (int round = 0; round < 64; ++round) {
      std::string piece;
      bool converted = false;
      for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
          piece += format[i];
          continue;
        }
        std::size_t conversion = i + 1;
        while (conversion < format.size() &&
               std::string_view("-+ #0123456789.").find(format[conversion]) != std::string_view::npos) {
          ++conversion;
        }
        if (conversion >= format.size()) break;
        if (format[conversion] == '%') {
          piece += "%%";
        } else {
          converted = true;
          const std::string given = argument < n ? command.words[argument++].value : std::string();
          piece += format[conversion] == 'b' ? decode_backslash_escapes(given) : given;
        }
        i = conversion;
      }
      out += decode_backslash_escapes(piece);
      if (!converted || argument >= n) break;
    }
    return out;
  }
  if (name == "cat" && k == n) {
    const StandardInput input = standard_input(index);
    if (input.kind == StandardInput::Kind::Known) {
      return input.here_document ? input.text : input.text + "\n";
    }
  }
  return std::nullopt;
}

// A redirection's file, with the text the command prints when that is known.
void Reader::note_written_file(std::size_t index) {
  const SimpleCommand& command = out_.commands[index];
  if (command.redirections.empty()) return;
  std::optional<std::string> text;
  bool text_read = false;
  for (const ShellRedirection& r : command.redirections) {
    if (r.kind != RedirectionKind::Write && r.kind != RedirectionKind::Append) continue;
    if (r.target.empty() || r.target.starts_with("/dev/")) continue;
    if (!text_read) {
      text = printed_text(index);
      text_read = true;
    }
    const std::string path = fold_shell_path(r.target, command.directory, environment_.home);
    auto file = std::find_if(written_.begin(), written_.end(),
                             [&](const WrittenFile& f) { return f.path == path; });
    if (file == written_.end()) {
      if (written_.size() >= kMaxWrittenFiles) continue;
      written_.push_back({path, std::string(), true});
      file = written_.end() - 1;
    } else if (r.kind == RedirectionKind::Write) {
      *file = {path, std::string(), true};
    }
    if (text) {
      file->text += *text;
    } else {
      file->known = false;
    }
  }
}

void Reader::replace_input_words(std::size_t index) {
  constexpr std::size_t kMaxLines = 16;
  std::string replaced;
  {
    const SimpleCommand& command = out_.commands[index];
    for (std::size_t k = 0; k < command.program; ++k) {
      if (last_part(command.words[k].value) != "xargs") continue;
      for (std::size_t j = k + 1; j < command.program; ++j) {
        const std::string& w = command.words[j].value;
        if (w == "-I" && j + 1 < command.program) replaced = command.words[j + 1].value;
        if (w.starts_with("-I") && w.size() > 2) replaced = w.substr(2);
        if (w == "-i" || w == "--replace") replaced = "{}";
        if (w.starts_with("--replace=")) replaced = w.substr(10);
        if (w.starts_with("-i") && w.size() > 2) replaced = w.substr(2);
      }
    }
    if (replaced.empty()) return;
  }
  const StandardInput input = standard_input(index);
  std::vector<std::string> lines;
  if (input.kind == StandardInput::Kind::Known) {
    for_each_line(input.text, [&](std::string_view line) {
      if (!line.empty() && lines.size() < kMaxLines) lines.emplace_back(line);
    });
  }
  const SimpleCommand command = out_.commands[index];  // a copy: the list grows below
  auto with_line = [&](const std::string* line) {
    std::vector<ShellWord> words = command.words;
    for (std::size_t k = command.program; k < words.size(); ++k) {
      ShellWord& w = words[k];
      for (std::size_t at = w.value.find(replaced); at != std::string::npos;
           at = w.value.find(replaced, at + (line != nullptr ? line->size() : replaced.size()))) {
        if (line == nullptr) {
          w.unknown = true;  // whatever the input holds
          break;
        }
        w.value.replace(at, replaced.size(), *line);
        w.literal = w.value;
      }
    }
    return words;
  };
  if (lines.empty()) {
    if (input.kind != StandardInput::Kind::Known) out_.commands[index].words = with_line(nullptr);
    return;
  }
  out_.commands[index].words = with_line(&lines.front());
  for (std::size_t l = 1; l < lines.size(); ++l) {
    std::vector<ShellWord> words = with_line(&lines[l]);
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(command.program));
    read_inner_command(std::move(words), command.depth + 1, command.directory);
  }
}

}  // namespace ostrel::policy::shell_reading
