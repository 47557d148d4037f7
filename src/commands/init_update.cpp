/*
 * Creates the local files, seeds a policy pack on request, and builds the update report from text
 * and telemetry state. The pack path runs in a fixed order: check the pack, pass the gate if a
 * policy is already there, initialise, then switch. A failure at one step returns at once and
 * skips the later ones.
 */
#include "commands/init_update.hpp"

#include <sys/stat.h>

#include "commands/policy_commands.hpp"
#include "commands/telemetry.hpp"
#include "policy/configured_policy.hpp"

namespace ostrel::commands {

tl::expected<std::string, CommandError> run_init_command(const config::RuntimePaths& paths) {
  auto created = config::init_local_files(paths);
  if (!created) return fail<CommandError>(created.error().message);
  return "Ostrel initialized\nconfig: " +
         std::string(created->config_created ? "created config" : "kept existing config") + " (" +
         paths.config_file.string() + ")\npolicy: " +
         (created->policy_created ? "created default policy" : "kept existing policy") + " (" +
         paths.policy_file.string() + ")\naudit database: " + paths.audit_db.string() +
         "\nClaude Code hook status: run `ostrel hook claude-code status`\n"
         "Coverage: local policy affects supported events routed through configured Ostrel hooks "
         "only.\n";
}

tl::expected<std::string, CommandError> run_init_command_with_pack(
    const config::RuntimePaths& paths, const std::filesystem::path& pack_dir,
    const std::optional<std::string>& pack, std::string_view pkexec_program) {
  if (!pack) return run_init_command(paths);

  // Only a failure matters here; the dry-run report is dropped. Checking first means a misspelt
  // pack name ends the command before the user is prompted.
  if (auto checked = run_policy_pack_use_command(paths, pack_dir, *pack, true); !checked) {
    return tl::unexpected(checked.error());
  }
  // Replacing an existing policy may relax it, and the pack may come from whatever
  // checkout the agent works in: the same gate as `policy pack use`.
  struct stat info {};
  // This must come before run_init_command, which writes a default policy when none exists. Looked
  // up afterwards, a fresh install would seem to have a policy to protect and would prompt.
  if (::stat(paths.policy_file.c_str(), &info) == 0) {
    if (auto authorized = authorize_policy_change(*pack, pkexec_program); !authorized) {
      return tl::unexpected(authorized.error());
    }
  }
  auto init = run_init_command(paths);
  if (!init) return init;
  // Init has left a policy file by now, so even a fresh install gets a `.bak` copy, holding the
  // default policy.
  auto switched = run_policy_pack_use_command(paths, pack_dir, *pack, false);
  if (!switched) return switched;
  return *init + "\nSeeded policy pack `" + *pack + "` as the active policy:\n" + *switched;
}

std::string run_update_command(const config::RuntimePaths& paths) {
  return "Ostrel update check\ncurrent version: " + std::string(telemetry::kVersion) +
         "\nupdate check endpoint not yet published; this build cannot check for a newer version "
         "yet\n" +
         telemetry::render_notice(telemetry::effective_state(paths));
}

}  // namespace ostrel::commands
