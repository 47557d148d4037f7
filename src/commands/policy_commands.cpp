/*
 * Reports on, tests, exports and replaces the policy that Ostrel evaluates events against. The
 * reading commands load it through load_active and share one heading. Each replacement passes
 * through import_policy_input, which parses the text before replace_policy_file touches the disk;
 * choosing a pack is an import followed by recording its name. The run_authorized_ functions put
 * the authorization gate in front of the plain ones, which do not ask by themselves. `policy test`
 * evaluates an invented event and never runs the command it is given.
 */
#include "commands/policy_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "model/clock.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"
#include "policy/configured_policy.hpp"
#include "policy/evaluation.hpp"
#include "policy/policy.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::commands {
namespace {

namespace stdfs = std::filesystem;
using config::ConfiguredPolicy;
using config::RuntimePaths;
using event::PolicyDecision;
using policy::BuiltInPolicyPack;
using policy::Policy;

constexpr std::string_view kScopeLine =
    "scope: This explains deterministic local policy only. It is not whole-machine or "
    "unsupported-agent "
    "enforcement.\n";

std::string backticked(std::string_view text) { return "`" + std::string(text) + "`"; }

std::string source_words(const ConfiguredPolicy& loaded) {
  return loaded.used_bundled_default ? "bundled default fallback; no local policy file found"
                                     : "local policy file";
}

// The active policy, its failure worded "policy {verb} failed for `{path}`: {cause}".
tl::expected<ConfiguredPolicy, CommandError> load_active(const RuntimePaths& paths,
                                                         std::string_view verb) {
  auto loaded = config::load_configured_policy(paths);
  if (!loaded) {
    return fail<CommandError>("policy " + std::string(verb) + " failed for " +
                              backticked(paths.policy_file.string()) + ": " +
                              loaded.error().message);
  }
  // The return type has a different error type, so the value is moved out explicitly; returning
  // `*loaded` would copy the whole policy.
  return std::move(*loaded);
}

// "policy: {id} {version}\nsource: …\npath: …\n", the heading shared by the reports.
std::string policy_lines(const ConfiguredPolicy& loaded) {
  return "policy: " + loaded.policy.id + " " + loaded.policy.version +
         "\nsource: " + source_words(loaded) + "\npath: " + loaded.path.string() + "\n";
}

// The switch has no default, so a compiler can warn when a new decision lacks a text. The empty
// result is reached only by a value outside the enumeration.
std::string_view effect_text(PolicyDecision decision) {
  switch (decision) {
    case PolicyDecision::Allow:
      return "allow without approval when no matching block or ask rule takes precedence";
    case PolicyDecision::Log:
      return "allow and write a local audit event where logging is healthy";
    case PolicyDecision::Ask:
      return "ask before execution where the supported integration exposes an approval-capable "
             "pre-action boundary";
    case PolicyDecision::Block:
      return "deny before execution where the supported integration exposes a block-capable "
             "pre-action boundary";
  }
  return "";
}

// These summaries are written by hand and not read from the packs, so a change to a built-in
// pack's rules must be repeated here. Pack files differ: their listing uses the description in
// their own TOML.
std::string_view pack_listing(BuiltInPolicyPack pack) {
  switch (pack) {
    case BuiltInPolicyPack::LocalDefault:
      return "balanced default: blocks catastrophic deletes and Ostrel self-modification, asks on "
             "secret reads, "
             "sensitive egress, repository-destructive commands, out-of-workspace writes, and "
             "risky MCP calls, "
             "logs the rest";
    case BuiltInPolicyPack::Strict:
      return "most prompts: blocks out-of-workspace writes and catastrophic deletes, asks before "
             "shell commands, "
             "network requests, secret reads, and MCP calls, logs routine reads and writes";
    case BuiltInPolicyPack::Quiet:
      return "fewer prompts: blocks catastrophic deletes and Ostrel self-modification, asks on "
             "secret reads, "
             "sensitive egress, and repository-destructive commands, logs everything else "
             "including MCP calls";
  }
  return "";
}

// A built-in pack's text as it is imported or exported: without leading white space.
std::string_view builtin_text(BuiltInPolicyPack pack) {
  // Import and export share this so that they agree: exporting the bundled fallback gives the same
  // bytes that importing the local default pack writes.
  return text::trim_start(policy::pack_text(pack));
}

// `<dir>/<name>.toml` when the name can name a pack file and that is a regular file
// (symbolic links followed). Names with a path separator never leave the directory.
std::optional<stdfs::path> pack_file(const stdfs::path& dir, const std::string& name) {
  // "../other" and "a\b" are refused. ".." has no separator and passes, but it becomes `...toml`,
  // which is still a name inside the directory.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return std::nullopt;
  stdfs::path file = dir / (name + ".toml");
  struct stat info {};
  // A missing file, a directory and a failed lookup all give the same empty result, which the
  // callers report as an unknown pack.
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return file;
}

// The error carries the full pack listing, so building it reads and parses the files in `dir`
// again.
CommandError unknown_pack(const stdfs::path& dir, const std::string& name) {
  return CommandError("unknown policy pack " + backticked(name) + ".\n\n" +
                      run_policy_pack_list_command(dir));
}

// The file as text: its bytes, or the system error text (or the invalid-UTF-8 text).
tl::expected<std::string, std::string> read_text(const stdfs::path& path) {
  // Both failures become plain text without a path, which leaves each caller to add its own
  // wording and file name.
  auto bytes = fs::read_file(path);
  if (!bytes) return tl::unexpected(os_error_text(bytes.error().code));
  if (!text::is_valid_utf8(*bytes)) return tl::unexpected(std::string(kInvalidUtf8Text));
  return std::move(*bytes);
}

std::uint64_t unix_nanos() {
  return clock::unix_nanos();
}

// Writes an imported policy in place of `destination_path`: copies the current file to
// `<destination>.bak`, then replaces it atomically. Returns the backup text for the report.
tl::expected<std::string, CommandError> replace_policy_file(fs::FileSystem& files,
                                                            const stdfs::path& destination_path,
                                                            std::string_view policy_text) {
  const std::string destination = destination_path.string();
  // This comes first because the backup and the temporary file are both created in the
  // destination's directory.
  if (auto parent = config::ensure_parent_dir(destination_path); !parent) {
    return fail<CommandError>(parent.error().message);
  }

  std::string backup_text = "none (no existing policy to replace)";
  struct stat info {};
  if (::stat(destination.c_str(), &info) == 0) {
    const std::string backup = destination + ".bak";
    std::error_code error;
    stdfs::copy_file(destination, backup, stdfs::copy_options::overwrite_existing, error);
    // A failed backup stops the import while the active policy is still untouched. There is a
    // single backup that each import overwrites: starting from policy P, importing A saves P, and
    // importing B then saves A, so P is gone.
    if (error) {
      return fail<CommandError>("policy import failed backing up " + backticked(destination) +
                                " to " + backticked(backup) + ": " + os_error_text(error.value()));
    }
    backup_text = "previous policy saved to " + backup;
  }

  // A fresh sibling name per attempt: exclusive creation never opens (or follows) a file
  // someone else placed there, and a taken name is skipped rather than removed.
  const std::string stem =
      destination + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(unix_nanos()) + ".";
  // Owner-only whatever the umask, like the policy file init writes.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // With process 4211 and clock value 987, the first try is `policy.toml.tmp.4211.987.0` and the
    // second ends in `.1`. The file sits beside the destination so that the final rename stays
    // within one file system, which an atomic replacement needs.
    const std::string temp = stem + std::to_string(attempt);
    auto replaced = fs::replace_file(files, destination_path, temp, policy_text, 0600,
                                     std::nullopt, fs::LeftoverTemp::Keep);
    if (replaced) return backup_text;
    const std::string cause = os_error_text(replaced.error().code);
    switch (replaced.error().step) {
      case fs::ReplaceStep::RemoveLeftover:
      case fs::ReplaceStep::CreateTemp:
        // Only a taken name is worth another try, and `continue` moves the loop to the next
        // number. Any other error would meet the next name as well, so it ends the import. After
        // 100 taken names the message below the loop is returned.
        if (replaced.error().code == EEXIST) continue;
        return fail<CommandError>("policy import failed creating temporary policy " +
                                  backticked(temp) + ": " + cause);
      case fs::ReplaceStep::WriteTemp:
        return fail<CommandError>("policy import failed writing temporary policy " +
                                  backticked(temp) + ": " + cause);
      case fs::ReplaceStep::SyncTemp:
        return fail<CommandError>("policy import failed syncing temporary policy " +
                                  backticked(temp) + ": " + cause);
      case fs::ReplaceStep::Rename:
        return fail<CommandError>("policy import failed replacing " + backticked(destination) +
                                  " with " + backticked(temp) + ": " + cause);
    }
  }
  return fail<CommandError>("policy import failed creating a unique temporary policy next to " +
                            backticked(destination));
}

