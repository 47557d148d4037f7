// The files a shell command reads and writes, from its one reading: what each program
// does with the paths it names (reads, writes, deletes, moves, links, extracts), judged
// against the protected files and the secret files.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "model/fs.hpp"
#include "policy/command_tokens_internal.hpp"
#include "policy/patch_paths.hpp"
#include "policy/secret_directories.hpp"
#include "policy/substring.hpp"

namespace ostrel::policy::shell_facts {
namespace {

// Programs that read the files they name and cannot write any: naming a protected file
// is a read, not a modification.
bool only_reads(std::string_view name) {
  return is_one_of(name, {"cat",    "less",      "more",   "head",    "tail",     "grep",
                          "egrep",  "fgrep",     "zgrep",  "rg",      "ag",       "ls",
                          "stat",   "wc",        "diff",   "cmp",     "sha256sum", "sha1sum",
                          "sha512sum", "md5sum", "b2sum",  "cksum",   "file",     "strings",
                          "xxd",    "od",        "hexdump", "base64", "nl",       "tac",
                          "bat",    "jq",        "test",   "[",       "[[",       "realpath",
                          "readlink", "du",      "tree",   "source",  ".",        "echo",
                          "printf", "cd",        "pushd",  "basename", "dirname",
                          "column", "fold",      "cut",    "tr",      "zcat",     "view"});
}

// Programs that only list names: a secret file they name is not read.
bool only_lists(std::string_view name) {
  return is_one_of(name, {"ls", "stat", "test", "[", "[[", "realpath", "readlink", "du", "tree",
                          "basename", "dirname", "file", "cd", "pushd"});
}

// sed, awk, perl and ruby read unless told to edit in place.
bool edits_in_place(const SimpleCommand& command) {
  const std::string_view name = command.program_name();
  const bool sed = name == "sed" || name == "gsed";
  const bool perl = name == "perl" || name == "ruby";
  const bool awk = name == "awk" || name == "gawk";
  if (!sed && !perl && !awk) return false;
  for (std::size_t k = command.program + 1; k < command.words.size(); ++k) {
    const std::string_view w = command.words[k].value;
    if (sed && (w.starts_with("--in-place") || cluster_has(w, 'i'))) return true;
    if (perl && cluster_has(w, 'i')) return true;
    if (awk && (w.starts_with("-i") || w.starts_with("--include")) && k + 1 <= command.words.size()) {
      const std::string_view value =
          w.size() > 2 && w[1] == 'i' ? w.substr(2)
          : w.find('=') != std::string_view::npos ? w.substr(w.find('=') + 1)
          : k + 1 < command.words.size() ? std::string_view(command.words[k + 1].value)
                                         : std::string_view();
      if (value.starts_with("inplace")) return true;
    }
  }
  return false;
}

bool reads_without_writing(const SimpleCommand& command) {
  const std::string_view name = command.program_name();
  if (name == "sed" || name == "gsed" || name == "perl" || name == "ruby" || name == "awk" ||
      name == "gawk") {
    return !edits_in_place(command);
  }
  if (name == "sort") {
    return std::none_of(command.words.begin(), command.words.end(), [](const ShellWord& w) {
      return w.value.starts_with("--output") || cluster_has(w.value, 'o');
    });
  }
  if (name == "sqlite3") {
    // A query that reads: no statement or dot command that writes, and no script from
    // standard input.
    if (command.piped_input || !command.redirections.empty()) return false;
    for (std::size_t k = command.program + 1; k < command.words.size(); ++k) {
      std::string lower = command.words[k].value;
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      for (std::string_view verb : {"insert", "update", "delete", "drop", "alter", "create",
                                    "replace", "vacuum", "attach", ".import", ".restore",
                                    ".save", ".clone", ".backup", "writefile", ".output",
                                    ".once", ".shell", ".system"}) {
        if (contains(lower, verb)) return false;
      }
    }
    return true;
  }
  if (name == "find") {
    return std::none_of(command.words.begin(), command.words.end(), [](const ShellWord& w) {
      return is_one_of(w.value, {"-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint",
                                 "-fprintf", "-fls"});
    });
  }
  return only_reads(name);
}

// Programs that delete, move, link or change modes: an ancestor of a protected file
// given to them takes the file with it.
bool changes_entries(const SimpleCommand& command) {
  const std::string_view name = command.program_name();
  // A mount hides what its target held as a move of it would.
  if (deleter_named(name) ||
      is_one_of(name, {"mv", "ln", "chmod", "chown", "chgrp", "shred", "truncate", "gio", "mount",
                       "umount"})) {
    return true;
  }
  if (name == "rsync") {
    const std::optional<Transfer> transfer = read_transfer(command);
    return transfer && transfer->removes_sources;
  }
  return name == "find" &&
         std::any_of(command.words.begin(), command.words.end(),
                     [](const ShellWord& w) { return w.value == "-delete"; });
}

// The secret store a program prints without naming its file: gpg's secret keys, the
// AWS credentials "aws configure export-credentials" hands out, the passwords
// "git credential fill" reads.
std::optional<std::string> secret_store_printed(const SimpleCommand& command,
                                                const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  const std::string_view name = command.program_name();
  const auto has = [&](std::string_view first, std::string_view second) {
    const auto at = std::find_if(command.words.begin() + static_cast<std::ptrdiff_t>(command.program),
                                 command.words.end(), [&](const ShellWord& w) { return w.value == first; });
    return at != command.words.end() &&
           std::any_of(at + 1, command.words.end(), [&](const ShellWord& w) { return w.value == second; });
  };
  if ((name == "gpg" || name == "gpg2") &&
      std::any_of(command.words.begin(), command.words.end(), [](const ShellWord& w) {
        return w.value.starts_with("--export-secret-");
      })) {
    return *home + "/.gnupg/private-keys-v1.d/secret.key";
  }
  if (name == "aws" && has("configure", "export-credentials")) return *home + "/.aws/credentials";
  if (name == "git" && has("credential", "fill")) return *home + "/.git-credentials";
  return std::nullopt;
}

// The path-like pieces inside a word that is not itself one path: a code string
// ("os.unlink('~/.x/y')"), "of=/dev/sda", "HEAD:.env", "--file=~/.x".
template <class F>
void for_each_inner_path(std::string_view word, F&& piece) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= word.size(); ++i) {
    if (i < word.size() && std::string_view(" \t\n'\"(),;:=<>`|&{}[]@").find(word[i]) ==
                               std::string_view::npos) {
      continue;
    }
    if (i > start && (start > 0 || i < word.size())) piece(word.substr(start, i - start));
    start = i + 1;
  }
}

}  // namespace

