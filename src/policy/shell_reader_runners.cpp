// The programs that run another command: the wrappers before a program (sudo, env,
// nice, xargs, ...), "env -S", and the programs whose arguments or input are themselves
// commands (su -c, flock, shells, "eval", interpreters' code, "find -exec").
#include <algorithm>
#include <array>
#include <utility>

#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading {
namespace {

bool is_shell(std::string_view name) {
  return is_one_of(name, {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh",
                          "fish", "rbash"});
}

// Interpreters that run what they read on standard input when given no script.
bool is_interpreter(std::string_view name) {
  return is_one_of(name, {"python", "python2", "python3", "perl", "ruby", "node", "php", "lua",
                          "Rscript", "osascript", "pwsh", "pypy", "pypy3", "nodejs", "bun",
                          "deno", "luajit", "powershell", "tclsh"}) ||
         (name.starts_with("python3.") && name.size() > 8);
}

// The code strings a command line gives an interpreter, an awk, an editor's command
// option or emacs: "-c CODE", "-e CODE", awk's program, "vim -c CMD", "emacs --eval".
std::vector<std::string> code_arguments(const SimpleCommand& command, std::string_view name) {
  std::vector<std::string> code;
  const std::size_t n = command.words.size();
  const auto word = [&](std::size_t k) -> const std::string& { return command.words[k].value; };
  const bool python = name.starts_with("python") || name.starts_with("pypy");
  const bool awk = is_one_of(name, {"awk", "gawk", "mawk", "nawk"});
  const bool vim = is_one_of(name, {"vim", "vi", "nvim", "ex", "view", "gvim", "vimdiff"});
  const bool shell_like = is_one_of(name, {"pwsh", "powershell"});
  std::string_view letters = "";  // short options followed by code
  std::vector<std::string_view> long_names;
  if (python) letters = "c";
  if (name == "perl" || name == "ruby") letters = "eE";
  if (is_one_of(name, {"node", "nodejs", "bun", "deno"})) {
    letters = "ep";
    long_names = {"--eval", "--print", "eval"};
  }
  if (name == "php") letters = "r";
  if (is_one_of(name, {"lua", "luajit", "Rscript", "osascript"})) letters = "e";
  if (shell_like) long_names = {"-c", "-Command", "-command"};
  if (awk) long_names = {"-e", "--source"};
  if (vim) long_names = {"-c", "--cmd"};
  if (name == "emacs") long_names = {"--eval", "-eval"};
  bool program_given = false;  // awk's program came from -f or -e
  for (std::size_t k = command.program + 1; k < n; ++k) {
    const std::string& w = word(k);
    if (std::find(long_names.begin(), long_names.end(), w) != long_names.end() && k + 1 < n) {
      if (shell_like) {
        for (std::size_t j = k + 1; j < n; ++j) code.push_back(word(j));
        return code;
      }
      code.push_back(word(++k));
      program_given = true;
      continue;
    }
    if (w.starts_with("--eval=")) {
      code.push_back(w.substr(7));
      continue;
    }
    if (vim && w.size() > 1 && w.starts_with('+')) {
      code.push_back(w.substr(1));
      continue;
    }
    if (w.size() > 1 && w[0] == '-' && w[1] != '-' && !letters.empty()) {
      // A cluster ending in a code letter takes the next word ("-pe CODE"); one with
      // the code attached holds it ("-eCODE").
      if (letters.find(w.back()) != std::string_view::npos) {
        if (k + 1 < n) code.push_back(word(++k));
        continue;
      }
      if (letters.find(w[1]) != std::string_view::npos) code.push_back(w.substr(2));
      continue;
    }
    if (awk) {
      if (w == "-f" || w.starts_with("--file")) program_given = true;
      if ((w == "-F" || w == "-v" || w == "-f") && k + 1 < n) {
        ++k;
        continue;
      }
      if (w.starts_with('-') && w.size() > 1) continue;
      if (!program_given) code.push_back(w);
      return code;
    }
    if (!w.starts_with('-') || w == "-") break;  // a script: what follows is its own
  }
  return code;
}

// The commands an awk program runs through pipes: the string after "print … |" or before
// "| getline"; when that command is a shell, the program's other strings are what it
// prints to it, so they are read as commands too ('print "rm -rf ~" | "sh"').
std::vector<std::string> awk_pipe_commands(std::string_view program) {
  struct Literal {
    std::size_t start, end;
    std::string text;
  };
  std::vector<Literal> literals;
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (program[i] != '"') continue;
    Literal literal{i, i, std::string()};
    std::size_t j = i + 1;
    for (; j < program.size() && program[j] != '"'; ++j) {
      if (program[j] == '\\' && j + 1 < program.size()) {
        ++j;
        literal.text += program[j] == 'n' ? '\n' : program[j];
      } else {
        literal.text += program[j];
      }
    }
    literal.end = std::min(j + 1, program.size());
    i = literal.end;
    literals.push_back(std::move(literal));
  }
  std::vector<std::string> commands;
  bool shell = false;
  for (const Literal& literal : literals) {
    std::size_t after = literal.end;
    while (after < program.size() && is_blank(program[after])) ++after;
    std::size_t before = literal.start;
    while (before > 0 && is_blank(program[before - 1])) --before;
    const bool getline = program.substr(after).starts_with('|') &&
                         !program.substr(after).starts_with("||") &&
                         program.substr(program.find_first_not_of(" \t", after + 1) == std::string_view::npos
                                            ? program.size()
                                            : program.find_first_not_of(" \t", after + 1))
                             .starts_with("getline");
    const bool piped_to = before > 0 && program[before - 1] == '|' &&
                          (before < 2 || program[before - 2] != '|');
    if (!getline && !piped_to) continue;
    commands.push_back(literal.text);
    const std::string_view first = std::string_view(literal.text).substr(0, literal.text.find(' '));
    shell = shell || (piped_to && is_shell(last_part(first)));
  }
  if (shell) {
    for (const Literal& literal : literals) commands.push_back(literal.text);
  }
  return commands;
}