// The working directory for the test event: canonical when possible, as text.
std::string test_workspace() {
  std::error_code error;
  const stdfs::path cwd = stdfs::current_path(error);
  if (error) return "(unknown)";
  const stdfs::path canonical = stdfs::canonical(cwd, error);
  // canonical() sets `error` anew, so at this point it tells only whether resolving worked; if
  // not, the plain working directory is used. The conversion is needed because the bytes of a path
  // need not be valid UTF-8.
  return text::to_utf8_lossy((error ? cwd : canonical).string());
}

event::CanonicalEvent test_event(std::string command) {
  event::CanonicalEvent event;
  event.schema_version = 1;
  // The id and the timestamp are fixed, so the same command in the same directory gives the same
  // event on each run.
  event.event_id = "policy-test:dry-run";
  event.timestamp = "0";
  event.agent_kind = "policy-test";
  event.integration = "policy_test";
  event.session_id = "policy-test";
  event.workspace = test_workspace();
  event.action_type = event::ActionType::ShellCommand;
  event.tool_name = "policy test";
  event.target = std::move(command);
  // Ask and block decisions can be downgraded where coverage cannot enforce them. The event
  // therefore claims block coverage and a healthy state, so that the test shows what the rules ask
  // for.
  event.coverage_level = event::CoverageLevel::Block;
  event.health_state = event::HealthState::Healthy;
  event.raw_payload_redacted = true;
  return event;
}

