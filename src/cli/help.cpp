/*
 * Builds the texts of `--help` and `--version` and returns them without printing. render_help
 * joins a title, the getting-started block, one line for each usage form and the closing notes, in
 * that order. All of it is fixed display text, private to this code and separate from the parser,
 * so a change to the grammar must be made here as well.
 */
#include "cli/help.hpp"

#include <array>
#include <string_view>

#include "model/text.hpp"

namespace ostrel::cli {
namespace {

// Neighbouring literals are joined by the compiler, so an output line ends only where "\n" is
// written. Pieces without it, such as the one ending in "~/.config/ostrel and ", run on into the
// next and need their trailing space.
constexpr std::string_view kGettingStarted =
    "Getting started (Claude Code):\n"
    "1. Install the ostrel binary on your PATH\n"
    "2. ostrel setup                  # guided init, hook install, and health checks\n"
    "or step-by-step:\n"
    "ostrel init\n"
    "ostrel install claude-code --dry-run\n"
    "ostrel install claude-code\n"
    "3. ostrel doctor\n"
    "4. ostrel status\n"
    "5. ostrel self-test              # confirm the engine blocks synthetic risky commands\n"
    "6. Use Claude Code normally to generate guarded events\n"
    "7. ostrel events tail            # CLI review\n"
    "8. ostrel viewer                 # read-only localhost UI on 127.0.0.1\n"
    "Repair: ostrel doctor and ostrel hook claude-code status surface actionable fixes\n"
    "Uninstall: ostrel uninstall claude-code [--dry-run]; optional delete of ~/.config/ostrel and "
    "~/.local/state/ostrel (local data)\n"
    "Codex: ostrel install codex is ask-block-prototype only \u2014 not primary supported "
    "protection\n"
    "Qwen: ostrel install qwen is ask-block-prototype only \u2014 synthetic tests only, no live "
    "Qwen Code "
    "validation\n"
    "Protection states: protected | degraded | not configured | prototype | unsupported\n";

// Entries leave out the program name, which render_help puts in front. The count must follow the
// list: with a count above the number of entries, each spare one would print as a bare "ostrel"
// line. The two protection commands are not here; they stand in the closing text.
constexpr std::array<std::string_view, 69> kUsageForms{
    "--help",
    "--version",
    "init",
    "init --pack <name>",
    "setup",
    "update",
    "telemetry on",
    "telemetry off",
    "telemetry status",
    "telemetry reset-id",
    "status",
    "daemon",
    "daemon status",
    "daemon start",
    "hook claude-code",
    "hook claude-code status",
    "hook codex",
    "hook codex status",
    "hook qwen",
    "hook qwen status",
    "install claude-code",
    "install claude-code --dry-run",
    "install codex",
    "install codex --dry-run",
    "install qwen",
    "install qwen --dry-run",
    "uninstall claude-code",
    "uninstall claude-code --dry-run",
    "uninstall codex",
    "uninstall codex --dry-run",
    "uninstall qwen",
    "uninstall qwen --dry-run",
    "policy check",
    "policy rules",
    "policy rules --decision <allow|log|ask|block>",
    "policy export",
    "policy import <path>",
    "policy import <path> --dry-run",
    "policy pack list",
    "policy pack use <name>",
    "policy pack use <name> --dry-run",
    "policy explain <rule-id>",
    "policy test [--json] [--pack <name>] -- <cmd> [args...]",
    "events tail",
    "events tail --limit <n>",
    "events tail --decision <allow|log|ask|block>",
    "events tail --health <healthy|degraded|failed>",
    "events tail --session <session-id>",
    "events tail --integration <integration>",
    "events tail --decision <allow|log|ask|block> --limit <n>",
    "events tail --session <session-id> --decision <allow|log|ask|block> --limit <n>",
    "events tail --integration <integration> --decision <allow|log|ask|block> --limit <n>",
    "events tail --health <healthy|degraded|failed> --decision <allow|log|ask|block> --limit <n>",
    "events show <event-id>",
    "events explain <event-id>",
    "events export --format jsonl",
    "events purge --keep-last <n>",
    "events summary",
    "events acknowledge-loss",
    "doctor",
    "self-test",
    "viewer",
    "viewer --port <port>",
    "demo <scenario>",
    "run [--agent <label>] [--env-clean] [--env-keep <NAME>]... -- <cmd> [args...]",
    "mcp proxy --server <alias> -- <cmd> [args...]",
    "completions <bash|zsh|fish>",
    "feedback",
    "feedback --event <event-id>",
};

// The leading newline makes the blank line after the last usage form, which has already ended its
// own line. The scenario names are plain text that nothing compares with the names the demo
// accepts, so the two must be kept in step by hand.
constexpr std::string_view kClosing =
    "\n"
    "run is session-level only: it policy-checks the visible launch command and\n"
    "records the session envelope; it cannot see or deny actions inside the\n"
    "wrapped process.\n"
    "\n"
    "mcp proxy sits between an MCP client and a stdio MCP server: tools/call is\n"
    "gated through the shared policy/decision/audit path (source=mcp_proxy),\n"
    "tools/list is hashed with re-consent on drift, and every other MCP method\n"
    "passes through observed but unevaluated. It only covers servers configured\n"
    "through this wrapper. Only the stdio transport is supported; the remote\n"
    "HTTP/SSE form was removed (AF-SEC-006, backlog MCP-200).\n"
    "\n"
    "Demo scenarios:\n"
    "  destructive-command\n"
    "  secret-exfiltration\n"
    "  out-of-workspace-write\n"
    "  self-protection\n"
    "  degraded-fail-open\n"
    "  all\n"
    "\n"
    "Administrative service actions (require fresh interactive authorization):\n"
    "  ostrel protection stop\n"
    "  ostrel protection disable\n";

}  // namespace

std::string render_help() {
  std::string text = "Ostrel\n\n";
  // The block is inserted without its trailing white space; the template ends its line.
  text += text::trim_end(kGettingStarted);
  // The first newline ends the last getting-started line, whose own was trimmed off. "Usage:"
  // therefore follows it directly; without the trim there would be an empty line between them.
  text += "\nUsage:\n";
  for (const auto form : kUsageForms) {
    // The two spaces and the name complete the form: "policy check" becomes "  ostrel policy
    // check".
    text += "  ostrel ";
    text += form;
    text += '\n';
  }
  text += kClosing;
  return text;
}

// The newline belongs to the text, since the handler for Version prints it with nothing added.
std::string render_version() { return "ostrel 0.4.0-beta.1\n"; }

}  // namespace ostrel::cli