// A program that runs the program named among its arguments, with the options of its
// own that take a separate value.
struct Wrapper {
  std::string_view name;
  std::string_view value_letters;  // short options followed by a value
  std::string_view value_names;    // long options followed by a value, blank-separated
  bool skips_assignments;          // env: NAME=value arguments before the program
  int operands_before;             // timeout: the duration before the program
};

const Wrapper* wrapper_named(std::string_view name) {
  // clang-format off
  static constexpr std::array<Wrapper, 35> kWrappers = {{
      {"sudo", "ughpCDrtUTR", "--user --group --host --prompt --chdir", false, 0},
      {"doas", "uC", "", false, 0},
      {"pkexec", "", "--user", false, 0},
      {"env", "uCS", "--unset --chdir --split-string", true, 0},
      {"command", "", "", false, 0},
      {"builtin", "", "", false, 0},
      {"exec", "a", "", false, 0},
      {"nice", "n", "--adjustment", false, 0},
      {"nohup", "", "", false, 0},
      {"time", "fo", "--format --output", false, 0},
      {"xargs", "adEILnPs", "--arg-file --delimiter --max-lines --max-args --max-procs", false, 0},
      {"timeout", "sk", "--signal --kill-after", false, 1},
      {"stdbuf", "ioe", "--input --output --error", false, 0},
      {"setsid", "", "", false, 0},
      {"ionice", "cnp", "--class --classdata --pid", false, 0},
      {"chrt", "", "", false, 1},
      {"taskset", "", "", false, 1},
      {"unbuffer", "", "", false, 0},
      // The new root: paths inside are read as given, which is the conservative reading.
      {"chroot", "", "--userspec --groups", false, 1},
      {"unshare", "SGRw", "--setuid --setgid --root --wd --map-user --map-group --propagation "
       "--setgroups", false, 0},
      {"nsenter", "tSG", "--target --setuid --setgid", false, 0},
      {"systemd-run", "puEMH", "--property --unit --description --slice --setenv --uid --gid "
       "--nice --working-directory --machine --host --on-active --on-boot --on-startup "
       "--on-unit-active --on-unit-inactive --on-calendar --timer-property --service-type",
       false, 0},
      {"screen", "SceEhptTs", "", false, 0},
      {"npx", "pc", "--package --call", false, 0},
      {"bunx", "p", "--package", false, 0},
      {"strace", "oepsuEabIPX", "--output --expr --attach --string-limit --user --env", false, 0},
      {"ltrace", "oepsuEabIn", "--output", false, 0},
      {"fakeroot", "lsi", "--lib --faked", false, 0},
      {"eatmydata", "", "", false, 0},
      {"nocache", "", "", false, 0},
      {"chronic", "", "", false, 0},
      {"xvfb-run", "nsefpw", "--server-num --server-args --error-file --auth-file", false, 0},
      // A multi-call binary runs the applet its first argument names.
      {"busybox", "", "", false, 0},
      {"toybox", "", "", false, 0},
      {"parallel", "jSaEIn", "--jobs --sshlogin --arg-file --delimiter --max-args", false, 0},
  }};
  // clang-format on
  for (const Wrapper& wrapper : kWrappers) {
    if (wrapper.name == name) return &wrapper;
  }
  return nullptr;
}

}  // namespace

