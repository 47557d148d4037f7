// A shell command's facts from its one reading: the words and semantic tokens the rules
// name, the text their fragments are matched against, and the files it reads and writes.
#include "policy/command_tokens.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "policy/command_tokens_internal.hpp"
#include "policy/event_facts.hpp"
#include "policy/substring.hpp"

namespace ostrel::policy {
namespace shell_facts {
namespace {

// The word with one trailing "/*" and then every trailing "/" removed.
std::string_view strip_broad_suffix(std::string_view word) {
  if (word.size() > 1 && word.ends_with("/*")) word.remove_suffix(2);
  while (word.size() > 1 && word.ends_with('/')) word.remove_suffix(1);
  return word;
}

bool is_root_delete_target(std::string_view word) {
  if (word == "/" || word == "/*" || word == "/." || word == "/./") return true;
  const auto after_slashes = word.find_first_not_of('/');
  if (after_slashes != 0 && !word.empty() &&
      (after_slashes == std::string_view::npos ||
       word.find_first_not_of("*.", after_slashes) == std::string_view::npos)) {
    return true;
  }
  static constexpr std::array<std::string_view, 13> kSystemDirs = {
      "/lib64", "/sbin", "/boot", "/proc", "/root", "/etc", "/usr",
      "/bin",   "/lib",  "/var",  "/dev",  "/sys",  "/opt"};
  const auto stripped = strip_broad_suffix(word);
  return std::find(kSystemDirs.begin(), kSystemDirs.end(), stripped) != kSystemDirs.end();
}

bool is_absolute_home_dir(std::string_view word) {
  const auto stripped = strip_broad_suffix(word);
  if (stripped == "/home" || stripped == "/Users") return true;
  for (std::string_view base : {std::string_view("/home/"), std::string_view("/Users/")}) {
    if (stripped.starts_with(base)) {
      const auto name = stripped.substr(base.size());
      return !name.empty() && name.find('/') == std::string_view::npos;
    }
  }
  return false;
}

// What one of Ostrel's own commands rewrites when it switches a hook off, replaces the
// policy or thins the record: run by an agent, that is a modification of Ostrel's files
// however the program is spelled or reached. Dry runs and the read-only commands change
// nothing.
std::optional<std::string> own_command_rewrites(std::string_view program,
                                                const std::vector<const ShellWord*>& operands,
                                                const ShellEnvironment& environment) {
  if (!program.starts_with("ostrel") || operands.empty()) return std::nullopt;
  const auto operand = [&](std::size_t i) {
    return i < operands.size() ? std::string_view(operands[i]->value) : std::string_view();
  };
  const std::string home = environment.home.value_or("~");
  const std::string config = environment.xdg_config_home.value_or(home + "/.config");
  const std::string state = environment.xdg_state_home.value_or(home + "/.local/state");
  if (operand(0) == "uninstall") {
    if (operand(1) == "qwen") return home + "/.qwen/settings.json";
    if (operand(1) == "codex") return home + "/.codex/hooks.json";
    return home + "/.claude/settings.json";
  }
  if (operand(0) == "policy" &&
      (operand(1) == "import" || (operand(1) == "pack" && operand(2) == "use"))) {
    return config + "/ostrel/policy.toml";
  }
  if (operand(0) == "events" && (operand(1) == "purge" || operand(1) == "acknowledge-loss")) {
    return state + "/ostrel/audit.sqlite3";
  }
  return std::nullopt;
}

// "$HOME", "${HOME}" and the expansions with a modifier ("${HOME:?}", "${HOME:-/x}").
bool is_home_variable(std::string_view word) {
  if (word == "$HOME") return true;
  if (!word.starts_with("${HOME") || !word.ends_with('}') || word.size() < 7) return false;
  return word.size() == 7 || std::string_view(":-?+=").find(word[6]) != std::string_view::npos;
}

// "/proc/self/root", "/proc/thread-self/root" or "/proc/<pid>/root": the root seen
// through a process.
bool is_process_root(std::string_view word) {
  if (!word.starts_with("/proc/") || !word.ends_with("/root") || word.size() <= 11) return false;
  const std::string_view process = word.substr(6, word.size() - 11);
  return process == "self" || process == "thread-self" ||
         process.find_first_not_of("0123456789") == std::string_view::npos;
}

// ".", "./", "././", ".//", "./*": where the command runs, however many "." and "/".
bool names_current_directory(std::string_view word) {
  if (word.size() > 2 && word.ends_with("/*")) word.remove_suffix(2);
  return word.starts_with('.') && word.find_first_not_of("./") == std::string_view::npos &&
         word.find("..") == std::string_view::npos;
}

// The token of a delete target as written: the first rule that fits wins, so "." and
// "*" give "workspace-root-delete" while ".." adds nothing here.
std::optional<std::string_view> written_target_token(std::string_view word) {
  if (is_root_delete_target(word)) return "/";
  if (word == "~" || word == "~/") return "~";
  if (word == "$HOME" || word == "$HOME/" || word == "${HOME}" || word == "${HOME}/") {
    return "$HOME";
  }
  if (word == "*" || names_current_directory(word)) return "workspace-root-delete";
  if (is_absolute_home_dir(word)) return "absolute-home-dir";
  const std::string_view whole = without_everything_in(word);
  if (whole == "/" || is_process_root(whole)) return "/";
  if (whole == "~") return "~";
  if (is_home_variable(whole)) return "$HOME";
  return std::nullopt;
}

// The token of a delete target by where it leads once expanded and folded: "~/..",
// "./../../..", "$X" set to "/".
std::optional<std::string_view> folded_target_token(std::string_view folded,
                                                    const ShellEnvironment& environment,
                                                    std::string_view workspace) {
  const std::string_view whole = without_everything_in(folded);
  if (is_root_delete_target(folded) || whole == "/" || is_process_root(whole)) return "/";
  if (environment.home && whole == *environment.home) return "~";
  if (is_absolute_home_dir(folded)) return "absolute-home-dir";
  if (!workspace.empty() && whole == workspace) return "workspace-root-delete";
  return std::nullopt;
}

}  // namespace

void Deriver::write_canonical(const SimpleCommand& command, bool first) {
  std::string& out = facts_.canonical;
  const auto write = [&](std::string_view text) {
    if (!out.empty()) out += ' ';
    out += text;
  };
  if (!first) write(command.piped_input ? "|" : ";");
  for (const std::string& assignment : command.assignments) write(assignment);
  for (std::size_t k = command.program; k < command.words.size(); ++k) {
    const ShellWord& w = command.words[k];
    if (w.data || w.code) continue;
    // dd's output device as the kernel finds it ("of=//dev/sda", "of=/dev/./sda").
    if (k != command.program && w.value.starts_with("of=/")) {
      write("of=" + fold_shell_path(std::string_view(w.value).substr(3), "", std::nullopt));
      continue;
    }
    write(k == command.program ? last_slash_part(w.value) : std::string_view(w.value));
  }
  for (const ShellRedirection& r : command.redirections) {
    switch (r.kind) {
      case RedirectionKind::Read:
        write("<");
        write(r.target);
        break;
      case RedirectionKind::Write:
      case RedirectionKind::Append:
      case RedirectionKind::ReadWrite: {
        std::string view = r.kind == RedirectionKind::Append    ? ">> "
                           : r.kind == RedirectionKind::ReadWrite ? "<> "
                                                                  : "> ";
        view += r.target;
        facts_.write_views.push_back(std::move(view));
        break;
      }
      default:
        break;
    }
  }
}

void Deriver::command_tokens(const SimpleCommand& command) {
  const std::size_t n = command.words.size();
  for (const std::string& assignment : command.assignments) facts_.words.push_back(assignment);
  for (std::size_t k = 0; k < n; ++k) {
    const ShellWord& w = command.words[k];
    if (w.data || w.code) continue;
    facts_.words.push_back(w.value);
    if (w.literal != w.value && !w.literal.empty()) facts_.words.push_back(w.literal);
  }
  for (const ShellRedirection& r : command.redirections) {
    if (r.kind != RedirectionKind::HereDocument && r.kind != RedirectionKind::HereString &&
        r.kind != RedirectionKind::Duplicate) {
      facts_.words.push_back(r.target);
    }
  }
  if (command.program >= n) return;
  const std::string_view name = command.program_name();
  if (name != command.words[command.program].value) facts_.words.push_back(name);
  bool recursive = false, force = false, reset = false, hard = false, clean = false,
       dry_run = false, directories = false, run = false, sync = false, publish = false;
  std::vector<const ShellWord*> operands;
  bool options_done = false;
  for (std::size_t k = command.program + 1; k < n; ++k) {
    const ShellWord& w = command.words[k];
    if (w.data) continue;
    const std::string_view v = w.value;
    if (!options_done && v == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && is_option(v)) {
      recursive = recursive || v == "--recursive" || cluster_has(v, 'r') || cluster_has(v, 'R');
      force = force || v == "--force" || cluster_has(v, 'f');
      hard = hard || v == "--hard" || v.starts_with("--hard=");
      dry_run = dry_run || v == "--dryrun" || v == "--dry-run" || cluster_has(v, 'n');
      directories = directories || cluster_has(v, 'd');
      publish = publish || v == "--upload" || v == "--publish";
      continue;
    }
    reset = reset || v == "reset";
    clean = clean || v == "clean";
    run = run || v == "run";
    sync = sync || v == "sync";
    publish = publish || v == "upload" || v == "publish";
    operands.push_back(&w);
  }
  if (is_network_transfer_tool(name)) transfer_tool_ = true;
  if (!dry_run) {
    if (auto rewritten = own_command_rewrites(name, operands, environment_)) {
      facts_.protected_writes.push_back(std::move(*rewritten));
    }
  }
  // One token per delete target: as written (quotes removed, "$HOME" kept), then where
  // it leads once expanded and folded.
  const auto target_token = [&](const ShellWord& w) -> std::optional<std::string_view> {
    const std::string folded = fold_shell_path(w.value, command.directory, environment_.home);
    // Where it leads comes first when that is the root ("cd / && rm -rf *").
    if (is_root_delete_target(folded) || without_everything_in(folded) == "/") return "/";
    const auto written = written_target_token(w.literal);
    // The home directory reached from where the command runs ("cd; rm -rf .") is the
    // home directory, however written.
    if (environment_.home && without_everything_in(folded) == *environment_.home) {
      return written && *written == "$HOME" ? *written : std::string_view("~");
    }
    if (written) return written;
    if (const auto token = written_target_token(w.value)) return token;
    if (const auto token = folded_target_token(folded, environment_, workspace_)) return token;
    // "link/", "link/." and "link/*" act on what a link leads to ("rm -rf h/" with h -> ~).
    if (const auto real = real_entry_contents(w.value, command)) {
      return folded_target_token(*real, environment_, workspace_);
    }
    return std::nullopt;
  };
  const auto target_tokens = [&](const ShellWord& w) {
    if (const auto token = target_token(w)) push_token(*token);
  };
  // A whole-tree move or change of the root or the home directory.
  const auto broad_delete_tokens = [&](const ShellWord& w) {
    const std::optional<std::string_view> token = target_token(w);
    if (token && (*token == "/" || *token == "~" || *token == "$HOME")) {
      push_token("rm");
      push_token("-rf");
      push_token(*token);
    }
  };
  std::optional<Deleter> deleter = deleter_named(name);
  // "gio trash" empties into the trash as trash-put does; "gio remove" deletes as rm.
  if (name == "gio" && !operands.empty() && is_one_of(operands.front()->value, {"trash", "remove"})) {
    deleter = Deleter{operands.front()->value == "trash", false};
    operands.erase(operands.begin());
  }
  if (deleter) {
    // Every program that deletes speaks as rm to the rules. A recursive delete of the
    // home or the root needs no --force to take it all.
    push_token("rm");
    if (deleter->trees || (deleter->recursive_option && recursive)) push_token("-rf");
    for (const ShellWord* w : operands) target_tokens(*w);
  } else if ((name == "chmod" || name == "chown" || name == "chgrp") && recursive) {
    // A whole-tree change of modes is judged as the recursive delete it amounts to.
    for (const ShellWord* w : operands) broad_delete_tokens(*w);
  } else if (const auto transfer = read_transfer(command);
             transfer && (transfer->deletes || transfer->removes_sources)) {
    // A move takes its sources away ("mv -t DIR SRC…", "rsync --remove-source-files",
    // "rclone move"); "rsync --delete EMPTY/ DIR", "rclone purge DIR" delete the
    // destination.
    if (transfer->removes_sources) {
      for (const ShellWord* w : transfer->sources) broad_delete_tokens(*w);
    }
    if (transfer->deletes) {
      for (const ShellWord& w : command.words) {
        if (w.value.data() != transfer->destination.data()) continue;
        if (const std::optional<std::string_view> token = target_token(w)) {
          push_token("rm");
          push_token("-rf");
          push_token(*token);
        }
      }
    }
  } else if (name == "git") {
    push_token("git");
    if (reset && hard) push_token("git-reset-hard");
    if (clean && !dry_run && force && directories) push_token("git-clean-force-delete");
  } else if (name == "tarnel") {
    push_token("remote-execution-tool");
    if (run) push_token("remote-execution-run");
    if (sync) push_token("remote-execution-sync");
    if (publish) push_token("remote-execution-artifact-publish");
  }
}

// Whether `command` makes later patterns match dot files as other names: bash's
// "shopt -s dotglob", or a GLOBIGNORE set to anything.
bool Deriver::matches_dot_files(const SimpleCommand& command) {
  for (const std::string& assignment : command.assignments) {
    if (assignment.starts_with("GLOBIGNORE=") && assignment.size() > 11) return true;
  }
  if (command.program_name() == "export" || command.program_name() == "declare") {
    for (const ShellWord& word : command.words) {
      if (word.value.starts_with("GLOBIGNORE=") && word.value.size() > 11) return true;
    }
  }
  if (command.program_name() != "shopt") return false;
  bool set = false, dotglob = false;
  for (const ShellWord& word : command.words) {
    set = set || cluster_has(word.value, 's');
    dotglob = dotglob || word.value == "dotglob";
  }
  return set && dotglob;
}

void Deriver::run() {
  bool first = true;
  for (const SimpleCommand& command : facts_.reading.commands) {
    write_canonical(command, first);
    first = false;
    if (!dot_files_by_pattern_) dot_files_by_pattern_ = matches_dot_files(command);
    command_tokens(command);
    touched_files(command);
  }
  // "Some word contains the fragment": the fragments hold no blank, so one scan of each
  // word's text finds them.
  static constexpr std::array<std::string_view, 9> kCredentialFragments = {
      "/.env",  ".ssh/id_", ".aws/credentials", ".git-credentials",   ".netrc",
      ".npmrc", ".pypirc",  ".kube/config",     ".docker/config.json"};
  bool credential = false;
  for (const std::string_view word : facts_.words) {
    transfer_tool_ = transfer_tool_ || is_network_transfer_tool(word);
    // Every fragment holds a secret hint: the one-pass test first.
    credential = credential || (word.size() >= 6 && may_name_secret(word) &&
                                std::any_of(kCredentialFragments.begin(), kCredentialFragments.end(),
                                            [&](auto fragment) { return contains(word, fragment); }));
  }
  if (transfer_tool_) push_token("network-transfer-tool");
  if (credential) push_token("sensitive-credential-reference");
  if (modifies_protected_) push_token("ostrel-protected-path-reference");
  // The names of the delete tokens are only what the reading derives: "ls /" after
  // "rm -rf build" lists no "/", and "ls -rf" no "-rf".
  facts_.tokens.reserve(facts_.words.size() + semantic_.size());
  for (const std::string_view word : facts_.words) {
    if (!is_one_of(word, {"/", "~", "$HOME", "-rf", "rm", "git", "absolute-home-dir",
                          "workspace-root-delete"})) {
      facts_.tokens.push_back(word);
    }
  }
  for (const std::string_view token : semantic_) push_unique_token(facts_.tokens, token);
}

}  // namespace shell_facts

bool is_network_transfer_tool(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kTools = {
      "nc", "scp", "ftp", "sftp", "ncat", "tftp", "rsync", "socat", "netcat", "telnet"};
  return std::find(kTools.begin(), kTools.end(), word) != kTools.end();
}

void push_unique_token(std::vector<std::string_view>& tokens, std::string_view token) {
  if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
}

void derive_shell_facts(std::string_view command, const ShellEnvironment& environment,
                        const protected_paths::MarkerList& markers, ShellFacts& facts) {
  facts.reading = read_shell_command(command, environment);
  shell_facts::Deriver(environment, markers, facts).run();
}

}  // namespace ostrel::policy
