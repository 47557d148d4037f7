/*
 * Feeds word lists to parse_args and compares the CliCommand it returns with an expected one,
 * which pins the command grammar, the refusal texts and which check wins when several could apply.
 * The ParseArgs tests build tables of Case and hand them to expect_cases; the expected side is
 * either a command value or a UsageError made by usage(), as one variant holds both. PrintTo turns
 * a mismatch into text through command_words, whose own output the last test checks. The tests
 * share only constant strings, so they can run in any order.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace ostrel::cli {

// Readable failures: which alternative, its words, and a usage message in full.
void PrintTo(const CliCommand& command, std::ostream* os) {
  *os << "#" << command.index() << " ";
  // GoogleTest finds this printer by argument-dependent lookup, which does not look into an
  // unnamed namespace, so the function has to stay outside the one below. Apart from a usage
  // error, option values are not shown: two `events tail` commands that differ only in their limit
  // print alike, and the words in the assertion message must then tell which case failed.
  if (const auto* error = std::get_if<UsageError>(&command)) {
    *os << "usage error: " << error->message;
  } else {
    *os << command_words(command);
  }
}

namespace {

using event::HealthState;
using event::PolicyDecision;
using Words = std::vector<std::string>;

// Shared by the rows whose words match no command shape; unlike the other refusals it names no
// offending word.
const std::string kUnknown = "unknown command; run `ostrel --help` for usage";
// This and the next two usage lines end the refusals for a missing `--` and for an unknown option.
// A missing command, a missing or blank value and a repeated option are expected without them.
const std::string kRunUsage =
    "usage: ostrel run [--agent <label>] [--env-clean] [--env-keep <NAME>]... -- <cmd> [args...]";
const std::string kProxyUsage = "usage: ostrel mcp proxy --server <alias> -- <cmd> [args...]";
const std::string kPolicyTestUsage =
    "usage: ostrel policy test [--json] [--pack <name>] -- <cmd> [args...]";
// Adjacent literals are joined with nothing between them, so each piece has to carry its own
// trailing space.
const std::string kRemoteRefusal =
    "remote MCP proxying (--url/--header) is not available in this build: secret --header values "
    "would be "
    "visible in process arguments (AF-SEC-006). See docs/architecture/07-agent-integrations.md and "
    "backlog task "
    "MCP-200.";

// One table row: the input and the whole result it must give.
struct Case {
  // The program name is not included, so an empty list stands for `ostrel` typed alone.
  Words words;
  // Variant equality first compares which alternative is held and then the two held values, so a
  // row fails on the wrong command as well as on a wrong option.
  CliCommand expected;
};

// The result converts to CliCommand when a row is built, so refusals sit in the same tables as
// commands.
UsageError usage(std::string message) { return UsageError{std::move(message)}; }

// Sets the limit by name and leaves the other options at their defaults, so a row does not depend
// on the order of the fields in EventsTail.
EventsTail tail_with_limit(std::uint64_t limit) {
  EventsTail tail;
  tail.limit = limit;
  return tail;
}

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string joined;
    // The brackets make empty words and edge spaces visible: `viewer`, `--port`, ` 80` is reported
    // as `[viewer][--port][ 80]`.
    for (const auto& w : c.words) joined += "[" + w + "]";
    // A failure in any table is reported at this same line, so the joined words are what
    // identifies the row.
    EXPECT_EQ(parse_args(c.words), c.expected) << "words: " << joined;
  }
}

// cli::Setup is qualified because a TEST body is a member of a class derived from testing::Test,
// where plain Setup would find an inherited member instead of the command type.
TEST(ParseArgs, FixedCommands) {
  // Values are kept as typed: ` quiet ` and ` e1 ` keep their spaces, and a pack name or demo
  // scenario is not checked against a list at this stage. The word after `policy import` is the
  // path whatever it looks like, so `--dry-run` alone gives a path of that name with the flag
  // false. Numbers may carry one leading plus: `+8080` gives 8080, and `+18446744073709551615`,
  // the largest 64-bit unsigned value, still fits.
  expect_cases({
      {{}, Help{}},
      {{"--help"}, Help{}},
      {{"-h"}, Help{}},
      {{"--version"}, Version{}},
      {{"-V"}, Version{}},
      {{"init"}, Init{}},
      {{"init", "--pack", " quiet "}, Init{" quiet "}},
      {{"setup"}, cli::Setup{}},
      {{"update"}, Update{}},
      {{"telemetry", "on"}, Telemetry{TelemetryAction::On}},
      {{"telemetry", "off"}, Telemetry{TelemetryAction::Off}},
      {{"telemetry", "status"}, Telemetry{TelemetryAction::Status}},
      {{"telemetry", "reset-id"}, Telemetry{TelemetryAction::ResetId}},
      {{"status"}, Status{false}},
      {{"status", "--json"}, Status{true}},
      {{"daemon"}, Daemon{false}},
      {{"daemon", "status"}, Daemon{false}},
      {{"daemon", "start"}, Daemon{true}},
      {{"protection", "stop"}, Protection{admin::AdministrativeAction::Stop}},
      {{"protection", "disable"}, Protection{admin::AdministrativeAction::Disable}},
      {{"hook", "claude-code"}, Hook<Agent::ClaudeCode>{}},
      {{"hook", "codex"}, Hook<Agent::Codex>{}},
      {{"hook", "qwen"}, Hook<Agent::Qwen>{}},
      {{"hook", "claude-code", "status"}, HookStatus<Agent::ClaudeCode>{}},
      {{"hook", "codex", "status"}, HookStatus<Agent::Codex>{}},
      {{"hook", "qwen", "status"}, HookStatus<Agent::Qwen>{}},
      {{"install", "claude-code"}, Install<Agent::ClaudeCode>{false}},
      {{"install", "codex", "--dry-run"}, Install<Agent::Codex>{true}},
      {{"install", "qwen"}, Install<Agent::Qwen>{false}},
      {{"uninstall", "claude-code", "--dry-run"}, Uninstall<Agent::ClaudeCode>{true}},
      {{"uninstall", "codex"}, Uninstall<Agent::Codex>{false}},
      {{"uninstall", "qwen", "--dry-run"}, Uninstall<Agent::Qwen>{true}},
      {{"policy", "check"}, PolicyCheck{}},
      {{"policy", "rules"}, PolicyRules{}},
      {{"policy", "rules", "--decision", "ask"}, PolicyRules{PolicyDecision::Ask}},
      {{"policy", "export"}, PolicyExport{}},
      {{"policy", "import", "a b.toml"}, PolicyImport{"a b.toml", false}},
      {{"policy", "import", "--dry-run"}, PolicyImport{"--dry-run", false}},
      {{"policy", "import", "p.toml", "--dry-run"}, PolicyImport{"p.toml", true}},
      {{"policy", "pack", "list"}, PolicyPackList{}},
      {{"policy", "pack", "use", "Strict"}, PolicyPackUse{"Strict", false}},
      {{"policy", "pack", "use", "quiet", "--dry-run"}, PolicyPackUse{"quiet", true}},
      {{"policy", "explain", "rm-rf"}, PolicyExplain{"rm-rf"}},
      {{"events", "show", "e1"}, EventsShow{"e1"}},
      {{"events", "explain", "e2"}, EventsExplain{"e2"}},
      {{"events", "export", "--format", "jsonl"}, EventsExport{}},
      {{"events", "purge", "--keep-last", "0"}, EventsPurge{0}},
      {{"events", "purge", "--keep-last", "+18446744073709551615"},
       EventsPurge{18446744073709551615ULL}},
      {{"events", "summary"}, EventsSummary{}},
      {{"doctor"}, Doctor{false}},
      {{"doctor", "--json"}, Doctor{true}},
      {{"self-test"}, SelfTest{}},
      {{"viewer"}, Viewer{}},
      {{"viewer", "--port", "+8080"}, Viewer{8080}},
      {{"viewer", "--port", "65535"}, Viewer{65535}},
      {{"demo", "anything"}, Demo{"anything"}},
      {{"completions", "bash"}, Completions{completions::Shell::Bash}},
      {{"completions", "zsh"}, Completions{completions::Shell::Zsh}},
      {{"completions", "fish"}, Completions{completions::Shell::Fish}},
      {{"feedback"}, Feedback{}},
      {{"feedback", "--event", " e1 "}, Feedback{" e1 "}},
  });
}

// These commands accept no spare, repeated or misspelt word, and case counts: `--HELP` is not
// `--help`, and a second `--json` after `status` spoils the match. A missing value ends here too,
// as in `viewer --port`, while a bare `completions` has its own message in the next test.
TEST(ParseArgs, WordsOutsideTheGrammarAreUnknown) {
  expect_cases({
      {{"help"}, usage(kUnknown)},
      {{"--HELP"}, usage(kUnknown)},
      {{"--help", "init"}, usage(kUnknown)},
      {{"stat"}, usage(kUnknown)},
      {{"status", "--json", "--json"}, usage(kUnknown)},
      {{"status", "--json=true"}, usage(kUnknown)},
      {{"install", "codex", "--dry-run", "--json"}, usage(kUnknown)},
      {{"install", "codex", "--json"}, usage(kUnknown)},
      {{"install"}, usage(kUnknown)},
      {{"install", "gemini"}, usage(kUnknown)},
      {{"hook"}, usage(kUnknown)},
      {{"hook", "codex", "stat"}, usage(kUnknown)},
      {{"hook", "codex", "status", "--json"}, usage(kUnknown)},
      {{"telemetry"}, usage(kUnknown)},
      {{"telemetry", "enable"}, usage(kUnknown)},
      {{"telemetry", "on", "off"}, usage(kUnknown)},
      {{"daemon", "stop"}, usage(kUnknown)},
      {{"protection", "activate"}, usage(kUnknown)},
      {{"protection"}, usage(kUnknown)},
      {{"init", "--pack"}, usage(kUnknown)},
      {{"init", "--pack", "a", "b"}, usage(kUnknown)},
      {{"policy"}, usage(kUnknown)},
      {{"policy", "rules", "--decision"}, usage(kUnknown)},
      {{"policy", "import"}, usage(kUnknown)},
      {{"policy", "import", "p", "--force"}, usage(kUnknown)},
      {{"policy", "pack"}, usage(kUnknown)},
      {{"policy", "pack", "use"}, usage(kUnknown)},
      {{"policy", "pack", "list", "--json"}, usage(kUnknown)},
      {{"policy", "explain"}, usage(kUnknown)},
      {{"events"}, usage(kUnknown)},
      {{"events", "export"}, usage(kUnknown)},
      {{"events", "export", "--format"}, usage(kUnknown)},
      {{"events", "purge"}, usage(kUnknown)},
      {{"events", "show"}, usage(kUnknown)},
      {{"viewer", "--port"}, usage(kUnknown)},
      {{"demo"}, usage(kUnknown)},
      {{"demo", "a", "b"}, usage(kUnknown)},
      {{"mcp"}, usage(kUnknown)},
      {{"mcp", "serve"}, usage(kUnknown)},
      {{"completions", "bash", "zsh"}, usage(kUnknown)},
      {{"feedback", "extra"}, usage(kUnknown)},
      {{"feedback", "--event"}, usage(kUnknown)},
  });
}

// Here the shape of the command is right but its value is not, so the message is specific to the
// option.
TEST(ParseArgs, RefusedValuesNameTheWord) {
  // Names of decisions, formats and shells are matched exactly, so `Bash` is refused.
  // 18446744073709551616 is one more than 64 bits can hold, and `++1` has one plus too many. A
  // port that parses but is out of range is shown as a number, so `+00` is reported as `0`; text
  // that does not parse, such as `+` or ` 80`, is quoted as typed.
  expect_cases({
      {{"init", "--pack", " \t"}, usage("init --pack requires a non-empty pack name")},
      {{"feedback", "--event", "   "}, usage("feedback --event requires a non-empty event id")},
      {{"completions"}, usage("completions requires a shell name: bash, zsh, or fish")},
      {{"completions", "Bash"}, usage("unknown shell `Bash`; supported shells: bash, zsh, fish")},
      {{"policy", "rules", "--decision", "deny"},
       usage("unknown policy rules decision `deny`; expected allow|log|ask|block")},
      {{"events", "export", "--format", "csv"},
       usage("unknown events export format `csv`; expected jsonl")},
      {{"events", "purge", "--keep-last", "-1"},
       usage("events purge --keep-last expects a non-negative integer, got `-1`")},
      {{"events", "purge", "--keep-last", "18446744073709551616"},
       usage(
           "events purge --keep-last expects a non-negative integer, got `18446744073709551616`")},
      {{"events", "purge", "--keep-last", "++1"},
       usage("events purge --keep-last expects a non-negative integer, got `++1`")},
      {{"viewer", "--port", "0"}, usage("invalid viewer port `0`; expected 1-65535")},
      {{"viewer", "--port", "+00"}, usage("invalid viewer port `0`; expected 1-65535")},
      {{"viewer", "--port", "65536"}, usage("invalid viewer port `65536`; expected 1-65535")},
      {{"viewer", "--port", " 80"}, usage("invalid viewer port ` 80`; expected 1-65535")},
      {{"viewer", "--port", "+"}, usage("invalid viewer port `+`; expected 1-65535")},
  });
}

// `events tail` reads its options as pairs of name and value, in any order, each at most once.
TEST(ParseArgs, EventsTailOptionPairs) {
  // The result expected when the five options are given together. Session and integration are
  // trimmed at the ends only, so `\ts 1 ` becomes `s 1` with its inner space, unlike the untrimmed
  // `feedback --event` value.
  EventsTail all;
  all.limit = 7;
  all.decision = PolicyDecision::Block;
  all.health = HealthState::Degraded;
  all.session = "s 1";
  all.integration = "codex";
  // A repeated option is refused before its second value is looked at: limit `5` followed by `x`
  // reports the duplicate, not a bad number, and two equal decisions are still a duplicate. A last
  // option with no value outranks even that, so `5` followed by a bare `--limit` is an unknown
  // command. Limit 0 is refused here, although `events purge --keep-last 0` is accepted.
  expect_cases({
      {{"events", "tail"}, EventsTail{}},
      {{"events", "tail", "--integration", " codex ", "--health", "degraded", "--session", "\ts 1 ",
        "--decision", "block", "--limit", "+7"},
       all},
      {{"events", "tail", "--limit", "18446744073709551615"},
       tail_with_limit(18446744073709551615ULL)},
      {{"events", "tail", "--limit", "0"},
       usage("unknown events tail limit `0`; expected a positive integer")},
      {{"events", "tail", "--limit", "-1"},
       usage("unknown events tail limit `-1`; expected a positive integer")},
      {{"events", "tail", "--limit", "18446744073709551616"},
       usage("unknown events tail limit `18446744073709551616`; expected a positive integer")},
      {{"events", "tail", "--limit", ""},
       usage("unknown events tail limit ``; expected a positive integer")},
      // A missing value is no command at all, not a limit message.
      {{"events", "tail", "--limit"}, usage(kUnknown)},
      {{"events", "tail", "--limit", "5", "--limit"}, usage(kUnknown)},
      {{"events", "tail", "--bogus", "1"}, usage(kUnknown)},
      {{"events", "tail", "--limit", "5", "--limit", "x"},
       usage("duplicate events tail limit option")},
      {{"events", "tail", "--decision", "ask", "--decision", "ask"},
       usage("duplicate events tail decision option")},
      {{"events", "tail", "--health", "failed", "--health", "x"},
       usage("duplicate events tail health option")},
      {{"events", "tail", "--session", "a", "--session", "b"},
       usage("duplicate events tail session option")},
      {{"events", "tail", "--integration", "a", "--integration", "b"},
       usage("duplicate events tail integration option")},
      {{"events", "tail", "--decision", "Allow"},
       usage("unknown events tail decision `Allow`; expected allow|log|ask|block")},
      {{"events", "tail", "--health", "ok"},
       usage("unknown events tail health `ok`; expected healthy|degraded|failed")},
      {{"events", "tail", "--session", "  "},
       usage("empty events tail session id; expected a non-empty session id")},
      {{"events", "tail", "--integration", ""},
       usage("empty events tail integration; expected a non-empty integration name")},
  });
}

// `run` reads options until the first `--` and takes the rest as the wrapped command.
TEST(ParseArgs, RunOptionLoop) {
  // Qualified for the same reason as cli::Setup above: testing::Test has a member named Run.
  cli::Run full;
  // The label is normalized, so ` Claude ` is expected as `claude`.
  full.agent = "claude";
  full.env_clean = true;
  // Names to keep are collected in order and not trimmed, so ` HOME ` stays as typed, though a
  // blank name is refused.
  full.env_keep = {"PATH", " HOME "};
  // Only the first `--` separates; the second one belongs to the wrapped command and must reach
  // it.
  full.command = {"ls", "--", "-la"};
  cli::Run bare;
  // After the separator even a word that `run` knows as an option is plain command text.
  bare.command = {"--agent"};
  // `--env-clean` may be repeated, `--agent` may not. For a second `--agent`, the missing value is
  // checked first, then the repetition, then blankness: with nothing after it the label is
  // reported missing, and with ` ` after it the duplicate is reported.
  expect_cases({
      {{"run", "--agent", " Claude ", "--env-clean", "--env-keep", "PATH", "--env-clean",
        "--env-keep", " HOME ", "--", "ls", "--", "-la"},
       full},
      {{"run", "--", "--agent"}, bare},
      {{"run"}, usage("run requires `--` before the wrapped command; " + kRunUsage)},
      {{"run", "--env-clean"}, usage("run requires `--` before the wrapped command; " + kRunUsage)},
      {{"run", "ls"}, usage("unknown run option `ls`; " + kRunUsage)},
      {{"run", "--"}, usage("run requires a command after `--`")},
      {{"run", "--agent"}, usage("run --agent requires a label")},
      {{"run", "--agent", "a", "--agent"}, usage("run --agent requires a label")},
      {{"run", "--agent", "a", "--agent", " ", "--", "ls"}, usage("duplicate run --agent option")},
      {{"run", "--agent", "\t", "--", "ls"}, usage("run --agent requires a non-empty label")},
      // The value is taken whatever it is: the separator becomes the label.
      {{"run", "--agent", "--", "ls"}, usage("unknown run option `ls`; " + kRunUsage)},
      {{"run", "--env-keep"}, usage("run --env-keep requires a variable name")},
      {{"run", "--env-keep", " ", "--", "ls"},
       usage("run --env-keep requires a non-empty variable name")},
  });
  // Only ASCII letters are lower-cased; other text is kept as typed (after trimming).
  const auto label = parse_args({"run", "--agent", "\u00a0\u00c9Qwen\u00a0", "--", "x"});
  // Must stop the test on failure, because std::get throws when the variant holds another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<cli::Run>(label));
  // The no-break spaces at both ends are trimmed, `Q` becomes `q`, and the accented capital keeps
  // its case.
  EXPECT_EQ(std::get<cli::Run>(label).agent, "\u00c9qwen");
}

// `mcp proxy` needs both an alias and a command after `--`, and the message depends on which is
// absent.
TEST(ParseArgs, McpProxyShape) {
  // Expected when the words end before any `--`, whether or not an alias was given.
  const std::string missing =
      "mcp proxy requires --server <alias> and `--` before the server command; " + kProxyUsage;
  // `--url` and `--header` are refused as soon as they are met before the separator, even without
  // a value or after a good alias. With a bare `--`, the missing command is reported ahead of the
  // missing alias. The alias keeps its spaces, as ` fs ` shows, but a blank one is refused, and a
  // `--server` after the separator belongs to the server command.
  expect_cases({
      {{"mcp", "proxy", "--server", " fs ", "--", "npx", "--server", "x"},
       McpProxy{" fs ", {"npx", "--server", "x"}}},
      {{"mcp", "proxy"}, usage(missing)},
      {{"mcp", "proxy", "--server", "s"}, usage(missing)},
      {{"mcp", "proxy", "--url", "x"}, usage(kRemoteRefusal)},
      {{"mcp", "proxy", "--header"}, usage(kRemoteRefusal)},
      {{"mcp", "proxy", "--server", "s", "--url", "x"}, usage(kRemoteRefusal)},
      {{"mcp", "proxy", "--server", "s", "--header", "A: b", "--", "x"}, usage(kRemoteRefusal)},
      {{"mcp", "proxy", "--"}, usage("mcp proxy requires a server command after `--`")},
      {{"mcp", "proxy", "--", "npx"}, usage("mcp proxy requires --server <alias> before `--`")},
      {{"mcp", "proxy", "--server"}, usage("mcp proxy --server requires an alias")},
      {{"mcp", "proxy", "--server", "  "}, usage("mcp proxy --server requires a non-empty alias")},
      {{"mcp", "proxy", "--server", "s", "--"},
       usage("mcp proxy requires a server command after `--`")},
      {{"mcp", "proxy", "--server", "s", "--server"},
       usage("mcp proxy --server requires an alias")},
      {{"mcp", "proxy", "--server", "s", "--server", "t", "--", "x"},
       usage("duplicate mcp proxy --server option")},
      {{"mcp", "proxy", "--server", "s", "-x", "--", "y"},
       usage("unknown mcp proxy option `-x`; " + kProxyUsage)},
      {{"mcp", "proxy", "npx"}, usage("unknown mcp proxy option `npx`; " + kProxyUsage)},
  });
}

// `policy test` follows the same loop as `run`, with two differences in its values: the pack name
// is not trimmed, and an absent `--pack` stays std::nullopt rather than an empty string.
TEST(ParseArgs, PolicyTestOptionLoop) {
  // `--json` may be repeated here, unlike after `status`. A second `--pack` with an empty value is
  // reported as a duplicate, so repetition is checked before emptiness.
  expect_cases({
      {{"policy", "test", "--json", "--pack", " strict ", "--json", "--", "rm", "-rf", "/"},
       PolicyTest{true, " strict ", {"rm", "-rf", "/"}}},
      {{"policy", "test", "--", "--json"}, PolicyTest{false, std::nullopt, {"--json"}}},
      {{"policy", "test"},
       usage("policy test requires `--` before the command; " + kPolicyTestUsage)},
      {{"policy", "test", "--json"},
       usage("policy test requires `--` before the command; " + kPolicyTestUsage)},
      {{"policy", "test", "--"}, usage("policy test requires a command after `--`")},
      {{"policy", "test", "--pack"}, usage("policy test --pack requires a pack name")},
      {{"policy", "test", "--pack", "a", "--pack"},
       usage("policy test --pack requires a pack name")},
      {{"policy", "test", "--pack", "a", "--pack", "", "--", "x"},
       usage("duplicate policy test --pack option")},
      {{"policy", "test", "--pack", " ", "--", "x"},
       usage("policy test --pack requires a non-empty pack name")},
      {{"policy", "test", "ls"}, usage("unknown policy test option `ls`; " + kPolicyTestUsage)},
  });
}

// Option values and `--dry-run` are left out of the words, but sub-actions such as `reset-id`
// stay.
TEST(CommandWords, NameTheCommandWithoutValues) {
  EXPECT_EQ(command_words(parse_args({"install", "codex", "--dry-run"})), "install codex");
  EXPECT_EQ(command_words(parse_args({"hook", "qwen", "status"})), "hook qwen status");
  EXPECT_EQ(command_words(parse_args({"events", "tail", "--limit", "3"})), "events tail");
  EXPECT_EQ(command_words(parse_args({"telemetry", "reset-id"})), "telemetry reset-id");
  // Bare `daemon` parses to the same value as `daemon status`, so the fuller words come back.
  EXPECT_EQ(command_words(parse_args({"daemon"})), "daemon status");
  // The exception: for `status` the `--json` flag is part of the words.
  EXPECT_EQ(command_words(parse_args({"status", "--json"})), "status --json");
  EXPECT_EQ(command_words(parse_args({"policy", "pack", "use", "quiet"})), "policy pack use");
}

}  // namespace
}  // namespace ostrel::cli