// The policy that `policy test` evaluates against, with its report label.
tl::expected<std::pair<Policy, std::string>, CommandError> test_policy(
    const RuntimePaths& paths, const stdfs::path& pack_dir,
    const std::optional<std::string>& pack) {
  // Without a pack the active policy is used and labelled "active"; otherwise the label is the
  // pack name as it was typed.
  if (!pack) {
    auto loaded = config::load_configured_policy(paths);
    if (!loaded)
      return fail<CommandError>("policy test failed to load the active policy: " +
                                loaded.error().message);
    return std::pair{std::move(loaded->policy), std::string("active")};
  }
  // Built-in names are tried before pack files, in the same order as in
  // run_policy_pack_use_command. Keep the two alike, or a test would judge a different pack from
  // the one that would be installed.
  if (const auto builtin = policy::pack_from_word(*pack))
    return std::pair{policy::pack_policy(*builtin), *pack};
  const auto file = pack_file(pack_dir, *pack);
  if (!file) return tl::unexpected(unknown_pack(pack_dir, *pack));
  auto text = read_text(*file);
  if (!text)
    return fail<CommandError>("policy test failed to read pack " + backticked(file->string()) +
                              ": " + text.error());
  auto loaded = policy::load_policy_toml(*text);
  if (!loaded)
    return fail<CommandError>("policy test failed to parse pack " + backticked(*pack) + ": " +
                              loaded.error().message);
  return std::pair{std::move(*loaded), *pack};
}

