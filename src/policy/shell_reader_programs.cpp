// What programs do with their words: the words that are data (echo, commit messages,
// grep patterns), and the targets of the programs that delete or move entries when their
// input or a variable gives them. The values and directories a command sets for later
// words are in shell_reader_values.cpp; the programs that run other commands are in
// shell_reader_runners.cpp.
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

// "xargs rm -rf", "… | parallel mv {} /x", "xargs sed -i …": the program's arguments
// come from its input. Read from a here-string, a here-document or a printed text, they
// are its arguments; from anywhere else they cannot be known without running the command,
// which matters for a program that changes the entries it is given (`changes_entries`).
void Reader::take_input_arguments(std::size_t index, bool changes_entries) {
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
      command.unknowable_program = changes_entries;  // arguments from a file
      return;
    }
  }
  if (!from_input) return;
  // "xargs -I %" puts its input where the placeholder stands (replace_input_words), not
  // after the arguments.
  const bool replaces = std::any_of(
      command.words.begin(), command.words.begin() + static_cast<std::ptrdiff_t>(command.program),
      [](const ShellWord& w) {
        return w.value.starts_with("-I") || w.value.starts_with("-i") ||
               w.value.starts_with("--replace");
      });
  if (replaces && !changes_entries) return;
  const StandardInput input = standard_input(index);
  // Text the shell would still expand, or that xargs unquotes itself, is not known.
  if (input.kind != StandardInput::Kind::Known ||
      input.text.find_first_of(input.here_document ? "$`\\'\"" : "$`") != std::string::npos) {
    if (changes_entries) out_.commands[index].unknowable_program = true;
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

void Reader::analyse(std::size_t index) {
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
  const bool changes_entries = changes_given_entries(name);
  take_input_arguments(index, changes_entries);
  if (changes_entries && !command().unknowable_program) check_unknown_targets(index);
  const bool data = mark_data_words(index, name);
  if (!data) read_commands_run(index, name);
  if (!data || name == "git") read_handed_commands(index, name);
  note_written_file(index);
  check_unknown_files(index);
  if (command().unknowable_program) out_.unknowable = true;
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
