#include "cli/configured_audit_store.hpp"

namespace ostrel::cli {

tl::expected<audit::AuditStore, commands::CommandError> open_configured_audit_store(
    const std::filesystem::path& audit_db) {
  if (auto parent = audit::create_parent_directories(audit_db); !parent) {
    return fail<commands::CommandError>(parent.error().message);
  }
  auto store = audit::AuditStore::open(audit_db);
  if (!store)
    return fail<commands::CommandError>("failed to open Ostrel audit store: " +
                                        store.error().message);
  return std::move(*store);
}

}  // namespace ostrel::cli
