// Internal to the shell facts: the deriver's state and the pieces its files share
// (the canonical text and the semantic tokens in command_tokens.cpp, the files a
// command reads and writes in command_tokens_effects.cpp, where copies, moves, links
// and extractions put what they are given in command_tokens_transfers.cpp).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/fs.hpp"
#include "policy/command_tokens.hpp"

namespace ostrel::policy::shell_facts {

constexpr std::size_t kMaxLinkLookups = 64;      // real-path lookups per command
constexpr std::size_t kMaxWorkspaceEntries = 8;  // workspace entries told by lstat, before a listing
constexpr std::size_t kMaxWorkspaceListing = 16384;  // entries a listing of the workspace reads
constexpr std::size_t kMaxNotedFiles = 256;      // files read, and files written, per command

inline bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

inline std::string_view last_slash_part(std::string_view s) { return s.substr(s.rfind('/') + 1); }

// A word starting with "-" that is "-" alone or not a long option.
inline bool is_short_cluster(std::string_view word) {
  return word.starts_with('-') && (word.size() == 1 || word[1] != '-');
}

inline bool cluster_has(std::string_view word, char letter) {
  return is_short_cluster(word) && word.find(letter, 1) != std::string_view::npos;
}

inline bool is_option(std::string_view word) { return word.size() > 1 && word.starts_with('-'); }

// The word with every trailing "/*", "/." and "/" taken off: "~/*", "$HOME/./" and
// "/proc/self/root/*" name the directory itself or everything directly in it.
inline std::string_view without_everything_in(std::string_view word) {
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

// A terminal, a stream or the null device: what is written there is no file.
inline bool is_stream_device(std::string_view path) {
  return is_one_of(path, {"/dev/null", "/dev/zero", "/dev/stdout", "/dev/stderr", "/dev/stdin",
                          "/dev/tty", "/dev/console"}) ||
         path.starts_with("/dev/fd/") || path.starts_with("/proc/self/fd/") ||
         path.starts_with("/dev/pts/");
}

// Programs that delete the entries they are given as rm does; `trees` when they take a
// directory's whole tree without being told to (a trash can, rimraf), `recursive_option`
// when an option makes them (rm -r, srm -r, wipe -r).
struct Deleter {
  bool trees = false;
  bool recursive_option = false;
};
inline std::optional<Deleter> deleter_named(std::string_view name) {
  if (is_one_of(name, {"rm", "srm", "wipe"})) return Deleter{false, true};
  if (is_one_of(name, {"trash", "trash-put", "gtrash", "rimraf", "del-cli"})) return Deleter{true, false};
  if (is_one_of(name, {"rmdir", "unlink"})) return Deleter{};
  return std::nullopt;
}

// What a program that copies, moves or syncs entries is given: its sources and where
// they go (cp, mv, install, ln, rsync, scp, ditto, rclone).
struct Transfer {
  std::vector<const ShellWord*> sources;
  std::string_view destination;  // empty when there is none
  // The destination becomes the source rather than holding it ("cp -T", ditto).
  bool replaces_destination = false;
  // What the destination holds and the sources lack is deleted ("rsync --delete",
  // "rclone sync"); "rclone purge DIR" deletes it with no source at all.
  bool deletes = false;
  // The sources are gone afterwards (mv, "rsync --remove-source-files", "rclone move").
  bool removes_sources = false;
  // The destination was named by "-t DIR": the sources go into it, whatever it is.
  bool into_directory = false;

  // Whether `word` is the one naming the destination ("DIR" or "--target-directory=DIR").
  bool names(const ShellWord& word) const {
    const std::less<const char*> before;
    return !destination.empty() && !before(destination.data(), word.value.data()) &&
           before(destination.data(), word.value.data() + word.value.size());
  }
};

// The transfer `command` makes, when its program is one of those above.
std::optional<Transfer> read_transfer(const SimpleCommand& command);

// Names whose mention may read a secret: a cheap test before the globs, in one pass
// over the word (it runs for every word of a command).
bool may_name_secret(std::string_view word);

// The protected files a command may reach: the markers (as runs of components anywhere)
// and the concrete files and directories under the home directory and the workspace
// (for ancestors and globs).
class ProtectedFiles {
 public:
  // Nothing is split before a command names a path: most commands never ask.
  ProtectedFiles(const protected_paths::MarkerList& markers, const ShellEnvironment& environment)
      : markers_(markers), environment_(environment) {}

  // Whether some component of `path` is the last one of a marker: a path without one
  // holds no marker's run.
  bool holds_marker_end(std::string_view path) const;
  bool is_protected(std::string_view path) const;
  // The protected file that deleting, moving or linking `path` (absolute, folded; it may
  // be a glob) takes with it: `path` itself, an ancestor of a protected file or a glob
  // that can match one, or a path in or at an agent's settings directory.
  std::optional<std::string> reached_by_entry_change(std::string_view path, bool glob) const;

 private:
  void list_last_names() const;
  void split_markers() const;
  void list_concrete() const;

  struct Concrete {
    std::string path;
    std::string file;  // the protected file named for it
    bool whole = false;
    bool only_itself = false;  // its ancestors do not count
  };

  static bool component_matches(std::string_view pattern, std::string_view name, bool glob);
  static void fold_dots(std::vector<std::string_view>& parts);

  void add_concrete(std::string path, std::string file) const {
    concrete_.push_back({std::move(path), std::move(file), false, false});
  }
  void add_directory(std::string path, std::string_view file, bool only_itself = false) const {
    std::string named = path + std::string(file);
    concrete_.push_back({std::move(path), std::move(named), true, only_itself});
  }

  const protected_paths::MarkerList& markers_;
  const ShellEnvironment& environment_;
  mutable bool last_names_listed_ = false;
  mutable bool markers_split_ = false;
  mutable bool concrete_listed_ = false;
  mutable std::vector<std::vector<std::string_view>> split_;
  mutable std::vector<std::string_view> last_names_;
  // Filled once, then split: the views point into the finished list.
  mutable std::vector<Concrete> concrete_;
  mutable std::vector<std::vector<std::string_view>> concrete_split_;
  mutable std::vector<std::string_view> scratch_;
};

class Deriver {
 public:
  Deriver(const ShellEnvironment& environment, const protected_paths::MarkerList& markers,
          ShellFacts& facts)
      : environment_(environment), markers_(markers), files_(markers, environment), facts_(facts) {
    if (environment.workspace.starts_with('/')) {
      workspace_ = fold_shell_path(environment.workspace, "", std::nullopt);
    }
  }

  void run();

 private:
  // Semantic tokens are static literals; each is listed once, after the words.
  void push_token(std::string_view token) {
    if (std::find(semantic_.begin(), semantic_.end(), token) == semantic_.end()) {
      semantic_.push_back(token);
    }
  }

  static bool matches_dot_files(const SimpleCommand& command);
  void write_canonical(const SimpleCommand& command, bool first);
  void command_tokens(const SimpleCommand& command);
  void touched_files(const SimpleCommand& command);
  void note_path(const SimpleCommand& command, std::string_view word, bool glob, bool reader,
                 bool entry_changer, bool lists);
  void note_write(std::string path) { note_file(facts_.writes, noted_writes_, std::move(path)); }
  void note_read(std::string path) { note_file(facts_.reads, noted_reads_, std::move(path)); }
  // Each file once, and a bounded number of them: every one is judged on disk later. A
  // command naming more is not routine (the reading counts as cut short).
  void note_file(std::vector<std::string>& files, std::unordered_set<std::string>& noted,
                 std::string path) {
    if (noted.contains(path)) return;
    if (files.size() >= kMaxNotedFiles) {
      facts_.reading.truncated = true;
      return;
    }
    noted.insert(path);
    files.push_back(std::move(path));
  }
  void note_protected_write(std::string path) {
    modifies_protected_ = true;
    note_write(std::move(path));
  }
  // Asked once per directory rather than once per word.
  bool directory_is_protected(const SimpleCommand& command) {
    if (!checked_directory_ || *checked_directory_ != command.directory) {
      checked_directory_ = command.directory;
      directory_protected_ = !command.directory.empty() && files_.is_protected(command.directory);
    }
    return directory_protected_;
  }
  // `path` folded where `command` runs, through the links an earlier command of the
  // same line made ("ln -s ~/.config c2 && echo x >> c2/ostrel/policy.toml").
  std::string fold(std::string_view path, const SimpleCommand& command) const {
    std::string folded = fold_shell_path(path, command.directory, environment_.home);
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
      const std::string& link = it->first;
      if (folded == link ||
          (folded.size() > link.size() && folded.starts_with(link) && folded[link.size()] == '/')) {
        return it->second + folded.substr(link.size());
      }
    }
    return folded;
  }
  void note_links_made(const SimpleCommand& command, const std::vector<std::string_view>& operands,
                       const std::optional<Transfer>& transfer);
  // Deleting, moving away or replacing a file read at start-up outside the workspace
  // changes what runs next as writing it does (asked as a write there); entries outside
  // the workspace that nothing runs ("~/tmp/x") are the user's to tidy.
  void note_start_up_change(const std::string& folded);
  void note_extraction(const SimpleCommand& command);
  void note_written_directory(const SimpleCommand& command, std::string folded);
  // What git changes where it works (command_tokens_git.cpp).
  void note_git(const SimpleCommand& command);
  // An agent started with its hooks switched off changes its settings
  // (command_tokens_agents.cpp).
  void note_agent_started(const SimpleCommand& command);
  // Where downloaders and mounts put things (command_tokens_destinations.cpp).
  void note_destinations(const SimpleCommand& command);
  // A file a command writes, judged as a redirection's target is.
  void note_written_file(const SimpleCommand& command, std::string_view path);
  void note_transfer(const SimpleCommand& command, const Transfer& transfer);
  // Where `folded` (absolute) really is, through the links on its way: looked up once
  // per path, for a bounded number of paths. A command needing more lookups is not
  // judged in part: its reading counts as cut short (asked).
  const std::optional<std::string>& real_path(const std::string& folded) {
    static const std::optional<std::string> kNone;
    if (const auto known = real_paths_.find(folded); known != real_paths_.end()) return known->second;
    if (real_paths_.size() >= kMaxLinkLookups) {
      facts_.reading.truncated = true;
      return kNone;
    }
    return real_paths_.emplace(folded, fs::real_path_through_existing_ancestor(folded)).first->second;
  }
  // `folded` when it leads elsewhere through a link.
  std::optional<std::string> elsewhere(const std::string& folded) {
    const std::optional<std::string>& real = real_path(folded);
    if (!real || *real == folded) return std::nullopt;
    return real;
  }
  // Where "link/", "link/." or "link/*" leads when the link is elsewhere: a recursive
  // delete of it empties the directory the link points to.
  std::optional<std::string> real_entry_contents(std::string_view word, const SimpleCommand& command) {
    const std::string_view whole = without_everything_in(word);
    if (whole.size() == word.size()) return std::nullopt;
    const std::string folded = fold(whole, command);
    if (!folded.starts_with('/')) return std::nullopt;
    // An entry of the workspace itself is told by the workspace's links alone.
    if (!workspace_.empty() && folded.size() > workspace_.size() + 1 && folded.starts_with(workspace_) &&
        folded[workspace_.size()] == '/' && folded.find('/', workspace_.size() + 1) == std::string::npos &&
        !is_workspace_link(std::string_view(folded).substr(workspace_.size() + 1))) {
      return std::nullopt;
    }
    return elsewhere(folded);
  }
  // Where a path in the workspace leads when a link on the way goes elsewhere; empty
  // when it leads nowhere else (a link's name says nothing of what it reaches).
  // Only the workspace's own entries are looked at: the links an agent makes to reach
  // elsewhere are made there ("ln -s ~ h").
  std::optional<std::string> workspace_link_target(const std::string& folded) {
    if (workspace_.empty() || !folded.starts_with(workspace_) ||
        folded.size() <= workspace_.size() || folded[workspace_.size()] != '/') {
      return std::nullopt;
    }
    const std::string_view rest = std::string_view(folded).substr(workspace_.size() + 1);
    if (!is_workspace_link(rest.substr(0, rest.find('/')))) return std::nullopt;
    return elsewhere(folded);
  }
  // Whether the workspace entry `first` is a link: one lstat each for the first few
  // names, then one listing of the workspace for all of them, so that no number of
  // names hides one.
  bool is_workspace_link(std::string_view first);
  // The same for a word as written, folding it only when it may lead through a link: a
  // relative word run in the workspace is told by its first name alone.
  std::optional<std::string> workspace_link_target(std::string_view word, const SimpleCommand& command) {
    if (workspace_.empty()) return std::nullopt;
    if (!word.starts_with('/') && !word.starts_with('~') && command.directory == workspace_) {
      std::string_view rest = word;
      while (rest.starts_with("./")) rest.remove_prefix(2);
      if (!is_workspace_link(rest.substr(0, rest.find('/')))) return std::nullopt;
    }
    return workspace_link_target(fold(word, command));
  }
  // The protected file a written pattern can match ("~/.claude/*.json", "~/.q*/settings.json"):
  // bash writes the file the pattern expands to.
  std::optional<std::string> protected_file_matched(const std::string& folded) const {
    if (!folded.starts_with('/') || folded.find_first_of("*?[") == std::string::npos) return std::nullopt;
    return files_.reached_by_entry_change(folded, true);
  }
  bool protected_through_link(const std::string& folded) {
    if (!folded.starts_with('/')) return false;
    const auto real = elsewhere(folded);
    return real && files_.is_protected(*real);
  }

  const ShellEnvironment& environment_;
  const protected_paths::MarkerList& markers_;
  ProtectedFiles files_;
  ShellFacts& facts_;
  std::string workspace_;
  std::vector<std::string_view> semantic_;
  std::optional<std::string> checked_directory_;
  bool directory_protected_ = false;
  bool modifies_protected_ = false;
  std::unordered_map<std::string, std::optional<std::string>> real_paths_;  // folded → real
  bool following_link_ = false;
  std::vector<std::pair<std::string, bool>> entries_;  // workspace entry → is a link
  std::optional<std::unordered_set<std::string>> workspace_links_;  // all of them, once listed
  bool transfer_tool_ = false;
  bool dot_files_by_pattern_ = false;  // patterns match dot files ("shopt -s dotglob")
  std::vector<std::pair<std::string, std::string>> links_;  // link made → what it leads to
  std::unordered_set<std::string> noted_reads_;
  std::unordered_set<std::string> noted_writes_;
};

}  // namespace ostrel::policy::shell_facts
