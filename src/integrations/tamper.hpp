// Fingerprints of the hook sections of an agent's settings file, taken right after the
// system installed its hook, and the check that tells whether someone changed or
// removed them since. Evidence only: the fingerprint file is an ordinary user file that
// a same-user process can edit as well as the settings file.
//
// None of the operations fails outward; runs on the caller's thread, no file lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "integrations/hook_settings.hpp"
#include "model/config.hpp"

namespace ostrel::tamper {

// The stored fingerprint of one integration.
struct IntegrationFingerprint {
  std::string sha256;            // relevant_section_hash at install time
  std::int64_t recorded_at = 0;  // Unix seconds of the recording; 0 before 1970
  std::string alerted_state;     // last state word recorded by a check; may be empty

  friend bool operator==(const IntegrationFingerprint&, const IntegrationFingerprint&) = default;
};

// Integration key -> fingerprint, in ascending byte order of the keys.
using FingerprintMap = std::map<std::string, IntegrationFingerprint>;

enum class TamperState : std::uint8_t {
  None = 0,            // no fingerprint stored
  Match = 1,           // hooked and the sections hash to the stored value
  ChangedOutside = 2,  // hooked but the sections changed
  Removed = 3,         // not hooked on every event, or unreadable
};

// "match", "changed_outside", "removed"; empty for None.
std::string_view to_word(TamperState state);

struct TamperEvaluation {
  std::optional<std::string> warning;  // for ChangedOutside and Removed only
  TamperState state = TamperState::None;
};

// The fingerprint file's name inside the configuration directory.
inline constexpr std::string_view kFingerprintFileName = "hook-fingerprints.toml";

// The map stored in `config_dir`; empty when the file is missing, not UTF-8, not
// valid TOML, or any entry is malformed (missing or mistyped `sha256`/`recorded_at`,
// mistyped `alerted_state`).
FingerprintMap load(const std::filesystem::path& config_dir);

// The map a fingerprint file's text holds; nothing when it is not valid TOML or any
// entry is malformed.
std::optional<FingerprintMap> parse_fingerprints(std::string_view text);

// The TOML text of `map`: one table per key in key order, keys `sha256`,
// `recorded_at`, `alerted_state` in that order.
std::string render(const FingerprintMap& map);

// Writes render(map) in place, creating the directory when missing, when that text reads
// back as `map` (else the file is left as it was); failures ignored.
void save(const std::filesystem::path& config_dir, const FingerprintMap& map);

// SHA-256 (hex) of the compact, key-sorted JSON object mapping each of `hook_events`
// to its value under the document's "hooks" (null when absent). Nothing without a path,
// when the file is not UTF-8 text, or when it is not exactly one JSON value.
std::optional<std::string> relevant_section_hash(
    const std::optional<std::filesystem::path>& settings_path,
    std::span<const std::string_view> hook_events);

// Stores the current hash of the settings' hook sections under `integration` with state
// "match", replacing any earlier entry; does nothing when no hash can be computed.
void record_hook_fingerprint(const config::RuntimePaths& paths, std::string_view integration,
                             const std::filesystem::path& settings_path,
                             const hook_settings::HookSettingsTarget& target);

// Removes `integration`'s entry; the file is written only when an entry was removed.
void clear_hook_fingerprint(const config::RuntimePaths& paths, std::string_view integration);

// Compares the settings with the stored fingerprint. When the state differs from the
// stored `alerted_state`, stores the new word and, for a change or a removal, records
// one tamper event in the audit database. The warning is returned on every check that
// finds a change or a removal.
TamperEvaluation evaluate_and_record_tamper(
    const config::RuntimePaths& paths, std::string_view integration, std::string_view label,
    const std::optional<std::filesystem::path>& settings_path, std::string_view hook_command,
    const hook_settings::HookSettingsTarget& target);

}  // namespace ostrel::tamper