bool is_named(std::string_view names, std::string_view word) {
  for (std::size_t at = names.find(word); at != std::string_view::npos;
       at = names.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || names[at - 1] == ' ') && (end == names.size() || names[end] == ' ')) {
      return true;
    }
  }
  return false;
}

bool takes_next_word(std::string_view value_letters, std::string_view value_names,
                     std::string_view word) {
  if (is_named(value_names, word)) return true;  // also single-dash names ("-ex")
  if (word.starts_with("--")) return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (value_letters.find(word[i]) != std::string_view::npos) return i + 1 == word.size();
  }
  return false;
}

std::size_t first_operand(const std::vector<ShellWord>& words, std::size_t from,
                          std::string_view value_letters, std::string_view value_names) {
  std::size_t i = from;
  while (i < words.size()) {
    const std::string_view w = words[i].value;
    if (w == "--") return i + 1;
    if (w.size() < 2 || !w.starts_with('-')) return i;
    i += takes_next_word(value_letters, value_names, w) ? 2 : 1;
  }
  return words.size();
}

std::string words_as_code(const std::vector<ShellWord>& words, std::size_t from, std::size_t to,
                          std::string_view separator) {
  std::string code;
  for (std::size_t k = from; k < to && k < words.size(); ++k) {
    if (k > from) code += separator;
    code += words[k].unknown ? words[k].literal : words[k].value;
  }
  return code;
}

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
        i += takes_next_word(wrapper->value_letters, wrapper->value_names, w) ? 2 : 1;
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

