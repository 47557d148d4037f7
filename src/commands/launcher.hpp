// The authorization launcher: before a command weakens or switches off protection it
// starts ostrel-admin as root through Polkit's pkexec and goes on only when that
// process exits with 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "commands/command_error.hpp"
#include "model/admin_action.hpp"

namespace ostrel::commands {

// pkexec is started by this fixed path, never found through PATH: a program placed
// early on PATH that exits 0 would otherwise open the gate without authorization.
inline constexpr std::string_view kPkexecProgram = "/usr/bin/pkexec";
inline constexpr std::string_view kAdminProgram = "/usr/libexec/ostrel/ostrel-admin";

struct AuthorizationInvocation {
  std::string program;            // kPkexecProgram
  std::vector<std::string> args;  // "--disable-internal-agent", kAdminProgram, the action word
  admin::AdministrativeAction action;
};

// The pkexec command line for `action`; cannot fail.
AuthorizationInvocation authorization_invocation(admin::AdministrativeAction action);

// Runs the invocation with all three standard streams inherited (the Polkit dialogue
// and ostrel-admin's output reach the user directly) and waits without a time-out.
// `pkexec_program` replaces kPkexecProgram only in tests.
// Fails with "could not request interactive authorization to {description}; protection
// was not changed: {os error}" when the process cannot be started or waited for (for a
// missing program: "{program} is not installed; install Polkit …"), and
// with "authorization was cancelled or rejected for {description}; protection was not
// changed" for any ending other than exit status 0.
tl::expected<void, CommandError> authorize(admin::AdministrativeAction action,
                                           std::string_view pkexec_program = kPkexecProgram);

// False only for the strict pack, which cannot weaken protection.
bool policy_change_needs_authorization(const std::optional<std::string>& pack_name);

// For a dry run: the line saying that applying the change will ask for authorization
// through `pkexec_program`, and what to install when it is missing; empty when the
// change needs none.
std::string authorization_note(const std::optional<std::string>& pack_name,
                               std::string_view pkexec_program = kPkexecProgram);

// The gate before a policy change: the pack named exactly "strict" only tightens
// protection and passes without a prompt; any other pack, or no pack (an imported
// file), needs authorize(RelaxPolicy).
tl::expected<void, CommandError> authorize_policy_change(
    const std::optional<std::string>& pack_name, std::string_view pkexec_program = kPkexecProgram);

}  // namespace ostrel::commands
