/*
 * Turns the argument words, without the program name, into one value of the CliCommand variant,
 * and turns such a value back into its fixed words. Parsing picks a branch by the first word and
 * the word count, then passes the remaining words to a helper for that command, down to the option
 * loops for run, mcp proxy, events tail and policy test. A mistake at any depth comes back as the
 * UsageError alternative carrying its message, so callers inspect the variant instead of catching
 * exceptions. The parsers share no state; each works on the words it was given.
 */
#include "cli/args.hpp"

#include <span>

#include "model/decimal.hpp"
#include "model/text.hpp"
#include "review/viewer_port.hpp"

namespace ostrel::cli {
namespace {

using Words = std::span<const std::string>;

// Appended to the message for an unknown run option and for a missing `--`; mistakes in a single
// option's value get a short message without it.
constexpr std::string_view kRunUsage =
    "usage: ostrel run [--agent <label>] [--env-clean] [--env-keep <NAME>]... -- <cmd> [args...]";
constexpr std::string_view kMcpProxyUsage =
    "usage: ostrel mcp proxy --server <alias> -- <cmd> [args...]";
constexpr std::string_view kPolicyTestUsage =
    "usage: ostrel policy test [--json] [--pack <name>] -- <cmd> [args...]";
// Returned when --url or --header stands where mcp proxy expects an option. After `--` the same
// words belong to the server command and pass through.
constexpr std::string_view kRemoteProxyRefusal =
    "remote MCP proxying (--url/--header) is not available in this build: secret --header values "
    "would be "
    "visible in process arguments (AF-SEC-006). See docs/architecture/07-agent-integrations.md and "
    "backlog task "
    "MCP-200.";

// The result converts implicitly to CliCommand, which lets each parser return a message and a
// command from the same function.
UsageError usage(std::string message) { return UsageError{std::move(message)}; }

// The parts are views and need to live only for the call, so temporaries in the argument list are
// fine; the returned string owns its text.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const auto part : parts) text += part;
  return text;
}

// Copies the words out of the span. `from` must not exceed the size; when it equals the size, the
// result is an empty vector, which the option parsers handle themselves.
std::vector<std::string> rest(Words words, std::size_t from) {
  return {words.begin() + from, words.end()};
}

// Maps A to Z byte by byte and leaves other bytes alone, so the result does not depend on the
// locale and UTF-8 sequences stay intact.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The match is exact and case-sensitive. These words must agree with to_word(Agent), and a new
// agent also needs a case in for_agent.
std::optional<Agent> parse_agent(std::string_view word) {
  if (word == "claude-code") return Agent::ClaudeCode;
  if (word == "codex") return Agent::Codex;
  if (word == "qwen") return Agent::Qwen;
  return std::nullopt;
}

// Builds the per-agent command type from the runtime agent word.
template <template <Agent> class Command, class... Fields>
CliCommand for_agent(Agent agent, Fields... fields) {
  // The agent is a template argument and must be a compile-time constant, so each runtime value
  // needs its own case naming its own instantiation.
  switch (agent) {
    case Agent::ClaudeCode:
      return Command<Agent::ClaudeCode>{fields...};
    case Agent::Codex:
      return Command<Agent::Codex>{fields...};
    case Agent::Qwen:
      return Command<Agent::Qwen>{fields...};
  }
  // Reached only if `agent` holds a value outside the three cases, which parse_agent does not
  // produce.
  return UsageError{unknown_command()};
}

// Three outcomes: no words give false, a lone --dry-run gives true, and anything else gives
// nullopt. Callers must test the optional itself before reading the flag, since an engaged false
// is the normal real run.
std::optional<bool> parse_optional_dry_run(Words words) {
  if (words.empty()) return false;
  if (words.size() == 1 && words[0] == "--dry-run") return true;
  return std::nullopt;
}

CliCommand parse_telemetry(Words words) {
  if (words.size() != 1) return usage(unknown_command());
  if (words[0] == "on") return Telemetry{TelemetryAction::On};
  if (words[0] == "off") return Telemetry{TelemetryAction::Off};
  if (words[0] == "status") return Telemetry{TelemetryAction::Status};
  if (words[0] == "reset-id") return Telemetry{TelemetryAction::ResetId};
  return usage(unknown_command());
}

// One word after `hook` selects Hook for that agent; a second word must be `status`. For example,
// `hook codex status` gives HookStatus<Codex>.
CliCommand parse_hook(Words words) {
  if (words.empty()) return usage(unknown_command());
  const auto agent = parse_agent(words[0]);
  if (!agent) return usage(unknown_command());
  if (words.size() == 1) return for_agent<Hook>(*agent);
  if (words.size() == 2 && words[1] == "status") return for_agent<HookStatus>(*agent);
  return usage(unknown_command());
}

// Shared by install and uninstall, which take the same words. `install codex --dry-run` becomes
// Install<Codex> with true, and without the flag it gets false.
template <template <Agent> class Command>
CliCommand parse_install_like(Words words) {
  if (words.empty()) return usage(unknown_command());
  const auto agent = parse_agent(words[0]);
  // subspan(1) is valid because the empty case has already returned. A bad agent and a bad
  // trailing word are then reported alike.
  const auto dry_run = parse_optional_dry_run(words.subspan(1));
  if (!agent || !dry_run) return usage(unknown_command());
  return for_agent<Command>(*agent, *dry_run);
}

// `n` counts the subcommand word too, so `n == 1` means no arguments. A known subcommand with the
// wrong number of words ends at the general unknown-command message.
CliCommand parse_policy(Words words) {
  const auto n = words.size();
  if (n == 0) return usage(unknown_command());
  const std::string_view sub = words[0];
  if (sub == "check" && n == 1) return PolicyCheck{};
  if (sub == "export" && n == 1) return PolicyExport{};
  if (sub == "rules") {
    if (n == 1) return PolicyRules{};
    // Needs exactly three words, so `policy rules --decision` without a value is an unknown
    // command, while a bad value gets the message that lists the accepted decisions.
    if (n == 3 && words[1] == "--decision") {
      auto decision = parse_policy_rules_decision(words[2]);
      if (!decision) return usage(decision.error());
      return PolicyRules{*decision};
    }
    return usage(unknown_command());
  }
  // The word after `import` is taken as it stands, and --dry-run is recognised only behind it. The
  // `n >= 2` test keeps both words[1] and subspan(2) in range.
  if (sub == "import" && n >= 2) {
    const auto dry_run = parse_optional_dry_run(words.subspan(2));
    if (!dry_run) return usage(unknown_command());
    return PolicyImport{words[1], *dry_run};
  }
  if (sub == "pack" && n >= 2) {
    if (words[1] == "list" && n == 2) return PolicyPackList{};
    if (words[1] == "use" && n >= 3) {
      // The pack name sits at index 2, so the optional flag starts at index 3, one later than for
      // import.
      const auto dry_run = parse_optional_dry_run(words.subspan(3));
      if (!dry_run) return usage(unknown_command());
      return PolicyPackUse{words[2], *dry_run};
    }
    return usage(unknown_command());
  }
  if (sub == "explain" && n == 2) return PolicyExplain{words[1]};
  if (sub == "test") return parse_policy_test_options(rest(words, 1));
  return usage(unknown_command());
}

// Counts work as in parse_policy: `n` includes the subcommand. Only `tail` accepts a variable list
// of options; the other forms have a fixed length.
CliCommand parse_events(Words words) {
  const auto n = words.size();
  if (n == 0) return usage(unknown_command());
  const std::string_view sub = words[0];
  if (sub == "tail") return parse_events_tail_options(rest(words, 1));
  if (sub == "show" && n == 2) return EventsShow{words[1]};
  if (sub == "explain" && n == 2) return EventsExplain{words[1]};
  if (sub == "summary" && n == 1) return EventsSummary{};
  if (sub == "acknowledge-loss" && n == 1) return EventsAcknowledgeLoss{};
  if (sub == "export" && n == 3 && words[1] == "--format") {
    // The format is checked and then dropped: a single format is accepted, so EventsExport has
    // nothing to carry.
    if (auto format = parse_events_export_format(words[2]); !format) return usage(format.error());
    return EventsExport{};
  }
  if (sub == "purge" && n == 3 && words[1] == "--keep-last") {
    // Zero is a valid count here, unlike for `events tail --limit`.
    auto count = parse_events_purge_keep_last(words[2]);
    if (!count) return usage(count.error());
    return EventsPurge{*count};
  }
  return usage(unknown_command());
}

// The fixed words of each command, for command_words().
struct Namer {
  // std::visit needs an overload for each alternative of CliCommand, so a new command type without
  // one here does not compile. The names leave out what the user typed, such as packs, ids and
  // wrapped commands.
  std::string operator()(const Help&) const { return "--help"; }
  std::string operator()(const Version&) const { return "--version"; }
  std::string operator()(const Init&) const { return "init"; }
  std::string operator()(const Setup&) const { return "setup"; }
  std::string operator()(const Update&) const { return "update"; }
  std::string operator()(const Telemetry& c) const {
    return concat({"telemetry ", to_word(c.action)});
  }
  // --json is kept in the name for status and doctor, whereas a policy test with --json is still
  // just "policy test".
  std::string operator()(const Status& c) const { return c.json ? "status --json" : "status"; }
  std::string operator()(const Daemon& c) const {
    return c.start ? "daemon start" : "daemon status";
  }
  std::string operator()(const Protection& c) const {
    return concat({"protection ", admin::to_word(c.action)});
  }
  // One template serves all agents of a command; the agent's word comes from the type, not from a
  // stored field.
  template <Agent A>
  std::string operator()(const Hook<A>&) const {
    return concat({"hook ", to_word(A)});
  }
  template <Agent A>
  std::string operator()(const HookStatus<A>&) const {
    return concat({"hook ", to_word(A), " status"});
  }
  template <Agent A>
  std::string operator()(const Install<A>&) const {
    return concat({"install ", to_word(A)});
  }
  template <Agent A>
  std::string operator()(const Uninstall<A>&) const {
    return concat({"uninstall ", to_word(A)});
  }
  std::string operator()(const PolicyCheck&) const { return "policy check"; }
  // The decision filter is not part of the name: `policy rules --decision block` also gives
  // "policy rules".
  std::string operator()(const PolicyRules&) const { return "policy rules"; }
  std::string operator()(const PolicyExport&) const { return "policy export"; }
  std::string operator()(const PolicyImport&) const { return "policy import"; }
  std::string operator()(const PolicyPackList&) const { return "policy pack list"; }
  std::string operator()(const PolicyPackUse&) const { return "policy pack use"; }
  std::string operator()(const PolicyExplain&) const { return "policy explain"; }
  std::string operator()(const PolicyTest&) const { return "policy test"; }
  std::string operator()(const EventsTail&) const { return "events tail"; }
  std::string operator()(const EventsShow&) const { return "events show"; }
  std::string operator()(const EventsExplain&) const { return "events explain"; }
  std::string operator()(const EventsExport&) const { return "events export"; }
  std::string operator()(const EventsPurge&) const { return "events purge"; }
  std::string operator()(const EventsSummary&) const { return "events summary"; }
  std::string operator()(const EventsAcknowledgeLoss&) const { return "events acknowledge-loss"; }
  std::string operator()(const Doctor& c) const { return c.json ? "doctor --json" : "doctor"; }
  std::string operator()(const SelfTest&) const { return "self-test"; }
  std::string operator()(const Viewer&) const { return "viewer"; }
  std::string operator()(const Demo&) const { return "demo"; }
  std::string operator()(const Run&) const { return "run"; }
  std::string operator()(const McpProxy&) const { return "mcp proxy"; }
  std::string operator()(const Completions&) const { return "completions"; }
  std::string operator()(const Feedback&) const { return "feedback"; }
  // A usage error stands for no command, so its name is empty and callers can tell it apart from
  // the others.
  std::string operator()(const UsageError&) const { return {}; }
};

}  // namespace

