/*
 * Pins the help and version texts. The first test compares the complete help with a literal copy,
 * so any wording change has to be made in both places. The second cuts out the usage section and
 * checks its shape line by line, which gives a clearer failure than one long text comparison when
 * a command is added or misplaced. The em dashes are written as ordinary literals between the raw
 * ones because escapes are not processed inside a raw string.
 */
#include "cli/help.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::cli {
namespace {

// The whole help, byte for byte. The two em dashes are U+2014.
const std::string kExpectedHelp = R"(Ostrel

Getting started (Claude Code):
1. Install the ostrel binary on your PATH
2. ostrel setup                  # guided init, hook install, and health checks
or step-by-step:
ostrel init
ostrel install claude-code --dry-run
ostrel install claude-code
3. ostrel doctor
4. ostrel status
5. ostrel self-test              # confirm the engine blocks synthetic risky commands
6. Use Claude Code normally to generate guarded events
7. ostrel events tail            # CLI review
8. ostrel viewer                 # read-only localhost UI on 127.0.0.1
Repair: ostrel doctor and ostrel hook claude-code status surface actionable fixes
Uninstall: ostrel uninstall claude-code [--dry-run]; optional delete of ~/.config/ostrel and ~/.local/state/ostrel (local data)
Codex: ostrel install codex is ask-block-prototype only )"
                                  "\xE2\x80\x94"
                                  R"( not primary supported protection
Qwen: ostrel install qwen is ask-block-prototype only )"
                                  "\xE2\x80\x94"
                                  R"( synthetic tests only, no live Qwen Code validation
Protection states: protected | degraded | not configured | prototype | unsupported
Usage:
  ostrel --help
  ostrel --version
  ostrel init
  ostrel init --pack <name>
  ostrel setup
  ostrel update
  ostrel telemetry on
  ostrel telemetry off
  ostrel telemetry status
  ostrel telemetry reset-id
  ostrel status
  ostrel daemon
  ostrel daemon status
  ostrel daemon start
  ostrel hook claude-code
  ostrel hook claude-code status
  ostrel hook codex
  ostrel hook codex status
  ostrel hook qwen
  ostrel hook qwen status
  ostrel install claude-code
  ostrel install claude-code --dry-run
  ostrel install codex
  ostrel install codex --dry-run
  ostrel install qwen
  ostrel install qwen --dry-run
  ostrel uninstall claude-code
  ostrel uninstall claude-code --dry-run
  ostrel uninstall codex
  ostrel uninstall codex --dry-run
  ostrel uninstall qwen
  ostrel uninstall qwen --dry-run
  ostrel policy check
  ostrel policy rules
  ostrel policy rules --decision <allow|log|ask|block>
  ostrel policy export
  ostrel policy import <path>
  ostrel policy import <path> --dry-run
  ostrel policy pack list
  ostrel policy pack use <name>
  ostrel policy pack use <name> --dry-run
  ostrel policy explain <rule-id>
  ostrel policy test [--json] [--pack <name>] -- <cmd> [args...]
  ostrel events tail
  ostrel events tail --limit <n>
  ostrel events tail --decision <allow|log|ask|block>
  ostrel events tail --health <healthy|degraded|failed>
  ostrel events tail --session <session-id>
  ostrel events tail --integration <integration>
  ostrel events tail --decision <allow|log|ask|block> --limit <n>
  ostrel events tail --session <session-id> --decision <allow|log|ask|block> --limit <n>
  ostrel events tail --integration <integration> --decision <allow|log|ask|block> --limit <n>
  ostrel events tail --health <healthy|degraded|failed> --decision <allow|log|ask|block> --limit <n>
  ostrel events show <event-id>
  ostrel events explain <event-id>
  ostrel events export --format jsonl
  ostrel events purge --keep-last <n>
  ostrel events summary
  ostrel events acknowledge-loss
  ostrel doctor
  ostrel self-test
  ostrel viewer
  ostrel viewer --port <port>
  ostrel demo <scenario>
  ostrel run [--agent <label>] [--env-clean] [--env-keep <NAME>]... -- <cmd> [args...]
  ostrel mcp proxy --server <alias> -- <cmd> [args...]
  ostrel completions <bash|zsh|fish>
  ostrel feedback
  ostrel feedback --event <event-id>

run is session-level only: it policy-checks the visible launch command and
records the session envelope; it cannot see or deny actions inside the
wrapped process.

mcp proxy sits between an MCP client and a stdio MCP server: tools/call is
gated through the shared policy/decision/audit path (source=mcp_proxy),
tools/list is hashed with re-consent on drift, and every other MCP method
passes through observed but unevaluated. It only covers servers configured
through this wrapper. Only the stdio transport is supported; the remote
HTTP/SSE form was removed (AF-SEC-006, backlog MCP-200).

Demo scenarios:
  destructive-command
  secret-exfiltration
  out-of-workspace-write
  self-protection
  degraded-fail-open
  all

Administrative service actions (require fresh interactive authorization):
  ostrel protection stop
  ostrel protection disable
)";

// The end-to-end test compares the program's output with render_help() itself, so the wording is
// held to a fixed copy only here.
TEST(Help, IsTheFixedTextByteForByte) { EXPECT_EQ(render_help(), kExpectedHelp); }

// Adding or removing a usage line means changing the count here as well as the literal above.
TEST(Help, UsageSectionHas69LinesAndNoProtectionLine) {
  const std::string help = render_help();
  // 7 is the length of `Usage:` with its newline, so start is the first character of the first
  // usage line.
  const auto start = help.find("Usage:\n") + 7;
  // The section ends at the first blank line after the heading; a blank line placed between usage
  // lines would cut it short.
  const auto end = help.find("\n\n", start);
  // The extra 1 keeps the newline of the last line, and the loop below depends on it.
  const std::string usage = help.substr(start, end + 1 - start);
  int lines = 0;
  // Each step moves to just after the next newline. For `ab\ncd\n` the positions are 0, 3 and then
  // 6, which equals the size and ends the loop. Without a final newline, find would return npos,
  // adding 1 would wrap to 0, and the loop would start over for ever.
  for (std::size_t at = 0; at < usage.size(); at = usage.find('\n', at) + 1) {
    // 9 is the length of `  ostrel `: two spaces, six letters and one space. The message shows the
    // line without its newline.
    EXPECT_EQ(usage.compare(at, 9, "  ostrel "), 0) << usage.substr(at, usage.find('\n', at) - at);
    ++lines;
  }
  EXPECT_EQ(lines, 69);
  // Searches the cut-out section and not the whole help, because the word does occur elsewhere: in
  // the notes above the usage list and in the administrative section at the end, where the
  // `protection` commands are listed.
  EXPECT_EQ(usage.find("protection"), std::string::npos);
}

// The end-to-end test repeats this version as a literal, so a version change must update both.
TEST(Version, IsOneLine) { EXPECT_EQ(render_version(), "ostrel 0.4.0-beta.1\n"); }

}  // namespace
}  // namespace ostrel::cli