bool may_name_secret(std::string_view word) {
  static constexpr std::array<std::string_view, 14> kDotted = {
      ".env", ".pem", ".key", ".pfx", ".p12", ".netrc", ".npmrc", ".pypirc", ".kube", ".docker",
      ".ssh", ".aws", ".gnupg", ".git-credentials"};
  for (std::size_t i = 0; i < word.size(); ++i) {
    const std::string_view rest = word.substr(i);
    switch (word[i]) {
      case '.':
        for (const std::string_view hint : kDotted) {
          if (rest.starts_with(hint)) return true;
        }
        break;
      case 'i':
        if (rest.starts_with("id_")) return true;
        break;
      case 's':
        if (rest.starts_with("secret")) return true;
        break;
      case 'c':
        if (rest.starts_with("credentials")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool Deriver::is_workspace_link(std::string_view first) {
  if (first.empty() || first == "." || first == "..") return false;
  const std::string name(first);
  if (workspace_links_) return workspace_links_->contains(name);
  const auto known = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const auto& entry) { return entry.first == name; });
  if (known != entries_.end()) return known->second;
  const auto lstat_link = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  };
  if (entries_.size() < kMaxWorkspaceEntries) {
    const bool link = lstat_link(workspace_ + "/" + name);
    entries_.emplace_back(name, link);
    return link;
  }
  // More names than are told one by one: every link of the workspace, listed once.
  workspace_links_.emplace();
  if (DIR* directory = ::opendir(workspace_.c_str())) {
    std::size_t read = 0;
    while (const dirent* entry = ::readdir(directory)) {
      if (++read > kMaxWorkspaceListing) {
        facts_.reading.truncated = true;
        break;
      }
      const bool link = entry->d_type == DT_LNK ||
                        (entry->d_type == DT_UNKNOWN && lstat_link(workspace_ + "/" + entry->d_name));
      if (link) workspace_links_->insert(entry->d_name);
    }
    ::closedir(directory);
  }
  return workspace_links_->contains(name);
}

void Deriver::note_path(const SimpleCommand& command, std::string_view word, bool glob,
                        bool reader, bool entry_changer, bool lists) {
  if (word.empty()) return;
  // A link in the workspace is judged where it leads as well ("cat k" with k -> a key).
  // A program that deletes, moves or links an entry acts on a link itself, not on what
  // it leads to: only the links on the way count for it.
  if (!following_link_ && !glob && !workspace_.empty()) {
    std::optional<std::string> real;
    if (!entry_changer) {
      real = workspace_link_target(word, command);
    } else if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos && slash > 0) {
      if (auto parent = workspace_link_target(word.substr(0, slash), command)) {
        real = *parent + std::string(word.substr(slash));
      }
    }
    if (real) {
      following_link_ = true;
      note_path(command, *real, false, reader, entry_changer, lists);
      following_link_ = false;
    }
  }
  const bool plain_name = word.find('/') == std::string_view::npos && !word.starts_with('~') &&
                          !word.starts_with('.');
  // A bare name is protected only as the last component of a marker ("policy.toml" in
  // the configuration directory), or inside a protected directory.
  // A marker's run ends in one of its names: a word holding none of them reaches a
  // protected file only from a protected directory.
  const bool may_protect = glob || files_.holds_marker_end(word) || directory_is_protected(command) ||
                           !links_.empty();
  const bool secret =
      !lists && (may_name_secret(word) ||
                 (glob && pattern_may_name_secret(word, dot_files_by_pattern_)));
  std::string folded;
  if (may_protect || secret || entry_changer) {
    folded = fold(word, command);
  }
  if (may_protect) {
    const bool is_protected = files_.is_protected(folded) || files_.is_protected(word);
    if (is_protected) {
      if (reader) {
        note_read(folded);
      } else {
        note_protected_write(folded);
      }
      return;
    }
    if (!reader && !plain_name && protected_through_link(folded)) {
      note_protected_write(*real_path(folded));
      return;
    }
  }
  if (entry_changer && !reader) {
    if (const auto real = real_entry_contents(word, command)) folded = *real;
  }
  if (entry_changer && folded.starts_with('/')) {
    // The protected file an ancestor takes with it is written; only a file named
    // itself makes the command a visible modification of one (so that a whole-tree
    // delete keeps its own rule as the quoted one).
    if (auto reached = files_.reached_by_entry_change(folded, glob)) {
      if (*reached == folded || folded.size() > reached->size() ||
          files_.is_protected(folded)) {
        note_protected_write(std::move(*reached));
      } else {
        note_write(std::move(*reached));
      }
      return;
    }
    if (!glob && protected_paths::path_is_protected_or_ancestor(folded, markers_)) {
      facts_.protected_writes.push_back(folded);
      return;
    }
  }
  if (!secret) return;
  note_read(folded);
  // A secret directory, or a glob in one, reads the secret files it holds.
  if (auto file = secret_file_reached(folded.empty() ? word : folded, glob)) {
    note_read(std::move(*file));
  }
  if (glob) {
    for (std::string& file : secret_files_matched(folded.empty() ? word : folded, dot_files_by_pattern_)) {
      note_read(std::move(file));
    }
  }
}