// The views point at string literals and stay valid for the life of the program. This is the
// reverse of parse_agent.
std::string_view to_word(Agent agent) {
  switch (agent) {
    case Agent::ClaudeCode:
      return "claude-code";
    case Agent::Codex:
      return "codex";
    case Agent::Qwen:
      return "qwen";
  }
  // Reached only for a value outside the enumerators; the result is then an empty view.
  return {};
}

// Must stay in step with the words parse_telemetry accepts, or a command would be named by a word
// that cannot be typed.
std::string_view to_word(TelemetryAction action) {
  switch (action) {
    case TelemetryAction::On:
      return "on";
    case TelemetryAction::Off:
      return "off";
    case TelemetryAction::Status:
      return "status";
    case TelemetryAction::ResetId:
      return "reset-id";
  }
  return {};
}

// One text for all unrecognised input, so the top-level parser and the helpers report it
// identically.
std::string unknown_command() { return "unknown command; run `ostrel --help` for usage"; }

// Tests go from exact one-word commands to longer forms. A branch that does not match falls
// through, so a known word with a wrong count, such as `status now` or a bare `demo`, reaches the
// unknown-command error at the end.
CliCommand parse_args(const std::vector<std::string>& all_words) {
  const Words words(all_words);
  const auto n = words.size();
  // No words at all is a request for help, not an error. The return also guarantees that words[0]
  // and subspan(1) below are in range.
  if (n == 0) return Help{};
  const std::string_view first = words[0];
  const Words tail = words.subspan(1);

  // This block has no closing return on purpose of flow: a lone `hook` or `events` matches nothing
  // here and goes on to its own parser with an empty tail.
  if (n == 1) {
    if (first == "--help" || first == "-h") return Help{};
    if (first == "--version" || first == "-V") return Version{};
    if (first == "init") return Init{};
    if (first == "setup") return Setup{};
    if (first == "update") return Update{};
    if (first == "status") return Status{false};
    // A bare `daemon` means the same as `daemon status`; starting needs the explicit word.
    if (first == "daemon") return Daemon{false};
    if (first == "doctor") return Doctor{false};
    if (first == "self-test") return SelfTest{};
    if (first == "viewer") return Viewer{};
    if (first == "feedback") return Feedback{};
    // Caught here because the later completions branch requires two words; otherwise a missing
    // shell would get the general message.
    if (first == "completions")
      return usage("completions requires a shell name: bash, zsh, or fish");
  }
  if (first == "init" && n == 3 && words[1] == "--pack") {
    // A pack name of blanks is refused, while `init --pack` with no third word does not enter this
    // branch and ends as an unknown command.
    if (text::is_blank(words[2])) return usage("init --pack requires a non-empty pack name");
    return Init{words[2]};
  }
  if (first == "telemetry") return parse_telemetry(tail);
  if (first == "status" && n == 2 && words[1] == "--json") return Status{true};
  if (first == "doctor" && n == 2 && words[1] == "--json") return Doctor{true};
  // A second word other than these two leaves the block without returning and meets the final
  // error.
  if (first == "daemon" && n == 2) {
    if (words[1] == "status") return Daemon{false};
    if (words[1] == "start") return Daemon{true};
  }
  if (first == "protection" && n == 2) {
    if (words[1] == "stop") return Protection{admin::AdministrativeAction::Stop};
    if (words[1] == "disable") return Protection{admin::AdministrativeAction::Disable};
  }
  if (first == "hook") return parse_hook(tail);
  if (first == "install") return parse_install_like<Install>(tail);
  if (first == "uninstall") return parse_install_like<Uninstall>(tail);
  if (first == "policy") return parse_policy(tail);
  if (first == "events") return parse_events(tail);
  if (first == "viewer" && n == 3 && words[1] == "--port") {
    // The accepted port values are decided by parse_viewer_port, and its error text is passed on
    // unchanged.
    auto port = viewer::parse_viewer_port(words[2]);
    if (!port) return usage(port.error());
    return Viewer{*port};
  }
  if (first == "demo" && n == 2) return Demo{words[1]};
  if (first == "run") return parse_run_options(rest(words, 1));
  // The count is tested before words[1] is read. Nothing after `proxy` gives an empty vector,
  // which the option parser answers with its usage text.
  if (first == "mcp" && n >= 2 && words[1] == "proxy")
    return parse_mcp_proxy_options(rest(words, 2));
  if (first == "completions" && n == 2) {
    auto shell = completions::parse_shell(words[1]);
    if (!shell) return usage(shell.error());
    return Completions{*shell};
  }
  if (first == "feedback" && n == 3 && words[1] == "--event") {
    if (text::is_blank(words[2])) return usage("feedback --event requires a non-empty event id");
    return Feedback{words[2]};
  }
  return usage(unknown_command());
}

