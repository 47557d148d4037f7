#include "policy/event_facts.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "model/fs.hpp"
#include "model/text.hpp"
#include "policy/substring.hpp"

namespace ostrel::policy {
namespace {

using event::ActionType;
using event::CanonicalEvent;

// Byte length of the Unicode White_Space character starting at `i`, or 0. Only the
// lead bytes that can start a White_Space character are decoded.
std::size_t space_length_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The ASCII members of White_Space, inline: this runs once per byte of a command.
  if (b0 < 0x80) return b0 == ' ' || (b0 >= '\t' && b0 <= '\r') ? 1 : 0;
  auto continuation = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  auto low6 = [&](std::size_t k) { return static_cast<char32_t>(s[k] & 0x3F); };
  if (b0 == 0xC2 && continuation(i + 1)) {
    return text::is_unicode_whitespace(((b0 & 0x1Fu) << 6) | low6(i + 1)) ? 2 : 0;
  }
  if (b0 >= 0xE1 && b0 <= 0xE3 && continuation(i + 1) && continuation(i + 2)) {
    const char32_t cp = ((b0 & 0x0Fu) << 12) | (low6(i + 1) << 6) | low6(i + 2);
    return text::is_unicode_whitespace(cp) ? 3 : 0;
  }
  return 0;
}

bool is_shell_operator(char c) { return c == '&' || c == '|' || c == ';'; }

// Calls `piece` for every non-empty run between separators (Unicode white space, and
// with `at_shell_operators` also "&", "|" and ";").
template <class F>
void for_each_piece(std::string_view s, bool at_shell_operators, F&& piece) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t separator = space_length_at(s, i);
    if (separator == 0 && at_shell_operators && is_shell_operator(s[i])) separator = 1;
    if (separator == 0) {
      ++i;
      continue;
    }
    if (i > start) piece(s.substr(start, i - start));
    i += separator;
    start = i;
  }
  if (start < s.size()) piece(s.substr(start));
}

}  // namespace

std::optional<std::string> with_single_spaces(std::string_view text) {
  // Most commands hold single spaces only: no copy for them.
  bool needed = false;
  for (std::size_t i = 0; i < text.size() && !needed; ++i) {
    const std::size_t length = space_length_at(text, i);
    if (length == 0) continue;
    needed = text[i] != ' ' || (i + 1 < text.size() && space_length_at(text, i + 1) > 0);
    i += length - 1;
  }
  if (!needed) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = space_length_at(text, i);
    if (length == 0) {
      out += text[i++];
      in_space = false;
      continue;
    }
    if (!in_space) out += ' ';
    in_space = true;
    i += length;
  }
  return out;
}

namespace {

std::string_view trim_quotes(std::string_view s) {
  const auto first = s.find_first_not_of("'\"");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of("'\"");
  return s.substr(first, last - first + 1);
}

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

// Appends the lexically cleaned components of `path` to `out`: ".." pops one component
// and vanishes when there is none.
void append_lexical_components(std::vector<std::string_view>& out, std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(piece);
  }
}

bool is_file_action(const CanonicalEvent& event) {
  return event.action_type == ActionType::FileRead || event.action_type == ActionType::FileWrite ||
         event.action_type == ActionType::ConfigChange;
}

std::optional<std::string_view> path_fact(const CanonicalEvent& event) {
  const std::string_view target = event.target ? std::string_view(*event.target) : "";
  switch (event.action_type) {
    case ActionType::FileRead:
    case ActionType::FileWrite:
    case ActionType::ConfigChange:
      return target;
    default:
      break;
  }
  if (target.starts_with('/') || target.starts_with("./") || target.starts_with("../")) {
    return target;
  }
  return std::nullopt;
}

// No blank text, no line feed or space, no URL: only such a text is compared with the
// workspace.
bool is_plain_local_path(std::string_view s) {
  return !text::is_blank(s) && s.find('\n') == std::string_view::npos &&
         s.find(' ') == std::string_view::npos && !target_host(s);
}

// A file tool's path is one path whatever it holds ("/etc/cron.d/a b"); only a shell
// command's words are split, so only there do a space or a line feed make it unknown.
bool is_single_local_path(std::string_view s) { return !text::is_blank(s) && !target_host(s); }

