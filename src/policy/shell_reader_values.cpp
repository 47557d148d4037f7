// The values and directories a command line sets for the commands after it: assignments,
// cd (and pushd, popd, env -C), read and mapfile, set and shift, printf -v, so that the
// words of later commands expand as bash would expand them.
#include <algorithm>
#include <utility>

#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading {

void Reader::assign(const ShellWord& word, std::size_t name_length) {
  const std::string name = word.literal.substr(0, name_length);
  const bool append = word.literal.compare(name_length, 2, "+=") == 0;
  const std::string key = word.literal.substr(0, name_length + (append ? 2 : 1));
  if (name == "IFS" && !ifs_saved_) {
    // Kept so that an assignment before a program ("IFS=: read a b") lasts for it alone.
    ifs_saved_ = true;
    const Variable* ifs = ifs_assigned_ ? variable("IFS") : nullptr;
    if (ifs != nullptr) ifs_before_ = *ifs;
  }
  if (word.literal.compare(key.size(), 1, "(") == 0) {
    // NAME=( … ): the elements read with the word.
    for (auto it = arrays_read_.begin(); it != arrays_read_.end(); ++it) {
      if (it->first != key) continue;
      Variable* v = variable_slot(name);
      if (!append || !v->array) {
        v->items.clear();
        v->known = true;
      }
      if (!it->second) v->known = false;
      for (const ShellWord& element : it->second.value_or(std::vector<ShellWord>{})) {
        v->items.push_back(element.unknown ? std::nullopt : std::optional(element.value));
      }
      v->array = true;
      v->value = !v->items.empty() && v->items[0] ? *v->items[0] : std::string();
      arrays_read_.erase(it);
      return;
    }
  }
  const std::size_t eq = word.value.find('=');
  std::string value = eq == std::string::npos ? std::string() : word.value.substr(eq + 1);
  bool known = !word.unknown;
  if (append) {
    const Variable* old = variable(name);
    if (old != nullptr) {
      known = known && old->known;
      value = old->value + value;
    } else {
      known = false;  // appended to what the environment may hold
    }
  }
  set_variable(name, std::move(value), known);
  if (!known && word.fresh) variable_slot(name)->fresh = true;
}

void Reader::change_directory(const SimpleCommand& command, std::string& directory) {
  const std::string_view name = command.program_name();
  const std::size_t n = command.words.size();
  std::size_t k = command.program + 1;
  while (k < n && command.words[k].value.size() > 1 && command.words[k].value.starts_with('-') &&
         !command.words[k].unknown && !parse_integer(command.words[k].value)) {
    ++k;
  }
  const std::string before = directory;
  // Where "cd WORD" goes: CDPATH's first entry is tried before the current directory
  // for a name that does not start with "/", "." or "..".
  auto target = [&](const ShellWord& w) -> std::string {
    if (w.unknown) return {};
    std::string path = w.value;
    if (path == "-") {
      const Variable* previous = variable("OLDPWD");
      return previous != nullptr && previous->known ? previous->value : std::string();
    }
    const Variable* cdpath = variable("CDPATH");
    if (cdpath != nullptr && !path.starts_with('/') && !path.starts_with('.') &&
        !(environment_.home && (path == "~" || path.starts_with("~/")))) {
      if (!cdpath->known) return {};
      const std::string first = cdpath->value.substr(0, cdpath->value.find(':'));
      if (!first.empty()) path = first + "/" + path;
    }
    std::string folded = fold_shell_path(path, directory, environment_.home);
    return folded.starts_with('/') ? folded : std::string();
  };
  if (name == "cd") {
    if (k < n) {
      directory = target(command.words[k]);
    } else {
      const Variable* home = variable("HOME");  // "HOME=/ cd" goes to "/"
      directory = home != nullptr && home->known ? home->value : std::string();
    }
  } else if (name == "pushd") {
    if (k >= n) {
      // Swaps the two top directories.
      if (directory_stack_.empty()) return;
      std::swap(directory, directory_stack_.back());
    } else if (parse_integer(command.words[k].value) || command.words[k].unknown) {
      directory.clear();  // a rotation of a stack that may hold the shell's own
      directory_stack_.clear();
    } else {
      directory_stack_.push_back(directory);
      directory = target(command.words[k]);
    }
  } else if (name == "popd") {
    if (k < n) {
      directory_stack_.clear();
      directory.clear();
    } else if (!directory_stack_.empty()) {
      directory = std::move(directory_stack_.back());
      directory_stack_.pop_back();
    } else {
      directory.clear();  // the shell's own stack, not known here
    }
  } else if (name == "dirs") {
    if (k < n && command.words[k].value == "-c") directory_stack_.clear();
    return;
  }
  set_variable("OLDPWD", before, !before.empty());
}

