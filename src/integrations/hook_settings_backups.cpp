/*
 * Names, lists, reads and writes the backup copies that sit beside a settings file. Writing takes
 * the first free name and creates it exclusively, while looking a backup up walks the existing
 * names in number order and compares parsed documents, not bytes. Nothing is remembered between
 * calls: the directory is the only record, so the names produced and the names recognised must
 * stay in step.
 */
#include "integrations/hook_settings_backups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "model/decimal.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::hook_settings {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// Whether `backup_name` is "<settings name>.ostrel.bak" (number 0) or
// "<settings name>.ostrel.bak.N" (number N + 1, so that the plain name sorts first).
std::optional<unsigned long long> backup_rank(std::string_view backup_name,
                                              std::string_view settings_name) {
  const std::string base = std::string(settings_name) + ".ostrel.bak";
  if (!backup_name.starts_with(base)) return std::nullopt;
  const std::string_view rest = backup_name.substr(base.size());
  if (rest.empty()) return 0;
  if (rest.size() < 2 || rest.front() != '.') return std::nullopt;
  const auto number = text::parse_unsigned_decimal(rest.substr(1));
  // Only the names next_backup_path writes: digits without a sign or leading zero.
  if (!number || rest[1] == '+' || (rest[1] == '0' && rest.size() > 2) ||
      *number == std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  // The largest value was refused above because adding one would wrap to 0, the rank of the plain
  // name. A suffix of ".7" gives 8.
  return *number + 1;
}

}  // namespace

stdfs::path next_backup_path(const stdfs::path& settings_path) {
  // Any directory entry, a dangling symbolic link included, makes a name taken.
  const auto taken = [](const stdfs::path& candidate) {
    struct stat ignored {};
    return ::lstat(candidate.c_str(), &ignored) == 0;
  };
  const std::string base = settings_path.string() + ".ostrel.bak";
  if (!taken(base)) return base;
  // Gaps are filled: with the plain name and ".2" taken, the result is ".1", so a higher number
  // does not prove a later backup.
  for (unsigned long long number = 1;; ++number) {
    stdfs::path candidate = base + "." + std::to_string(number);
    if (!taken(candidate)) return candidate;
  }
}

std::vector<stdfs::path> existing_backups(const stdfs::path& settings_path) {
  // A bare file name has an empty parent path, which cannot be opened as a directory, so "."
  // stands in for the scan only; the results keep the caller's form.
  const stdfs::path directory =
      settings_path.has_parent_path() ? settings_path.parent_path() : stdfs::path(".");
  const std::string name = settings_path.filename().string();
  std::vector<std::pair<unsigned long long, stdfs::path>> found;
  std::error_code error;
  for (stdfs::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::string entry = it->path().filename().string();
    if (const auto rank = backup_rank(entry, name)) {
      found.emplace_back(*rank, settings_path.parent_path() / entry);
    }
  }
  // Directory order is unspecified, and sorting by rank rather than by text puts ".10" after ".9".
  std::sort(found.begin(), found.end());
  std::vector<stdfs::path> backups;
  backups.reserve(found.size());
  for (auto& [rank, path] : found) backups.push_back(std::move(path));
  return backups;
}

// Returns the original bytes of the lowest-numbered match; a backup that is unreadable, invalid or
// holds an own entry is passed over.
std::optional<std::string> backup_holding(const stdfs::path& settings_path, const json& settings,
                                          std::string_view hook_command,
                                          const HookSettingsTarget& target) {
  for (const auto& backup : existing_backups(settings_path)) {
    auto bytes = fs::read_regular_file(backup);
    if (!bytes || !text::is_valid_utf8(*bytes)) continue;
    auto document = parse_settings_text(*bytes);
    if (!document || has_any_matching_hooks(*document, hook_command, target)) continue;
    // The predicate matches no entry, so this call only prunes empty hook lists, letting a backup
    // that had them equal a tree already pruned the same way.
    remove_hooks_where(*document, target.hook_events, [](const json&) { return false; });
    if (*document == settings) return std::move(*bytes);
  }
  return std::nullopt;
}

tl::expected<stdfs::path, HookSettingsError> back_up(const stdfs::path& settings_path,
                                                     std::string_view bytes, mode_t mode,
                                                     const HookSettingsTarget& target) {
  // Finding a free name reserves nothing; only the exclusive create does, so losing that race
  // means searching again. Any other error ends the loop.
  for (;;) {
    const auto backup = next_backup_path(settings_path);
    const auto written = fs::write_new_file(backup, bytes, mode);
    if (written) return backup;
    // Another process took the name between the check and the exclusive create.
    if (written.error().code == EEXIST) continue;
    return fail<HookSettingsError>("failed to back up " + std::string(target.file_label) + " `" +
                                   settings_path.string() + "`" +
                                   " to `" + backup.string() +
                                   "`: " + os_error_text(written.error().code));
  }
}

}  // namespace ostrel::hook_settings
