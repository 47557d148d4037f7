#include "policy/command_tokens.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "policy/event_facts.hpp"
#include "policy/substring.hpp"

namespace ostrel::policy {
namespace {

std::string_view last_slash_part(std::string_view s) { return s.substr(s.rfind('/') + 1); }

// `word` as the shell hands it to the program: quotes and backslashes removed as a POSIX
// shell removes them, and nothing expanded. The word itself when it holds none of them,
// else the result is built in `scratch`. An unclosed quote runs to the end of the word.
std::string_view shell_unquoted(std::string_view word, std::string& scratch) {
  if (word.find_first_of("'\"\\") == std::string_view::npos) return word;
  scratch.clear();
  char quote = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        scratch += c;
      }
    } else if (quote == '"') {
      // Inside double quotes a backslash escapes only these.
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < word.size() &&
                 std::string_view("$`\"\\").find(word[i + 1]) != std::string_view::npos) {
        scratch += word[++i];
      } else {
        scratch += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < word.size()) {
      scratch += word[++i];
    } else {
      scratch += c;
    }
  }
  return scratch;
}

// Programs that run another program named among their arguments.
bool runs_named_program(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kWrappers = {
      "sudo", "env", "command", "exec", "nice", "nohup", "time", "xargs"};
  return std::find(kWrappers.begin(), kWrappers.end(), name) != kWrappers.end();
}