// Reads options up to the first `--` in option position; what follows is copied verbatim.
// `--env-clean -- sh --agent x` sets env_clean and gives the command sh, --agent, x, leaving the
// agent unset.
CliCommand parse_run_options(const std::vector<std::string>& all_words) {
  const Words words(all_words);
  Run run;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") {
      // Ensures that a returned Run has at least one command word.
      if (i + 1 == words.size()) return usage("run requires a command after `--`");
      run.command = rest(words, i + 1);
      return run;
    }
    if (word == "--agent") {
      if (i + 1 == words.size()) return usage("run --agent requires a label");
      // The engaged optional doubles as the "already seen" mark. A repeated label is refused,
      // while --env-clean may repeat without effect and --env-keep accumulates.
      if (run.agent) return usage("duplicate run --agent option");
      // The increment consumes the value, so it is not read as an option. With `--agent -- ls` the
      // label becomes `--`, and `ls` is then refused as an unknown option.
      const auto label = text::trim(words[++i]);
      if (label.empty()) return usage("run --agent requires a non-empty label");
      // The label is free text and need not be a word parse_agent knows. It is trimmed and
      // lowercased, so " Codex " is stored as "codex".
      run.agent = lower_ascii(label);
    } else if (word == "--env-clean") {
      run.env_clean = true;
    } else if (word == "--env-keep") {
      if (i + 1 == words.size()) return usage("run --env-keep requires a variable name");
      const std::string& name = words[++i];
      if (text::is_blank(name)) return usage("run --env-keep requires a non-empty variable name");
      // Names keep their order, spelling and repeats; the blank test above does not trim what is
      // stored.
      run.env_keep.push_back(name);
    } else {
      return usage(concat({"unknown run option `", word, "`; ", kRunUsage}));
    }
  }
  // Reached when the words run out before a separator, including when there were none.
  return usage(concat({"run requires `--` before the wrapped command; ", kRunUsage}));
}

