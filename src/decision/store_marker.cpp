#include "decision/store_marker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "model/clock.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/stored_time.hpp"
#include "model/text.hpp"

namespace ostrel::audit {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kEvidenceNote =
    "; evidence only, not tamper-proof - a same-user attacker could delete this check's "
    "marker too";

stdfs::path marker_path(const stdfs::path& config_dir) { return config_dir / kStoreMarkerFileName; }

std::optional<StoreIdentity> read_identity(const toml::table& table) {
  const auto* id = table.get_as<std::string>("store_id");
  const auto* created_at = table.get_as<std::int64_t>("created_at");
  if (id == nullptr || created_at == nullptr) return std::nullopt;
  return StoreIdentity{id->get(), created_at->get()};
}

std::optional<StoreMarker> parse_store_marker(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  const auto* audit_db = document.get_as<std::string>("audit_db");
  auto store = read_identity(document);
  if (audit_db == nullptr || !store) return std::nullopt;
  StoreMarker marker{audit_db->get(), std::move(*store), std::nullopt};
  if (const toml::node* node = document.get("unacknowledged_loss")) {
    const toml::table* loss = node->as_table();
    if (loss == nullptr) return std::nullopt;
    auto lost = read_identity(*loss);
    const auto* detected_at = loss->get_as<std::int64_t>("detected_at");
    const auto* missing = loss->get_as<bool>("database_missing");
    if (!lost || detected_at == nullptr || missing == nullptr) return std::nullopt;
    marker.unacknowledged_loss = RecordLoss{std::move(*lost), detected_at->get(), missing->get()};
  }
  return marker;
}

std::string since_text(std::int64_t seconds) {
  return config::humanize_stored_timestamp(std::to_string(seconds));
}

// One tamper event in the store that stands where the lost one was; a failure is
// swallowed, the marker still keeps the loss. The id names the lost store, so a check
// that could not rewrite the marker (a read-only configuration directory) finds the
// event already there instead of adding one on every call.
void record_loss_event(AuditStore& store, const config::RuntimePaths& paths,
                       const RecordLoss& loss) {
  const std::string id = "ostrel:tamper:audit_store:" + loss.lost.store_id;
  if (auto found = store.get_event(id); !found || *found) return;
  // Healthy like the hook fingerprints' events: the degraded state lasts until the
  // user acknowledges the loss (kept in the marker), not as long as this row.
  (void)store.insert_event(tamper_record(
      {id, std::to_string(loss.detected_at), "audit_store",
       text::to_utf8_lossy(paths.config_dir.native()), "audit_store:" + loss.lost.store_id,
       record_loss_warning(loss),
       "tamper evidence only; a same-user attacker can also delete the local store marker"}));
}

}  // namespace

std::optional<StoreMarker> read_store_marker(const stdfs::path& config_dir) {
  if (config_dir.empty()) return std::nullopt;
  const auto bytes = fs::read_file(marker_path(config_dir));
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return parse_store_marker(*bytes);
}

std::string render_store_marker(const StoreMarker& marker) {
  std::string out =
      "# The audit store this configuration writes to; evidence only, not tamper-proof.\n"
      "audit_db = " +
      config::toml_basic_string(marker.audit_db) +
      "\nstore_id = " + config::toml_basic_string(marker.store.store_id) +
      "\ncreated_at = " + std::to_string(marker.store.created_at) + "\n";
  if (const auto& loss = marker.unacknowledged_loss) {
    out += "\n[unacknowledged_loss]\nstore_id = " + config::toml_basic_string(loss->lost.store_id) +
           "\ncreated_at = " + std::to_string(loss->lost.created_at) +
           "\ndetected_at = " + std::to_string(loss->detected_at) +
           "\ndatabase_missing = " + (loss->database_missing ? "true" : "false") + "\n";
  }
  return out;
}

tl::expected<void, AuditError> write_store_marker(const stdfs::path& config_dir,
                                                  const StoreMarker& marker) {
  const stdfs::path path = marker_path(config_dir);
  const auto failed = [&](int code) {
    return fail<AuditError>("failed to write `" + path.string() + "`: " + os_error_text(code));
  };
  if (auto made = fs::create_private_directories(config_dir); !made) {
    return failed(made.error().code);
  }
  // A name of this process's own: two checks writing at once never share a file.
  stdfs::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  if (auto written = fs::replace_atomically(path, temp, render_store_marker(marker), 0600);
      !written) {
    return failed(written.error().code);
  }
  return {};
}

std::string record_loss_warning(const RecordLoss& loss) {
  return "audit record kept since " + since_text(loss.lost.created_at) + " (store `" +
         loss.lost.store_id + "`) was lost or replaced: " +
         (loss.database_missing ? "the audit database was missing or empty"
                                : "the audit database carries another store") +
         " at " + since_text(loss.detected_at) + "; events recorded since " +
         since_text(loss.lost.created_at) + " may be gone" + std::string(kEvidenceNote);
}

void check_store_identity(AuditStore& store, const config::RuntimePaths& paths) {
  // No configuration directory to keep the marker in: nothing to compare with.
  if (!store.identity() || paths.config_dir.empty()) return;
  StoreMarker current{paths.audit_db.string(), *store.identity(), std::nullopt};
  // Every guarded call passes here: the marker of an untouched store reads back as
  // exactly what this store would write, and nothing else is done.
  const auto bytes = fs::read_file(marker_path(paths.config_dir));
  if (bytes && *bytes == render_store_marker(current)) return;

  const auto marker = bytes && text::is_valid_utf8(*bytes) ? parse_store_marker(*bytes)
                                                           : std::nullopt;
  // A first run, an old store given its identity just now, or a database moved by
  // OSTREL_AUDIT_DB: this store is the one to watch from now on.
  if (!marker || marker->audit_db != current.audit_db) {
    (void)write_store_marker(paths.config_dir, current);
    return;
  }
  if (marker->store == current.store) return;  // a loss not yet acknowledged

  const RecordLoss loss{marker->store, static_cast<std::int64_t>(clock::unix_seconds()),
                        store.opened_fresh()};
  record_loss_event(store, paths, loss);
  // The earliest loss says since when the record may be incomplete.
  current.unacknowledged_loss = marker->unacknowledged_loss.value_or(loss);
  (void)write_store_marker(paths.config_dir, current);
}

void check_store_record(const config::RuntimePaths& paths) {
  if (paths.config_dir.empty()) return;
  struct stat info {};
  if (::stat(paths.audit_db.c_str(), &info) != 0) {
    const auto marker = read_store_marker(paths.config_dir);
    if (!marker || marker->audit_db != paths.audit_db.string()) return;
  }
  auto store = AuditStore::open(paths.audit_db, {.mode = OpenMode::CreateParents});
  if (!store) return;
  check_store_identity(*store, paths);
}

tl::expected<std::optional<RecordLoss>, AuditError> acknowledge_record_loss(
    const stdfs::path& config_dir) {
  auto marker = read_store_marker(config_dir);
  if (!marker || !marker->unacknowledged_loss) return std::nullopt;
  std::optional<RecordLoss> loss = std::move(marker->unacknowledged_loss);
  marker->unacknowledged_loss.reset();
  if (auto written = write_store_marker(config_dir, *marker); !written) {
    return tl::unexpected(written.error());
  }
  return loss;
}

}  // namespace ostrel::audit
