/*
 * Detects changes to an agent's hook settings by comparing them with a hash stored earlier in a
 * TOML file in the config directory. Recording stores the hash of the relevant sections, clearing
 * drops it, and evaluation sorts the present settings into match, changed or removed. The last
 * state seen is kept beside the hash, so that an audit event is written on a change of state and
 * not on every check. Updates load the whole map, edit it and save it again.
 */
#include "integrations/tamper.hpp"

#include <cstdio>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "decision/audit.hpp"
#include "model/clock.hpp"
#include "model/fs.hpp"
#include "model/sha256.hpp"
#include "model/stored_time.hpp"
#include "model/text.hpp"

namespace ostrel::tamper {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

constexpr std::string_view kEvidenceNote =
    "; evidence only, not tamper-proof - a same-user attacker could edit this check too";

stdfs::path fingerprint_file(const stdfs::path& config_dir) {
  return config_dir / kFingerprintFileName;
}

// Now as Unix nanoseconds; 0 when the clock reads before 1970.
std::int64_t now_unix_nanos() {
  return static_cast<std::int64_t>(clock::unix_nanos());
}

std::optional<IntegrationFingerprint> read_entry(const toml::node& node) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return std::nullopt;
  const auto* sha256 = table->get_as<std::string>("sha256");
  const auto* recorded_at = table->get_as<std::int64_t>("recorded_at");
  if (sha256 == nullptr || recorded_at == nullptr) return std::nullopt;
  IntegrationFingerprint entry{sha256->get(), recorded_at->get(), {}};
  // The state may be absent and then stays empty. That differs from the word of every state a
  // check can reach, so the next check fills it in. A value that is not a string makes the entry
  // malformed.
  if (const toml::node* state = table->get("alerted_state")) {
    const auto* word = state->as_string();
    if (word == nullptr) return std::nullopt;
    entry.alerted_state = word->get();
  }
  return entry;
}

// Records one tamper event; every failure is swallowed, the check goes on without it.
void insert_tamper_event(const config::RuntimePaths& paths, std::string_view integration,
                         const std::string& warning) {
  // One clock reading serves both the event id, in nanoseconds, and the record's time, in whole
  // seconds: 1700000000123456789 is stored as "1700000000".
  const std::int64_t nanos = now_unix_nanos();
  const audit::AuditRecord record = audit::tamper_record(
      {"ostrel:tamper:" + std::string(integration) + ":" + std::to_string(nanos),
       std::to_string(nanos / 1'000'000'000), std::string(integration),
       text::to_utf8_lossy(paths.config_dir.string()), "hook_settings:" + std::string(integration),
       warning,
       "tamper evidence only; a same-user attacker can also edit the local fingerprint file"});

  auto store = audit::AuditStore::open(paths.audit_db, {.mode = audit::OpenMode::CreateParents});
  if (!store) return;
  (void)store->insert_event(record);
}

}  // namespace

// These words are written to the fingerprint file and compared on the next check. Renaming one
// would make entries stored with the old word look like a change of state.
std::string_view to_word(TamperState state) {
  switch (state) {
    case TamperState::Match:
      return "match";
    case TamperState::ChangedOutside:
      return "changed_outside";
    case TamperState::Removed:
      return "removed";
    case TamperState::None:
      break;
  }
  return "";
}

// An empty text gives an empty map, not nullopt. Save depends on this: after the last entry is
// cleared, the rendered empty text still reads back as equal to the map and is written.
std::optional<FingerprintMap> parse_fingerprints(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  FingerprintMap map;
  for (const auto& [key, node] : document) {
    auto entry = read_entry(node);
    // One malformed entry makes the whole file unreadable.
    if (!entry) return std::nullopt;
    map.emplace(std::string(key.str()), std::move(*entry));
  }
  return map;
}

// A missing, unreadable or malformed file counts as having no fingerprints: evaluation then
// reports nothing, and the next recording starts a new map with its own entry.
FingerprintMap load(const stdfs::path& config_dir) {
  const auto bytes = fs::read_file(fingerprint_file(config_dir));
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  return parse_fingerprints(*bytes).value_or(FingerprintMap{});
}

std::string render(const FingerprintMap& map) {
  std::string out;
  for (const auto& [key, entry] : map) {
    if (!out.empty()) out += "\n";
    out += "[" + config::toml_key(key) + "]\n";
    out += "sha256 = " + config::toml_basic_string(entry.sha256) + "\n";
    out += "recorded_at = " + std::to_string(entry.recorded_at) + "\n";
    out += "alerted_state = " + config::toml_basic_string(entry.alerted_state) + "\n";
  }
  return out;
}

void save(const stdfs::path& config_dir, const FingerprintMap& map) {
  const auto path = fingerprint_file(config_dir);
  const std::string text = render(map);
  // A text that would not read back as `map` (a key that is not UTF-8) leaves the file as
  // it was.
  if (parse_fingerprints(text) != map) return;
  (void)config::ensure_parent_dir(path);
  (void)fs::write_in_place(path, text, 0600);
}

