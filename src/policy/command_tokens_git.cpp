// Git, read once: where it works (its global options and environment) and what its
// subcommand changes there: the paths its pathspecs name, the whole work tree for the
// subcommands that rewrite it, the directories it creates and the configuration files it
// writes.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_environment.hpp"
#include "policy/command_tokens_internal.hpp"
#include "policy/git_reading.hpp"

namespace ostrel::policy {
namespace {

bool is_inside(std::string_view path, std::string_view root) {
  return path == root || root == "/" ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// The absolute folded form of `value` where git runs; empty when it cannot be known.
std::string fold_absolute(std::string_view value, std::string_view directory,
                          const std::optional<std::string>& home) {
  std::string folded = fold_shell_path(value, directory, home);
  if (!folded.starts_with('/')) folded.clear();
  return folded;
}

}  // namespace

const std::string& GitReading::root() const {
  if (work_tree.empty() || directory.empty() || is_inside(directory, work_tree)) {
    return work_tree.empty() ? directory : (directory.empty() ? work_tree : directory);
  }
  return work_tree;
}

GitReading read_git(const SimpleCommand& command, const std::optional<std::string>& home,
                    const std::vector<SimpleCommand>* line) {
  GitReading git;
  git.directory = command.directory;
  std::optional<std::string_view> work_tree, git_dir;
  bool unknown = false;
  // The environment first, as the line sets it up for git.
  const std::vector<SimpleCommand> alone;
  for_each_environment_change(line != nullptr ? *line : alone, command,
                              [&](const EnvironmentChange& change) {
    using Kind = EnvironmentChange::Kind;
    const bool cleared = change.kind == Kind::Cleared;
    if (cleared || change.name == "GIT_WORK_TREE") {
      work_tree = change.kind == Kind::Set ? std::optional(change.value) : std::nullopt;
      // A value the reading could not know keeps its "$".
      unknown = change.kind == Kind::Set && change.value.find_first_of("$`") != std::string_view::npos;
    }
    if (cleared || change.name == "GIT_DIR") {
      git_dir = change.kind == Kind::Set ? std::optional(change.value) : std::nullopt;
    }
  });
  const std::size_t n = command.words.size();
  git.subcommand = n;
  for (std::size_t k = command.program + 1; k < n; ++k) {
    const ShellWord& w = command.words[k];
    const std::string_view v = w.value;
    if (v.size() < 2 || !v.starts_with('-')) {
      git.subcommand = k;
      break;
    }
    std::string_view name = v;
    std::string_view value;
    bool value_unknown = w.unknown;
    if (const std::size_t eq = v.find('='); v.starts_with("--") && eq != std::string_view::npos) {
      name = v.substr(0, eq);
      value = v.substr(eq + 1);
    } else if (shell_facts::is_one_of(v, {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix",
                             "--config-env", "--attr-source"})) {
      if (k + 1 >= n) break;
      value = command.words[++k].value;
      value_unknown = command.words[k].unknown;
    } else {
      continue;  // a switch: -p, --no-pager, --bare, --literal-pathspecs …
    }
    if (name == "-C") {
      // Each -C is taken relative to the one before it; "-C ''" changes nothing.
      if (value.empty()) continue;
      git.directory = value_unknown ? std::string() : fold_absolute(value, git.directory, home);
    } else if (name == "-c") {
      git.config.push_back(value);
      if (value.starts_with("core.worktree=")) work_tree = value.substr(14);
    } else if (name == "--work-tree") {
      work_tree = value;
      unknown = unknown || value_unknown;
    } else if (name == "--git-dir") {
      git_dir = value;
    }
  }
  if (work_tree && !work_tree->empty()) {
    git.work_tree = unknown ? std::string() : fold_absolute(*work_tree, git.directory, home);
    // A work tree that cannot be known leaves where the changes fall unknown.
    if (git.work_tree.empty()) git.directory.clear();
  }
  if (git_dir && !git_dir->empty()) git.git_dir = fold_absolute(*git_dir, git.directory, home);
  return git;
}

namespace shell_facts {
namespace {

// What a subcommand is given after it: its options (with the value of those that take
// one, "--name=VALUE" or "--name VALUE") and its operands, those after "--" apart.
struct GitArguments {
  struct Option {
    std::string_view name;
    std::string_view value;
  };
  std::vector<Option> options;
  std::vector<std::string_view> operands;  // before "--" (all of them when there is none)
  std::vector<std::string_view> after_dashes;
  bool dashes = false;