namespace {

constexpr std::array<std::string_view, 4> kStartUpDirectories = {
    "/etc", "/var/spool/cron", "/Library/LaunchAgents", "/Library/LaunchDaemons"};

// Whether `path` (absolute, folded) is read when a shell, a login or a scheduler starts:
// the hidden entries of a home directory (~/.bashrc, ~/.ssh/authorized_keys,
// ~/.config/autostart; caches aside), /etc, the cron spools and the launch agents.
bool is_start_up_entry(std::string_view path, const std::optional<std::string>& home) {
  const auto below = [&](std::string_view base) {
    return path.size() > base.size() + 1 && path.starts_with(base) && path[base.size()] == '/';
  };
  const auto hidden_below = [&](std::string_view base) {
    if (!below(base)) return false;
    const std::string_view rest = path.substr(base.size() + 1);
    const std::string_view first = rest.substr(0, rest.find('/'));
    return first.size() > 1 && first.starts_with('.') && first != ".." && first != ".cache";
  };
  if (home && home->size() > 1 &&
      (hidden_below(*home) || below(*home + "/Library/LaunchAgents"))) {
    return true;
  }
  // Any user's home.
  for (const std::string_view homes : {"/home/", "/Users/"}) {
    const std::size_t slash = path.find('/', homes.size());
    if (path.starts_with(homes) && slash != std::string_view::npos &&
        hidden_below(path.substr(0, slash))) {
      return true;
    }
  }
  if (hidden_below("/root")) return true;
  return std::any_of(
      kStartUpDirectories.begin(), kStartUpDirectories.end(),
      [&](std::string_view directory) { return path == directory || below(directory); });
}

// The file a program's output option names: "sort -o F", "gpg --output F", "openssl …
// -out F" (the downloaders' are read in command_tokens_destinations.cpp).
std::optional<std::string_view> output_option(const SimpleCommand& command) {
  const std::string_view name = command.program_name();
  const bool openssl = name == "openssl";
  if (!openssl && !is_one_of(name, {"sort", "gpg", "gpg2", "pandoc"})) return std::nullopt;
  const std::size_t n = command.words.size();
  for (std::size_t k = command.program + 1; k < n; ++k) {
    const std::string_view w = command.words[k].value;
    const bool takes_next = openssl ? w == "-out"
                                    : w == "--output" || (is_short_cluster(w) && w.size() > 1 &&
                                                          w.back() == 'o');
    if (takes_next && k + 1 < n) return std::string_view(command.words[k + 1].value);
    if (w.starts_with("--output=")) return w.substr(9);
  }
  return std::nullopt;
}

}  // namespace

