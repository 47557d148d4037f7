// `ostrel policy …`: check, rules, explain, export, import, pack list, pack use and
// test. Each handler returns its whole report (every line ending in a newline) for the
// dispatch to print, or a CommandError whose message main prints; none prints itself.
//
// The active policy is the policy file of RuntimePaths, or the built-in default pack
// when that file is absent. Import and pack use validate first and then replace the
// file atomically, keeping the previous one as "<policy file>.bak".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "commands/command_error.hpp"
#include "commands/launcher.hpp"
#include "model/config.hpp"
#include "model/event.hpp"
#include "model/file_system.hpp"

namespace ostrel::commands {

// The pack directory the command line passes, relative to the working directory.
inline constexpr std::string_view kPackDirectory = "policies/packs";

// "policy check: ok" and the policy's id, version, source, path and rule count. Fails
// with "policy check failed for `{policy file}`: {configuration error}".
tl::expected<std::string, CommandError> run_policy_check_command(const config::RuntimePaths& paths);

// "Ostrel policy rules": every rule in file order, or only those whose decision equals
// `decision` (the count line then reads "{selected} of {total}"). Fails like check,
// with "policy rules failed for …".
tl::expected<std::string, CommandError> run_policy_rules_command(
    const config::RuntimePaths& paths, std::optional<event::PolicyDecision> decision);

// "Ostrel policy rule": the first rule whose id equals `rule_id` byte for byte, with its
// effect, precedence and every condition it states. Fails with "policy explain failed
// for …" or "policy rule `{}` not found; run `ostrel policy rules` to list active rules".
tl::expected<std::string, CommandError> run_policy_explain_command(
    const config::RuntimePaths& paths, const std::string& rule_id);

// The active policy's text: the policy file byte for byte, or the default pack's text
// without leading white space. Fails with "policy export failed for …" or "failed to
// read active policy `{}`: {}".
tl::expected<std::string, CommandError> run_policy_export_command(
    const config::RuntimePaths& paths);

// Reads `source` and imports it through import_policy_input with the path as label.
// Fails with "policy import failed reading `{}`: {}. Check the path and file
// permissions." or the message of import_policy_input.
tl::expected<std::string, CommandError> run_policy_import_command(const config::RuntimePaths& paths,
                                                                  const std::string& source,
                                                                  bool dry_run);

// Validates `policy_text` and, unless `dry_run`, replaces the policy file with it: the
// old file is copied to "<policy file>.bak", the text goes through an exclusively
// created temporary sibling (fsync, rename, directory fsync), and `active_pack` is
// cleared. A failure before the rename leaves the policy file as it was. Returns the
// "Ostrel policy import" report; fails with one message naming the step. The policy
// file is replaced through `files`.
tl::expected<std::string, CommandError> import_policy_input(
    const config::RuntimePaths& paths, std::string_view source_label, std::string_view policy_text,
    bool dry_run, fs::FileSystem& files = fs::real_file_system());

// "Ostrel policy packs": the built-in packs, then the `*.toml` files of `pack_dir`
// sorted by name with their descriptions (or why they cannot be used). Never fails.
std::string run_policy_pack_list_command(const std::filesystem::path& pack_dir);

// Imports the pack `name` (a built-in pack first, else `<pack_dir>/<name>.toml`) and,
// in write mode, records it in `active_pack`. A name that is empty, holds "/" or "\",
// or names no pack fails with "unknown policy pack `{}`.\n\n" and the pack list.
tl::expected<std::string, CommandError> run_policy_pack_use_command(
    const config::RuntimePaths& paths, const std::filesystem::path& pack_dir,
    const std::string& name, bool dry_run);

// The report of `policy test --json`, fields in key order.
struct PolicyTestReport {
  std::string command;
  std::string decision;  // lower case
  std::vector<std::string> matched_rules;
  std::string reason;
  std::string pack;  // "active" or the name given
};

// Evaluates a synthetic shell event whose target is `words` joined by spaces against
// the active policy (or the pack `pack`), recording nothing and running nothing.
// Returns the text report, or with `json` one compact PolicyTestReport line. Fails with
// "policy test requires a command to evaluate", the policy's load or parse error, the
// unknown-pack message, or "policy test failed to serialize JSON: {}".
tl::expected<std::string, CommandError> run_policy_test_command(
    const config::RuntimePaths& paths, const std::filesystem::path& pack_dir,
    const std::optional<std::string>& pack, const std::vector<std::string>& words, bool json);

// Appends "{label}: {items joined by ", "}\n" when `items` is not empty.
void push_string_list(std::string& out, std::string_view label,
                      const std::vector<std::string>& items);

// `policy import` and `policy pack use` as the command line runs them: without
// `dry_run`, authorize_policy_change (with no pack for an import) comes first and its
// refusal is the error, before anything is read or written. `pkexec_program` replaces
// the fixed pkexec path only in tests.
tl::expected<std::string, CommandError> run_authorized_policy_import(
    const config::RuntimePaths& paths, const std::string& source, bool dry_run,
    std::string_view pkexec_program = kPkexecProgram);
tl::expected<std::string, CommandError> run_authorized_policy_pack_use(
    const config::RuntimePaths& paths, const std::filesystem::path& pack_dir,
    const std::string& name, bool dry_run, std::string_view pkexec_program = kPkexecProgram);

}  // namespace ostrel::commands
