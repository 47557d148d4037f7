#include "policy/git_reading.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::policy {
namespace {

// One line: where git runs, its work tree, its git dir, the -c values and the
// subcommand, "-" for an empty part.
std::string render(const char* text) {
  ShellEnvironment env;
  env.home = "/home/u";
  env.workspace = "/home/u/proj";
  const ShellReading reading = read_shell_command(text, env);
  const SimpleCommand& command = reading.commands.back();
  const GitReading git = read_git(command, env.home, &reading.commands);
  const auto part = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  std::string config;
  for (const auto value : git.config) config += (config.empty() ? "" : ",") + std::string(value);
  return part(git.directory) + " " + part(git.work_tree) + " " + part(git.git_dir) + " " +
         part(config) + " " +
         (git.subcommand < command.words.size() ? command.words[git.subcommand].value : "-") +
         " root=" + part(git.root());
}

TEST(GitReading, GlobalOptionsAndEnvironmentAreReadOnce) {
  const struct {
    const char* command;
    const char* reading;
  } cases[] = {
      {"git status --short", "/home/u/proj - - - status root=/home/u/proj"},
      {"git -C ~/.claude -c x=y checkout .",
       "/home/u/.claude - - x=y checkout root=/home/u/.claude"},
      // Each -C is taken from the one before; "-C ''" changes nothing.
      {"git -C .. -C other -C '' log", "/home/u/other - - - log root=/home/u/other"},
      {"git --work-tree=$HOME/.claude --git-dir=/tmp/g checkout -- .",
       "/home/u/proj /home/u/.claude /tmp/g - checkout root=/home/u/.claude"},
      {"git --work-tree ~ --git-dir /tmp/g clean -fdx",
       "/home/u/proj /home/u /tmp/g - clean root=/home/u/proj"},
      {"GIT_WORK_TREE=~ GIT_DIR=.git git clean -fdx",
       "/home/u/proj /home/u /home/u/proj/.git - clean root=/home/u/proj"},
      {"env GIT_WORK_TREE=/srv git rm -r x", "/home/u/proj /srv - - rm root=/srv"},
      // Exported earlier in the line, or set for the shell that runs git.
      {"export GIT_WORK_TREE=/srv GIT_DIR=/g; git clean", "/home/u/proj /srv /g - clean root=/srv"},
      {"GIT_WORK_TREE=/srv sh -c 'git clean'", "/home/u/proj /srv - - clean root=/srv"},
      {"GIT_WORK_TREE=/srv; unset GIT_WORK_TREE; git clean", "/home/u/proj - - - clean root=/home/u/proj"},
      {"GIT_DIR=/g env -i git log", "/home/u/proj - - - log root=/home/u/proj"},
      {"git -c core.worktree=/opt -c user.name=x reset --hard",
       "/home/u/proj /opt - core.worktree=/opt,user.name=x reset root=/opt"},
      {"cd ~ && git --no-pager -p clean -fdx", "/home/u - - - clean root=/home/u"},
      {"git --namespace n --config-env=a=B stash", "/home/u/proj - - - stash root=/home/u/proj"},
      // What cannot be known leaves where git works unknown.
      {"git -C \"$d\" clean -fdx", "- - - - clean root=-"},
      {"git --work-tree=\"$x\" clean -fdx", "- - - - clean root=-"},
      {"git -C", "/home/u/proj - - - - root=/home/u/proj"},
      {"git", "/home/u/proj - - - - root=/home/u/proj"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.command), c.reading) << c.command;
  }
}

}  // namespace
}  // namespace ostrel::policy