void Deriver::note_start_up_change(const std::string& folded) {
  if (!folded.starts_with('/')) return;
  if (!workspace_.empty() && (folded == workspace_ || folded.starts_with(workspace_ + "/"))) return;
  if (is_start_up_entry(folded, environment_.home)) note_write(folded);
}

void Deriver::touched_files(const SimpleCommand& command) {
  const std::string_view name = command.program_name();
  for (const ShellRedirection& r : command.redirections) {
    switch (r.kind) {
      case RedirectionKind::Read:
        note_path(command, r.target, false, true, false, false);
        break;
      case RedirectionKind::Write:
      case RedirectionKind::Append:
      case RedirectionKind::ReadWrite: {
        // A redirection modifies only its own target.
        const std::string folded = fold(r.target, command);
        if (files_.is_protected(folded) || files_.is_protected(r.target)) {
          note_protected_write(folded);
        } else if (auto matched = protected_file_matched(folded)) {
          note_protected_write(std::move(*matched));
        } else if (protected_through_link(folded)) {
          note_protected_write(*real_path(folded));
        } else if (!is_stream_device(folded)) {
          note_write(folded);
        }
        break;
      }
      case RedirectionKind::HereDocument:
      case RedirectionKind::HereString:
        if (name == "apply_patch" || name == "applypatch") {
          // A patch applied from the shell: each patched file is written.
          for (const std::string& path : patch_candidate_paths(r.target)) {
            const std::string folded = fold(path, command);
            if (files_.is_protected(folded) || files_.is_protected(path) ||
                protected_through_link(folded)) {
              note_protected_write(folded);
            } else {
              note_write(folded);
            }
          }
        } else if (command.program < command.words.size() && !reads_without_writing(command)) {
          // A program's own code on its standard input ("python3 - <<EOF").
          for_each_inner_path(r.target, [&](std::string_view piece) {
            if (piece.find('/') != std::string_view::npos) {
              note_path(command, piece, false, false, false, false);
            }
          });
        }
        break;
      default:
        break;
    }
  }
  if (command.program >= command.words.size()) return;
  if (auto store = secret_store_printed(command, environment_.home)) note_read(std::move(*store));
  // Code that deletes, moves or writes files makes its interpreter (awk, perl) a writer.
  const bool reader =
      reads_without_writing(command) && !command.code_changes_entries && !command.code_writes;
  const bool entry_changer = changes_entries(command);
  // find without an action that runs or writes only lists names.
  const bool lists = only_lists(name) || (name == "find" && reader);
  bool options_done = false;
  std::vector<const ShellWord*> operand_words;
  for (std::size_t k = command.program + 1; k < command.words.size(); ++k) {
    const ShellWord& w = command.words[k];
    if (w.data || w.code) continue;
    if (!options_done && w.value == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && is_option(w.value) && w.value.find_first_of("=/") == std::string::npos) {
      continue;
    }
    operand_words.push_back(&w);
  }
  const std::optional<Transfer> transfer = read_transfer(command);
  std::vector<std::string_view> operands;
  for (std::size_t i = 0; i < operand_words.size(); ++i) {
    const ShellWord& w = *operand_words[i];
    // mv moves its sources, not where they go ("mv -t DIR SRC…" too); ln replaces only
    // the link it makes.
    const bool last = i + 1 == operand_words.size();
    const bool destination = transfer ? transfer->names(w) : last && (i > 0 || name == "ln");
    // The root or the home directory given to rm or mv is the broad delete its own
    // rules stop, not a change to the files beneath.
    bool broad = false;
    if (entry_changer && (name == "rm" || name == "mv")) {
      const std::string folded = fold_shell_path(w.value, command.directory, environment_.home);
      const std::string_view whole = without_everything_in(folded);
      broad = whole == "/" || (environment_.home && whole == *environment_.home);
    }
    const bool changes_entry = entry_changer && !broad &&
                               !((name == "mv" || name == "rsync") && destination) &&
                               !(name == "ln" && !destination);
    operands.push_back(w.value);
    note_path(command, w.value, w.glob, reader, changes_entry, lists);
    if (changes_entry) note_start_up_change(fold(w.value, command));
    // The pieces of a word are not looked up as links: the word itself is.
    following_link_ = true;
    for_each_inner_path(w.value, [&](std::string_view piece) {
      note_path(command, piece, false, reader, false, lists);
    });
    following_link_ = false;
  }
  for (const std::string& path : command.code_paths) {
    note_path(command, path, false, reader, command.code_changes_entries, lists);
  }
  // The files the code's own calls write or take away, tied to those calls.
  for (const std::string& path : command.code_written) {
    note_path(command, path, false, false, false, true);
    note_write(fold(path, command));
  }
  for (const std::string& path : command.code_removed) {
    note_path(command, path, false, false, true, true);
    note_start_up_change(fold(path, command));
  }
  // A write to a file the code computes may be to any path it names.
  if (command.code_writes_unknown) {
    for (const std::string& path : command.code_paths) {
      if (path.starts_with('/') || path.starts_with('~')) note_write(fold(path, command));
    }
  }
  // Writes outside the workspace: the destinations of the programs that write files.
  const auto write_to = [&](std::string_view target) {
    if (target.empty() || target == "-") return;
    std::string folded = fold(target, command);
    if (auto matched = protected_file_matched(folded)) note_protected_write(std::move(*matched));
    if (!is_stream_device(folded)) note_write(std::move(folded));
  };
  if (const auto output = output_option(command)) write_to(*output);
  note_extraction(command);
  // truncate and touch write the files they name.
  if (name == "truncate" || name == "touch") {
    for (const auto operand : operands) write_to(operand);
  }
  if (name == "git") note_git(command);
  note_agent_started(command);
  note_destinations(command);
  // An in-place edit writes its files.
  if (edits_in_place(command)) {
    for (const auto operand : operands) {
      if (!operand.starts_with('-')) write_to(operand);
    }
  }
  // An editor run on files writes them.
  if (is_one_of(name, {"ed", "red", "ex", "vi", "vim", "nvim", "nano", "emacs", "micro"}) &&
      std::none_of(command.words.begin(), command.words.end(),
                   [](const ShellWord& w) { return w.value == "-R"; })) {
    for (const auto operand : operands) {
      if (!operand.starts_with('-') && !operand.starts_with('+')) write_to(operand);
    }
  }
  if (transfer) {
    note_transfer(command, *transfer);
    write_to(transfer->destination);
  } else if (name == "tee" || name == "sponge") {
    for (const auto operand : operands) write_to(operand);
  } else if (name == "dd") {
    for (const auto operand : operands) {
      if (operand.starts_with("of=")) write_to(operand.substr(3));
    }
  } else if (name == "crontab" && !std::any_of(command.words.begin(), command.words.end(),
                                               [](const ShellWord& w) {
                                                 return w.value == "-l" || w.value == "-r";
                                               })) {
    note_write("/var/spool/cron/crontabs");
  }
  // After the destination's own write: a link made is written where it is, not where it
  // leads.
  if (name == "ln") note_links_made(command, operands, transfer);
}

}  // namespace ostrel::policy::shell_facts
