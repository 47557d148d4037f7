// What programs do with their words: "cd" and assignments that later words depend on,
// the words that are data (echo, commit messages, grep patterns), and the targets of
// the programs that delete or move entries when their input or a variable gives them.
// The programs that run other commands are in shell_reader_runners.cpp.
#include <algorithm>
#include <utility>

#include "policy/git_reading.hpp"
#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading {
namespace {

// Programs that delete, move or link the entries they are given: run by xargs or
// parallel, their targets are whatever the input holds.
bool changes_given_entries(std::string_view name) {
  return is_one_of(name, {"rm", "rmdir", "unlink", "shred", "mv", "srm", "wipe", "trash", "trash-put",
                          "truncate", "ln"});
}

}  // namespace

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

void Reader::finish_command(SimpleCommand& command, std::size_t depth, std::string& directory) {
  if (command.words.empty() && command.redirections.empty() && command.assignments.empty()) {
    return;
  }
  command.depth = depth;
  command.directory = directory;
  if (!mounts_.empty() && depth >= mount_depth_) {
    // In a container, a path under a bind mount is the host's path.
    auto map = [&](std::string& path) {
      for (const Mount& mount : mounts_) {
        if (path.starts_with(mount.inside) &&
            (path.size() == mount.inside.size() || path[mount.inside.size()] == '/')) {
          path = mount.outside + path.substr(mount.inside.size());
          return;
        }
      }
    };
    for (ShellWord& w : command.words) map(w.value);
    for (ShellRedirection& r : command.redirections) {
      if (r.kind != RedirectionKind::HereDocument && r.kind != RedirectionKind::HereString) {
        map(r.target);
      }
    }
  }
  command.program = program_after_wrappers(command.words, 0);
  command.directory = wrapped_directory(command, directory);
  const std::string_view name = command.program_name();
  const std::size_t n = command.words.size();
  if (is_one_of(name, {"cd", "pushd", "popd", "dirs"})) {
    change_directory(command, directory);
  } else if (is_one_of(name, {"export", "declare", "typeset", "local", "readonly"})) {
    bool reference = false;
    bool changes_value = false;  // -l, -u, -c (case) and -i (arithmetic) change what is assigned
    for (std::size_t k = command.program + 1; k < n; ++k) {
      const ShellWord& w = command.words[k];
      if (w.value.size() > 1 && w.value[0] == '-') {
        reference = reference || w.value.find('n') != std::string::npos;  // a name for another
        changes_value = changes_value || w.value.find_first_of("luci") != std::string::npos;
      }
      const std::size_t len = assignment_name_length(w.literal);
      if (len == 0) continue;
      if (changes_value) {
        set_variable(w.literal.substr(0, len), std::string(), false);
        continue;
      }
      if (!reference) {
        assign(w, len);
        continue;
      }
      const std::string own = w.literal.substr(0, len);
      variables_.erase(std::remove_if(variables_.begin(), variables_.end(),
                                      [&](const Variable& v) { return v.name == own; }),
                       variables_.end());
      variables_.push_back(Variable{own, {}, !w.unknown, {}, false,
                                    w.unknown ? std::string() : w.value.substr(len + 1)});
    }
  } else if (name == "unset") {
    for (std::size_t k = command.program + 1; k < n; ++k) {
      if (command.words[k].value == "IFS") {
        std::erase_if(variables_, [](const Variable& v) { return v.name == "IFS"; });
        ifs_assigned_ = false;
        continue;
      }
      set_variable(command.words[k].value, std::string(), true);
    }
  } else if (is_one_of(name, {"read", "mapfile", "readarray"})) {
    read_into_variables(command);
  } else if (name == "set" || name == "shift") {
    set_positional(command);
  } else if (name == "printf") {
    print_into_variable(command);
  }
  // An assignment before a program lasts for that program alone.
  if (ifs_saved_ && command.program < n) {
    std::erase_if(variables_, [](const Variable& v) { return v.name == "IFS"; });
    ifs_assigned_ = ifs_before_.has_value();
    if (ifs_before_) variables_.push_back(*ifs_before_);
  }
  ifs_saved_ = false;
  ifs_before_.reset();
  arrays_read_.clear();
  const std::size_t index = out_.commands.size();
  for (PendingHereDocument& pending : pending_) {
    if (pending.command == SIZE_MAX) pending.command = index;
  }
  out_.commands.push_back(std::move(command));
  unanalysed_.push_back(index);
  if (input_from_ != SIZE_MAX && depth == input_depth_ && !out_.commands[index].piped_input) {
    input_parents_.emplace_back(index, input_from_);
  }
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
  bool from_file = false;
  for (const ShellRedirection& r : command.redirections) {
    if (r.kind == RedirectionKind::HereDocument || r.kind == RedirectionKind::HereString) {
      input.kind = StandardInput::Kind::Known;
      input.text = r.target;
      input.here_document = r.kind == RedirectionKind::HereDocument;
      from_file = false;
    } else if (r.kind == RedirectionKind::Read) {
      // "< <(CMD)", "< $F": what something else prints; "< script": a file, read as the
      // same program given the file would read it.
      const bool printed = r.target.starts_with("<(") ||
                           r.target.find_first_of("$`") != std::string::npos ||
                           r.target.starts_with("/dev/fd/") || r.target.starts_with("/proc/");
      input.kind = printed ? StandardInput::Kind::Unknown : StandardInput::Kind::None;
      input.text.clear();
      from_file = !printed;
      // A file an earlier command wrote holds what it printed.
      if (const WrittenFile* file = printed ? nullptr : written_file(r.target, command.directory)) {
        input.kind = file->known ? StandardInput::Kind::Known : StandardInput::Kind::Unknown;
        input.text = file->text;
        input.here_document = false;
        from_file = false;
      }
    }
  }
  if (input.kind == StandardInput::Kind::None && !from_file && !command.piped_input) {
    // A command a program ran from its code reads that program's input.
    for (const auto& [child, parent] : input_parents_) {
      if (child == index) return standard_input(parent);
    }
  }
  if (input.kind != StandardInput::Kind::None || from_file || !command.piped_input) return input;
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
  } else if (source_name == "printf") {
    if (std::optional<std::string> text = printed_text(before - 1)) {
      input.kind = StandardInput::Kind::Known;
      input.text = std::move(*text);
    }
  }
  return input;
}

