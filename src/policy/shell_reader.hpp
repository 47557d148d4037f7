// One reading of a shell command, the way bash reads it before running anything: simple
// commands (program, arguments, assignments, redirections) joined by pipelines and lists,
// with quotes removed, "$'…'" decoded, escapes and line continuations, comments dropped,
// literal brace lists and "${IFS}" applied, here-documents kept as the input of the
// command they feed, and the commands inside "$( … )", backticks, "<( … )", "bash -c",
// "sh -c", "eval" and a shell's here-document read as commands of their own. What is
// known without running anything is expanded ("~", $HOME, $XDG_CONFIG_HOME,
// $XDG_STATE_HOME, $PWD, variables assigned earlier in the line); "cd" is followed for the
// relative paths after it. Everything the policy sees of a shell command derives from
// this reading. Pure text processing; no state; any thread may call it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::policy {

// What the reading may expand; an absent value stays as written ("~", "$HOME").
struct ShellEnvironment {
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;  // HOME/.config when absent and HOME is known
  std::optional<std::string> xdg_state_home;   // HOME/.local/state when absent
  std::string workspace;  // the directory the command starts in; relative paths stay so when empty
};

enum class RedirectionKind {
  Read,        // <
  Write,       // >, >|, &>
  Append,      // >>, &>>
  ReadWrite,   // <>
  Duplicate,   // >&2, <&0, >&- : no file
  HereDocument,
  HereString,
};

struct ShellRedirection {
  RedirectionKind kind = RedirectionKind::Read;
  std::string target;  // the file as read (expanded, unfolded); the body for a here-document
};

// One word as the program receives it, with what the reader knows of its spelling.
struct ShellWord {
  std::string value;    // quotes removed, known expansions applied
  std::string literal;  // quotes removed, expansions left as written ("$HOME/x", "~")
  bool unknown = false;  // holds an expansion whose value needs running something
  // Where, in `value`, the text after the last unknown part starts ("$d/.env": 2).
  std::size_t known_tail = 0;
  // Every unknown part is a name "mktemp" made: a new entry, never one that existed.
  bool fresh = false;
  bool glob = false;     // holds an unquoted "*", "?" or "["
  bool data = false;     // a message, pattern or text the program only prints or matches
  bool code = false;     // a command string read as commands of its own (bash -c, eval)
};

struct SimpleCommand {
  std::vector<std::string> assignments;  // NAME=value before the program, as read
  std::vector<ShellWord> words;          // the program word first
  // The program that runs: the first word after the ones that run another program
  // ("sudo -u root", "env X=1", "nice -n 5", "command"); words.size() when there is none.
  std::size_t program = 0;
  std::vector<ShellRedirection> redirections;
  // Where it runs, folded: the workspace, or where an earlier "cd" went; empty when unknown.
  std::string directory;
  std::size_t depth = 0;        // 0 at the top; one more inside each substitution or code string
  bool piped_input = false;     // its standard input is the output of the command before it
  // The program word cannot be known without running something: a substitution or an
  // unknown variable as the program, "eval" of one, a shell reading commands from a
  // pipe or from text that is itself unknown.
  bool unknowable_program = false;
  // What the code an interpreter runs names (python -c, node -e, perl -e, awk's program,
  // a here-document fed to one): the paths its strings build from literals and the home
  // directory, and whether it deletes, moves or links (`code_changes_entries`) or writes
  // (`code_writes`) files. The commands it hands to a shell or runs are read as commands
  // of their own.
  std::vector<std::string> code_paths;
  bool code_changes_entries = false;
  bool code_writes = false;
  // The files the code writes (a write-mode open, a write call, a copy's or a link's
  // destination) and those it deletes or moves away, tied to the calls that name them;
  // `code_writes_unknown` when such a call's file is one the code computes.
  std::vector<std::string> code_written;
  std::vector<std::string> code_removed;
  bool code_writes_unknown = false;

  // The program's name: its word's last "/"-separated part ("/bin/rm" → "rm"); empty
  // when there is none.
  std::string_view program_name() const;
};

struct ShellReading {
  std::vector<SimpleCommand> commands;  // in the order the text holds them, nested ones after their parent's start
  // A bound was met (nesting, size, expansions): the rest of the text was read more
  // coarsely, so callers should also look at the raw text.
  bool truncated = false;
  bool unknowable = false;  // some command's program is unknowable
};

// Reads `command`. Never fails: whatever the shell would refuse (an unclosed quote) is
// read as far as it goes. Work is linear in the text apart from the re-reading of code
// strings, which is bounded by a nesting depth of 8 and a total of 8 MiB read.
ShellReading read_shell_command(std::string_view command, const ShellEnvironment& environment);

// Calls `piece` for every component of `path` split at "/", leaving out empty and "."
// ones; ".." is passed on for the caller to fold as its reading requires.
template <class F>
void for_each_path_component(std::string_view path, F&& piece) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (!component.empty() && component != ".") piece(component);
  }
}

// `path` folded lexically against `directory` (when relative and `directory` is absolute):
// "." goes, ".." takes the previous component off ("/.." stays "/"). A "~" or "~/…" path
// is taken relative to `home` when known.
std::string fold_shell_path(std::string_view path, std::string_view directory,
                            const std::optional<std::string>& home);

}  // namespace ostrel::policy