// An empty result means the settings could not be read or parsed, or no path was given. Recording
// then leaves any older entry as it was, while evaluation counts a hooked file without a hash as
// changed.
std::optional<std::string> relevant_section_hash(const std::optional<stdfs::path>& settings_path,
                                                 std::span<const std::string_view> hook_events) {
  if (!settings_path) return std::nullopt;
  const auto bytes = fs::read_file(*settings_path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const auto parsed = hook_settings::parse_settings_text(*bytes);
  if (!parsed) return std::nullopt;
  const json& settings = *parsed;

  // Stays null when the root or its "hooks" value is not an object; such a file hashes as if none
  // of the events were set.
  const json* hooks = nullptr;
  if (settings.is_object()) {
    const auto it = settings.find("hooks");
    if (it != settings.end() && it->is_object()) hooks = &*it;
  }
  json sections = json::object();
  for (const auto event_view : hook_events) {
    const std::string event(event_view);
    // Indexing creates the slot as null, so an event missing from the file still takes part in the
    // hash. With events A and B and only A set, the hashed text has the form {"A":...,"B":null};
    // adding B later changes it.
    json& slot = sections[event];
    if (hooks != nullptr) {
      const auto it = hooks->find(event);
      if (it != hooks->end()) slot = *it;
    }
  }
  // Compact with sorted keys: the hash does not depend on the file's key order or layout.
  return config::sha256_hex(sections.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Call this once the settings are written, because it hashes the file as it is on disk. Storing
// "match" as the last state means that the next check, if nothing has changed, writes nothing.
void record_hook_fingerprint(const config::RuntimePaths& paths, std::string_view integration,
                             const stdfs::path& settings_path,
                             const hook_settings::HookSettingsTarget& target) {
  auto hash = relevant_section_hash(settings_path, target.hook_events);
  if (!hash) return;
  FingerprintMap map = load(paths.config_dir);
  map.insert_or_assign(std::string(integration),
                       IntegrationFingerprint{std::move(*hash), now_unix_nanos() / 1'000'000'000,
                                              std::string(to_word(TamperState::Match))});
  save(paths.config_dir, map);
}

void clear_hook_fingerprint(const config::RuntimePaths& paths, std::string_view integration) {
  FingerprintMap map = load(paths.config_dir);
  // Saving only after a real removal means that clearing an unknown integration neither rewrites
  // the file nor creates one.
  if (map.erase(std::string(integration)) > 0) save(paths.config_dir, map);
}

TamperEvaluation evaluate_and_record_tamper(const config::RuntimePaths& paths,
                                            std::string_view integration, std::string_view label,
                                            const std::optional<stdfs::path>& settings_path,
                                            std::string_view hook_command,
                                            const hook_settings::HookSettingsTarget& target) {
  const std::string key(integration);
  const FingerprintMap stored = load(paths.config_dir);
  const auto found = stored.find(key);
  // Without a recorded fingerprint there is nothing to compare with, so the default result is
  // returned before the settings are looked at.
  if (found == stored.end()) return {};

  TamperEvaluation result;
  // The hook's presence is settled first and the hash is compared only when it is there. Any other
  // status counts as removed, whatever the rest of the file holds.
  if (hook_settings::detect_hook_settings_status(settings_path, hook_command, target) ==
      hook_settings::kSettingsHooked) {
    const auto hash = relevant_section_hash(settings_path, target.hook_events);
    result.state =
        hash && *hash == found->second.sha256 ? TamperState::Match : TamperState::ChangedOutside;
  } else {
    result.state = TamperState::Removed;
  }

  const std::string since =
      config::humanize_stored_timestamp(std::to_string(found->second.recorded_at));
  if (result.state == TamperState::ChangedOutside) {
    result.warning = std::string(label) +
                     " protection settings were modified outside Ostrel since " + since +
                     std::string(kEvidenceNote);
  } else if (result.state == TamperState::Removed) {
    result.warning = std::string(label) + " hook was removed outside Ostrel since " + since +
                     std::string(kEvidenceNote);
  }

  // Read again: only a change of state is written, so a state is alerted once.
  FingerprintMap current = load(paths.config_dir);
  const auto entry = current.find(key);
  const std::string_view word = to_word(result.state);
  // Going from "match" to a changed file stores "changed_outside" and records an event; the next
  // check finds the same word and does neither. A return to match is stored without an event, as
  // it has no warning, and so a later change is alerted again. An entry that has gone since the
  // first load is not put back.
  if (entry != current.end() && entry->second.alerted_state != word) {
    entry->second.alerted_state = std::string(word);
    save(paths.config_dir, current);
    if (result.warning) insert_tamper_event(paths, integration, *result.warning);
  }
  // The warning is returned on each check while the state lasts, even when no new event was
  // recorded.
  return result;
}

}  // namespace ostrel::tamper
