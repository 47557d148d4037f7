// How commands open the user's audit database.
#pragma once

#include <filesystem>

#include <tl/expected.hpp>

#include "commands/command_error.hpp"
#include "decision/audit.hpp"

namespace ostrel::cli {

// Creates the parent directory of `audit_db` with its missing ancestors, then opens
// (creating and migrating when needed) the store there. Fails with the directory
// error ("failed to create directory `{}`: {}") or "failed to open Ostrel audit store: {}".
tl::expected<audit::AuditStore, commands::CommandError> open_configured_audit_store(
    const std::filesystem::path& audit_db);

}  // namespace ostrel::cli