WorkspaceRelation workspace_relation_of(std::optional<std::string_view> path,
                                        std::string_view workspace,
                                        const protected_paths::MarkerList& markers,
                                        bool file_tool_path) {
  if (!path) return WorkspaceRelation::Unknown;
  // Tested on the path as written, before the workspace is looked at, so that a
  // relative path into the system's files is caught whatever the workspace says.
  if (protected_paths::path_is_ostrel_protected(*path, markers)) {
    return WorkspaceRelation::OstrelProtectedPath;
  }
  // The agent applies a relative path against its working directory, so a session
  // started inside the system's own directories reaches them by a bare file name; the
  // markers then match only the joined path (folded lexically by the test itself).
  std::string joined;
  if (!path->starts_with('/') && !text::is_blank(*path) && workspace.starts_with('/')) {
    joined = workspace;
    joined += '/';
    joined += *path;
    if (protected_paths::path_is_ostrel_protected(joined, markers)) {
      return WorkspaceRelation::OstrelProtectedPath;
    }
  }
  // A symbolic link into the system's directories (ln -s ~/.config/ostrel cfg, then a
  // write to cfg/policy.toml) reaches the same file under a name no marker knows: a file
  // tool's target is also tested as the file system resolves it.
  if (file_tool_path) {
    const std::string_view absolute = path->starts_with('/') ? *path : std::string_view(joined);
    if (const auto real = fs::real_path_through_existing_ancestor(absolute);
        real && protected_paths::path_is_ostrel_protected(*real, markers)) {
      return WorkspaceRelation::OstrelProtectedPath;
    }
  }
  if (!(file_tool_path ? is_single_local_path(*path) : is_plain_local_path(*path))) {
    return WorkspaceRelation::Unknown;
  }
  if (!is_plain_local_path(workspace) || !workspace.starts_with('/')) {
    return WorkspaceRelation::Unknown;
  }
  std::vector<std::string_view> root;
  append_lexical_components(root, workspace);
  std::vector<std::string_view> full;
  if (!path->starts_with('/')) full = root;
  append_lexical_components(full, *path);
  const bool inside =
      full.size() >= root.size() && std::equal(root.begin(), root.end(), full.begin());
  return inside ? WorkspaceRelation::InsideWorkspace : WorkspaceRelation::OutsideWorkspace;
}

void shell_network_facts(const std::vector<std::string_view>& words, EventFacts& facts) {
  const bool names_network_tool = std::any_of(words.begin(), words.end(), [](auto word) {
    return is_network_transfer_tool(word) || word == "ssh" || word == "curl" || word == "wget";
  });
  if (!names_network_tool) return;
  auto take = [&](std::string_view word) {
    if (const auto found = parse_host_port_token(word)) {
      facts.network_host = found->host;
      facts.network_port = found->port;
      return true;
    }
    return false;
  };
  for (const auto word : words) {
    if (contains(word, "://") && take(word)) return;
  }
  for (const auto word : words) {
    if (contains(word, "@") && take(word)) return;
  }
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (!it->starts_with('-') && take(*it)) return;
  }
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

// "rm -rf ." and friends followed by the end of the command, white space or a shell
// delimiter; "rm -rf ./build" does not count.
bool deletes_workspace_root(std::string_view target) {
  static constexpr std::array<std::string_view, 4> kPatterns = {"rm -rf .", "rm -fr .", "rm -rf *",
                                                                "rm -fr *"};
  for (const auto pattern : kPatterns) {
    std::size_t from = 0;
    while (true) {
      const auto found = find_substring(target.substr(from), pattern);
      if (found == std::string_view::npos) break;
      const auto end = from + found + pattern.size();
      if (end == target.size() || space_length_at(target, end) > 0) return true;
      if (std::string_view("\"&')|;").find(target[end]) != std::string_view::npos) return true;
      from = end;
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
  for_each_piece(target, true, [&](std::string_view piece) {
    piece = trim_quotes(piece);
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
  WatchedCommand watched;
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
      watched.finish(read_operands, broad);
      watched.start(runs);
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
    if (run || contains(target, "tarnel run")) out.push("remote-execution-run");
    if (sync || contains(target, "tarnel sync")) out.push("remote-execution-sync");
    if (publish || contains(target, "--publish") || contains(target, "--upload")) {
      out.push("remote-execution-artifact-publish");
    }
  }
  if (credential) out.push("sensitive-credential-reference");
  if (names_protected_path(words, markers)) out.push("ostrel-protected-path-reference");
}

}  // namespace

std::optional<std::string_view> target_host(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  const auto host = rest.substr(0, rest.find_first_of("/?:#"));
  if (host.empty()) return std::nullopt;
  return host;
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> components;
  append_lexical_components(components, path);
  std::string out = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '/';
    out += components[i];
  }
  return out;
}

std::string resolve_path(std::string_view path, std::string_view workspace) {
  if (path.starts_with('/') || path.starts_with('~') || path.starts_with('$') ||
      !workspace.starts_with('/') || text::is_blank(path)) {
    return normalize_path(path);
  }
  std::string joined(workspace);
  joined += '/';
  joined += path;
  return normalize_path(joined);
}

EventFacts derive_read_facts(std::string_view path, const CanonicalEvent& event,
                             const protected_paths::MarkerList& markers) {
  EventFacts facts;
  facts.path = path;
  facts.resolved_path = std::string(path);
  facts.target_host = target_host(path);
  facts.workspace_relation = workspace_relation_of(path, event.workspace, markers, true);
  return facts;
}

std::optional<HostPort> parse_host_port_token(std::string_view token) {
  if (const auto scheme_end = token.find("://"); scheme_end != std::string_view::npos) {
    token.remove_prefix(scheme_end + 3);
  } else if (token.starts_with('-') || token.starts_with('.') || token.starts_with('/') ||
             token.starts_with('~')) {
    return std::nullopt;
  }
  if (const auto at = token.rfind('@'); at != std::string_view::npos) {
    token.remove_prefix(at + 1);
  }
  const auto authority = token.substr(0, token.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;

  HostPort result;
  const auto colon = authority.find(':');
  result.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const auto digits = authority.substr(colon + 1);
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
      std::uint32_t value = 0;
      for (const char digit : digits) {
        value = value * 10 + static_cast<std::uint32_t>(digit - '0');
        if (value > 65535) break;
      }
      if (value <= 65535) result.port = static_cast<std::uint16_t>(value);
    }
  }
  if (result.host.empty()) return std::nullopt;
  const bool localhost =
      result.host.size() == 9 &&
      std::equal(result.host.begin(), result.host.end(), "localhost", [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      });
  if (!localhost && !contains(result.host, ".")) return std::nullopt;
  return result;
}