// The layout is fixed, so positions are checked one by one instead of in a loop: --server, alias,
// `--`, command. `--server fs -- node srv.js` gives alias fs and the command node, srv.js.
CliCommand parse_mcp_proxy_options(const std::vector<std::string>& all_words) {
  const Words words(all_words);
  const auto n = words.size();
  const auto missing_shape = [] {
    return usage(concat({"mcp proxy requires --server <alias> and `--` before the server command; ",
                         kMcpProxyUsage}));
  };
  const auto unknown_option = [](std::string_view word) {
    return usage(concat({"unknown mcp proxy option `", word, "`; ", kMcpProxyUsage}));
  };
  const auto is_remote = [](std::string_view word) {
    return word == "--url" || word == "--header";
  };

  if (n == 0) return missing_shape();
  // Tested ahead of the general option check, which would otherwise call these two words merely
  // unknown and hide the reason for the refusal.
  if (is_remote(words[0])) return usage(std::string(kRemoteProxyRefusal));
  if (words[0] == "--") {
    // A lone `--` lacks the command as well as the alias; the message names the command. With
    // words behind it, the alias is what is missing.
    if (n == 1) return usage("mcp proxy requires a server command after `--`");
    return usage("mcp proxy requires --server <alias> before `--`");
  }
  if (words[0] != "--server") return unknown_option(words[0]);
  if (n == 1) return usage("mcp proxy --server requires an alias");
  if (text::is_blank(words[1])) return usage("mcp proxy --server requires a non-empty alias");
  // Exactly --server and an alias were given. This must come before words[2] is read.
  if (n == 2) return missing_shape();
  const std::string_view third = words[2];
  if (is_remote(third)) return usage(std::string(kRemoteProxyRefusal));
  if (third == "--") {
    if (n == 3) return usage("mcp proxy requires a server command after `--`");
    // At least four words are present at this point, so the server command is not empty.
    return McpProxy{words[1], rest(words, 3)};
  }
  if (third == "--server") {
    // A second --server at the very end is reported as lacking its alias; with a word after it, it
    // is a duplicate.
    if (n == 3) return usage("mcp proxy --server requires an alias");
    return usage("duplicate mcp proxy --server option");
  }
  return unknown_option(third);
}