  bool has(std::initializer_list<std::string_view> names) const {
    return std::any_of(options.begin(), options.end(),
                       [&](const Option& o) { return is_one_of(o.name, names); });
  }
  // A short option letter in any cluster ("-fdxn").
  bool has_letter(char letter) const {
    return std::any_of(options.begin(), options.end(), [&](const Option& o) {
      return !o.name.starts_with("--") && cluster_has(o.name, letter);
    });
  }
  std::vector<std::string_view> values_of(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const Option& o : options) {
      if (o.name == name) values.push_back(o.value);
    }
    return values;
  }
  // Every operand, those after "--" included.
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> all = operands;
    all.insert(all.end(), after_dashes.begin(), after_dashes.end());
    return all;
  }
};

// The options named in `value_options` take the next word as their value.
GitArguments git_arguments(const SimpleCommand& command, std::size_t first,
                           std::initializer_list<std::string_view> value_options) {
  GitArguments arguments;
  const std::size_t n = command.words.size();
  for (std::size_t k = first; k < n; ++k) {
    const ShellWord& w = command.words[k];
    if (w.data) continue;  // a message
    const std::string_view v = w.value;
    if (arguments.dashes) {
      arguments.after_dashes.push_back(v);
    } else if (v == "--") {
      arguments.dashes = true;
    } else if (v.size() > 1 && v.starts_with('-')) {
      const std::size_t eq = v.find('=');
      if (v.starts_with("--") && eq != std::string_view::npos) {
        arguments.options.push_back({v.substr(0, eq), v.substr(eq + 1)});
      } else if (is_one_of(v, value_options) && k + 1 < n) {
        arguments.options.push_back({v, command.words[++k].value});
      } else {
        arguments.options.push_back({v, {}});
      }
    } else {
      arguments.operands.push_back(v);
    }
  }
  return arguments;
}

// The subcommands that rewrite the work tree's files, whatever they are given.
bool rewrites_work_tree(std::string_view verb) {
  return is_one_of(verb, {"switch", "merge", "pull", "rebase", "cherry-pick", "revert", "am"});
}

// Calls `piece` for each blank-separated word of `text`.
template <class F>
void for_each_word(std::string_view text, F&& piece) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    if (end > start) piece(text.substr(start, end - start));
    start = end + 1;
  }
}

// The last name of a repository's address, as clone names the directory it makes.
std::string_view cloned_name(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  std::string_view name = address.substr(address.find_last_of("/:") + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  return name;
}

}  // namespace