void Reader::analyse(std::size_t index, std::string& directory) {
  // Not a reference: reading a code string adds commands to the list.
  auto command = [&]() -> SimpleCommand& { return out_.commands[index]; };
  read_wrapped_commands(index);
  const std::size_t program = command().program;
  const std::size_t n = command().words.size();
  if (program >= n) {
    note_written_file(index);
    check_unknown_files(index);
    if (command().unknowable_program) out_.unknowable = true;
    return;
  }
  if (command().words[program].unknown) {
    note_written_file(index);
    command().unknowable_program = true;
    out_.unknowable = true;
    return;
  }
  replace_input_words(index);
  const std::string name(command().program_name());
  if (changes_given_entries(name)) {
    take_input_arguments(index);
    if (!command().unknowable_program) check_unknown_targets(index);
  }
  const bool data = mark_data_words(index, name);
  if (!data) read_commands_run(index, name);
  if (!data || name == "git") read_handed_commands(index, name);
  note_written_file(index);
  check_unknown_files(index);
  if (command().unknowable_program) out_.unknowable = true;
  (void)directory;
}

// Words a program takes as text rather than as paths or commands: echo's and printf's
// arguments, commit and release messages, grep patterns. False when `name` has none.
bool Reader::mark_data_words(std::size_t index, const std::string& name) {
  auto command = [&]() -> SimpleCommand& { return out_.commands[index]; };
  const std::size_t program = command().program;
  const std::size_t n = command().words.size();
  auto value = [&](std::size_t k) -> const std::string& { return command().words[k].value; };
  auto mark_data = [&](std::size_t k) { command().words[k].data = true; };

  if (name == "echo" || name == "printf") {
    for (std::size_t k = program + 1; k < n; ++k) mark_data(k);
  } else if (name == "git") {
    // Messages follow the subcommands that take one, and never "--": what follows it
    // are pathspecs.
    const std::size_t subcommand = read_git(command(), environment_.home).subcommand;
    if (subcommand >= n || !is_one_of(value(subcommand), {"commit", "tag", "stash"})) return true;
    for (std::size_t k = subcommand + 1; k < n; ++k) {
      const std::string& w = value(k);
      if (w == "--") break;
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
  } else if (name == "gh" || name == "glab") {
    // Titles, bodies and messages are text the program posts.
    for (std::size_t k = program + 1; k < n; ++k) {
      const std::string& w = value(k);
      if (is_one_of(w, {"--title", "-t", "--body", "-b", "--message", "-m", "--notes", "-n",
                        "--description", "-d"})) {
        if (k + 1 < n) mark_data(++k);
      } else if (w.starts_with("--title=") || w.starts_with("--body=") ||
                 w.starts_with("--message=") || w.starts_with("--notes=") ||
                 w.starts_with("--description=")) {
        mark_data(k);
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
  } else {
    return false;
  }
  return true;
}

namespace {

// A redirection's target keeps only its text, where an unknown part stands as written:
// the offset after the last "$NAME", "${…}", "$(…)" or "`…`" in it (0 when none).
std::size_t after_expansions(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = text.find_first_of("$`"); i < text.size(); i = text.find_first_of("$`", i)) {
    if (text[i] == '`') {
      i = std::min(text.find('`', i + 1), text.size() - 1) + 1;
    } else if (i + 1 < text.size() && (text[i + 1] == '{' || text[i + 1] == '(')) {
      i = skip_balanced(text, i + 2, text[i + 1], text[i + 1] == '{' ? '}' : ')');
    } else if (i + 1 < text.size() && is_name_start(text[i + 1])) {
      i += 2;
      while (i < text.size() && is_name_char(text[i])) ++i;
    } else {
      i = std::min(i + 2, text.size());  // "$1", "$@"
    }
    end = i;
  }
  return end;
}

}  // namespace

bool Reader::names_plain_child(std::string_view tail, const std::string& directory) const {
  if (!tail.starts_with('/')) return false;
  // The names that broad targets and the protected files' directories end in: whatever
  // stands before "/NAME", a name not among them cannot make the root, a system
  // directory, a home, the workspace or a directory above a protected file.
  auto base = [](std::string_view path) { return path.substr(path.rfind('/') + 1); };
  std::vector<std::string_view> broad = {"lib64", "sbin", "boot", "proc", "root", "etc", "usr",
                                         "bin", "lib", "var", "dev", "sys", "opt", "home", "Users",
                                         "ostrel", "state", "local", "config", "share", "tmp"};
  if (environment_.home) broad.push_back(base(*environment_.home));
  broad.push_back(base(environment_.workspace));
  broad.push_back(base(directory));
  for (const std::optional<std::string>* path : {&environment_.xdg_config_home, &environment_.xdg_state_home}) {
    if (*path) for_each_path_component(**path, [&](std::string_view piece) { broad.push_back(piece); });
  }
  bool plain = true;
  bool any = false;
  for_each_path_component(tail, [&](std::string_view piece) {
    any = true;
    plain = plain && !piece.starts_with('.') && piece.find_first_of("*?[") == std::string_view::npos &&
            std::find(broad.begin(), broad.end(), piece) == broad.end() &&
            piece.find(".json") == std::string_view::npos && piece.find(".toml") == std::string_view::npos &&
            piece.find(".sqlite") == std::string_view::npos;
  });
  return any && plain && tail.find("/./") == std::string_view::npos && !tail.ends_with("/.");
}

// A read or a write of a file the reading cannot name is routine, but not when what is
// known of it names a hidden entry or a secret that the unknown part may put in the
// home directory: cat "$d/.env", echo x >> "$(echo ~)/.bashrc".
void Reader::check_unknown_files(std::size_t index) {
  SimpleCommand& command = out_.commands[index];
  auto sensitive = [&](std::string_view tail, bool write) {
    if (!tail.starts_with('/')) return false;
    bool found = false;
    for_each_path_component(tail, [&](std::string_view piece) {
      const bool hidden = piece.starts_with('.') && piece != ".." && piece != ".git" && piece != ".cache";
      found = found || (write && hidden) ||
              (hidden && is_one_of(piece, {".ssh", ".aws", ".gnupg", ".kube", ".docker", ".netrc",
                                           ".npmrc", ".pypirc", ".git-credentials", ".config",
                                           ".local", ".claude", ".qwen", ".codex"})) ||
              piece.starts_with(".env") || piece.starts_with("id_") ||
              piece.ends_with(".pem") || piece.ends_with(".key");
    });
    return found;
  };
  for (const ShellRedirection& r : command.redirections) {
    if (r.kind == RedirectionKind::HereDocument || r.kind == RedirectionKind::HereString ||
        r.kind == RedirectionKind::Duplicate) {
      continue;
    }
    const std::size_t known = after_expansions(r.target);
    if (known == 0) continue;  // a target the reading knows is judged as it stands
    if (sensitive(std::string_view(r.target).substr(known), r.kind != RedirectionKind::Read)) {
      command.unknowable_program = true;
      return;
    }
  }
  if (command.program >= command.words.size() ||
      is_one_of(command.program_name(), {"cd", "pushd", "ls", "stat", "test", "[", "[[", "mkdir",
                                         "file", "du", "dirname", "basename", "realpath", "readlink"})) {
    return;
  }
  const bool writes = is_one_of(command.program_name(), {"tee", "cp", "mv", "install", "ln", "dd",
                                                         "touch", "truncate", "rsync"});
  for (std::size_t k = command.program + 1; k < command.words.size(); ++k) {
    const ShellWord& w = command.words[k];
    if (!w.unknown || w.data || w.code) continue;
    if (sensitive(std::string_view(w.value).substr(std::min(w.known_tail, w.value.size())), writes)) {
      command.unknowable_program = true;
      return;
    }
  }
}

// A delete or move whose target the reading cannot know is not routine when what is
// known of it leaves the root, the home directory or where it runs possible: rm -rf "$d",
// rm -rf $(echo ~), rm -rf ~/"$x", rm -rf ${HOME%/*}, rm -rf ~user.
void Reader::check_unknown_targets(std::size_t index) {
  SimpleCommand& command = out_.commands[index];
  const std::string_view name = command.program_name();
  // Programs that take a whole directory only when told to recurse; files alone are
  // not such a delete.
  const bool recursive = std::any_of(
      command.words.begin() + static_cast<std::ptrdiff_t>(command.program) + 1, command.words.end(),
      [](const ShellWord& w) {
        return w.value == "--recursive" ||
               (w.value.size() > 1 && w.value[0] == '-' && w.value[1] != '-' &&
                w.value.find_first_of("rR") != std::string::npos);
      });
  if (!is_one_of(name, {"mv", "trash", "trash-put"}) && !(is_one_of(name, {"rm", "srm", "wipe"}) && recursive)) {
    return;
  }
  for (std::size_t k = command.program + 1; k < command.words.size(); ++k) {
    const ShellWord& w = command.words[k];
    if (!w.unknown || w.data) continue;
    const std::string_view known = std::string_view(w.value).substr(0, w.value.find_first_of("$`"));
    if (known.starts_with('-')) continue;  // an option's value
    // "$TMPDIR/x", "${OUT:?}/build", "$(mktemp -d)": whatever the unknown part is, the
    // word names an entry below it, or one mktemp has just made.
    const std::string_view tail = std::string_view(w.value).substr(std::min(w.known_tail, w.value.size()));
    if (names_plain_child(tail, command.directory) || (w.fresh && tail.empty())) continue;
    const std::string folded = fold_shell_path(known, command.directory, environment_.home);
    if (known.empty() || known.starts_with('~') || folded == "/" || folded == "." ||
        (environment_.home && folded == *environment_.home) || folded == command.directory) {
      command.unknowable_program = true;
      return;
    }
  }
}

}  // namespace ostrel::policy::shell_reading
