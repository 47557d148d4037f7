/*
 * Checks the completion scripts twice over: as exact text, and by giving them to the shells that
 * must read them. The expected scripts are built from one shared command list, and parse_shell is
 * tested for the names that select a script. The shell tests write the rendered text to a
 * temporary directory and run a shell on it; bash is required, while zsh and fish are tried only
 * where installed.
 */
#include "cli/completions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::completions {
namespace {

// Has to be defined before the three scripts, since they copy it while being initialized and
// initialization follows the order in this file. A new command word added here changes all three
// expected texts.
const std::string kCommands =
    "init setup status daemon protection hook install uninstall policy events doctor self-test "
    "viewer demo run mcp "
    "telemetry update completions feedback";

// One flat word list: bash is offered subcommands and options together, whatever was typed before.
const std::string kBash =
    "# ostrel bash completion.\n"
    "# Install: source this file, or place it in a bash-completion dir\n"
    "#   ostrel completions bash > ~/.local/share/bash-completion/completions/ostrel\n"
    "# then start a new shell.\n"
    "complete -W \"" +
    kCommands +
    " claude-code codex qwen tail show explain export purge summary acknowledge-loss --help -h --version -V --dry-run --json --pack --agent --env-clean "
    "--env-keep --port --limit --decision --health --session --integration --format "
    "--keep-last\" ostrel\n";

// Only the first argument is completed from the command list; later ones fall back to file names.
const std::string kZsh =
    "#compdef ostrel\n"
    "# ostrel zsh completion.\n"
    "# Install: place this file as _ostrel in a dir on $fpath, e.g.\n"
    "#   ostrel completions zsh > ~/.zsh/completions/_ostrel\n"
    "# ensure that dir is in $fpath before `compinit`, then start a new shell.\n"
    "_ostrel() {\n"
    "    _arguments -C \\\n"
    "        '(-h --help)'{-h,--help}'[Show help]' \\\n"
    "        '(-V --version)'{-V,--version}'[Show version]' \\\n"
    "        '1:command:(" +
    kCommands +
    ")' \\\n"
    "        '*::arg:_files'\n"
    "}\n"
    "_ostrel \"$@\"\n";

// Commands are offered until a subcommand is present, and the `events` words only once `events`
// has been typed.
const std::string kFish =
    "# ostrel fish completion.\n"
    "# Install: source this file, or place it in a fish completions dir\n"
    "#   ostrel completions fish > ~/.config/fish/completions/ostrel.fish\n"
    "# then start a new shell.\n"
    "complete -c ostrel -f -n '__fish_use_subcommand' -a '" +
    kCommands +
    "'\n"
    "complete -c ostrel -f -n '__fish_seen_subcommand_from events' -a 'tail show explain export "
    "purge summary acknowledge-loss'\n"
    "complete -c ostrel -s h -l help -d 'Show help'\n"
    "complete -c ostrel -s V -l version -d 'Show version'\n";

TEST(Completions, ScriptsAreTheFixedTexts) {
  EXPECT_EQ(render(Shell::Bash), kBash);
  EXPECT_EQ(render(Shell::Zsh), kZsh);
  EXPECT_EQ(render(Shell::Fish), kFish);
}

TEST(Completions, ShellWordsAreComparedExactly) {
  EXPECT_EQ(parse_shell("bash"), Shell::Bash);
  EXPECT_EQ(parse_shell("zsh"), Shell::Zsh);
  EXPECT_EQ(parse_shell("fish"), Shell::Fish);
  // Near misses: wrong case, a trailing space, an empty word and a shell without a script.
  for (const char* word : {"Bash", "bash ", "", "powershell"}) {
    const auto parsed = parse_shell(word);
    // ASSERT is needed because the next line reads the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(parsed.has_value()) << word;
    EXPECT_EQ(parsed.error(),
              "unknown shell `" + std::string(word) + "`; supported shells: bash, zsh, fish");
  }
}

TEST(Completions, BashAcceptsTheScriptAndRegistersTheWords) {
  testing::TempDir dir;
  const auto script = dir.write("ostrel.bash", render(Shell::Bash));
  // `-n` makes bash read the script for syntax without executing it.
  const auto syntax = testing::run_program("/bin/bash", {"-n", script.string()});
  EXPECT_EQ(syntax.exit_code, 0) << syntax.err;

  // `complete -p` prints the registration back, which shows that sourcing took effect and not
  // merely that it parsed.
  const auto sourced = testing::run_program(
      "/bin/bash", {"-c", "source '" + script.string() + "' && complete -p ostrel"});
  ASSERT_EQ(sourced.exit_code, 0) << sourced.err;
  // Bash prints the list in single quotes although the script uses double ones, hence the quote
  // expected here.
  EXPECT_EQ(sourced.out.rfind("complete -W '", 0), 0u) << sourced.out;
  EXPECT_NE(sourced.out.find("'init setup status "), std::string::npos) << sourced.out;
  EXPECT_NE(sourced.out.find(" --format --keep-last' ostrel"), std::string::npos) << sourced.out;

  // What bash would offer after "ostrel pol".
  const auto offered = testing::run_program(
      "/bin/bash", {"-c", "source '" + script.string() +
                              "' && compgen -W \"$(complete -p ostrel | "
                              "sed -e \"s/^complete -W '//\" -e \"s/' ostrel$//\")\" -- pol"});
  // The sed step cuts the registration down to its bare words, and compgen keeps those starting
  // with `pol`, of which there is one.
  EXPECT_EQ(offered.out, "policy\n") << offered.err;
}

TEST(Completions, OtherShellsAcceptTheirScriptsWhenInstalled) {
  testing::TempDir dir;
  // Counts the shells really tried, so that a run with neither is reported as skipped and not as
  // passed.
  int checked = 0;
  // Both tuples must have the same type for the braced list to be iterable, so the two entries
  // keep the same layout.
  for (const auto& [shell, program, text] :
       {std::tuple{"zsh", "/usr/bin/zsh", render(Shell::Zsh)},
        std::tuple{"fish", "/usr/bin/fish", render(Shell::Fish)}}) {
    if (!std::filesystem::exists(program)) continue;
    const auto script = dir.write(std::string("ostrel.") + shell, text);
    const auto syntax = testing::run_program(program, {"-n", script.string()});
    EXPECT_EQ(syntax.exit_code, 0) << shell << ": " << syntax.err;
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "neither zsh nor fish is installed";
}

}  // namespace
}  // namespace ostrel::completions
