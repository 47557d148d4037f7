// One reading of a git command line: where git works and which subcommand it runs. Git's
// global options ("-C DIR", "--work-tree", "--git-dir", "-c NAME=VALUE") and its
// environment (GIT_WORK_TREE, GIT_DIR) are read here once, so that every judgement of a
// git command (the files it changes, the messages it is given) starts from the same
// reading. Pure; any thread may call it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/shell_reader.hpp"

namespace ostrel::policy {

struct GitReading {
  // Where git runs: the command's directory with each "-C DIR" applied in turn, folded;
  // empty when it cannot be known.
  std::string directory;
  // The work tree named by "--work-tree", GIT_WORK_TREE or "-c core.worktree=", folded
  // against `directory`; empty when none is named.
  std::string work_tree;
  // The repository named by "--git-dir" or GIT_DIR, folded; empty when none is named.
  std::string git_dir;
  // The "-c NAME=VALUE" settings, in order (views into the command's words).
  std::vector<std::string_view> config;
  // The subcommand's word in the command's words; the words' size when there is none.
  std::size_t subcommand = 0;

  // Where the work tree's changes are rooted for this run: the named work tree when git
  // runs outside it, else where git runs (relative pathspecs start there); empty when
  // unknown.
  const std::string& root() const;
};

// The reading of `command`, whose program is git (the caller checks). `home` expands "~"
// in the values of the options; `line`, when given, holds `command` and the commands
// whose exports reach it ("export GIT_WORK_TREE=~; git clean -fdx").
GitReading read_git(const SimpleCommand& command, const std::optional<std::string>& home,
                    const std::vector<SimpleCommand>* line = nullptr);

}  // namespace ostrel::policy