// "read [-a NAME] NAME…", "mapfile -t NAME", "readarray": from a here-string the values
// are known; from anywhere else they are not.
void Reader::read_into_variables(const SimpleCommand& command) {
  const std::string_view name = command.program_name();
  const bool lines = name == "mapfile" || name == "readarray";
  const std::size_t n = command.words.size();
  std::optional<std::string> input;
  for (const ShellRedirection& r : command.redirections) {
    if (r.kind == RedirectionKind::HereString) {
      input = r.target + "\n";
    } else if (r.kind != RedirectionKind::Write && r.kind != RedirectionKind::Append &&
               r.kind != RedirectionKind::Duplicate) {
      input.reset();
    }
  }
  if (command.piped_input) input.reset();  // a pipe's end runs in a subshell of its own
  bool raw = false;
  bool strip = false;
  std::string array;
  char delimiter = '\n';
  std::vector<std::string> names;
  for (std::size_t k = command.program + 1; k < n; ++k) {
    const ShellWord& w = command.words[k];
    if (w.unknown) {
      input.reset();
      continue;
    }
    const std::string& v = w.value;
    if (v.size() > 1 && v[0] == '-' && names.empty()) {
      for (std::size_t c = 1; c < v.size(); ++c) {
        if (v[c] == 'r') raw = true;
        if (v[c] == 't') strip = true;
        if ((lines ? std::string_view("dnOsuCc") : std::string_view("adpntNui")).find(v[c]) ==
            std::string_view::npos) {
          continue;
        }
        // An option with a value: the rest of the word, or the next one.
        std::string value = c + 1 < v.size() ? v.substr(c + 1) : (k + 1 < n ? command.words[++k].value : "");
        if (v[c] == 'a') array = value;
        if (v[c] == 'd') delimiter = value.empty() ? '\0' : value[0];
        if (std::string_view("nNuOsCc").find(v[c]) != std::string_view::npos) input.reset();
        break;
      }
      continue;
    }
    names.push_back(v);
  }
  if (lines) {
    const std::string target = names.empty() ? "MAPFILE" : names[0];
    Variable* v = variable_slot(target);
    v->array = true;
    v->items.clear();
    v->known = input.has_value();
    for (std::size_t start = 0; input && start < input->size();) {
      std::size_t end = input->find(delimiter, start);
      if (end == std::string::npos) end = input->size() - 1;
      v->items.emplace_back(input->substr(start, end - start + (strip ? 0 : 1)));
      start = end + 1;
    }
    v->value = !v->items.empty() ? *v->items[0] : std::string();
    return;
  }
  if (names.empty() && array.empty()) names.push_back("REPLY");
  // One line (up to the delimiter); without -r a backslash escapes the byte after it.
  std::string line;
  if (input) {
    for (std::size_t k = 0; k < input->size() && (*input)[k] != delimiter; ++k) {
      if (!raw && (*input)[k] == '\\' && k + 1 < input->size()) {
        if ((*input)[++k] != '\n') line += (*input)[k];
        continue;
      }
      line += (*input)[k];
    }
  }
  // Fields split at IFS; the last name takes the rest of the line.
  const Variable* ifs = ifs_assigned_ ? variable("IFS") : nullptr;
  if (ifs != nullptr && !ifs->known) input.reset();
  const std::string separators = ifs != nullptr ? ifs->value : " \t\n";
  auto blank = [&](char c) {
    return (c == ' ' || c == '\t' || c == '\n') && separators.find(c) != std::string::npos;
  };
  std::vector<std::string> fields;
  std::size_t i = 0;
  const std::size_t wanted = array.empty() ? names.size() : SIZE_MAX;
  while (i < line.size() && blank(line[i])) ++i;
  while (i < line.size()) {
    if (fields.size() + 1 == wanted || separators.empty()) {
      std::size_t end = line.size();
      while (end > i && blank(line[end - 1])) --end;
      fields.push_back(line.substr(i, end - i));
      break;
    }
    std::size_t end = i;
    while (end < line.size() && separators.find(line[end]) == std::string::npos) ++end;
    fields.push_back(line.substr(i, end - i));
    i = end;
    while (i < line.size() && blank(line[i])) ++i;
    if (i < line.size() && separators.find(line[i]) != std::string::npos) {
      ++i;
      while (i < line.size() && blank(line[i])) ++i;
    }
  }
  if (!array.empty()) {
    Variable* v = variable_slot(array);
    v->array = true;
    v->known = input.has_value();
    v->items.assign(fields.begin(), fields.end());
    v->value = fields.empty() ? std::string() : fields[0];
    return;
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    set_variable(names[k], k < fields.size() ? fields[k] : std::string(), input.has_value());
  }
}