// Options come in pairs of name and value, in any order, each at most once. The set optionals in
// `tail` record which were seen, and the first problem from the left is the one reported.
CliCommand parse_events_tail_options(const std::vector<std::string>& all_words) {
  const Words words(all_words);
  EventsTail tail;
  // Stepping by two keeps `i` on option names, so a value that looks like an option is still read
  // as a value.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string_view option = words[i];
    // An option without its value is no command at all, whatever the option is.
    if (i + 1 == words.size()) return usage(unknown_command());
    const std::string& value = words[i + 1];
    if (option == "--limit") {
      if (tail.limit) return usage("duplicate events tail limit option");
      const auto limit = text::parse_unsigned_decimal(value);
      // Text that does not parse and zero share one message. `--limit 20` stores 20.
      if (!limit || *limit == 0) {
        return usage("unknown events tail limit `" + value + "`; expected a positive integer");
      }
      tail.limit = *limit;
    } else if (option == "--decision") {
      if (tail.decision) return usage("duplicate events tail decision option");
      // The parse result is stored before it is tested; on failure the whole `tail` is discarded
      // with the return, so the empty field does not leak out.
      tail.decision = event::parse_policy_decision(value);
      if (!tail.decision)
        return usage("unknown events tail decision `" + value + "`; expected allow|log|ask|block");
    } else if (option == "--health") {
      if (tail.health) return usage("duplicate events tail health option");
      tail.health = event::parse_health_state(value);
      if (!tail.health) {
        return usage("unknown events tail health `" + value +
                     "`; expected healthy|degraded|failed");
      }
    } else if (option == "--session") {
      if (tail.session) return usage("duplicate events tail session option");
      // Surrounding blanks are removed before the test, so a value of blanks counts as empty and a
      // padded id is stored without its padding.
      const auto session = text::trim(value);
      if (session.empty())
        return usage("empty events tail session id; expected a non-empty session id");
      tail.session = std::string(session);
    } else if (option == "--integration") {
      if (tail.integration) return usage("duplicate events tail integration option");
      const auto integration = text::trim(value);
      if (integration.empty()) {
        return usage("empty events tail integration; expected a non-empty integration name");
      }
      tail.integration = std::string(integration);
    } else {
      return usage(unknown_command());
    }
  }
  // With no words the loop does not run and the command is returned with every option unset.
  return tail;
}

