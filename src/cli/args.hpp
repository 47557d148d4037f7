// The `ostrel` command grammar: the argument words become exactly one command value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "cli/completions.hpp"
#include "model/admin_action.hpp"
#include "model/event.hpp"

namespace ostrel::cli {

enum class Agent { ClaudeCode, Codex, Qwen };

// "claude-code", "codex" or "qwen".
std::string_view to_word(Agent agent);

enum class TelemetryAction { On, Off, Status, ResetId };

// "on", "off", "status" or "reset-id".
std::string_view to_word(TelemetryAction action);

// One struct per command; fields are the values the words carried.
struct Help {
  friend bool operator==(const Help&, const Help&) = default;
};
struct Version {
  friend bool operator==(const Version&, const Version&) = default;
};
struct Init {
  std::optional<std::string> pack;  // untrimmed, never blank
  friend bool operator==(const Init&, const Init&) = default;
};
struct Setup {
  friend bool operator==(const Setup&, const Setup&) = default;
};
struct Update {
  friend bool operator==(const Update&, const Update&) = default;
};
struct Telemetry {
  TelemetryAction action = TelemetryAction::Status;
  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};
struct Status {
  bool json = false;
  friend bool operator==(const Status&, const Status&) = default;
};
struct Daemon {
  bool start = false;  // false: `daemon` or `daemon status`
  friend bool operator==(const Daemon&, const Daemon&) = default;
};
struct Protection {
  admin::AdministrativeAction action = admin::AdministrativeAction::Stop;  // Stop or Disable only
  friend bool operator==(const Protection&, const Protection&) = default;
};
// The per-agent commands: one distinct type per agent, as each agent has its own handler.
template <Agent A>
struct Hook {
  static constexpr Agent agent = A;
  friend bool operator==(const Hook&, const Hook&) = default;
};
template <Agent A>
struct HookStatus {
  static constexpr Agent agent = A;
  friend bool operator==(const HookStatus&, const HookStatus&) = default;
};
template <Agent A>
struct Install {
  static constexpr Agent agent = A;
  bool dry_run = false;
  friend bool operator==(const Install&, const Install&) = default;
};
template <Agent A>
struct Uninstall {
  static constexpr Agent agent = A;
  bool dry_run = false;
  friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
struct PolicyCheck {
  friend bool operator==(const PolicyCheck&, const PolicyCheck&) = default;
};
struct PolicyRules {
  std::optional<event::PolicyDecision> decision;
  friend bool operator==(const PolicyRules&, const PolicyRules&) = default;
};
struct PolicyExport {
  friend bool operator==(const PolicyExport&, const PolicyExport&) = default;
};
struct PolicyImport {
  std::string path;
  bool dry_run = false;
  friend bool operator==(const PolicyImport&, const PolicyImport&) = default;
};
struct PolicyPackList {
  friend bool operator==(const PolicyPackList&, const PolicyPackList&) = default;
};
struct PolicyPackUse {
  std::string name;
  bool dry_run = false;
  friend bool operator==(const PolicyPackUse&, const PolicyPackUse&) = default;
};
struct PolicyExplain {
  std::string rule_id;
  friend bool operator==(const PolicyExplain&, const PolicyExplain&) = default;
};
struct PolicyTest {
  bool json = false;
  std::optional<std::string> pack;   // untrimmed, never blank
  std::vector<std::string> command;  // never empty
  friend bool operator==(const PolicyTest&, const PolicyTest&) = default;
};
struct EventsTail {
  std::optional<std::uint64_t> limit;  // never 0
  std::optional<event::PolicyDecision> decision;
  std::optional<event::HealthState> health;
  std::optional<std::string> session;      // trimmed, never empty
  std::optional<std::string> integration;  // trimmed, never empty
  friend bool operator==(const EventsTail&, const EventsTail&) = default;
};
struct EventsShow {
  std::string event_id;
  friend bool operator==(const EventsShow&, const EventsShow&) = default;
};
struct EventsExplain {
  std::string event_id;
  friend bool operator==(const EventsExplain&, const EventsExplain&) = default;
};
struct EventsExport {  // the only format is jsonl
  friend bool operator==(const EventsExport&, const EventsExport&) = default;
};
struct EventsPurge {
  std::uint64_t keep_last = 0;
  friend bool operator==(const EventsPurge&, const EventsPurge&) = default;
};
struct EventsSummary {
  friend bool operator==(const EventsSummary&, const EventsSummary&) = default;
};
struct EventsAcknowledgeLoss {
  friend bool operator==(const EventsAcknowledgeLoss&, const EventsAcknowledgeLoss&) = default;
};
struct Doctor {
  bool json = false;
  friend bool operator==(const Doctor&, const Doctor&) = default;
};
struct SelfTest {
  friend bool operator==(const SelfTest&, const SelfTest&) = default;
};
struct Viewer {
  std::optional<std::uint16_t> port;  // 1..65535 when given
  friend bool operator==(const Viewer&, const Viewer&) = default;
};
struct Demo {
  std::string scenario;  // not checked here
  friend bool operator==(const Demo&, const Demo&) = default;
};
struct Run {
  std::optional<std::string> agent;  // trimmed, ASCII lower-cased, never empty
  bool env_clean = false;
  std::vector<std::string> env_keep;  // untrimmed, never blank, in order
  std::vector<std::string> command;   // never empty
  friend bool operator==(const Run&, const Run&) = default;
};
struct McpProxy {
  std::string alias;                 // untrimmed, never blank
  std::vector<std::string> command;  // never empty
  friend bool operator==(const McpProxy&, const McpProxy&) = default;
};
struct Completions {
  completions::Shell shell = completions::Shell::Bash;
  friend bool operator==(const Completions&, const Completions&) = default;
};
struct Feedback {
  std::optional<std::string> event_id;  // untrimmed, never blank
  friend bool operator==(const Feedback&, const Feedback&) = default;
};
// Words that fit no command, or a value that its option refuses: exit code 2.
struct UsageError {
  std::string message;
  friend bool operator==(const UsageError&, const UsageError&) = default;
};

using CliCommand =
    std::variant<Help, Version, Init, Setup, Update, Telemetry, Status, Daemon, Protection,
                 Hook<Agent::ClaudeCode>, Hook<Agent::Codex>, Hook<Agent::Qwen>,
                 HookStatus<Agent::ClaudeCode>, HookStatus<Agent::Codex>, HookStatus<Agent::Qwen>,
                 Install<Agent::ClaudeCode>, Install<Agent::Codex>, Install<Agent::Qwen>,
                 Uninstall<Agent::ClaudeCode>, Uninstall<Agent::Codex>, Uninstall<Agent::Qwen>,
                 PolicyCheck, PolicyRules, PolicyExport, PolicyImport, PolicyPackList,
                 PolicyPackUse, PolicyExplain, PolicyTest, EventsTail, EventsShow, EventsExplain,
                 EventsExport, EventsPurge, EventsSummary, EventsAcknowledgeLoss, Doctor, SelfTest,
                 Viewer, Demo, Run, McpProxy, Completions, Feedback, UsageError>;

// The whole word list (program name excluded) as one command. Never fails: words it
// cannot accept become UsageError. Words are compared exactly; no abbreviations, no
// "--option=value". An empty list is Help.
CliCommand parse_args(const std::vector<std::string>& words);

// "unknown command; run `ostrel --help` for usage".
std::string unknown_command();

// The option loops, each given the words after the command's fixed words; each returns
// the finished command or a UsageError.
CliCommand parse_run_options(const std::vector<std::string>& words);
CliCommand parse_mcp_proxy_options(const std::vector<std::string>& words);
CliCommand parse_events_tail_options(const std::vector<std::string>& words);
CliCommand parse_policy_test_options(const std::vector<std::string>& words);

// The value parsers: the value, or the usage message that names the refused word.
tl::expected<event::PolicyDecision, std::string> parse_policy_rules_decision(std::string_view word);
tl::expected<void, std::string> parse_events_export_format(std::string_view word);
tl::expected<std::uint64_t, std::string> parse_events_purge_keep_last(std::string_view word);

// The fixed words that name `command` ("events tail", "install codex", "status --json"),
// without option values; used in messages about the command itself.
std::string command_words(const CliCommand& command);

}  // namespace ostrel::cli
