#include "policy/shell_reader.hpp"

#include <algorithm>
#include <utility>

#include "model/shell_word.hpp"
#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy {
namespace shell_reading {
namespace {

// Reserved words after which the next word is still in a command's first place.
bool is_leading_keyword(std::string_view word) {
  return is_one_of(word, {"!", "{", "}", "if", "then", "elif", "else", "fi", "while", "until",
                          "do", "done", "time", "coproc", "esac"});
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

}  // namespace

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
  bool time_options = false;           // after "time": its "-p" is no program
  bool coproc_name = false;            // after "coproc": a name may precede its command
  std::size_t end = text.size();
  // While a function's body is read where it is defined, its parameters stand for
  // arguments that each call supplies (and the call's reading judges): plain words.
  std::size_t definition_end = std::string_view::npos;
  const std::vector<ShellWord>* saved_positional = positional_;
  auto defining = [&](std::size_t body_end) {
    if (body_end == std::string_view::npos || definition_end != std::string_view::npos) return;
    static const std::vector<ShellWord> kDefinitionArguments = [] {
      ShellWord argument;
      argument.value = argument.literal = "argument";
      return std::vector<ShellWord>{argument};
    }();
    definition_end = body_end;
    saved_positional = positional_;
    positional_ = &kDefinitionArguments;
  };

  auto end_command = [&](bool pipe_next) {
    command.piped_input = piped;
    const std::size_t index = out_.commands.size();
    finish_command(command, depth, directory);
    if (out_.commands.size() > index) read_call(index);
    command = SimpleCommand{};
    piped = pipe_next;
    time_options = coproc_name = false;
  };
  auto analyse_line = [&]() {
    // Each command is analysed once the here-documents of its line are read.
    std::vector<std::size_t> ready;
    std::swap(ready, unanalysed_);
    for (const std::size_t index : ready) analyse(index);
  };
  const std::string_view t = text;
  while (frame.i < t.size()) {
    if (frame.i >= definition_end) {
      positional_ = saved_positional;
      definition_end = std::string_view::npos;
    }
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
        // "name()": a function's name, its body follows (read here as it stands, and
        // again for each call).
        defining(remember_function(std::move(command.words[0].value), t, frame.i + 2));
        command = SimpleCommand{};
        frame.i += 2;
        continue;
      }
      if (command.words.size() == 1 && coproc_name) command = SimpleCommand{};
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
    read_word(frame, word, command.words.empty() || takes_assignments(command.words));
    word.split();
    for (ShellWord& w : word.fields) {
      if (skip_name) {
        skip_name = false;
        defining(remember_function(std::move(w.value), t, frame.i));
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
          assign(w, len);
          command.assignments.push_back(std::move(w.value));
          continue;
        }
        if (time_options && (w.value == "-p" || w.value == "--")) continue;
        if (is_leading_keyword(w.value)) {
          time_options = w.value == "time";
          coproc_name = w.value == "coproc";
          continue;
        }
        if (w.value == "function") {
          skip_name = true;
          continue;
        }
        if (w.value == "case") {
          case_header = true;
          continue;
        }
      }
      if (coproc_name && command.words.size() == 1 && w.value == "{") {
        command.words.clear();  // "coproc NAME { …; }": NAME names the coprocess
        coproc_name = false;
        continue;
      }
      command.words.push_back(std::move(w));
    }
  }
  end_command(false);
  if (definition_end != std::string_view::npos) positional_ = saved_positional;
  if (end == t.size()) read_here_documents(frame);
  analyse_line();
  std::swap(saved_pending, pending_);
  std::swap(saved_unanalysed, unanalysed_);
  directory_ = saved_directory;
  return end;
}

// A function's body: the "{ … }" or "( … )" after its name (and "()") from `from`.
// Returns the offset after the body, or npos when none follows.
std::size_t Reader::remember_function(std::string name, std::string_view text, std::size_t from) {
  std::size_t i = from;
  auto skip_blanks = [&] {
    while (i < text.size() && (is_blank(text[i]) || text[i] == '\n')) ++i;
  };
  skip_blanks();
  if (text.substr(i).starts_with("()")) {
    i += 2;
    skip_blanks();
  }
  if (i >= text.size() || (text[i] != '{' && text[i] != '(')) return std::string_view::npos;
  const char open = text[i];
  const std::size_t end = skip_balanced(text, i + 1, open, open == '{' ? '}' : ')');
  const std::size_t body_end = end > i + 1 && end <= text.size() ? end - 1 : text.size();
  std::string body(text.substr(i + 1, body_end - (i + 1)));
  for (auto& [known, text_of] : functions_) {
    if (known == name) {
      text_of = std::move(body);
      return end;
    }
  }
  functions_.emplace_back(std::move(name), std::move(body));
  return end;
}

// Aliases and functions: "alias x='rm -rf'" then "x ~", "f(){ rm -rf \"$1\"; }; f ~". The
// text an alias stands for is read where the alias is the program word, with the words
// after it; a function's body is read again for each call, its arguments as $1…. Aliases
// are read even where bash would not expand them (same line, expand_aliases off): a name
// that is an alias is meant to run its text.
void Reader::read_call(std::size_t index) {
  const SimpleCommand& command = out_.commands[index];
  if (command.words.empty()) return;
  const std::string first = command.words[0].value;
  if (first == "alias" || first == "unalias") {
    for (std::size_t k = 1; k < command.words.size(); ++k) {
      const std::string& w = command.words[k].value;
      const std::size_t eq = first == "alias" ? w.find('=') : w.size();
      if (eq == 0 || eq == std::string::npos) continue;
      const std::string name = w.substr(0, eq);
      std::erase_if(aliases_, [&](const auto& alias) { return alias.first == name; });
      if (first == "alias") aliases_.emplace_back(name, w.substr(eq + 1));
    }
    return;
  }
  const std::size_t depth = command.depth;
  // Both run in the calling shell: a "cd" in them moves the commands after the call.
  std::string own_directory = command.directory;
  std::string& directory = directory_ != nullptr ? *directory_ : own_directory;
  auto read_here = [&](std::string_view code) {
    if (may_read(depth + 1, code.size())) read_list(code, 0, '\0', depth + 1, directory);
  };
  for (const auto& [name, text] : aliases_) {
    if (name != first ||
        std::find(expanding_aliases_.begin(), expanding_aliases_.end(), name) !=
            expanding_aliases_.end()) {
      continue;
    }
    std::string code = text;
    for (std::size_t k = 1; k < command.words.size(); ++k) {
      const ShellWord& w = command.words[k];
      code += ' ';
      // What the reading could not know stays as written, to stay unknown when re-read.
      if (w.unknown) {
        code += w.literal;
      } else if (w.glob && w.value.find_first_of(" \t\n'\"") == std::string::npos) {
        code += w.value;
      } else {
        code += w.value.empty() ? std::string("''") : config::shell_word(w.value);
      }
    }
    expanding_aliases_.push_back(name);
    read_here(code);
    expanding_aliases_.pop_back();
    return;
  }
  for (const auto& [name, body] : functions_) {
    if (name != first) continue;
    const std::vector<ShellWord> arguments(command.words.begin() + 1, command.words.end());
    const std::string code = body;  // the list may grow while it is read
    const std::vector<ShellWord>* saved = positional_;
    positional_ = &arguments;
    read_here(code);
    positional_ = saved;
    return;
  }
}

}  // namespace shell_reading

using shell_reading::append_folded;
using shell_reading::last_part;
using shell_reading::Reader;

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
