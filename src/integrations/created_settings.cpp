/*
 * Keeps a small TOML record in the config directory that maps each settings path to a SHA-256
 * string, one table per path. Lookups and updates both load the whole record and use the same
 * normalised path as key, so different spellings of a path meet in one entry. An update changes
 * the map in memory, renders it, checks that it parses back equal, and only then writes.
 */
#include "integrations/created_settings.hpp"

#include <unistd.h>

#include <system_error>

#include <toml++/toml.h>

#include "model/config.hpp"
#include "model/fs.hpp"
#include "model/text.hpp"

namespace ostrel::created_settings {
namespace {

namespace stdfs = std::filesystem;

stdfs::path record_file(const stdfs::path& config_dir) {
  return config_dir / kCreatedSettingsFileName;
}

// One spelling per file, whatever the working directory was when the path was given.
std::string record_key(const stdfs::path& settings_path) {
  // On failure `absolute` yields an empty path, and the path as given is used. Normalising is
  // textual: `/a/./b/../c.json` becomes `/a/c.json`, with symlinks left unresolved.
  std::error_code ignored;
  const stdfs::path absolute = stdfs::absolute(settings_path, ignored);
  return (absolute.empty() ? settings_path : absolute).lexically_normal().string();
}

CreatedSettingsMap load(const stdfs::path& config_dir) {
  const auto bytes = fs::read_file(record_file(config_dir));
  // An unreadable, non-UTF-8 or malformed record counts as empty, so callers see no error.
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  return parse_created_settings(*bytes).value_or(CreatedSettingsMap{});
}

}  // namespace

std::optional<CreatedSettingsMap> parse_created_settings(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  CreatedSettingsMap map;
  for (const auto& [key, node] : document) {
    const toml::table* table = node.as_table();
    const auto* sha256 = table == nullptr ? nullptr : table->get_as<std::string>("sha256");
    // One entry that is not a table with a string `sha256` rejects the whole document, not just
    // itself.
    if (sha256 == nullptr) return std::nullopt;
    map.emplace(std::string(key.str()), sha256->get());
  }
  return map;
}

std::string render_created_settings(const CreatedSettingsMap& map) {
  std::string out;
  for (const auto& [path, sha256] : map) {
    if (!out.empty()) out += "\n";
    // The path must form a single key, since a bare dot would split it into nested tables.
    out += "[" + config::toml_key(path) + "]\n";
    out += "sha256 = " + config::toml_basic_string(sha256) + "\n";
  }
  return out;
}

std::optional<std::string> recorded_sha256(const stdfs::path& config_dir,
                                           const stdfs::path& settings_path) {
  const CreatedSettingsMap map = load(config_dir);
  const auto found = map.find(record_key(settings_path));
  if (found == map.end()) return std::nullopt;
  return found->second;
}

void record_sha256(const stdfs::path& config_dir, const stdfs::path& settings_path,
                   const std::optional<std::string>& sha256) {
  CreatedSettingsMap map = load(config_dir);
  const std::string key = record_key(settings_path);
  const auto found = map.find(key);
  // No hash means forget the path; an absent entry or an equal hash returns without touching the
  // disk.
  if (!sha256) {
    if (found == map.end()) return;
    map.erase(found);
  } else if (found != map.end() && found->second == *sha256) {
    return;
  } else {
    map.insert_or_assign(key, *sha256);
  }
  // Reached only when the erase above took the last entry.
  if (map.empty()) {
    ::unlink(record_file(config_dir).c_str());
    return;
  }
  const std::string text = render_created_settings(map);
  // A path that is not UTF-8 would not read back as itself: such a file is not recorded
  // (and so is never removed).
  if (parse_created_settings(text) != map) return;
  if (!fs::create_private_directories(config_dir)) return;
  (void)fs::write_in_place(record_file(config_dir), text, 0600);
}

}  // namespace ostrel::created_settings
