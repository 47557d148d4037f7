// Evidence that the audit record was erased or swapped: a marker outside the database,
// in the configuration directory, names the store (its identity, StoreIdentity) that
// this configuration writes to. A check that finds the database missing or carrying
// another id writes one tamper event into the store it finds and keeps the loss in the
// marker until the user acknowledges it. Evidence only, not protection: a same-user
// process can delete or edit the marker as well as the database, and with both gone
// the next run looks like the first one.
//
// Runs on the caller's thread; the marker is replaced whole (no lock): two processes
// checking at once may both record the same loss.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "decision/audit.hpp"
#include "model/config.hpp"

namespace ostrel::audit {

// The marker's name in the configuration directory.
inline constexpr std::string_view kStoreMarkerFileName = "audit-store.toml";

// A store that was lost or replaced, until acknowledged.
struct RecordLoss {
  StoreIdentity lost;            // the store the marker named
  std::int64_t detected_at = 0;  // Unix seconds of the check that found it
  bool database_missing = false;  // the database was missing or empty (else another store)

  friend bool operator==(const RecordLoss&, const RecordLoss&) = default;
};

struct StoreMarker {
  std::string audit_db;  // the database path the marker speaks for, as the run resolved it
  StoreIdentity store;
  std::optional<RecordLoss> unacknowledged_loss;  // the earliest loss not yet acknowledged

  friend bool operator==(const StoreMarker&, const StoreMarker&) = default;
};

// The marker in `config_dir`; nothing when it is missing or not one this code wrote.
std::optional<StoreMarker> read_store_marker(const std::filesystem::path& config_dir);

// The marker's TOML text.
std::string render_store_marker(const StoreMarker& marker);

// Replaces the marker (owner-only), creating `config_dir` 0700 when missing. Fails with
// "failed to write `{}`: {}" naming the marker.
tl::expected<void, AuditError> write_store_marker(const std::filesystem::path& config_dir,
                                                  const StoreMarker& marker);

// What the loss's tamper event and the review surfaces say: that the record kept since
// the lost store's creation was lost or replaced, when that was found, and that this is
// evidence only.
std::string record_loss_warning(const RecordLoss& loss);

// Compares the open `store` (opened at `paths.audit_db`) with the marker. No marker, one
// that cannot be read, or one for another database path: the marker is written for this
// store. The marker's store: nothing. Another store: one tamper event (one per lost
// store) is written into `store`, and the marker names this store and keeps the
// earliest unacknowledged loss.
// The common case reads the marker and compares it whole. Failures are ignored: the
// check is evidence and never stops the caller.
void check_store_identity(AuditStore& store, const config::RuntimePaths& paths);

// The check for a review surface, which must not leave a database where none was: opens
// the store when the database exists, or when the marker says one existed (creating it
// then, so that the loss is recorded), and checks it. Never fails.
void check_store_record(const config::RuntimePaths& paths);

// Clears the unacknowledged loss and returns it; nothing when there is none. Fails with
// write_store_marker's message.
tl::expected<std::optional<RecordLoss>, AuditError> acknowledge_record_loss(
    const std::filesystem::path& config_dir);

}  // namespace ostrel::audit
