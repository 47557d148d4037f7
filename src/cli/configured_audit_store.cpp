/*
 * Opens the audit database through the guard's own open routine and hands back the store, or a
 * CommandError that takes over the failure's message.
 */
#include "cli/configured_audit_store.hpp"

#include "decision/guard_core.hpp"

namespace ostrel::cli {

tl::expected<audit::AuditStore, commands::CommandError> open_configured_audit_store(
    const std::filesystem::path& audit_db) {
  auto store = decision::open_guard_store(audit_db, "failed to open Ostrel audit store: ");
  if (!store) return fail<commands::CommandError>(std::move(store.error().message));
  return std::move(*store);
}

}  // namespace ostrel::cli
