// Programs that hand a command on to something that runs it: a remote shell (ssh), a
// scheduler (at, batch, crontab, watch), a terminal multiplexer (tmux), git (rebase -x,
// bisect run, aliases and settings that hold commands), make's recipes, a container's
// command, package runners (npm exec) and the shell's own "trap" (script files an
// earlier command of the same text wrote are read in shell_reader_scripts.cpp). What
// they run is read as commands of its own, so it gets the decision it gets when typed
// directly.
#include <algorithm>
#include <optional>
#include <utility>

#include "model/text.hpp"
#include "policy/git_reading.hpp"
#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading {
namespace {

// Calls `value(option, text)` for each option of `words` from `from` that takes a value
// (attached "--name=v", "-xv", or the next word) and returns the first operand's index.
// `value` must not read commands: that moves the words it walks.
template <class F>
std::size_t walk_options(const std::vector<ShellWord>& words, std::size_t from,
                         std::string_view value_letters, std::string_view value_names, F&& value) {
  std::size_t k = from;
  while (k < words.size()) {
    const std::string& w = words[k].value;
    if (w == "--") return k + 1;
    if (w.size() < 2 || w[0] != '-') return k;
    const std::string_view next = k + 1 < words.size() ? words[k + 1].value : std::string_view();
    if (takes_next_word("", value_names, w)) {
      value(std::string_view(w), next);
      k += 2;
      continue;
    }
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      if (eq != std::string::npos) {
        value(std::string_view(w).substr(0, eq), std::string_view(w).substr(eq + 1));
      }
      ++k;
      continue;
    }
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (value_letters.find(w[i]) == std::string_view::npos) continue;
      const std::string option = std::string("-") + w[i];
      if (i + 1 < w.size()) {
        value(option, std::string_view(w).substr(i + 1));
      } else {
        value(option, next);
        ++k;
      }
      break;
    }
    ++k;
  }
  return words.size();
}

// Git settings whose value is a command git runs ("core.pager", "alias.x" with "!").
bool runs_setting(std::string_view key, std::string_view value) {
  const std::string k = text::ascii_lowercase(key);
  if (k.starts_with("alias.") || k == "credential.helper") return value.starts_with('!');
  for (const std::string_view end : {".pager", ".editor", ".sshcommand", ".fsmonitor",
                                     ".external", ".program", ".askpass", ".textconv", ".clean",
                                     ".smudge", ".process", ".cmd", ".command", ".difffilter"}) {
    if (k.ends_with(end)) return true;
  }
  return k.starts_with("pager.");
}

// A container's bind mount from "-v SRC:DST[:opts]" or "--mount type=bind,src=…,dst=…";
// named volumes mount no host path.
std::optional<Mount> bind_mount(std::string_view spec, bool mount_syntax,
                                const std::string& directory,
                                const std::optional<std::string>& home) {
  std::string source;
  std::string target;
  if (mount_syntax) {
    bool bind = false;
    std::size_t start = 0;
    while (start <= spec.size()) {
      std::size_t end = spec.find(',', start);
      if (end == std::string_view::npos) end = spec.size();
      const std::string_view field = spec.substr(start, end - start);
      start = end + 1;
      const std::size_t eq = field.find('=');
      const std::string_view key = field.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? "" : field.substr(eq + 1);
      if (key == "type") bind = value == "bind";
      if (key == "source" || key == "src") source = value;
      if (key == "target" || key == "dst" || key == "destination") target = value;
    }
    if (!bind) return std::nullopt;
  } else {
    const std::size_t colon = spec.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    source = spec.substr(0, colon);
    target = spec.substr(colon + 1, spec.find(':', colon + 1) - (colon + 1));
  }
  if (source.empty() || target.empty() || !target.starts_with('/') ||
      std::string_view("/.~").find(source.front()) == std::string_view::npos) {
    return std::nullopt;
  }
  Mount mount{fold_shell_path(target, "", std::nullopt), fold_shell_path(source, directory, home)};
  if (mount.inside == "/") return std::nullopt;  // every path: read as given
  return mount;
}

}  // namespace