std::string upper_ascii(std::string_view word) {
  // Works on ASCII letters alone, whatever the locale: "ask" becomes "ASK" because 'a' (97) minus
  // 32 is 'A' (65). Other bytes pass unchanged.
  std::string out(word);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; });
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes in front of each item but the first, so {"a", "b"} gives "a, b", and an
    // empty list gives an empty string.
    if (i != 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace

void push_string_list(std::string& out, std::string_view label,
                      const std::vector<std::string>& items) {
  // An empty list must add nothing, not even its label: run_policy_explain_command takes empty
  // output to mean that the rule has no conditions.
  if (items.empty()) return;
  out += label;
  out += ": ";
  out += join(items, ", ");
  out += '\n';
}

tl::expected<std::string, CommandError> run_policy_check_command(const RuntimePaths& paths) {
  // Loading is the check itself, so a policy that does not load returns here with the cause.
  auto loaded = load_active(paths, "check");
  if (!loaded) return tl::unexpected(loaded.error());
  return "policy check: ok\n" + policy_lines(*loaded) +
         "rules: " + std::to_string(loaded->policy.rules.size()) + "\n";
}

tl::expected<std::string, CommandError> run_policy_rules_command(
    const RuntimePaths& paths, std::optional<PolicyDecision> decision) {
  auto loaded = load_active(paths, "rules");
  if (!loaded) return tl::unexpected(loaded.error());
  const auto& rules = loaded->policy.rules;

  // The rule lines are gathered first because the number selected is printed above them.
  std::string lines;
  std::size_t selected = 0;
  for (const auto& rule : rules) {
    if (decision && rule.decision != *decision) continue;
    ++selected;
    lines += "- " + rule.id + " decision=" + std::string(event::to_word(rule.decision)) +
             " enabled=" + (rule.enabled ? "true" : "false") + " - " + rule.description + "\n";
  }
  // With 10 rules of which 2 block, a block filter gives "2 of 10" and no filter gives "10".
  // Disabled rules are counted too.
  const std::string count = decision
                                ? std::to_string(selected) + " of " + std::to_string(rules.size())
                                : std::to_string(rules.size());

  std::string out = "Ostrel policy rules\n" + policy_lines(*loaded) + "rules: " + count + "\n";
  if (decision) out += "filter: decision=" + std::string(event::to_word(*decision)) + "\n";
  return out + lines;
}

tl::expected<std::string, CommandError> run_policy_explain_command(const RuntimePaths& paths,
                                                                   const std::string& rule_id) {
  auto loaded = load_active(paths, "explain");
  if (!loaded) return tl::unexpected(loaded.error());
  // `rules`, and later `rule` and `when`, refer into `loaded`, which has to stay alive and unmoved
  // until the report is built.
  const auto& rules = loaded->policy.rules;
  const auto found = std::find_if(rules.begin(), rules.end(),
                                  [&](const auto& rule) { return rule.id == rule_id; });
  if (found == rules.end()) {
    return fail<CommandError>("policy rule " + backticked(rule_id) +
                              " not found; run `ostrel policy rules` to list active rules");
  }
  const policy::PolicyRule& rule = *found;

  std::string out = "Ostrel policy rule\n" + policy_lines(*loaded) + "rule: " + rule.id +
                    "\ndecision: " + std::string(event::to_word(rule.decision)) +
                    "\nenabled: " + (rule.enabled ? "true" : "false") +
                    "\neffect: " + std::string(effect_text(rule.decision)) +
                    "\ndescription: " + rule.description + "\nreason: " + rule.reason + "\n";
  if (rule.recommendation) out += "recommendation: " + *rule.recommendation + "\n";
  out += "precedence: block > ask > allow > log when multiple enabled rules match\n";
  out +=
      "matching: all populated when.* conditions must match; most list values are alternatives, "
      "while "
      "*_all/token/tag lists require every listed value\n";

  const policy::RuleCondition& when = rule.condition;
  // Conditions are collected apart from the report so that an empty string can stand for "none
  // stated". A new field in RuleCondition needs a line here, or a rule using only that field would
  // be shown as matching always.
  std::string conditions;
  if (when.action) conditions += "when.action: " + std::string(event::to_word(*when.action)) + "\n";
  push_string_list(conditions, "when.tool_names", when.tool_names);
  push_string_list(conditions, "when.path_globs", when.path_globs);
  push_string_list(conditions, "when.target_hosts", when.target_hosts);
  push_string_list(conditions, "when.command_contains", when.command_contains);
  push_string_list(conditions, "when.command_contains_all", when.command_contains_all);
  push_string_list(conditions, "when.command_tokens", when.command_tokens);
  push_string_list(conditions, "when.risk_tags", when.risk_tags);
  push_string_list(conditions, "when.integrations", when.integrations);
  if (when.workspace_relation) {
    conditions +=
        "when.workspace_relation: " + std::string(policy::to_word(*when.workspace_relation)) + "\n";
  }
  push_string_list(conditions, "when.mcp_servers", when.mcp_servers);
  push_string_list(conditions, "when.mcp_tools", when.mcp_tools);
  // These four take part in matching too; without their lines a rule that states only
  // them would read as matching always.
  push_string_list(conditions, "when.path_not_globs", when.path_not_globs);
  push_string_list(conditions, "when.network_host_in", when.network_host_in);
  push_string_list(conditions, "when.network_host_suffix", when.network_host_suffix);
  std::vector<std::string> ports;
  // Ports are numbers, so they are turned into text to share the list printer: 80 and 443 give
  // `when.network_port_in: 80, 443`.
  for (const auto port : when.network_port_in) ports.push_back(std::to_string(port));
  push_string_list(conditions, "when.network_port_in", ports);
  out += conditions.empty() ? "when: always\n" : conditions;

  out +=
      "coverage: desired ask/block decisions can downgrade when integration coverage cannot "
      "enforce before "
      "execution\n";
  out += kScopeLine;
  return out;
}

tl::expected<std::string, CommandError> run_policy_export_command(const RuntimePaths& paths) {
  auto loaded = load_active(paths, "export");
  if (!loaded) return tl::unexpected(loaded.error());
  // With the fallback in use there is no local policy file to read, so the embedded text is
  // returned instead.
  if (loaded->used_bundled_default)
    return std::string(builtin_text(BuiltInPolicyPack::LocalDefault));
  // The file's own bytes are returned, not a rendering of the parsed policy, so TOML comments and
  // layout survive. Loading it first means that a policy which does not parse is not exported.
  auto bytes = fs::read_file(loaded->path);
  if (!bytes) {
    return fail<CommandError>("failed to read active policy " + backticked(loaded->path.string()) +
                              ": " + os_error_text(bytes.error().code));
  }
  return std::move(*bytes);
}

tl::expected<std::string, CommandError> run_policy_import_command(const RuntimePaths& paths,
                                                                  const std::string& source,
                                                                  bool dry_run) {
  auto text = read_text(source);
  if (!text) {
    return fail<CommandError>("policy import failed reading " + backticked(source) + ": " +
                              text.error() + ". Check the path and file permissions.");
  }
  // The path serves only as a label from here on. The text already read is what gets validated and
  // written, so the file is not opened a second time.
  return import_policy_input(paths, source, *text, dry_run);
}

tl::expected<std::string, CommandError> import_policy_input(const RuntimePaths& paths,
                                                            std::string_view source_label,
                                                            std::string_view policy_text,
                                                            bool dry_run, fs::FileSystem& files) {
  // Parsing comes before any write and runs in a dry run as well, so both modes reject the same
  // input. The parsed policy only feeds the report; what is written is `policy_text` as it was
  // given.
  auto imported = policy::load_policy_toml(policy_text);
  if (!imported) {
    return fail<CommandError>(
        "policy import validation failed for " + backticked(source_label) + ": " +
        imported.error().message +
        ". Fix the TOML and rule definitions, then retry with `--dry-run` first.");
  }
  const stdfs::path& destination = paths.policy_file;

  // These three start with the dry-run wording, and write mode replaces all of them, but only once
  // the new file is in place.
  std::string mode = "dry-run";
  std::string backup = "none (dry-run; active policy not changed)";
  std::string result = "valid; active policy not changed";
  if (!dry_run) {
    auto replaced = replace_policy_file(files, destination, policy_text);
    // On failure the active pack record is left alone, since the previous policy is still the one
    // in force.
    if (!replaced) return tl::unexpected(replaced.error());
    // The file no longer holds the pack that active_pack named.
    config::clear_active_pack(paths);
    mode = "write";
    backup = std::move(*replaced);
    result = "imported to " + destination.string();
  }
  return "Ostrel policy import\nmode: " + mode + "\nsource: " + std::string(source_label) +
         "\ndestination: " + destination.string() + "\npolicy: " + imported->id + " " +
         imported->version + "\nrules: " + std::to_string(imported->rules.size()) +
         "\nbackup: " + backup + "\nresult: " + result +
         "\nscope: Local policy import affects supported events routed through configured Ostrel "
         "hooks only. It "
         "is not whole-machine or unsupported-agent enforcement.\n";
}

std::string run_policy_pack_list_command(const stdfs::path& pack_dir) {
  std::string out =
      "Ostrel policy packs\n\nbuilt-in packs (embedded in the binary, available from any "
      "directory):\n";
  for (const auto pack : policy::kBuiltInPolicyPacks) {
    out +=
        "  " + std::string(policy::pack_word(pack)) + ": " + std::string(pack_listing(pack)) + "\n";
  }
  out += "\npack files (looked up in " + backticked(pack_dir.string()) +
         " relative to the current directory):\n";

  std::vector<stdfs::path> files;
  std::error_code error;
  stdfs::directory_iterator entries(pack_dir, error);
  // The error_code forms keep a missing or unreadable directory from throwing. `error` is tested
  // before the iterator is compared, so a failed open or step ends the loop at once.
  for (; !error && entries != stdfs::directory_iterator(); entries.increment(error)) {
    const stdfs::path& file = entries->path();
    // The stem is printed as the pack's name, so files whose stem is not valid UTF-8 are left out.
    if (file.extension() == ".toml" && text::is_valid_utf8(file.stem().string()))
      files.push_back(file);
  }
  if (error) {
    return out + "  none: " + backticked(pack_dir.string()) +
           " does not exist here. Pack files ship with the repository; run from a checkout, or use "
           "`ostrel policy "
           "import <path>` with a pack file you have. Built-in packs work regardless.\n";
  }

  std::vector<std::pair<std::string, std::string>> packs;
  for (const auto& file : files) {
    std::string description;
    // A file that cannot be read or parsed keeps its place in the list with the reason as its
    // description, so one bad pack does not hide the others. `text` stays in scope through the
    // whole else-if chain, which is how the next branch can parse it.
    if (auto text = read_text(file); !text) {
      description = "(unreadable pack file: " + text.error() + ")";
    } else if (auto loaded = policy::load_policy_toml(*text); !loaded) {
      description = "(invalid pack file, will not import: " + loaded.error().message + ")";
    } else if (loaded->description && !text::is_blank(*loaded->description)) {
      description = *loaded->description;
    } else {
      description = "(no description in pack file)";
    }
    packs.emplace_back(file.stem().string(), std::move(description));
  }
  // Directory order is unspecified; sorting the pairs by name gives the same listing each time.
  std::sort(packs.begin(), packs.end());
  if (packs.empty()) return out + "  none found\n";
  for (const auto& [name, description] : packs) out += "  " + name + ": " + description + "\n";
  return out;
}

tl::expected<std::string, CommandError> run_policy_pack_use_command(const RuntimePaths& paths,
                                                                    const stdfs::path& pack_dir,
                                                                    const std::string& name,
                                                                    bool dry_run) {
  // Starts as an empty success that is never returned: both import branches overwrite it, and the
  // last branch returns an error.
  tl::expected<std::string, CommandError> imported;
  // Built-in packs win over a pack file of the same name in the working directory.
  if (const auto builtin = policy::pack_from_word(name)) {
    // The gate lets "strict" pass on its name alone, so the built-in lookup has to stay ahead of
    // the file lookup. Otherwise a file called `strict.toml` could take that name and be imported
    // without a prompt.
    imported = import_policy_input(paths, "built-in pack " + backticked(name),
                                   builtin_text(*builtin), dry_run);
  } else if (const auto file = pack_file(pack_dir, name)) {
    imported = run_policy_import_command(paths, file->string(), dry_run);
  } else {
    return tl::unexpected(unknown_pack(pack_dir, name));
  }
  // This has to follow the import, because import_policy_input clears the active pack after a
  // write and would wipe a name recorded earlier. A dry run or a failed import records nothing.
  if (imported && !dry_run) config::record_active_pack(paths, name);
  return imported;
}

tl::expected<std::string, CommandError> run_policy_test_command(
    const RuntimePaths& paths, const stdfs::path& pack_dir, const std::optional<std::string>& pack,
    const std::vector<std::string>& words, bool json) {
  if (words.empty()) return fail<CommandError>("policy test requires a command to evaluate");
  auto chosen = test_policy(paths, pack_dir, pack);
  if (!chosen) return tl::unexpected(chosen.error());
  const auto& [policy, label] = *chosen;

  // Words are joined with single spaces, so `rm`, `-rf` and `build` become "rm -rf build". Shell
  // quoting is not restored: one argument holding "a b" looks the same as two.
  const std::string command = join(words, " ");
  // The markers are resolved from `paths`, so the outcome can depend on the local setup as well as
  // on the chosen pack.
  const auto evaluation = policy::evaluate_event_with_protected_paths(
      policy, test_event(command), protected_paths::resolve_protected_path_markers(paths));
  const std::string_view decision = event::to_word(evaluation.effective_decision);

  if (json) {
    const PolicyTestReport report{command, std::string(decision), evaluation.matched_rule_ids,
                                  evaluation.reason, label};
    // The ordered type keeps the keys as inserted; the plain one would sort them and put "pack"
    // before "reason".
    nlohmann::ordered_json document;
    document["command"] = report.command;
    document["decision"] = report.decision;
    document["matched_rules"] = report.matched_rules;
    document["reason"] = report.reason;
    document["pack"] = report.pack;
    try {
      // dump() throws when a string is not valid UTF-8, which can happen because the command words
      // are not checked here. Catching it turns that into an ordinary command error.
      return document.dump() + "\n";
    } catch (const nlohmann::json::exception& error) {
      return fail<CommandError>(std::string("policy test failed to serialize JSON: ") +
                                error.what());
    }
  }
  // Only the text report spells out the case of no match; in JSON it is an empty `matched_rules`
  // array.
  const std::string matched = evaluation.matched_rule_ids.empty()
                                  ? "(none; default log decision)"
                                  : join(evaluation.matched_rule_ids, ", ");
  return "Ostrel policy test (dry-run)\ncommand: " + command + "\npolicy: " + label +
         "\ndecision: " + upper_ascii(decision) + "\nmatched rules: " + matched +
         "\nreason: " + evaluation.reason +
         "\nnote: dry-run only. This evaluates hook-routed policy and did not run the command. It "
         "is not a "
         "whole-machine check.\n";
}

tl::expected<std::string, CommandError> run_authorized_policy_import(
    const RuntimePaths& paths, const std::string& source, bool dry_run,
    std::string_view pkexec_program) {
  if (!dry_run) {
    // An imported file has no pack name, so it always needs authorization, even if its text equals
    // the strict pack. Consent comes before the source is read, so a refusal leaves everything as
    // it was.
    if (auto authorized = authorize_policy_change(std::nullopt, pkexec_program); !authorized) {
      return tl::unexpected(authorized.error());
    }
  }
  auto report = run_policy_import_command(paths, source, dry_run);
  // A dry run never prompts; it only adds the note, and only to a report that succeeded.
  if (report && dry_run) *report += authorization_note(std::nullopt, pkexec_program);
  return report;
}

tl::expected<std::string, CommandError> run_authorized_policy_pack_use(
    const RuntimePaths& paths, const stdfs::path& pack_dir, const std::string& name, bool dry_run,
    std::string_view pkexec_program) {
  if (!dry_run) {
    // The name decides: "strict" goes through without a prompt, while "quiet" or the name of a
    // pack file asks first.
    if (auto authorized = authorize_policy_change(name, pkexec_program); !authorized) {
      return tl::unexpected(authorized.error());
    }
  }
  auto report = run_policy_pack_use_command(paths, pack_dir, name, dry_run);
  // For "strict" the note is empty, so the report stays as it is.
  if (report && dry_run) *report += authorization_note(name, pkexec_program);
  return report;
}

}  // namespace ostrel::commands
