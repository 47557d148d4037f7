// The agents' settings files that the system created, kept in `created-settings.toml` in
// the configuration directory: for each file, the settings_document_sha256 of what the
// system last wrote there. Uninstall removes such a file when it held nothing but the
// system's hooks, rather than leaving "{}" behind, and never a file the user had.
//
// An ordinary user file, read and written whole; no lock. Failures are ignored: a record
// that cannot be read or written only keeps a settings file that could have gone.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::created_settings {

inline constexpr std::string_view kCreatedSettingsFileName = "created-settings.toml";

// Absolute settings path (as text) -> SHA-256 of the document last written there.
using CreatedSettingsMap = std::map<std::string, std::string>;

// The map a record file's text holds; nothing when it is not valid TOML or an entry is
// not a table with a string `sha256`.
std::optional<CreatedSettingsMap> parse_created_settings(std::string_view text);

// The TOML text of `map`: one table per settings path, in key order, with `sha256`.
std::string render_created_settings(const CreatedSettingsMap& map);

// The recorded SHA-256 for `settings_path`; nothing when none is recorded or the record
// file cannot be read.
std::optional<std::string> recorded_sha256(const std::filesystem::path& config_dir,
                                           const std::filesystem::path& settings_path);

// Records `sha256` for `settings_path`, or drops its entry when `sha256` is nothing.
// Writes only on a change; creates the directory when missing; the file is 0600 and is
// removed when its last entry goes.
void record_sha256(const std::filesystem::path& config_dir,
                   const std::filesystem::path& settings_path,
                   const std::optional<std::string>& sha256);

}  // namespace ostrel::created_settings