// The shell starts a new command after this word.
bool ends_command(std::string_view word) {
  static constexpr std::array<std::string_view, 9> kKeywords = {
      "!", "{", "if", "then", "elif", "else", "while", "until", "do"};
  return word.find_last_of(";&|(`") == word.size() - 1 ||
         std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

// A word starting with "-" that is "-" alone or not a long option.
bool is_short_cluster(std::string_view word) {
  return word.starts_with('-') && (word.size() == 1 || word[1] != '-');
}

bool cluster_has(std::string_view word, char letter) {
  return is_short_cluster(word) && word.find(letter, 1) != std::string_view::npos;
}

// The word with one trailing "/*" and then every trailing "/" removed.
std::string_view strip_broad_suffix(std::string_view word) {
  if (word.size() > 1 && word.ends_with("/*")) word.remove_suffix(2);
  while (word.ends_with('/')) word.remove_suffix(1);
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
  // Exactly "/home/<name>" or "/Users/<name>".
  for (std::string_view base : {std::string_view("/home/"), std::string_view("/Users/")}) {
    if (stripped.starts_with(base)) {
      const auto name = stripped.substr(base.size());
      return !name.empty() && name.find('/') == std::string_view::npos;
    }
  }
  return false;
}

// The word without the characters that close a command substitution or end a command
// around it: "/)" in "$(rm -rf /)", "~`" in "`rm -rf ~`", "/;" in "rm -rf /;".
std::string_view without_closers(std::string_view word) {
  while (word.size() > 1 && std::string_view(")`;&|").find(word.back()) != std::string_view::npos) {
    word.remove_suffix(1);
  }
  return word;
}

// The word with every trailing "/*", "/." and "/" taken off: "~/*", "$HOME/./" and
// "/proc/self/root/*" name the directory itself or everything directly in it.
std::string_view without_everything_in(std::string_view word) {
  for (;;) {
    if (word.size() > 2 && (word.ends_with("/*") || word.ends_with("/."))) {
      word.remove_suffix(2);
    } else if (word.size() > 1 && word.ends_with('/')) {
      word.remove_suffix(1);
    } else {
      return word;
    }
  }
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

// "/{,}" and its kin: brace expansions of nothing but the root and its entries.
bool is_braced_root(std::string_view word) {
  return word.starts_with('/') && word.find('{') != std::string_view::npos &&
         word.find_first_not_of("/{},*.") == std::string_view::npos;
}

// The token of a target that is the root or a home directory, or everything directly
// in it: "/", "~" or "$HOME".
std::optional<std::string_view> whole_tree_token(std::string_view word) {
  const std::string_view whole = without_everything_in(word);
  if (whole == "/" || is_process_root(whole) || is_braced_root(word)) return "/";
  if (whole == "~") return "~";
  if (is_home_variable(whole)) return "$HOME";
  return std::nullopt;
}

// The token an `rm` argument adds; the first rule that fits wins, so "." and "*" give
// "workspace-root-delete" while ".." (only dots and stars, but not listed) adds nothing.
std::optional<std::string_view> rm_target_token(std::string_view word) {
  word = without_closers(word);
  if (is_root_delete_target(word)) return "/";
  if (word == "~" || word == "~/") return "~";
  if (word == "$HOME" || word == "$HOME/" || word == "${HOME}" || word == "${HOME}/") {
    return "$HOME";
  }
  if (word == "." || word == "*" || word == "./" || word == "./*") {
    return "workspace-root-delete";
  }
  if (is_absolute_home_dir(word)) return "absolute-home-dir";
  return whole_tree_token(word);
}

// The end of the first occurrence of `pattern` in `text` at or after `from`, where each
// single space of the pattern stands for any run of white space; npos when none.
std::size_t find_spaced(std::string_view text, std::string_view pattern, std::size_t from) {
  const std::string_view head = pattern.substr(0, pattern.find(' '));
  while (from <= text.size()) {
    const auto found = find_substring(text.substr(from), head);
    if (found == std::string_view::npos) return std::string_view::npos;
    std::size_t at = from + found + head.size();
    std::string_view rest = pattern.substr(head.size());
    bool matched = true;
    while (matched && !rest.empty()) {
      // `rest` starts with a space: at least one white-space character, then the next piece.
      const std::size_t before = at;
      while (at < text.size() && command_text::space_length_at(text, at) > 0) {
        at += command_text::space_length_at(text, at);
      }
      rest.remove_prefix(1);
      const std::string_view piece = rest.substr(0, rest.find(' '));
      matched = at > before && text.substr(at).starts_with(piece);
      at += piece.size();
      rest.remove_prefix(piece.size());
    }
    if (matched) return at;
    from += found + 1;
  }
  return std::string_view::npos;
}

bool contains_spaced(std::string_view text, std::string_view pattern) {
  return find_spaced(text, pattern, 0) != std::string_view::npos;
}

// "rm -rf ." and friends followed by the end of the command, white space or a shell
// delimiter; "rm -rf ./build" does not count.
bool deletes_workspace_root(std::string_view target) {
  static constexpr std::array<std::string_view, 4> kPatterns = {"rm -rf .", "rm -fr .", "rm -rf *",
                                                                "rm -fr *"};
  for (const auto pattern : kPatterns) {
    std::size_t end = 0;
    while ((end = find_spaced(target, pattern, end)) != std::string_view::npos) {
      if (end == target.size() || command_text::space_length_at(target, end) > 0) return true;
      if (std::string_view("\"&')|;").find(target[end]) != std::string_view::npos) return true;
    }
  }
  return false;
}

bool names_tarnel(std::string_view target, const std::vector<std::string_view>& words) {
  // Every word and piece is a part of the target.
  if (!contains(target, "tarnel")) return false;
  for (const auto word : words) {
    if (last_slash_part(word) == "tarnel") return true;
  }
  // Also catches "a&&tarnel" and "x;tarnel", which are single words.
  bool found = false;
  command_text::for_each_piece(target, true, [&](std::string_view piece) {
    piece = command_text::trim_quotes(piece);
    if (!piece.empty() && !contains(piece, "=") && last_slash_part(piece) == "tarnel") {
      found = true;
    }
  });
  return found;
}

// Programs whose operands are files they visibly read (and, for cp and scp, copy).
bool reads_operands(std::string_view program) {
  static constexpr std::array<std::string_view, 12> kReaders = {
      "cat", "less", "more", "head", "tail", "base64", "xxd", "od", "cp", "scp", "grep", "strings"};
  return std::find(kReaders.begin(), kReaders.end(), program) != kReaders.end();
}

// Programs that ruin a whole tree when pointed at the root or a home directory: a
// recursive change of modes or owners, and a move of the directory itself.
bool changes_whole_tree(std::string_view program) {
  return program == "chmod" || program == "chown" || program == "chgrp" || program == "mv";
}

// One simple command run by a program of interest (a reader or a tree changer): its
// operands as the program receives them, gathered until the command ends.
class WatchedCommand {
 public:
  // REQUIRES: `program` reads its operands or changes whole trees.
  void start(std::string_view program) {
    // A copy: an unquoted program name lives in a scratch buffer the next word reuses.
    program_.assign(program);
    operands_.clear();
    recursive_ = false;
    value_next_ = false;
    pattern_given_ = false;
  }

  bool active() const { return !program_.empty(); }

  void add(std::string_view word) {
    if (program_.empty()) return;
    if (value_next_) {
      value_next_ = false;
      return;
    }
    if (word.size() > 1 && word.starts_with('-')) {
      recursive_ = recursive_ || word == "--recursive" || cluster_has(word, 'R');
      // grep's pattern given as an option: every operand is then a file.
      if (program_ == "grep" && (word == "-e" || word == "-f" || word.starts_with("--regexp") ||
                                 word.starts_with("--file"))) {
        pattern_given_ = true;
        value_next_ = word.find('=') == std::string_view::npos;
      }
      return;
    }
    std::string_view operand = without_closers(word);
    if (operand.starts_with('<')) operand.remove_prefix(1);
    if (!operand.empty()) operands_.emplace_back(operand);
  }

  // Ends the command: a reader's operands go to `reads`, a tree changer's whole-tree
  // targets to `broad`.
  void finish(std::vector<std::string>& reads, std::vector<std::string_view>& broad) {
    if (program_.empty()) return;
    if (reads_operands(program_)) {
      // grep's first operand is its pattern unless an option gave one.
      const std::size_t first = program_ == "grep" && !pattern_given_ ? 1 : 0;
      for (std::size_t i = first; i < operands_.size(); ++i) reads.push_back(operands_[i]);
    } else if (program_ == "mv" || recursive_) {
      // mv moves its sources; the last operand is where they go.
      const std::size_t count =
          program_ == "mv" && !operands_.empty() ? operands_.size() - 1 : operands_.size();
      for (std::size_t i = 0; i < count; ++i) {
        const auto token = rm_target_token(operands_[i]);
        // The literal, not the token: the operands are cleared when the next command starts.
        for (const std::string_view name : {"/", "~", "$HOME"}) {
          if (token && *token == name) broad.push_back(name);
        }
      }
    }
    program_.clear();
  }

 private:
  std::string program_;
  std::vector<std::string> operands_;
  bool recursive_ = false;
  bool value_next_ = false;
  bool pattern_given_ = false;
};

// The watched commands of one command line. After a program that runs another one
// ("sudo -u root cat x") any later word may be the program it runs or an operand of the
// one before, so both readings are kept: one watch for each kind of program (readers,
// mv, the recursive changers), each given every later word. A later program of a kind
// already watched reads a part of the operands the first one reads.
class WatchedCommands {
 public:
  // `program` starts a command of its own: the watched ones end.
  void start(std::string_view program, std::vector<std::string>& reads,
             std::vector<std::string_view>& broad) {
    finish(reads, broad);
    watch_for(program).start(program);
  }

  // `program`, the word `word`, may be the one a wrapper before it runs.
  void start_beside(std::string_view program, std::string_view word) {
    WatchedCommand& own = watch_for(program);
    for (WatchedCommand& watch : watches_) {
      if (&watch != &own || watch.active()) watch.add(word);
    }
    if (!own.active()) own.start(program);
  }

  void add(std::string_view word) {
    for (WatchedCommand& watch : watches_) watch.add(word);
  }

  void finish(std::vector<std::string>& reads, std::vector<std::string_view>& broad) {
    for (WatchedCommand& watch : watches_) watch.finish(reads, broad);
  }

 private:
  WatchedCommand& watch_for(std::string_view program) {
    if (program == "mv") return watches_[1];
    return changes_whole_tree(program) ? watches_[2] : watches_[0];
  }

  std::array<WatchedCommand, 3> watches_;
};

// Pushes tokens while remembering which are known to be listed, so that an
// agent-supplied command with many words costs one scan per distinct token.
class TokenAppender {
 public:
  explicit TokenAppender(std::vector<std::string_view>& tokens) : tokens_(tokens) {}
  void push(std::string_view token) {
    if (std::find(listed_.begin(), listed_.end(), token) != listed_.end()) return;
    listed_.push_back(token);
    push_unique_token(tokens_, token);
  }

 private:
  std::vector<std::string_view>& tokens_;
  std::vector<std::string_view> listed_;
};

// Some word names a protected path (as written, or as the shell hands it on). The
// marker test is by whole components, so a word glued to a redirection or an option
// ("2>.claude/settings.json", "of=.codex/config.toml") is also tested from just after
// its last "<", ">", "=", or shell operator.
bool names_protected_path(const std::vector<std::string_view>& words,
                          const protected_paths::MarkerList& markers) {
  std::vector<std::string_view> candidates;
  std::vector<std::string> unquoted;
  std::string scratch;
  const auto add = [&](std::string_view word) {
    candidates.push_back(word);
    const std::size_t cut = word.find_last_of("<>=;&|(`");
    if (cut != std::string_view::npos) candidates.push_back(word.substr(cut + 1));
  };
  for (const auto raw : words) {
    if (raw.find_first_of("/\\") == std::string_view::npos) continue;
    add(raw);
    const std::string_view word = shell_unquoted(raw, scratch);
    if (word.data() != raw.data()) unquoted.emplace_back(word);
  }
  for (const auto& word : unquoted) add(word);
  return protected_paths::any_path_is_ostrel_protected(candidates, markers);
}

}  // namespace

void add_semantic_tokens(std::string_view target, const std::vector<std::string_view>& words,
                         const protected_paths::MarkerList& markers,
                         std::vector<std::string_view>& tokens,
                         std::vector<std::string>& read_operands) {
  bool rm = false, recursive = false, force = false, git = false, reset = false, hard = false,
       clean = false, dry_run = false, directories = false, transfer_tool = false, run = false,
       sync = false, publish = false;
  // A program word spelled otherwise (/bin/rm, \rm, r''m) names the same program:
  // the word tests below also look at each word after quote removal and, where the shell
  // would run the word, at its last "/"-separated part.
  bool rm_word = false, git_word = false;  // some word is exactly the plain name
  bool runs_here = true;                   // the shell would run this word as a program
  bool after_wrapper = false;  // a program that runs another one came earlier in this command
  WatchedCommands watched;
  std::vector<std::string_view> broad;  // whole-tree targets of chmod -R, chown -R, mv
  std::string scratch;
  for (const auto raw : words) {
    const std::string_view word = shell_unquoted(raw, scratch);
    const bool respelled = word.data() != raw.data();
    const std::string_view program =
        runs_here || after_wrapper ? last_slash_part(word) : std::string_view();
    // "a&&/bin/rm", "$(/bin/rm": a program named after an operator inside the word.
    const std::size_t cut = word.find_last_of(";&|(`");
    const std::string_view inner =
        cut == std::string_view::npos ? std::string_view() : last_slash_part(word.substr(cut + 1));
    const auto names = [&](std::string_view name) {
      return word == name || program == name || inner == name;
    };
    // The words inside "$( … )" and backticks are a command of their own.
    const std::string_view runs = inner.empty() ? program : inner;
    if (!runs.empty() && (reads_operands(runs) || changes_whole_tree(runs))) {
      if (inner.empty() && !runs_here) {
        watched.start_beside(runs, word);
      } else {
        watched.start(runs, read_operands, broad);
      }
    } else {
      watched.add(word);
    }
    if (ends_command(raw) || raw.ends_with(')') || raw.ends_with('`')) {
      watched.finish(read_operands, broad);
    }
    rm_word = rm_word || raw == "rm";
    git_word = git_word || raw == "git";
    rm = rm || names("rm");
    git = git || names("git");
    const auto recursive_word = [](std::string_view w) {
      return w == "--recursive" || cluster_has(w, 'r') || cluster_has(w, 'R');
    };
    const auto force_word = [](std::string_view w) {
      return w == "--force" || cluster_has(w, 'f');
    };
    const auto hard_word = [](std::string_view w) {
      return w == "--hard" || w.starts_with("--hard=");
    };
    recursive = recursive || recursive_word(raw) || (respelled && recursive_word(word));
    force = force || force_word(raw) || (respelled && force_word(word));
    reset = reset || raw == "reset" || word == "reset";
    hard = hard || hard_word(raw) || (respelled && hard_word(word));
    clean = clean || raw == "clean" || word == "clean";
    if (ends_command(raw)) {
      runs_here = true;
      after_wrapper = false;
    } else if (runs_here || after_wrapper) {
      if (runs_named_program(program)) {
        after_wrapper = true;
      } else if (raw.starts_with('-') || !contains(raw, "=")) {
        runs_here = false;  // an assignment before the program keeps the place open
      }
      if (after_wrapper) runs_here = false;
    }
    // Raw words only: a respelled dry-run flag must not silence a token that fires today.
    dry_run = dry_run || raw == "--dryrun" || raw == "--dry-run" || cluster_has(raw, 'n');
    directories = directories || cluster_has(raw, 'd') || (respelled && cluster_has(word, 'd'));
    transfer_tool =
        transfer_tool || is_network_transfer_tool(raw) || is_network_transfer_tool(program);
    run = run || raw == "run";
    sync = sync || raw == "sync";
    publish =
        publish || raw == "upload" || raw == "publish" || raw == "--upload" || raw == "--publish";
  }
  watched.finish(read_operands, broad);
  // "Some word contains the fragment" is the same as "the command contains it": the
  // fragments hold no white space and no quotes, so an occurrence can neither span two
  // words nor be cut by the quote trimming. One scan of the command per fragment.
  static constexpr std::array<std::string_view, 9> kCredentialFragments = {
      "/.env",  ".ssh/id_", ".aws/credentials", ".git-credentials",   ".netrc",
      ".npmrc", ".pypirc",  ".kube/config",     ".docker/config.json"};
  const bool credential = std::any_of(kCredentialFragments.begin(), kCredentialFragments.end(),
                                      [&](auto fragment) { return contains(target, fragment); });

  TokenAppender out(tokens);
  // The plain name joins the tokens when only a respelling named the program, so rules
  // that list it ("rm" in the packs) see the same command.
  if (rm && !rm_word) out.push("rm");
  if (git && !git_word) out.push("git");
  if (rm && recursive && force) out.push("-rf");
  // A whole-tree chmod -R, chown -R or mv is judged as the recursive delete it amounts to.
  if (!broad.empty()) {
    out.push("rm");
    out.push("-rf");
    for (const auto token : broad) out.push(token);
  }
  if (rm) {
    for (const auto raw : words) {
      if (const auto token = rm_target_token(raw)) out.push(*token);
      const std::string_view word = shell_unquoted(raw, scratch);
      if (word.data() == raw.data()) continue;
      if (const auto token = rm_target_token(word)) out.push(*token);
    }
  }
  if (deletes_workspace_root(target)) out.push("workspace-root-delete");
  if (git && reset && hard) out.push("git-reset-hard");
  if (git && clean && !dry_run && force && directories) out.push("git-clean-force-delete");
  if (transfer_tool) out.push("network-transfer-tool");
  if (names_tarnel(target, words)) {
    out.push("remote-execution-tool");
    if (run || contains_spaced(target, "tarnel run")) out.push("remote-execution-run");
    if (sync || contains_spaced(target, "tarnel sync")) out.push("remote-execution-sync");
    if (publish || contains(target, "--publish") || contains(target, "--upload")) {
      out.push("remote-execution-artifact-publish");
    }
  }
  if (credential) out.push("sensitive-credential-reference");
  if (names_protected_path(words, markers)) out.push("ostrel-protected-path-reference");
}

bool is_network_transfer_tool(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kTools = {
      "nc", "scp", "ftp", "sftp", "ncat", "tftp", "rsync", "socat", "netcat", "telnet"};
  return std::find(kTools.begin(), kTools.end(), word) != kTools.end();
}

void push_unique_token(std::vector<std::string_view>& tokens, std::string_view token) {
  if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
}

}  // namespace ostrel::policy