// The programs that run a command given as their words, as code or on their input:
// each such command is read as one of its own, one level deeper.
void Reader::read_commands_run(std::size_t index, const std::string& name) {
  // Copies, not references: reading a code string adds commands to the list.
  const std::size_t depth = out_.commands[index].depth;
  const std::string command_directory = out_.commands[index].directory;
  auto command = [&]() -> SimpleCommand& { return out_.commands[index]; };
  const std::size_t program = command().program;
  const std::size_t n = command().words.size();
  auto value = [&](std::size_t k) -> const std::string& { return command().words[k].value; };

  if (is_one_of(name, {"su", "runuser", "flock", "script"})) {
    // "su -c CMD", "flock LOCK -c CMD", "script -qc CMD": a shell runs CMD; "flock LOCK
    // CMD …" and "runuser -u USER -- CMD …" run CMD themselves.
    bool code = false;
    for (std::size_t k = program + 1; k < n && !code; ++k) {
      const std::string& w = value(k);
      std::optional<std::string> text;
      if ((w == "-c" || w == "--command" || (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
                                             w.back() == 'c')) &&
          k + 1 < n) {
        text = value(k + 1);
        code = true;
        if (command().words[k + 1].unknown) command().unknowable_program = true;
      } else if (w.starts_with("--command=")) {
        text = w.substr(10);
        code = true;
      }
      if (text) read_code(*text, depth + 1, command_directory);
    }
    if (!code && (name == "flock" || name == "runuser")) {
      std::size_t k = program + 1;
      std::size_t operands = 0;
      const std::size_t wanted = name == "flock" ? 1 : 0;  // the lock file
      while (k < n) {
        const std::string& w = value(k);
        if (w == "--") {
          ++k;
          break;
        }
        if (w.size() > 1 && w[0] == '-') {
          k += is_one_of(w, {"-w", "--timeout", "-E", "--conflict-exit-code", "-u", "--user",
                             "-g", "--group", "-l"})
                   ? 2
                   : 1;
          continue;
        }
        if (operands++ < wanted) {
          ++k;
          continue;
        }
        break;
      }
      if (k < n) {
        read_inner_command({command().words.begin() + static_cast<std::ptrdiff_t>(k),
                            command().words.end()},
                           depth + 1, command_directory);
      }
    }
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
          read_code_with_arguments(text, depth + 1, command_directory,
                                   {command().words.begin() + static_cast<std::ptrdiff_t>(operand) + 1,
                                    command().words.end()},
                                   command().words[program]);
        }
      }
    } else if (operand >= n || from_stdin || value(operand) == "-" ||
               names_standard_input(value(operand))) {
      // Commands from standard input: a here-document, a here-string or a printed text
      // we can read, or a pipe we cannot.
      read_input_as_code(index);
    } else {
      read_written_script(index, operand, true);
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
    if (program + 1 < n) {
      if (names_standard_input(value(program + 1))) {
        read_input_as_code(index);
      } else {
        read_written_script(index, program + 1, true);
      }
    }
  } else if (is_interpreter(name) || is_one_of(name, {"awk", "gawk", "mawk", "nawk", "vim", "vi",
                                                      "nvim", "ex", "view", "gvim", "vimdiff",
                                                      "emacs"})) {
    const std::vector<std::string> code = code_arguments(command(), name);
    bool operand = !code.empty();
    for (std::size_t k = program + 1; k < n && is_interpreter(name); ++k) {
      if (!value(k).starts_with('-') || value(k) == "-") operand = operand || value(k) != "-";
      if (!operand) continue;
      if (code.empty()) read_written_script(index, k, false);  // the script
      break;
    }
    // Code nobody can read without running something ("python3 -c "$(… | base64 -d)"").
    for (std::size_t k = program + 1; k < n; ++k) {
      if (command().words[k].unknown &&
          std::find(code.begin(), code.end(), value(k)) != code.end()) {
        command().unknowable_program = true;
      }
    }
    for (const std::string& text : code) read_interpreter(index, text);
    if (is_one_of(name, {"awk", "gawk", "mawk", "nawk"})) {
      for (const std::string& text : code) {
        for (const std::string& piped : awk_pipe_commands(text)) {
          read_code(piped, depth + 1, command_directory);
        }
      }
    }
    // Code on standard input (a pipe, a here-document, "-") is not shell: what it names
    // is read as far as it can be, and the command is not routine.
    if (!operand && is_interpreter(name)) {
      const StandardInput input = standard_input(index);
      if (input.kind != StandardInput::Kind::None) command().unknowable_program = true;
      if (input.kind == StandardInput::Kind::Known) read_interpreter(index, input.text);
    }
  } else if (name == "find") {
    // The starting points, and whether the expression tests anything before an action:
    // with no test, "{}" stands for each starting point and everything below it.
    std::vector<ShellWord> roots;
    std::size_t k0 = program + 1;
    while (k0 < n && !value(k0).starts_with('-') && value(k0) != "(" && value(k0) != "!") {
      roots.push_back(command().words[k0++]);
    }
    if (roots.empty()) {
      ShellWord here;
      here.value = here.literal = ".";
      roots.push_back(std::move(here));
    }
    // With tests, "{}" is what they let through; a name test says where that can be: a
    // root's entries of that name, and one level further down as bash's "*" would find
    // them (dot directories left out: a glob through them reads as reaching every
    // hook-settings directory, which would ask about "find . -name '*.o' -exec rm {} +").
    bool tests = false;
    std::vector<std::string> names;
    bool shallow = false;  // -maxdepth 1
    for (std::size_t k = k0; k < n; ++k) {
      const std::string& w = value(k);
      if (is_one_of(w, {"-exec", "-execdir", "-ok", "-okdir"})) break;
      if (is_one_of(w, {"-name", "-iname"}) && k + 1 < n) names.push_back(value(++k));
      if (w == "-maxdepth" && k + 1 < n) shallow = value(k + 1) == "1";
      if (w.starts_with('-') &&
          !is_one_of(w, {"-maxdepth", "-mindepth", "-depth", "-xdev", "-mount", "-follow", "-L",
                         "-H", "-P", "-ignore_readdir_race", "-noleaf", "-print", "-print0"})) {
        tests = true;
      }
    }
    std::vector<ShellWord> matches;
    for (const ShellWord& root : roots) {
      for (const std::string& name_pattern : names) {
        for (const std::string_view between : {"/", "/*/"}) {
          if (shallow && between != "/") continue;
          ShellWord match = root;
          match.value = root.value + std::string(between) + name_pattern;
          match.literal = match.value;
          match.glob = match.glob || between != "/" ||
                       name_pattern.find_first_of("*?[") != std::string::npos;
          matches.push_back(std::move(match));
        }
      }
    }
    // "-exec CMD … ;" runs CMD: a simple command of its own.
    for (std::size_t k = program + 1; k < n; ++k) {
      if (!is_one_of(value(k), {"-exec", "-execdir", "-ok", "-okdir"})) continue;
      SimpleCommand inner;
      std::size_t e = k + 1;
      while (e < n && value(e) != ";" && value(e) != "+") {
        if (value(e) == "{}" && (!tests || !matches.empty())) {
          const std::vector<ShellWord>& given = tests ? matches : roots;
          inner.words.insert(inner.words.end(), given.begin(), given.end());
          ++e;
          continue;
        }
        inner.words.push_back(command().words[e++]);
      }
      k = e;
      read_inner_command(std::move(inner.words), depth + 1, command_directory);
    }
  }
}