void Deriver::note_git(const SimpleCommand& given) {
  // An alias set with -c names the subcommand it stands for ("-c alias.co=checkout co --
  // .claude"): the command is judged with the alias's words in its place, through a few
  // aliases of aliases. Those run by a shell ("!…") are read as commands of their own.
  SimpleCommand expanded[2];
  const SimpleCommand* current = &given;
  GitReading git = read_git(given, environment_.home, &facts_.reading.commands);
  for (int round = 0; round < 4 && git.subcommand < current->words.size(); ++round) {
    const std::string_view verb = current->words[git.subcommand].value;
    std::string_view value;
    for (const std::string_view setting : git.config) {
      const std::size_t eq = setting.find('=');
      if (setting.starts_with("alias.") && eq != std::string_view::npos &&
          setting.substr(6, eq - 6) == verb) {
        value = setting.substr(eq + 1);
      }
    }
    if (value.empty() || value.starts_with('!')) break;
    SimpleCommand& next = expanded[round % 2];
    SimpleCommand built;
    built.assignments = current->assignments;
    built.directory = current->directory;
    built.depth = current->depth;
    built.program = current->program;
    built.words.assign(current->words.begin(),
                       current->words.begin() + static_cast<std::ptrdiff_t>(git.subcommand));
    for_each_word(value, [&](std::string_view piece) {
      ShellWord word;
      word.value = std::string(piece);
      word.literal = word.value;
      built.words.push_back(std::move(word));
    });
    built.words.insert(built.words.end(),
                       current->words.begin() + static_cast<std::ptrdiff_t>(git.subcommand) + 1,
                       current->words.end());
    next = std::move(built);
    current = &next;
    git = read_git(next, environment_.home);
  }
  const SimpleCommand& command = *current;
  if (git.subcommand >= command.words.size()) return;
  const std::string& root = git.root();
  if (root.empty()) return;
  const std::string_view verb = command.words[git.subcommand].value;
  const std::size_t first = git.subcommand + 1;

  // A pathspec names paths below where git runs (":/" and ":(top)" below the work
  // tree's top); an excluding one names nothing taken.
  const auto pathspec_path = [&](std::string_view spec) -> std::string {
    std::string_view base = root;
    if (spec.starts_with(":/")) {
      spec.remove_prefix(2);
      if (!git.work_tree.empty()) base = git.work_tree;
    } else if (spec.starts_with(":(")) {
      const std::size_t close = spec.find(')');
      if (close == std::string_view::npos) return std::string();
      const std::string_view magic = spec.substr(2, close - 2);
      if (magic.find("exclude") != std::string_view::npos) return std::string();
      if (magic.find("top") != std::string_view::npos && !git.work_tree.empty()) base = git.work_tree;
      spec.remove_prefix(close + 1);
    } else if (spec.starts_with(":!") || spec.starts_with(":^")) {
      return std::string();
    }
    if (spec.empty()) spec = ".";
    return fold_shell_path(spec, base, environment_.home);
  };
  // A path whose entries the subcommand deletes, replaces or moves.
  const auto changes = [&](std::string_view spec) {
    const std::string path = pathspec_path(spec);
    if (path.starts_with('/')) {
      note_path(command, path, path.find_first_of("*?[") != std::string::npos, false, true, true);
    }
  };
  const auto changes_each = [&](const std::vector<std::string_view>& specs) {
    for (const std::string_view spec : specs) changes(spec);
  };
  // A named work tree is taken whole even when git runs inside it: a reset, a switch or
  // a merge rewrites all of it, and a clean there is read as the clean of it it is meant as.
  const auto changes_all = [&]() {
    note_path(command, git.work_tree.empty() ? root : git.work_tree, true, false, true, true);
  };
  // Pathspecs after "--", or every operand when there is none (the first may name a
  // commit; as a path below the work tree it reaches nothing of the system's).
  const auto pathspecs = [](const GitArguments& a) { return a.dashes ? a.after_dashes : a.operands; };

  if (verb == "rm") {
    const GitArguments a = git_arguments(command, first, {"--pathspec-from-file"});
    if (a.has({"--cached", "--dry-run"}) || a.has_letter('n')) return;
    changes_each(pathspecs(a));
  } else if (verb == "mv") {
    const GitArguments a = git_arguments(command, first, {});
    if (a.has({"--dry-run"}) || a.has_letter('n')) return;
    const std::vector<std::string_view> names = a.names();
    if (names.size() < 2) return;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) changes(names[i]);
    if (const std::string destination = pathspec_path(names.back()); destination.starts_with('/')) {
      note_path(command, destination, false, false, false, false);
      note_write(destination);
    }
  } else if (verb == "restore") {
    const GitArguments a = git_arguments(command, first, {"-s", "--source", "--pathspec-from-file"});
    // The index alone unless the work tree is named too.
    if ((a.has({"--staged"}) || a.has_letter('S')) && !a.has({"--worktree"}) && !a.has_letter('W')) {
      return;
    }
    changes_each(a.names());
  } else if (verb == "reset") {
    const GitArguments a = git_arguments(command, first, {});
    if (a.has({"--hard", "--keep", "--merge"})) changes_all();
  } else if (verb == "checkout" || verb == "stash" || verb == "clean") {
    GitArguments a =
        verb == "checkout" ? git_arguments(command, first, {"-b", "-B", "--orphan", "--pathspec-from-file"})
        : verb == "stash"  ? git_arguments(command, first, {"-m", "--message", "--pathspec-from-file"})
                           : git_arguments(command, first, {"-e", "--exclude"});
    if (verb == "clean" && (a.has({"--dry-run"}) || a.has_letter('n'))) return;
    if (verb == "stash") {
      // "git stash" and push, save, pop, apply and branch change the work tree; the
      // others only read or drop entries.
      const std::string_view action = a.operands.empty() ? "push" : a.operands.front();
      if (!is_one_of(action, {"push", "save", "pop", "apply", "branch"})) return;
      if (!a.operands.empty()) a.operands.erase(a.operands.begin());
      if (action != "push") a.operands.clear();  // a message, a stash or a branch name
    }
    const std::vector<std::string_view> specs = pathspecs(a);
    if (specs.empty()) {
      changes_all();
    } else {
      changes_each(specs);
    }
  } else if (verb == "checkout-index") {
    const GitArguments a = git_arguments(command, first, {"--prefix", "--stage"});
    // --prefix puts the files below another directory.
    for (const std::string_view prefix : a.values_of("--prefix")) {
      note_written_directory(command, fold_shell_path(prefix, root, environment_.home));
    }
    if (a.has({"--all"}) || a.has_letter('a')) {
      changes_all();
    } else {
      changes_each(a.names());
    }
  } else if (verb == "read-tree") {
    const GitArguments a = git_arguments(command, first, {"--prefix", "--index-output"});
    if (a.has_letter('u')) changes_all();
  } else if (rewrites_work_tree(verb)) {
    changes_all();
  } else if (verb == "apply") {
    // A patch writes below --directory or where it runs; --check and the summaries only
    // read, --cached only the index. An --include pattern names what it writes.
    const GitArguments a = git_arguments(command, first,
                                         {"--directory", "--include", "--exclude", "-p", "-C",
                                          "--whitespace", "--build-fake-ancestor"});
    if (a.has({"--check", "--stat", "--numstat", "--summary", "--cached"})) return;
    const std::vector<std::string_view> directories = a.values_of("--directory");
    const std::string base =
        directories.empty() ? root : fold_shell_path(directories.back(), root, environment_.home);
    note_written_directory(command, base);
    for (const std::string_view include : a.values_of("--include")) {
      const std::string path = fold_shell_path(include, base, environment_.home);
      if (path.starts_with('/')) note_path(command, path, true, false, true, true);
    }
  } else if (verb == "clone" || verb == "worktree") {
    // The directory made: clone's second operand (or the repository's name), worktree
    // add's path.
    const GitArguments a = git_arguments(
        command, first,
        {"-b", "-B", "--branch", "-o", "--origin", "--depth", "--reference", "--reference-if-able",
         "--template", "-c", "--config", "-u", "--upload-pack", "--separate-git-dir", "-j", "--jobs",
         "--filter", "--shallow-since", "--shallow-exclude", "--bundle-uri", "--server-option",
         "--reason"});
    const std::vector<std::string_view> names = a.names();
    std::string_view made;
    if (verb == "clone") {
      if (names.size() >= 2) {
        made = names[1];
      } else if (names.size() == 1) {
        made = cloned_name(names[0]);
      }
    } else if (names.size() >= 2 && names[0] == "add") {
      made = names[1];
    }
    if (made.empty()) return;
    const std::string path = fold_shell_path(made, root, environment_.home);
    if (path.starts_with('/')) note_written_directory(command, path);
  } else if (verb == "config") {
    // A setting written (not read) to a file outside the repository.
    const GitArguments a = git_arguments(command, first, {"-f", "--file", "--blob", "--type",
                                                          "--default", "--comment"});
    if (a.has({"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "--get-color",
               "--get-colorbool"}) ||
        a.has_letter('l') ||
        (!a.operands.empty() && is_one_of(a.operands.front(), {"get", "list"}))) {
      return;
    }
    if (a.has({"--global"}) && environment_.home) note_write(*environment_.home + "/.gitconfig");
    if (a.has({"--system"})) note_write("/etc/gitconfig");
    std::vector<std::string_view> files = a.values_of("-f");
    for (const std::string_view file : a.values_of("--file")) files.push_back(file);
    for (const std::string_view file : files) {
      if (file.empty() || file == "-") continue;
      const std::string path = fold_shell_path(file, git.directory, environment_.home);
      if (!path.starts_with('/')) continue;
      note_path(command, path, false, false, false, false);
      note_write(path);
    }
  }
}

}  // namespace shell_facts
}  // namespace ostrel::policy
