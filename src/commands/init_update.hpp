// `ostrel init [--pack <name>]` and `ostrel update`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "commands/command_error.hpp"
#include "commands/launcher.hpp"
#include "model/config.hpp"

namespace ostrel::commands {

// Creates the configuration directory, config.toml and policy.toml where missing and
// reports what it created or kept. Fails with the message of config::init_local_files.
tl::expected<std::string, CommandError> run_init_command(const config::RuntimePaths& paths);

// Plain init without a pack. With one: checks the pack (a dry-run pack use) before
// anything is written, then initialises and switches to the pack. When a policy file
// already existed the switch replaces the user's policy, so it passes the same gate as
// `policy pack use` first (authorize_policy_change); seeding a fresh install needs no
// authorization. `pkexec_program` replaces the fixed pkexec path only in tests. Fails
// with the pack check's, the gate's, init's or the pack switch's message.
tl::expected<std::string, CommandError> run_init_command_with_pack(
    const config::RuntimePaths& paths, const std::filesystem::path& pack_dir,
    const std::optional<std::string>& pack, std::string_view pkexec_program = kPkexecProgram);

// "Ostrel update check" with the version and the telemetry notice. Sends nothing.
std::string run_update_command(const config::RuntimePaths& paths);

}  // namespace ostrel::commands