// Follows the same separator rule as run: `-- ls --json` leaves json false and gives the command
// ls, --json. --json may repeat, --pack may not.
CliCommand parse_policy_test_options(const std::vector<std::string>& all_words) {
  const Words words(all_words);
  PolicyTest test;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") {
      if (i + 1 == words.size()) return usage("policy test requires a command after `--`");
      test.command = rest(words, i + 1);
      return test;
    }
    if (word == "--json") {
      test.json = true;
    } else if (word == "--pack") {
      if (i + 1 == words.size()) return usage("policy test --pack requires a pack name");
      if (test.pack) return usage("duplicate policy test --pack option");
      const std::string& pack = words[++i];
      if (text::is_blank(pack)) return usage("policy test --pack requires a non-empty pack name");
      // Stored as typed, with any surrounding blanks kept; only a wholly blank name is refused.
      test.pack = pack;
    } else {
      return usage(concat({"unknown policy test option `", word, "`; ", kPolicyTestUsage}));
    }
  }
  return usage(concat({"policy test requires `--` before the command; ", kPolicyTestUsage}));
}

// Uses the same word parser as `events tail --decision`, so both options accept the same
// decisions, and adds the error text for this command.
tl::expected<event::PolicyDecision, std::string> parse_policy_rules_decision(
    std::string_view word) {
  if (auto decision = event::parse_policy_decision(word)) return *decision;
  return tl::unexpected(
      concat({"unknown policy rules decision `", word, "`; expected allow|log|ask|block"}));
}

// Success carries no value; callers learn only whether the word was acceptable.
tl::expected<void, std::string> parse_events_export_format(std::string_view word) {
  if (word == "jsonl") return {};
  return tl::unexpected(concat({"unknown events export format `", word, "`; expected jsonl"}));
}

// Turns a failed parse into a message quoting the word as typed. A parsed zero is a success.
tl::expected<std::uint64_t, std::string> parse_events_purge_keep_last(std::string_view word) {
  if (auto count = text::parse_unsigned_decimal(word)) return *count;
  return tl::unexpected(
      concat({"events purge --keep-last expects a non-negative integer, got `", word, "`"}));
}

// Gives an empty string for a UsageError. The words are a label, not a full command line: `init
// --pack x` comes back as "init".
std::string command_words(const CliCommand& command) { return std::visit(Namer{}, command); }

}  // namespace ostrel::cli