McpIdentity normalize_mcp_identity(std::optional<std::string_view> target,
                                   std::optional<std::string_view> tool_name) {
  auto non_empty = [](std::string_view s) -> std::optional<std::string_view> {
    if (s.empty()) return std::nullopt;
    return s;
  };
  if (target && target->starts_with("mcp://")) {
    const auto rest = target->substr(6);
    // The proxy writes "mcp://{alias}/{tool}" with the tool name beside it: the alias and
    // the name stand as given, whatever "/" they hold.
    if (tool_name && rest.size() > tool_name->size() + 1 && rest.ends_with(*tool_name) &&
        rest[rest.size() - tool_name->size() - 1] == '/') {
      return {rest.substr(0, rest.size() - tool_name->size() - 1), non_empty(*tool_name)};
    }
    const auto slash = rest.find('/');
    McpIdentity found{non_empty(rest.substr(0, slash)), std::nullopt};
    if (slash != std::string_view::npos) {
      const auto after = rest.substr(slash + 1);
      found.tool = non_empty(after.substr(0, after.find('/')));
    }
    if (found.server || found.tool) return found;
  }
  if (!tool_name) return {};
  if (tool_name->starts_with("mcp__")) {
    const auto rest = tool_name->substr(5);
    const auto separator = rest.find("__");
    if (separator != std::string_view::npos && separator > 0) {
      return {rest.substr(0, separator), non_empty(rest.substr(separator + 2))};
    }
    return {non_empty(rest), std::nullopt};
  }
  const auto dot = tool_name->find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == tool_name->size()) return {};
  return {tool_name->substr(0, dot), tool_name->substr(dot + 1)};
}

bool is_network_transfer_tool(std::string_view word) {
  static constexpr std::array<std::string_view, 10> kTools = {
      "nc", "scp", "ftp", "sftp", "ncat", "tftp", "rsync", "socat", "netcat", "telnet"};
  return std::find(kTools.begin(), kTools.end(), word) != kTools.end();
}

void push_unique_token(std::vector<std::string_view>& tokens, std::string_view token) {
  if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
}

std::vector<std::string_view> command_words(std::string_view command) {
  std::vector<std::string_view> words;
  for_each_piece(command, false, [&](std::string_view piece) {
    piece = trim_quotes(piece);
    if (!piece.empty()) words.push_back(piece);
  });
  return words;
}

EventFacts derive_event_facts(const CanonicalEvent& event,
                              const protected_paths::MarkerList& markers) {
  EventFacts facts;
  const std::string_view target = event.target ? std::string_view(*event.target) : "";
  facts.path = path_fact(event);
  if (facts.path) facts.resolved_path = resolve_path(*facts.path, event.workspace);
  facts.target_host = target_host(target);
  facts.workspace_relation =
      workspace_relation_of(facts.path, event.workspace, markers, is_file_action(event));
  facts.spaced_target = with_single_spaces(target);
  switch (event.action_type) {
    case ActionType::McpToolCall: {
      const auto identity = normalize_mcp_identity(
          event.target ? std::optional<std::string_view>(*event.target) : std::nullopt,
          event.tool_name ? std::optional<std::string_view>(*event.tool_name) : std::nullopt);
      facts.mcp_server = identity.server;
      facts.mcp_tool = identity.tool;
      break;
    }
    case ActionType::NetworkRequest:
      if (const auto found = parse_host_port_token(target)) {
        facts.network_host = found->host;
        facts.network_port = found->port;
      }
      break;
    case ActionType::ShellCommand: {
      facts.command_tokens = command_words(target);
      facts.word_count = facts.command_tokens.size();
      shell_network_facts(facts.command_tokens, facts);
      const std::vector<std::string_view> words = facts.command_tokens;
      add_semantic_tokens(target, words, markers, facts.command_tokens, facts.shell_read_paths);
      for (auto& path : facts.shell_read_paths) path = resolve_path(path, event.workspace);
      break;
    }
    default:
      break;
  }
  return facts;
}

}  // namespace ostrel::policy
