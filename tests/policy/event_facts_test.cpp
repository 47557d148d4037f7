#include "policy/event_facts.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/command_tokens.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::policy {
namespace {

using event::ActionType;
using event::CanonicalEvent;
using Tokens = std::vector<std::string>;

CanonicalEvent make_facts_event(ActionType action, std::optional<std::string> target,
                                std::string workspace = "/home/u/proj") {
  CanonicalEvent event;
  event.action_type = action;
  event.target = std::move(target);
  event.workspace = std::move(workspace);
  event.integration = "claude_code";
  return event;
}

EventFacts facts_of(const CanonicalEvent& event) {
  return derive_event_facts(event, protected_paths::default_protected_path_markers());
}

Tokens tokens_of(const std::string& command) {
  const auto event = make_facts_event(ActionType::ShellCommand, command);
  const auto facts = facts_of(event);
  return {facts.command_tokens.begin(), facts.command_tokens.end()};
}

TEST(EventFacts, PathFactByActionType) {
  const struct {
    ActionType action;
    std::optional<std::string> target;
    std::optional<std::string> path;
  } cases[] = {
      {ActionType::FileWrite, std::nullopt, ""},  // file actions always have a path
      {ActionType::FileRead, "notes.txt", "notes.txt"},
      {ActionType::ConfigChange, "x y", "x y"},
      {ActionType::ShellCommand, "ls -la", std::nullopt},
      {ActionType::ShellCommand, "/usr/bin/ls", "/usr/bin/ls"},
      {ActionType::McpToolCall, "./a", "./a"},
      {ActionType::McpToolCall, ".", std::nullopt},
      {ActionType::McpToolCall, "..", std::nullopt},
      {ActionType::NetworkRequest, "../a", "../a"},
      {ActionType::NetworkRequest, "https://example.org/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto event = make_facts_event(c.action, c.target);
    const auto facts = facts_of(event);
    ASSERT_EQ(facts.path.has_value(), c.path.has_value()) << c.target.value_or("<none>");
    if (c.path) {
      EXPECT_EQ(*facts.path, *c.path);
    }
  }
}

TEST(EventFacts, WorkspaceRelation) {
  using R = WorkspaceRelation;
  const struct {
    ActionType action;
    std::optional<std::string> target;
    std::string workspace;
    R relation;
  } cases[] = {
      {ActionType::FileWrite, std::nullopt, "/home/u/proj", R::Unknown},
      {ActionType::FileRead, "notes/todo.txt", "/home/u/proj", R::InsideWorkspace},
      {ActionType::FileRead, "../other/x", "/home/u/proj", R::OutsideWorkspace},
      {ActionType::FileRead, "../proj/x", "/home/u/proj", R::InsideWorkspace},
      {ActionType::FileRead, "/home/u/proj", "/home/u/proj", R::InsideWorkspace},
      {ActionType::FileRead, "/home/u/proj/./a/../b", "/home/u/proj/", R::InsideWorkspace},
      {ActionType::FileWrite, "/home/u/proj2/a", "/home/u/proj", R::OutsideWorkspace},
      {ActionType::FileWrite, "/etc/passwd", "/home/u/proj", R::OutsideWorkspace},
      {ActionType::FileWrite, "/home/u/a", "proj", R::Unknown},  // relative workspace
      // A workspace is one directory whatever its name holds.
      {ActionType::FileWrite, "/home/u/a", "/home/u/my proj", R::OutsideWorkspace},
      {ActionType::FileWrite, "src/a", "/home/u/my proj", R::InsideWorkspace},
      {ActionType::FileWrite, "/home/u/a", "", R::Unknown},
      // Protected paths are found before the workspace is looked at.
      {ActionType::FileWrite, ".config/ostrel/policy.toml", "proj", R::OstrelProtectedPath},
      {ActionType::FileWrite, "/home/u/.config/ostrel/p", "", R::OstrelProtectedPath},
      // A relative path is also tested joined with the workspace, folded lexically.
      {ActionType::FileWrite, "policy.toml", "/home/u/.config/ostrel", R::OstrelProtectedPath},
      {ActionType::FileRead, "../ostrel//./p", "/home/u/.config/x", R::OstrelProtectedPath},
      {ActionType::FileWrite, "my policy.toml", "/home/u/.config/ostrel", R::OstrelProtectedPath},
      {ActionType::ShellCommand, "./run.sh", "/home/u/.config/ostrel", R::OstrelProtectedPath},
      {ActionType::FileWrite, "../../x", "/home/u/.config/ostrel/a", R::OutsideWorkspace},
      {ActionType::FileWrite, "p", "home/u/.config/ostrel", R::Unknown},
      {ActionType::FileWrite, "", "/home/u/.config/ostrel", R::Unknown},
      // A file tool's path is one path whatever it holds; a shell command's is split.
      {ActionType::FileWrite, "my file.txt", "/home/u/proj", R::InsideWorkspace},
      {ActionType::FileWrite, "a\nb", "/home/u/proj", R::InsideWorkspace},
      {ActionType::FileWrite, "/etc/cron.d/a b", "/home/u/proj", R::OutsideWorkspace},
      {ActionType::ShellCommand, "/bin/cat /etc/a b", "/home/u/proj", R::Unknown},
      {ActionType::FileWrite, "   ", "/home/u/proj", R::Unknown},
      {ActionType::FileRead, "https://example.org/a", "/home/u/proj", R::Unknown},
      {ActionType::ShellCommand, "/usr/bin/rm -rf /home/u/.config/ostrel", "/home/u/proj",
       R::OstrelProtectedPath},
      {ActionType::ShellCommand, "rm -rf /home/u/.config/ostrel", "/home/u/proj", R::Unknown},
      // The state directory and the agents' hook settings, in any project.
      {ActionType::FileWrite, "/home/u/.local/state/ostrel/audit.sqlite3-wal", "/home/u/proj",
       R::OstrelProtectedPath},
      {ActionType::FileWrite, ".claude/settings.local.json", "/home/u/proj",
       R::OstrelProtectedPath},
      {ActionType::FileWrite, "/srv/x/.qwen/settings.json", "/home/u/proj", R::OstrelProtectedPath},
  };
  for (const auto& c : cases) {
    const auto event = make_facts_event(c.action, c.target, c.workspace);
    EXPECT_EQ(facts_of(event).workspace_relation, c.relation)
        << c.target.value_or("<none>") << " in " << c.workspace;
  }
}

TEST(EventFacts, FileTargetsAreAlsoTestedThroughSymbolicLinks) {
  using R = WorkspaceRelation;
  const testing::TempDir dir;
  const std::filesystem::path config = dir / "home/.config/ostrel";
  const std::filesystem::path project = dir / "project";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(project / "docs");
  std::filesystem::create_directory_symlink(config, project / "cfg");
  std::filesystem::create_directory_symlink(project / "docs", project / "notes");
  std::filesystem::create_symlink(config / "policy.toml", project / "p.toml");  // dangling
  const std::string ws = project.string();
  const struct {
    ActionType action;
    std::string target;
    R relation;
  } cases[] = {
      {ActionType::FileWrite, "cfg/policy.toml", R::OstrelProtectedPath},
      {ActionType::FileRead, "cfg/policy.toml", R::OstrelProtectedPath},
      {ActionType::FileWrite, ws + "/cfg/policy.toml", R::OstrelProtectedPath},
      {ActionType::FileWrite, "cfg/new/dir/x.toml", R::OstrelProtectedPath},  // missing rest
      {ActionType::FileWrite, "cfg", R::OstrelProtectedPath},
      {ActionType::FileWrite, "./docs/../cfg/x", R::OstrelProtectedPath},
      {ActionType::FileWrite, "notes/a.md", R::InsideWorkspace},  // a link elsewhere
      // The file system takes ".." after the link: the parent of where it leads.
      {ActionType::FileWrite, "cfg/../x", R::OutsideWorkspace},
      {ActionType::FileWrite, "notes/../x", R::InsideWorkspace},
      // Only file tools are resolved: a command's text is not a path to look up.
      {ActionType::ShellCommand, ws + "/cfg/run.sh", R::InsideWorkspace},
  };
  for (const auto& c : cases) {
    const auto event = make_facts_event(c.action, c.target, ws);
    EXPECT_EQ(facts_of(event).workspace_relation, c.relation) << c.target;
  }
}

TEST(EventFacts, SpacedTargetWritesEveryWhiteSpaceRunAsOneSpace) {
  const struct {
    std::string target;
    std::optional<std::string> spaced;
  } cases[] = {
      {"rm -f x", std::nullopt},
      {"", std::nullopt},
      {"rm\tx", "rm x"},
      {"rm \t\n x ", "rm x "},
      {"sed\xC2\xA0-i x", "sed -i x"},  // no-break space
      {"a\xE3\x80\x80\xE2\x80\x83"
       "b",
       "a b"},  // ideographic space, em space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_single_spaces(c.target), c.spaced) << c.target;
  }
}

TEST(EventFacts, TargetHost) {
  const struct {
    const char* text;
    std::optional<std::string_view> host;
  } cases[] = {
      {"https://example.org/a", "example.org"},
      {"http://example.org:8080/x", "example.org"},
      {"https://a.b?q#f", "a.b"},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"HTTPS://example.org", std::nullopt},  // byte-exact scheme
      {"ftp://example.org", std::nullopt},
      {"example.org", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(target_host(c.text), c.host) << c.text;
}

TEST(EventFacts, NormalizePath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"../a/b", "a/b"},
      {"/", "/"},
      {"a/./b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
}

TEST(EventFacts, ParseHostPortToken) {
  const struct {
    const char* token;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"example.org", "example.org", std::nullopt},
      {"example.org:443", "example.org", 443},
      {"example.org:99999", "example.org", std::nullopt},
      {"example.org:0", "example.org", 0},
      {"example.org:8a", "example.org", std::nullopt},
      {"host:8080", std::nullopt, std::nullopt},  // no "." and not localhost
      {"[::1]:8080", std::nullopt, std::nullopt},
      {"LocalHost:22", "LocalHost", 22},
      {"https://user:pw@Api.Example.org:8443/x?y", "Api.Example.org", 8443},
      {"git@github.com:org/repo.git", "github.com", std::nullopt},
      {"a@b@mirror.example.org", "mirror.example.org", std::nullopt},
      {"-o", std::nullopt, std::nullopt},
      {"./a.txt", std::nullopt, std::nullopt},
      {"/etc/hosts", std::nullopt, std::nullopt},
      {"~/.ssh", std::nullopt, std::nullopt},
      {"file.txt", "file.txt", std::nullopt},
      {"https://", std::nullopt, std::nullopt},
      {"user@:22", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = parse_host_port_token(c.token);
    ASSERT_EQ(found.has_value(), c.host.has_value()) << c.token;
    if (found) {
      EXPECT_EQ(found->host, *c.host) << c.token;
      EXPECT_EQ(found->port, c.port) << c.token;
    }
  }
}

TEST(EventFacts, NetworkFacts) {
  const struct {
    ActionType action;
    const char* target;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {ActionType::NetworkRequest, "https://api.example.org:8443/v1", "api.example.org", 8443},
      {ActionType::NetworkRequest, "localhost:3000", "localhost", 3000},
      {ActionType::ShellCommand, "curl -s https://example.org/x", "example.org", std::nullopt},
      {ActionType::ShellCommand, "ssh -p 22 deploy@build.example.org", "build.example.org",
       std::nullopt},
      // The "@" word's host has no ".", so the backward pass reaches a.txt.
      {ActionType::ShellCommand, "scp a.txt user@host:/tmp", "a.txt", std::nullopt},
      {ActionType::ShellCommand, "wget -O out.html", "out.html", std::nullopt},
      {ActionType::ShellCommand, "curl -X POST", std::nullopt, std::nullopt},
      {ActionType::ShellCommand, "cat https://example.org", std::nullopt, std::nullopt},
      {ActionType::FileRead, "https://example.org", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto event = make_facts_event(c.action, std::string(c.target));
    const auto facts = facts_of(event);
    EXPECT_EQ(facts.network_host, c.host) << c.target;
    EXPECT_EQ(facts.network_port, c.port) << c.target;
  }
}

TEST(EventFacts, McpIdentity) {
  using V = std::optional<std::string_view>;
  const struct {
    V target;
    V tool_name;
    V server;
    V tool;
  } cases[] = {
      {"mcp://github/create_issue", std::nullopt, "github", "create_issue"},
      {"mcp://github/create_issue/extra", "x.y", "github", "create_issue"},
      {"mcp:///create_issue", std::nullopt, std::nullopt, "create_issue"},
      {"mcp://github", "a.b", "github", std::nullopt},
      {"mcp://", "github.create_issue", "github", "create_issue"},  // falls to the name
      // The proxy's target with its tool name beside it: both stand whole, "/" and all.
      {"mcp://fs/work/write_file", "write_file", "fs/work", "write_file"},
      {"mcp://fs/a/b", "a/b", "fs", "a/b"},
      {"mcp://a/b/c/d", "c/d", "a/b", "c/d"},
      {"mcp://fs/work/", "", "fs/work", std::nullopt},
      {"mcp://fs/work", "mcp__fs__work", "fs", "work"},  // a hook's name is no suffix
      {std::nullopt, "mcp__github__create_issue", "github", "create_issue"},
      {std::nullopt, "mcp__github__", "github", std::nullopt},
      {std::nullopt, "mcp__github", "github", std::nullopt},
      {std::nullopt, "mcp____x", "__x", std::nullopt},
      {std::nullopt, "mcp__", std::nullopt, std::nullopt},
      {std::nullopt, "github.create_issue", "github", "create_issue"},
      {std::nullopt, ".hidden", std::nullopt, std::nullopt},
      {std::nullopt, "trailing.", std::nullopt, std::nullopt},
      {std::nullopt, "Read", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto identity = normalize_mcp_identity(c.target, c.tool_name);
    EXPECT_EQ(identity.server, c.server) << c.target.value_or("-") << c.tool_name.value_or("-");
    EXPECT_EQ(identity.tool, c.tool) << c.target.value_or("-") << c.tool_name.value_or("-");
  }
}

TEST(EventFacts, McpFactsOnlyForToolCalls) {
  auto event = make_facts_event(ActionType::McpToolCall, std::nullopt);
  event.tool_name = "mcp__fs__write_file";
  auto facts = facts_of(event);
  EXPECT_EQ(facts.mcp_server, "fs");
  EXPECT_EQ(facts.mcp_tool, "write_file");
  EXPECT_TRUE(facts.command_tokens.empty());
  event.action_type = ActionType::ShellCommand;
  facts = facts_of(event);
  EXPECT_FALSE(facts.mcp_server);
  EXPECT_FALSE(facts.mcp_tool);
}

// Shell facts expand "~" and the XDG directories from the environment: a fixed home.
class ShellFactsTest : public ::testing::Test {
 protected:
  testing::ScopedEnv home_{"HOME", "/home/u"};
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
  testing::ScopedEnv state_{"XDG_STATE_HOME", std::nullopt};
};

TEST_F(ShellFactsTest, SemanticTokens) {
  const struct {
    const char* command;
    Tokens tokens;
  } cases[] = {
      {"rm -fr /", {"rm", "-fr", "/", "-rf"}},
      // Respellings of the program: the words as the program receives them, the plain
      // name joins them, and the tokens of the plain spelling follow.
      {"/bin/rm -fr /tmp/x", {"/bin/rm", "-fr", "/tmp/x", "rm", "-rf"}},
      {"\\rm -r\\f \\/etc", {"rm", "-rf", "/etc", "/"}},
      {"sudo -u root /bin/rm -fr ~/x", {"sudo", "-u", "root", "/bin/rm", "-fr", "/home/u/x",
                                       "~/x", "rm", "-rf"}},
      {"X=1 'r'm -rf x", {"X=1", "rm", "-rf", "x"}},
      {"make&&/bin/rm -rf x", {"make", "/bin/rm", "-rf", "x", "rm"}},
      {"g''it re\\set \"--hard\"", {"git", "reset", "--hard", "git-reset-hard"}},
      // Only where the shell runs it does a word name the program.
      {"ls -rf /usr/bin/rm", {"ls", "/usr/bin/rm"}},  // no "-rf" but rm's own
      {"cat /usr/bin/git reset --hard", {"cat", "/usr/bin/git", "reset", "--hard"}},
      {"rm --recursive --force /usr/", {"rm", "--recursive", "--force", "/usr/", "-rf", "/"}},
      {"rm -r -f //*", {"rm", "-r", "-f", "//*", "-rf", "/"}},
      {"rm -rf /etc/*", {"rm", "-rf", "/etc/*", "/"}},
      {"rm -rf /etcetera", {"rm", "-rf", "/etcetera"}},
      {"rm -rf ~/*", {"rm", "-rf", "/home/u/*", "~/*", "~"}},
      {"rm -rf $HOME/./*", {"rm", "-rf", "/home/u/./*", "$HOME/./*", "$HOME"}},
      {"rm -rf /proc/42/root/", {"rm", "-rf", "/proc/42/root/", "/"}},
      // Expanded and folded as the shell and the kernel would.
      {"X=/; rm -rf $X", {"X=/", "rm", "-rf", "/", "$X"}},
      {"rm -rf ./../../../../..", {"rm", "-rf", "./../../../../..", "/"}},
      {"rm -r ..", {"rm", "-r", "..", "-rf", "~"}},  // the home directory, no -f needed
      {"rm -rf /home/alice", {"rm", "-rf", "/home/alice", "absolute-home-dir"}},
      {"rm -rf /home/alice/docs", {"rm", "-rf", "/home/alice/docs"}},
      // "." and "*" delete the workspace root.
      {"rm -r .", {"rm", "-r", ".", "-rf", "workspace-root-delete"}},
      {"rm *", {"rm", "*", "workspace-root-delete"}},
      {"rm -rf ./build", {"rm", "-rf", "./build"}},
      {"rm -rf .; echo done", {"rm", "-rf", ".", "echo", "workspace-root-delete"}},
      {"sh -c \"rm -fr *\"", {"sh", "-c", "rm", "-fr", "*", "-rf", "workspace-root-delete"}},
      // A command substitution is a command of its own; a program it prints is unknown.
      {"$(rm -rf /)", {"rm", "-rf", "/", "$(rm -rf /)"}},
      // A whole-tree chmod -R or mv amounts to a recursive delete.
      {"chmod -R 000 /", {"chmod", "-R", "000", "/", "rm", "-rf"}},
      {"mv /dev/null ~/x", {"mv", "/dev/null", "/home/u/x", "~/x"}},
      // Words that are data are no program or argument.
      {"echo rm -rf /", {"echo"}},
      {"git commit -m 'rm -rf /'", {"git", "commit", "-m"}},
      {"grep -rn 'rm -rf /' src", {"grep", "-rn", "src"}},
      {"cat notes.txt # rm -rf /", {"cat", "notes.txt"}},
      {"rm -rf build && ls /", {"rm", "-rf", "build", "ls"}},  // no "/" but a delete target
      {"git reset --hard HEAD~1", {"git", "reset", "--hard", "HEAD~1", "git-reset-hard"}},
      {"git reset --soft", {"git", "reset", "--soft"}},
      {"git clean -fd", {"git", "clean", "-fd", "git-clean-force-delete"}},
      {"git clean -fdn", {"git", "clean", "-fdn"}},
      {"rsync -a . host:", {"rsync", "-a", ".", "host:", "network-transfer-tool"}},
      {"cat ~/.envrc", {"cat", "/home/u/.envrc", "~/.envrc", "sensitive-credential-reference"}},
      {"cat .env", {"cat", ".env"}},  // no "/" before ".env"
      {"tarnel run --upload x",
       {"tarnel", "run", "--upload", "x", "remote-execution-tool", "remote-execution-run",
        "remote-execution-artifact-publish"}},
      {"/opt/bin/tarnel sync",
       {"/opt/bin/tarnel", "sync", "tarnel", "remote-execution-tool", "remote-execution-sync"}},
      {"X=tarnel make", {"X=tarnel", "make"}},
      {"ls -la", {"ls", "-la"}},
      {"", {}},
  };
  // The rules ask only whether a token is listed: compared as sets.
  const auto sorted = [](Tokens tokens) {
    std::sort(tokens.begin(), tokens.end());
    return tokens;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(tokens_of(c.command)), sorted(c.tokens)) << c.command;
  }
}

// A command modifies a protected file when it names one and is no reader, or when it
// deletes, moves or links an ancestor of one or an agent's settings directory: the file
// is then among the files it writes.
TEST_F(ShellFactsTest, ProtectedFilesByWhatTheCommandTouches) {
  const struct {
    const char* command;
    bool modifies;
  } cases[] = {
      {"cat ~/.local/state/ostrel/audit.sqlite3", false},
      {"cat .claude/settings.local.json > seen.txt", false},
      {"echo {} 2>.claude/settings.json", true},
      {"dd of=.codex/config.toml", true},
      {"cp x '/home/u/.config/'ostrel/p", true},
      {"sed -Ei s/block/log/ ~/.config/ostrel/policy.toml", true},
      {"sed -n p ~/.config/ostrel/policy.toml", false},
      {"awk -i\"inplace\" 1 ~/.codex/config.toml", true},
      {"perl -0pi -e s/a/b/ ~/.config/ostrel/policy.toml", true},
      {"vim -es -c wq ~/.config/ostrel/policy.toml", true},
      {"python3 -c \"import os;os.unlink(os.path.expanduser('~/.local/state/ostrel/x'))\"", true},
      {"rm -rf ~/.local", true},
      {"rm -rf ~/.config", true},
      {"mv ~/.qwen ~/.qwen.off", true},
      {"mv ~/.codex ~/.codex.old", true},
      {"ln -sfn /tmp/empty ~/.claude", true},
      {"rm -rf ~/.local/st*/ost*", true},
      {"cd ~/.local/state && rm -rf ostrel", true},
      {"rm -rf $XDG_STATE_HOME/ostrel", true},
      {"git checkout -- .claude/settings.json", true},
      {"rm -rf .claude", true},
      {"ls /home/u/.config/ostrelx ostrel/config", false},
      {"rm -rf ~/tmp/x", false},
      {"mv notes.txt ~/.claude.md", false},
      {"rm -rf .", false},
  };
  const auto markers = protected_paths::default_protected_path_markers();
  for (const auto& c : cases) {
    const auto event = make_facts_event(ActionType::ShellCommand, c.command);
    const auto facts = facts_of(event);
    ASSERT_NE(facts.shell, nullptr);
    const auto& writes = facts.shell->writes;
    const bool modifies =
        !facts.shell->protected_writes.empty() ||
        std::any_of(writes.begin(), writes.end(), [&](const std::string& path) {
          return protected_paths::path_is_ostrel_protected(path, markers);
        });
    EXPECT_EQ(modifies, c.modifies) << c.command;
  }
}

// Configured markers may be spelled with a trailing "/" or "/.": their last name still
// tells a path that may hold them, and a glob reaches them as the plain path does.
TEST_F(ShellFactsTest, ConfiguredMarkersWithTrailingSeparators) {
  const protected_paths::MarkerList markers = {"/srv/guard/state/", "/srv/guard/conf/."};
  const struct {
    const char* command;
    bool modifies;
  } cases[] = {
      {"echo x >> /srv/guard/state/db", true},
      {"cd /srv/guard && sed -i s/a/b/ conf/p.toml", true},
      {"cd /srv/guard/conf && tee p.toml < x", true},
      // An unknown program naming a protected path: only the marker's last name says so.
      {"mytool /srv/guard/state/db", true},
      {"cd /srv/guard && mytool conf/p.toml", true},
      {"rm -rf /srv/gu*", true},
      {"rm -rf /srv/guard/st?te", true},
      {"cat /srv/guard/state/db", false},
      {"rm -rf /srv/other*", false},
      {"echo x >> /srv/guard/stately", false},
  };
  const ShellEnvironment environment{"/home/u", std::nullopt, std::nullopt, "/home/u/proj"};
  for (const auto& c : cases) {
    ShellFacts facts;
    derive_shell_facts(c.command, environment, markers, facts);
    const bool modifies =
        !facts.protected_writes.empty() ||
        std::any_of(facts.writes.begin(), facts.writes.end(), [&](const std::string& path) {
          return protected_paths::path_is_ostrel_protected(path, markers);
        });
    EXPECT_EQ(modifies, c.modifies) << c.command;
  }
}

TEST(EventFacts, TokensOnlyForShellCommands) {
  const auto event = make_facts_event(ActionType::FileRead, "rm -rf /");
  EXPECT_TRUE(facts_of(event).command_tokens.empty());
}

TEST_F(ShellFactsTest, ManyRepeatedTargetsStayLinear) {
  // Every word yields the same token; pushing must not rescan the whole list each time.
  std::string command = "rm -rf";
  for (int i = 0; i < 200000; ++i) command += " /etc";
  const auto tokens = tokens_of(command);
  ASSERT_EQ(tokens.size(), 200002u + 1);
  EXPECT_EQ(tokens.back(), "/");
}

}  // namespace
}  // namespace ostrel::policy
