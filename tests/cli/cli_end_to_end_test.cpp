// The built `ostrel` program: exit codes, streams and texts of the commands that need
// nothing from the machine. Every run has an empty environment.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/completions.hpp"
#include "cli/help.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::cli {
namespace {

// Runs without options; tests that need a home directory call run_program themselves and pass one.
testing::RunResult ostrel(const std::vector<std::string>& words) {
  return testing::run_program(testing::ostrel_binary(), words);
}

// Output is compared with the render functions, so this proves the wiring, stream and exit code;
// the texts themselves are pinned by the help and completions tests.
TEST(OstrelProgram, HelpVersionAndCompletionsGoToStandardOutput) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // No words at all counts as a request for help, with exit code 0 and not a usage error.
  const Case cases[] = {
      {{}, render_help()},
      {{"--help"}, render_help()},
      {{"-h"}, render_help()},
      {{"--version"}, "ostrel 0.4.0-beta.1\n"},
      {{"-V"}, "ostrel 0.4.0-beta.1\n"},
      {{"completions", "bash"}, completions::render(completions::Shell::Bash)},
      {{"completions", "zsh"}, completions::render(completions::Shell::Zsh)},
      {{"completions", "fish"}, completions::render(completions::Shell::Fish)},
  };
  for (const auto& c : cases) {
    const auto result = ostrel(c.words);
    // Standard error is attached so that a failed run explains itself.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

// Exit code 2 marks words that were refused, as opposed to 1 for a command that was understood but
// failed, as in the last test.
TEST(OstrelProgram, UsageErrorsExitTwoWithTheBareMessage) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // These are the parser's messages plus one newline, with no program name in front.
  const Case cases[] = {
      {{"help"}, "unknown command; run `ostrel --help` for usage\n"},
      {{"status", "--json", "--json"}, "unknown command; run `ostrel --help` for usage\n"},
      {{"completions"}, "completions requires a shell name: bash, zsh, or fish\n"},
      {{"completions", "Bash"}, "unknown shell `Bash`; supported shells: bash, zsh, fish\n"},
      {{"events", "tail", "--limit", "0"},
       "unknown events tail limit `0`; expected a positive integer\n"},
      {{"run", "--"}, "run requires a command after `--`\n"},
  };
  for (const auto& c : cases) {
    const auto result = ostrel(c.words);
    EXPECT_EQ(result.exit_code, 2) << c.err;
    EXPECT_EQ(result.err, c.err);
    // Standard output must stay empty, so a script reading it never takes an error for data.
    EXPECT_EQ(result.out, "");
  }
}

TEST(OstrelProgram, InstallDryRunReachesItsHandlerWithTheScratchHome) {
  testing::TempDir home;
  testing::RunOptions options;
  // Points the program at a fresh directory, so the real user's settings play no part.
  options.env = {{"HOME", home.path().string()}};
  const auto result =
      testing::run_program(testing::ostrel_binary(), {"install", "qwen", "--dry-run"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Only the opening lines are fixed; the text after them is left open.
  const std::string head = "Ostrel Qwen install\nmode: dry-run\nsettings file: " +
                           (home.path() / ".qwen" / "settings.json").string() + "\n";
  EXPECT_TRUE(result.out.starts_with(head)) << result.out;
  // Checks the directory and not just the settings file, since a dry run must not leave an empty
  // `.qwen` behind either.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".qwen"));
}

TEST(OstrelProgram, EventsTailShowsAGivenLimitUnderItsHeading) {
  testing::TempDir home;
  testing::RunOptions options;
  options.env = {{"HOME", home.path().string()}};
  const auto limited =
      testing::run_program(testing::ostrel_binary(), {"events", "tail", "--limit", "+5"}, options);
  EXPECT_EQ(limited.exit_code, 0) << limited.err;
  // The limit is echoed as a number, so `+5` appears as 5.
  EXPECT_EQ(limited.out, "Ostrel recent events\nlimit: 5\nNo audit events found.\n");
  // Reuses the same home, which still has no events; without the option the limit line is absent
  // altogether.
  const auto plain = testing::run_program(testing::ostrel_binary(), {"events", "tail"}, options);
  EXPECT_EQ(plain.out, "Ostrel recent events\nNo audit events found.\n");
}

// Skipped where pkexec exists, because the program could then ask for real authorization to stop
// protection.
TEST(OstrelProgram, ProtectionStopWithoutPkexecCannotRequestAuthorization) {
  // pkexec is started by its fixed path only; an empty PATH changes nothing.
  if (std::filesystem::exists("/usr/bin/pkexec")) GTEST_SKIP() << "this machine has a real pkexec";
  const auto result = ostrel({"protection", "stop"});
  // The words are valid, so this is a failure of the command and not a usage error.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "could not request interactive authorization to stop the Ostrel protection service; "
            "protection was not changed: /usr/bin/pkexec is not installed; install Polkit (its "
            "pkexec program) and a Polkit authentication agent, then retry\n");
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace ostrel::cli