void Reader::read_handed_commands(std::size_t index, const std::string& name) {
  // Copies, not references: reading a code string adds commands to the list.
  auto command = [&]() -> SimpleCommand& { return out_.commands[index]; };
  const std::size_t program = command().program;
  const std::size_t n = command().words.size();
  const std::size_t depth = command().depth;
  const std::string directory = command().directory;
  auto value = [&](std::size_t k) -> std::string { return command().words[k].value; };
  // The words a program hands on are read as a command of their own, not as its arguments.
  auto mark_code = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to && k < n; ++k) command().words[k].code = true;
  };
  auto words_from = [&](std::size_t k) {
    std::vector<ShellWord> words(command().words.begin() + static_cast<std::ptrdiff_t>(k),
                                 command().words.end());
    mark_code(k, n);
    return words;
  };
  auto handed = [&](std::size_t from, std::size_t to) {
    mark_code(from, to);
    return words_as_code(command().words, from, to);
  };
  auto code_word = [&](std::size_t k) -> std::string {
    mark_code(k, k + 1);
    return command().words[k].unknown ? command().words[k].literal : command().words[k].value;
  };

  {
    // Variables that hold a command the program runs ("GIT_SSH_COMMAND=… git fetch",
    // "PAGER=… man ls", "env EDITOR=… crontab -e").
    std::vector<std::string> codes;
    auto note = [&](std::string_view assignment) {
      for (const std::string_view variable :
           {"GIT_SSH_COMMAND=", "GIT_EDITOR=", "GIT_PAGER=", "GIT_SEQUENCE_EDITOR=",
            "GIT_EXTERNAL_DIFF=", "GIT_ASKPASS=", "SSH_ASKPASS=", "SUDO_ASKPASS=", "EDITOR=",
            "VISUAL=", "PAGER=", "MANPAGER=", "SYSTEMD_PAGER=", "LESSOPEN=", "LESSCLOSE="}) {
        if (!assignment.starts_with(variable)) continue;
        std::string_view text = assignment.substr(variable.size());
        while (text.starts_with('|')) text.remove_prefix(1);  // LESSOPEN="|cmd %s"
        codes.emplace_back(text);
      }
    };
    for (const std::string& assignment : command().assignments) note(assignment);
    for (std::size_t k = 0; k < program; ++k) note(command().words[k].value);
    for (const std::string& code : codes) read_code(code, depth + 1, directory);
  }
  if (value(program).find('/') != std::string::npos &&
      read_written_script(index, program, true)) {
    return;  // "./x.sh" that an earlier command wrote
  }
  if (name == "ssh") {
    // The remote command is the words after the host joined by blanks, which the remote
    // user's shell runs; with none, that shell reads its commands from standard input.
    // Any host, "localhost" or not, is read alike.
    std::vector<std::string> local;  // ProxyCommand and LocalCommand run here
    bool no_command = false;
    const std::size_t host = walk_options(
        command().words, program + 1, "BbcDEeFIiJLlmOoPpQRSWw", "",
        [&](std::string_view option, std::string_view text) {
          if (option == "-W") no_command = true;
          const std::string key = text::ascii_lowercase(text.substr(0, text.find_first_of("= ")));
          if (option == "-o" && (key == "proxycommand" || key == "localcommand")) {
            local.emplace_back(text.substr(std::min(text.size(), key.size() + 1)));
          }
        });
    for (std::size_t k = program + 1; k < host && k < n; ++k) {
      const std::string& w = command().words[k].value;
      if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('N') != std::string::npos) no_command = true;
    }
    for (const std::string& text : local) read_code(text, depth + 1, directory);
    if (host + 1 < n) {
      read_code_of(index, handed(host + 1, n));
    } else if (host < n && !no_command) {
      read_input_as_code(index);
    }
  } else if (name == "watch") {
    bool exec = false;
    const std::size_t first = walk_options(command().words, program + 1, "nq",
                                           "--interval --equexit",
                                           [](std::string_view, std::string_view) {});
    for (std::size_t k = program + 1; k < first; ++k) {
      exec = exec || value(k) == "--exec" ||
             (value(k).size() > 1 && value(k)[1] != '-' && value(k).find('x') != std::string::npos);
    }
    if (first >= n) return;
    if (exec) {
      read_inner_command(words_from(first), depth + 1, directory);
    } else {
      read_code_of(index, handed(first, n));
    }
  } else if (name == "tmux") {
    // Global options ("-c" runs a command), then commands separated by ";" words.
    std::vector<std::string> codes;
    std::size_t k = walk_options(command().words, program + 1, "cfLST", "",
                                 [&](std::string_view option, std::string_view text) {
                                   if (option == "-c") codes.emplace_back(text);
                                 });
    for (const std::string& code : codes) read_code(code, depth + 1, directory);
    while (k < n) {
      std::size_t end = k;
      while (end < n && value(end) != ";") ++end;
      const std::string sub = value(k);
      std::string_view letters;
      if (is_one_of(sub, {"new-session", "new"})) letters = "cefFnstxy";
      if (is_one_of(sub, {"new-window", "neww"})) letters = "ceFnt";
      if (is_one_of(sub, {"split-window", "splitw"})) letters = "celtF";
      if (is_one_of(sub, {"respawn-pane", "respawnp", "respawn-window", "respawnw"})) letters = "cet";
      if (is_one_of(sub, {"run-shell", "run"})) letters = "dt";
      if (is_one_of(sub, {"display-popup", "popup"})) letters = "bcdehsStTwxy";
      if (is_one_of(sub, {"pipe-pane", "pipep", "if-shell", "if"})) letters = "t";
      if (is_one_of(sub, {"send-keys", "send"})) letters = "Ntc";
      if (!letters.empty()) {
        std::vector<ShellWord> words(command().words.begin() + static_cast<std::ptrdiff_t>(k),
                                     command().words.begin() + static_cast<std::ptrdiff_t>(end));
        const std::size_t first = walk_options(words, 1, letters, "",
                                               [](std::string_view, std::string_view) {});
        if (is_one_of(sub, {"send-keys", "send"})) {
          // Keys typed into the pane's shell: key names give their characters.
          const bool literal = std::any_of(words.begin() + 1, words.begin() + static_cast<std::ptrdiff_t>(std::min(first, words.size())),
                                           [](const ShellWord& w) { return w.value == "-l"; });
          std::string typed;
          for (std::size_t j = first; j < words.size(); ++j) {
            const std::string& key = words[j].value;
            if (!literal && is_one_of(key, {"Enter", "C-m", "KPEnter", "C-j"})) {
              typed += '\n';
            } else if (!literal && key == "Space") {
              typed += ' ';
            } else {
              typed += words[j].unknown ? words[j].literal : key;
            }
          }
          read_code(typed, depth + 1, directory);
        } else if (first < words.size()) {
          const bool condition = is_one_of(sub, {"if-shell", "if"});
          read_code(words_as_code(words, first, condition ? first + 1 : words.size()), depth + 1,
                    directory);
        }
      }
      k = end + 1;
    }
  } else if (name == "at" || name == "batch") {
    // The job is shell code from standard input, or from "-f FILE".
    std::optional<std::size_t> file;
    bool job = true;
    for (std::size_t k = program + 1; k < n; ++k) {
      const std::string& w = value(k);
      if (w.size() < 2 || w[0] != '-') break;
      if (w == "-f" && k + 1 < n) file = k + 1;
      if (w.find_first_of("lrdc") != std::string::npos && w.find_first_of("qft") == std::string::npos) {
        job = false;  // listing, removing or printing jobs
      }
      if (w.find_first_of("qft") != std::string::npos) ++k;
    }
    if (!job) return;
    if (file) {
      read_written_script(index, *file, true);
    } else {
      read_input_as_code(index);
    }
  } else if (name == "crontab") {
    const std::size_t first = walk_options(command().words, program + 1, "u", "",
                                           [](std::string_view, std::string_view) {});
    std::string text;
    if (first < n && value(first) != "-") {
      const WrittenFile* file = written_file(value(first), directory);
      if (file == nullptr) return;
      if (!file->known) command().unknowable_program = true;
      text = file->known ? file->text : std::string();
    } else {
      for (std::size_t k = program + 1; k < first; ++k) {
        if (value(k).find_first_of("lre") != std::string::npos) return;  // list, remove, edit
      }
      const StandardInput input = standard_input(index);
      if (input.kind == StandardInput::Kind::Unknown) command().unknowable_program = true;
      if (input.kind != StandardInput::Kind::Known) return;
      text = input.text;
    }
    read_code(crontab_commands(text), depth + 1, directory);
  } else if (name == "trap") {
    // "trap CMD SIGNAL…" runs CMD when the signal comes; "trap SIGNAL" and "trap - …" reset.
    const std::size_t first = first_operand(command().words, program + 1, "", "");
    if (first + 1 < n && value(first) != "-") read_code_of(index, code_word(first));
  } else if (name == "git") {
    // Settings given with -c, GIT_* variables before git, then what the subcommand runs.
    // Git's own options are read once, as every other judgement of git reads them.
    const GitReading git = read_git(command(), environment_.home);
    std::vector<std::pair<std::string, std::string>> settings;
    for (const std::string_view setting : git.config) {
      const std::size_t eq = setting.find('=');
      if (eq != std::string_view::npos) {
        settings.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
      }
    }
    const std::size_t sub = git.subcommand;
    for (const auto& [key, text] : settings) {
      // An alias runs only when called (below).
      if (runs_setting(key, text) && !text::ascii_lowercase(key).starts_with("alias.")) {
        read_code(text.starts_with('!') ? text.substr(1) : text, depth + 1, directory);
      }
    }
    if (sub >= n) return;
    const std::string subcommand = value(sub);
    for (const auto& [key, text] : settings) {
      // An alias given here: "!CMD" runs CMD with the arguments; otherwise it is git's.
      if (text::ascii_lowercase(key) != "alias." + subcommand) continue;
      if (text.starts_with('!')) {
        read_code_of(index, text.substr(1) + " " + words_as_code(command().words, sub + 1, n));
      } else {
        read_code_of(index, "git " + text + " " + words_as_code(command().words, sub + 1, n));
      }
    }
    if (subcommand == "config") {
      // Setting a command-holding key stores a command git runs later.
      std::vector<std::size_t> operands;
      for (std::size_t k = sub + 1; k < n; ++k) {
        if (!value(k).starts_with('-')) operands.push_back(k);
        if (is_one_of(value(k), {"-f", "--file", "--blob", "--type", "--default", "--comment"})) ++k;
      }
      if (!operands.empty() && value(operands[0]) == "set") operands.erase(operands.begin());
      if (operands.size() >= 2 && runs_setting(value(operands[0]), value(operands[1]))) {
        const std::string text = code_word(operands[1]);
        read_code(text.starts_with('!') ? text.substr(1) : text, depth + 1, directory);
      }
    } else if (subcommand == "rebase" || subcommand == "difftool" || subcommand == "filter-branch") {
      std::vector<std::string> codes;  // read after the walk: reading adds commands
      walk_options(command().words, sub + 1, subcommand == "rebase" ? "x" : subcommand == "difftool" ? "xt" : "",
                   "--exec --extcmd --tool --env-filter --tree-filter --index-filter --parent-filter "
                   "--msg-filter --commit-filter --tag-name-filter --onto --strategy --strategy-option",
                   [&](std::string_view option, std::string_view text) {
                     if (is_one_of(option, {"-x", "--exec", "--extcmd"}) ||
                         (option.starts_with("--") && option.ends_with("-filter"))) {
                       codes.emplace_back(text);
                     }
                   });
      for (const std::string& code : codes) read_code(code, depth + 1, directory);
    } else if (subcommand == "bisect" && sub + 2 < n && value(sub + 1) == "run") {
      read_inner_command(words_from(sub + 2), depth + 1, directory);
    } else if (subcommand == "submodule") {
      for (std::size_t k = sub + 1; k < n; ++k) {
        if (value(k) != "foreach") continue;
        const std::size_t first = first_operand(command().words, k + 1, "", "");
        if (first < n) read_code_of(index, handed(first, n));
        break;
      }
    }
  } else if (name == "make" || name == "gmake") {
    std::vector<std::string> texts;  // makefile texts
    std::vector<std::string> files;
    std::string make_directory = directory;
    bool unknown = false;
    walk_options(command().words, program + 1, "fCIoWE",
                 "--file --makefile --directory --include-dir --old-file --what-if --eval",
                 [&](std::string_view option, std::string_view text) {
                   if (is_one_of(option, {"-f", "--file", "--makefile"})) files.emplace_back(text);
                   if (is_one_of(option, {"-C", "--directory"})) {
                     make_directory = fold_shell_path(text, make_directory, environment_.home);
                   }
                   if (is_one_of(option, {"-E", "--eval"})) texts.emplace_back(text);
                 });
    if (files.empty()) files = {"GNUmakefile", "makefile", "Makefile"};
    for (const std::string& file : files) {
      if (file == "-" || names_standard_input(file)) {
        const StandardInput input = standard_input(index);
        if (input.kind == StandardInput::Kind::Known) texts.push_back(input.text);
        unknown = unknown || input.kind == StandardInput::Kind::Unknown;
      } else if (file.starts_with("<(") || file.starts_with('$') || file.starts_with('`')) {
        unknown = true;
      } else if (const WrittenFile* written = written_file(file, make_directory)) {
        if (written->known) texts.push_back(written->text);
        unknown = unknown || !written->known;
      }
    }
    if (unknown) command().unknowable_program = true;
    for (const std::string& text : texts) read_code(makefile_commands(text), depth + 1, make_directory);
  } else if (is_one_of(name, {"docker", "podman", "nerdctl"})) {
    // "run"/"create": the image's command runs in the container, where the bind mounts
    // are host paths. Without one the command touches only the container's own files.
    std::size_t sub = first_operand(command().words, program + 1, "Hcl",
                                    "--context --config --host --log-level");
    if (sub < n && value(sub) == "container") ++sub;
    if (sub >= n || !is_one_of(value(sub), {"run", "create"})) return;
    std::vector<Mount> mounts;
    std::string entrypoint;
    std::string workdir;
    const std::size_t image = walk_options(
        command().words, sub + 1, "acehlmpuvw",
        "--name --volume --mount --env --env-file --workdir --user --publish --network --net "
        "--entrypoint --hostname --label --label-file --platform --cpus --memory --device "
        "--cap-add --cap-drop --security-opt --ulimit --log-driver --log-opt --restart --pull "
        "--add-host --dns --ipc --pid --runtime --shm-size --tmpfs --volumes-from --gpus "
        "--cidfile --cgroupns --cpuset-cpus --memory-swap --stop-signal --stop-timeout "
        "--health-cmd --uts --userns --group-add --expose --link --attach --cpu-shares "
        "--detach-keys --domainname --mac-address --ip --isolation --storage-opt",
        [&](std::string_view option, std::string_view text) {
          if (is_one_of(option, {"-v", "--volume", "--mount"})) {
            if (auto mount = bind_mount(text, option == "--mount", directory, environment_.home)) {
              mounts.push_back(std::move(*mount));
            }
          }
          if (option == "--entrypoint") entrypoint = text;
          if (is_one_of(option, {"-w", "--workdir"})) workdir = text;
        });
    if (mounts.empty() || image >= n) return;
    std::vector<ShellWord> inner;
    if (!entrypoint.empty()) {
      ShellWord word;
      word.value = word.literal = entrypoint;
      inner.push_back(std::move(word));
    }
    for (std::size_t k = image + 1; k < n; ++k) inner.push_back(command().words[k]);
    // Longest first, so a mount inside another maps to its own source.
    std::sort(mounts.begin(), mounts.end(),
              [](const Mount& a, const Mount& b) { return a.inside.size() > b.inside.size(); });
    std::string inner_directory;
    for (const Mount& mount : mounts) {
      const std::string folded = fold_shell_path(workdir, "/", std::nullopt);
      if (!workdir.empty() && (folded == mount.inside || folded.starts_with(mount.inside + "/"))) {
        inner_directory = mount.outside + folded.substr(mount.inside.size());
        break;
      }
    }
    std::vector<Mount> saved = std::move(mounts_);
    const std::size_t saved_depth = mount_depth_;
    mounts_ = std::move(mounts);
    mount_depth_ = depth + 1;
    read_inner_command(std::move(inner), depth + 1, inner_directory);
    mounts_ = std::move(saved);
    mount_depth_ = saved_depth;
  } else if ((name == ":::" || name == "parallel") && program > 0 &&
             last_part(value(program - 1)) == "parallel") {
    // GNU parallel given no command runs its arguments, or its input lines, as commands.
    if (name == ":::") {
      for (std::size_t k = program + 1; k < n && value(k) != ":::"; ++k) {
        read_code_of(index, code_word(k));
      }
    }
  } else if (name == "parallel" && program + 1 == n) {
    read_input_as_code(index);
  } else if (name == "tarnel" || name == "ostrel") {
    // "tarnel run CMD…" runs CMD remotely; "ostrel run [options] -- CMD…" and "ostrel mcp
    // proxy … -- CMD…" run CMD here.
    const std::size_t sub = first_operand(command().words, program + 1, "", "");
    if (sub >= n) return;
    if (name == "tarnel" && value(sub) == "run") {
      const std::size_t first = first_operand(command().words, sub + 1, "", "");
      if (first < n) read_code_of(index, handed(first, n));
      return;
    }
    if (name == "ostrel" && (value(sub) == "run" || value(sub) == "mcp")) {
      const std::size_t first = walk_options(command().words, sub + 1, "", "--agent --env-keep --server",
                                             [](std::string_view, std::string_view) {});
      std::size_t dashes = first;
      while (dashes < n && value(dashes) != "--") ++dashes;
      const std::size_t command_start = dashes < n ? dashes + 1 : value(sub) == "run" ? first : n;
      if (command_start < n) read_inner_command(words_from(command_start), depth + 1, directory);
    }
  } else if (is_one_of(name, {"tar", "bsdtar", "rsync", "rg", "sort", "scp", "zip", "gdb"})) {
    // Options whose value is a command the program runs: tar --to-command/-I, rsync -e,
    // rg --pre, sort --compress-program, scp -S, zip -TT, gdb -ex 'shell …'.
    std::vector<std::string> codes;
    std::string_view letters;
    std::string_view names;
    if (name == "tar" || name == "bsdtar") {
      letters = "IfCTXFKLNgV";
      names = "--to-command --use-compress-program --info-script --new-volume-script --file "
              "--directory --files-from --exclude-from";
    }
    if (name == "rsync") names = "--rsh";
    if (name == "rsync") letters = "eBfT";
    if (name == "rg") names = "--pre --pre-glob --type --glob --regexp --file";
    if (name == "rg") letters = "egftTAmCB";
    if (name == "sort") names = "--compress-program --field-separator --key --output";
    if (name == "sort") letters = "tkoST";
    if (name == "scp") letters = "SFiJloPcD";
    if (name == "zip") names = "-TT --unzip-command";
    if (name == "zip") letters = "bn";
    if (name == "gdb") names = "-ex --ex -eval-command --eval-command -iex -x --command";
    std::string_view runs;  // the options whose value is a command
    if (name == "tar" || name == "bsdtar") {
      runs = "--to-command --use-compress-program -I --info-script --new-volume-script -F";
    }
    if (name == "rsync") runs = "-e --rsh";
    if (name == "rg") runs = "--pre";
    if (name == "sort") runs = "--compress-program";
    if (name == "scp") runs = "-S";
    if (name == "zip") runs = "-TT --unzip-command";
    walk_options(command().words, program + 1, letters, names,
                 [&](std::string_view option, std::string_view text) {
                   if (is_named(runs, option)) codes.emplace_back(text);
                   if (name == "gdb" && !is_one_of(option, {"-x", "--command"})) {
                     if (text.starts_with("shell ")) codes.emplace_back(text.substr(6));
                     if (text.starts_with('!')) codes.emplace_back(text.substr(1));
                   }
                 });
    for (std::size_t k = program + 1; k < n; ++k) {
      // "--checkpoint-action=exec=CMD"
      if (value(k).starts_with("--checkpoint-action=exec=")) codes.push_back(value(k).substr(25));
      if (name == "gdb" && value(k).starts_with("--eval-command=")) {
        const std::string text = value(k).substr(15);
        if (text.starts_with("shell ")) codes.push_back(text.substr(6));
      }
    }
    for (const std::string& code : codes) read_code(code, depth + 1, directory);
  } else if (name == "sed" || name == "gsed") {
    // GNU sed's "e COMMAND" and the "e" flag of "s" run shell commands.
    std::vector<std::string> scripts;
    const std::size_t first = walk_options(command().words, program + 1, "efl",
                                           "--expression --file --line-length",
                                           [&](std::string_view option, std::string_view text) {
                                             if (option == "-e" || option == "--expression") {
                                               scripts.emplace_back(text);
                                             }
                                           });
    if (scripts.empty() && first < n) scripts.push_back(value(first));
    std::vector<std::string> codes;
    for (const std::string& script : scripts) {
      for_each_line(script, [&](std::string_view line) {
        // Commands on a line are separated by ";"; an "e" command takes the rest.
        std::size_t i = 0;
        while (i < line.size()) {
          while (i < line.size() && (is_blank(line[i]) || line[i] == ';')) ++i;
          // An address: numbers, "$", ranges, /regex/.
          while (i < line.size() && (std::string_view("0123456789$,~+!").find(line[i]) !=
                                         std::string_view::npos ||
                                     is_blank(line[i]) || line[i] == '/')) {
            if (line[i] == '/') {
              const std::size_t end = line.find('/', i + 1);
              i = end == std::string_view::npos ? line.size() : end + 1;
            } else {
              ++i;
            }
          }
          if (i >= line.size()) break;
          if (line[i] == 'e' && (i + 1 == line.size() || is_blank(line[i + 1]))) {
            codes.emplace_back(line.substr(std::min(line.size(), i + 2)));
            if (i + 1 >= line.size()) command().unknowable_program = true;  // runs the pattern space
            break;
          }
          if (line[i] == 's' && i + 1 < line.size()) {
            // s/regex/replacement/flags
            const char delimiter = line[i + 1];
            const std::size_t middle = line.find(delimiter, i + 2);
            const std::size_t end = middle == std::string_view::npos ? middle : line.find(delimiter, middle + 1);
            if (end == std::string_view::npos) break;
            std::size_t flags = end + 1;
            while (flags < line.size() && line[flags] != ';' && !is_blank(line[flags])) {
              if (line[flags] == 'e') codes.emplace_back(line.substr(middle + 1, end - middle - 1));
              ++flags;
            }
            i = flags;
            continue;
          }
          break;  // other commands: their text is not a command
        }
      });
    }
    for (const std::string& code : codes) read_code(code, depth + 1, directory);
  } else if (is_one_of(name, {"npx", "npm", "pnpm", "yarn"})) {
    // "npx -c CMD", "npm exec -c CMD": a shell runs CMD; "npm exec -- CMD …", "pnpm exec
    // CMD …" run CMD ("npx CMD …" is read as a wrapper).
    std::size_t k = program + 1;
    if (name != "npx") {
      k = first_operand(command().words, k, "", "");
      if (k >= n || !is_one_of(value(k), {"exec", "x", "dlx"})) return;
      ++k;
    }
    std::optional<std::string> code;
    const std::size_t first = walk_options(command().words, k, "cpw",
                                           "--call --package --workspace",
                                           [&](std::string_view option, std::string_view text) {
                                             if (option == "-c" || option == "--call") code = text;
                                           });
    if (code) {
      read_code_of(index, *code);
    } else if (name != "npx" && first < n) {
      read_inner_command(words_from(first), depth + 1, directory);
    }
  }
}

}  // namespace ostrel::policy::shell_reading