// What an interpreter's code names becomes the command's; the shell code and the
// commands it runs are read as commands of their own.
void Reader::read_interpreter(std::size_t index, std::string_view code) {
  constexpr std::size_t kMaxCodePaths = 256;
  const std::string name(out_.commands[index].program_name());
  const std::size_t depth = out_.commands[index].depth;
  const std::string directory = out_.commands[index].directory;
  if (!may_read(depth + 1, code.size())) return;
  const CodeReading reading = read_interpreter_code(code, name, environment_.home);
  {
    SimpleCommand& command = out_.commands[index];
    command.code_changes_entries = command.code_changes_entries || reading.changes_entries;
    command.code_writes = command.code_writes || reading.writes;
    command.code_writes_unknown = command.code_writes_unknown || reading.writes_unknown;
    for (const std::string& path : reading.written) {
      if (command.code_written.size() < kMaxCodePaths) command.code_written.push_back(path);
    }
    for (const std::string& path : reading.removed) {
      if (command.code_removed.size() < kMaxCodePaths) command.code_removed.push_back(path);
    }
    for (const std::string& value : reading.values) {
      if (command.code_paths.size() >= kMaxCodePaths) break;
      command.code_paths.push_back(value);
      // Code that finds the home directory and names a dot-directory means it there
      // ("os.path.join(home, '.codex')", "h=Path.home(); … h / '.qwen'").
      if (!reading.mentions_home || !environment_.home) continue;
      if ((value.starts_with('.') || value.starts_with("/.")) && !value.starts_with("..")) {
        command.code_paths.push_back(*environment_.home + "/" +
                                     value.substr(value.starts_with('/') ? 1 : 0));
      } else if (value.starts_with('$') || value.starts_with('#') || value.starts_with('{')) {
        // A variable of the code's own before the first "/" ("$h/.qwen", "{home}/.claude").
        const std::size_t slash = value.find('/');
        if (slash != std::string::npos && slash + 1 < value.size() && value[slash + 1] == '.') {
          command.code_paths.push_back(*environment_.home + value.substr(slash));
        }
      }
    }
  }
  // An editor's ":!cmd" runs a shell.
  std::vector<std::string> shell_commands = reading.shell_commands;
  if (is_one_of(name, {"vim", "vi", "nvim", "ex", "view", "gvim", "vimdiff"})) {
    std::string_view text = code;
    while (!text.empty() && (text.front() == ':' || text.front() == ' ')) text.remove_prefix(1);
    if (text.starts_with('!')) shell_commands.emplace_back(text.substr(1));
  }
  for (const std::string& text : shell_commands) read_code(text, depth + 1, directory);
  for (const std::vector<ShellWord>& words : reading.argument_lists) {
    read_inner_command(words, depth + 1, directory);
  }
}

// A command another program runs with the words it was given ("find -exec", "flock",
// "subprocess.run([...])"), read at `depth` in `directory`.
void Reader::read_inner_command(std::vector<ShellWord> words, std::size_t depth,
                                const std::string& directory) {
  if (words.empty() || depth > kMaxDepth) return;
  SimpleCommand inner;
  inner.words = std::move(words);
  std::string inner_directory = directory;
  finish_command(inner, depth, inner_directory);
  const std::size_t inner_index = unanalysed_.back();
  unanalysed_.pop_back();
  analyse(inner_index);
}

// Strings that the wrappers before the program run as a command: "env -S 'CMD ARGS'".
void Reader::read_wrapped_commands(std::size_t index) {
  const SimpleCommand& command = out_.commands[index];
  // "env -S STRING" alone leaves env as the program.
  for (std::size_t k = 0; k <= command.program && k < command.words.size(); ++k) {
    if (last_part(command.words[k].value) != "env") continue;
    for (std::size_t j = k + 1; j < command.words.size(); ++j) {
      if (j > command.program && command.program != k) break;
      const std::string& w = command.words[j].value;
      std::string text;
      if ((w == "-S" || w == "--split-string") && j + 1 < command.words.size()) {
        text = command.words[j + 1].value;
      } else if (w.starts_with("--split-string=")) {
        text = w.substr(15);
      } else if (w.starts_with("-S") && w.size() > 2) {
        text = w.substr(2);
      } else {
        continue;
      }
      // The split string and what follows it make the command line.
      const std::size_t after = w == "-S" || w == "--split-string" ? j + 2 : j + 1;
      for (std::size_t r = after; r < command.words.size(); ++r) {
        text += ' ';
        text += command.words[r].literal;
      }
      const std::size_t depth = command.depth;
      const std::string directory = command.directory;
      out_.commands[index].program = out_.commands[index].words.size();
      read_code(text, depth + 1, directory);
      return;
    }
  }
}

}  // namespace ostrel::policy::shell_reading