// "set -- WORDS" and "set WORDS": the positional parameters from here on; "shift [N]"
// drops the first N.
void Reader::set_positional(const SimpleCommand& command) {
  constexpr std::size_t kMaxLists = 64;
  const std::size_t n = command.words.size();
  std::size_t k = command.program + 1;
  if (command.program_name() == "shift") {
    if (positional_ == nullptr) return;
    const std::optional<long long> count =
        k < n ? parse_integer(command.words[k].value) : std::optional<long long>(1);
    if (set_positional_.size() >= kMaxLists || !count || *count < 0 || (k < n && command.words[k].unknown)) {
      positional_ = nullptr;
      return;
    }
    if (static_cast<std::size_t>(*count) > positional_->size()) return;  // refused: nothing shifts
    const std::size_t drop = static_cast<std::size_t>(*count);
    set_positional_.emplace_back(positional_->begin() + static_cast<std::ptrdiff_t>(drop), positional_->end());
    positional_ = &set_positional_.back();
    return;
  }
  while (k < n && command.words[k].value != "--" && command.words[k].value.size() > 1 &&
         (command.words[k].value[0] == '-' || command.words[k].value[0] == '+')) {
    k += command.words[k].value.ends_with('o') ? 2 : 1;
  }
  if (k < n && command.words[k].value == "--") {
    ++k;
  } else if (k >= n) {
    return;  // options alone leave the parameters
  }
  if (set_positional_.size() >= kMaxLists) {
    positional_ = nullptr;
    return;
  }
  set_positional_.emplace_back(command.words.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)),
                               command.words.end());
  positional_ = &set_positional_.back();
}

// "printf -v NAME FORMAT ARGS": NAME gets what printf would print, for a format of
// plain text and "%s"; anything else leaves it unknown.
void Reader::print_into_variable(const SimpleCommand& command) {
  const std::size_t n = command.words.size();
  std::size_t k = command.program + 1;
  if (k + 1 >= n || command.words[k].value != "-v") return;
  const std::string target = command.words[k + 1].value;
  k += 2;
  if (k < n && command.words[k].value == "--") ++k;
  bool known = k < n;
  std::string value;
  std::size_t argument = k + 1;
  for (int pass = 0; known && pass < 64; ++pass) {
    const std::string& format = command.words[k].value;
    if (command.words[k].unknown) known = false;
    for (std::size_t i = 0; known && i < format.size(); ++i) {
      const char c = format[i];
      if (c == '\\' && i + 1 < format.size()) {
        const char e = format[++i];
        value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else if (c != '%') {
        value += c;
      } else if (i + 1 < format.size() && format[i + 1] == '%') {
        value += '%';
        ++i;
      } else if (i + 1 < format.size() && format[i + 1] == 's') {
        ++i;
        if (argument < n) {
          if (command.words[argument].unknown) known = false;
          value += command.words[argument++].value;
        }
      } else {
        known = false;
      }
    }
    // The format is used again while arguments are left.
    if (argument >= n) break;
  }
  set_variable(target, std::move(value), known);
}

// "env -C DIR CMD", "sudo -D DIR CMD": CMD runs in DIR.
std::string Reader::wrapped_directory(const SimpleCommand& command, const std::string& directory) {
  std::string where = directory;
  for (std::size_t k = 0; k < command.program; ++k) {
    const std::string_view wrapper = last_part(command.words[k].value);
    if (wrapper != "env" && wrapper != "sudo") continue;
    const std::string_view letter = wrapper == "env" ? "-C" : "-D";
    for (std::size_t j = k + 1; j < command.program; ++j) {
      const ShellWord& w = command.words[j];
      const ShellWord* given = nullptr;
      std::string attached;
      if ((w.value == letter || w.value == "--chdir") && j + 1 < command.program) {
        given = &command.words[j + 1];
      } else if (w.value.starts_with("--chdir=") || (w.value.starts_with(letter) && w.value.size() > 2)) {
        attached = w.value.substr(w.value.find('=') != std::string::npos && w.value.starts_with("--") ? 8 : 2);
      } else {
        continue;
      }
      if ((given != nullptr && given->unknown) || (given == nullptr && w.unknown)) return {};
      where = fold_shell_path(given != nullptr ? given->value : attached, where, environment_.home);
      if (!where.starts_with('/')) where.clear();
    }
  }
  return where;
}

}  // namespace ostrel::policy::shell_reading
