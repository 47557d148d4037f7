// `ostrel status` and `ostrel doctor` in their text forms (with --json both print the
// app model instead), and the line builders they share. Both only read, except what
// the protection snapshot's tamper checks write.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "model/config.hpp"
#include "review/command_error.hpp"
#include "review/diagnostics.hpp"

namespace ostrel::commands {

// The `status` report. Never fails: every problem is a line of it.
std::string render_status(const config::RuntimePaths& paths);

// The `doctor` report, ending with the doctor self-test. Fails only when the
// self-test fails, with its error unchanged.
tl::expected<std::string, CommandError> run_doctor_command(const config::RuntimePaths& paths);

// Five lines: the executable, the configuration directory and the three agents'
// settings paths ("not discovered" when absent).
std::string render_diagnostic_paths(const config::RuntimePaths& paths);

// The policy's summary ("ok {id} {version}" or "error ({message})") and its source.
std::pair<std::string, std::string> render_policy_summary(const config::RuntimePaths& paths);

// "loaded", or the corrupt-or-unreadable warning naming the policy file.
std::string render_policy_health_line(const config::RuntimePaths& paths);

// "active policy pack: {name}\n", or the "unknown (…)" line when the policy file or the
// recorded pack is missing.
std::string render_active_pack_line(const config::RuntimePaths& paths);

// The "next: " line for a protected machine without steps, else "repair:" with the
// numbered steps and, unless protected, the uninstall line.
std::string render_repair_section(const ProtectionSnapshot& snapshot);

// The doctor's release integrity line: the running executable's SHA-256 (from
// `sha256sum`, else `shasum -a 256`, found on PATH) against the installer's receipt
// `install-receipt.json` in the configuration directory.
std::string render_release_integrity_line(const config::RuntimePaths& paths);

}  // namespace ostrel::commands
