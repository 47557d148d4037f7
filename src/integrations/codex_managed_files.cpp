/*
 * Reads and changes the hook's text files by path and turns each failure into a message fit for
 * display. A read goes from read_optional to read_text, whose failure stays a ReadFailure until
 * read_failure words it with the caller's label. Both writers keep one order: refuse links, find
 * the parent, create missing directories, then hand the text to the given file system. They differ
 * over a file already in place: write_atomic replaces it, write_new_regular_file refuses it. No
 * state is kept between calls.
 */
#include "integrations/codex_managed_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "model/file_system.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::codex_managed {
namespace {

// Rust-like `Path::parent`: nothing for the root or an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  // "/" and "" have no relative part and give nothing; a bare file name passes and gives an empty
  // parent path.
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// False means only that stat failed: the path may be missing, or lie under a directory that cannot
// be searched.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

tl::expected<void, ManagedCodexError> reject_symlink(const std::filesystem::path& path,
                                                     std::string_view label) {
  if (fs::is_symbolic_link(path)) {
    return fail<ManagedCodexError>("refusing symlinked " + std::string(label) + " `" +
                                   display_path(path) + "`");
  }
  return {};
}

tl::expected<std::optional<std::string>, ReadFailure> read_text(const std::filesystem::path& path) {
  // Root runs this on fixed system paths: a FIFO there must not hold it for ever, so
  // anything but a regular file is refused unread.
  auto bytes = fs::read_regular_file(path);
  if (!bytes) {
    // Only ENOENT counts as "no file". An existing empty file comes back as an empty string, so
    // callers can tell the two apart.
    if (bytes.error().code == ENOENT) return std::nullopt;
    if (bytes.error().code == fs::kNotRegularFile) {
      return tl::unexpected(ReadFailure{{}, /*not_regular=*/true});
    }
    return tl::unexpected(ReadFailure{os_error_text(bytes.error().code)});
  }
  if (!text::is_valid_utf8(*bytes)) return tl::unexpected(ReadFailure{kInvalidUtf8Text});
  return std::optional<std::string>(std::move(*bytes));
}

tl::unexpected<ManagedCodexError> read_failure(const ReadFailure& failed, std::string_view label,
                                               const std::filesystem::path& path) {
  // No reason is set in this case, and the label opens the sentence, so it must not be empty here.
  if (failed.not_regular) {
    return fail<ManagedCodexError>(std::string(label) + " `" + display_path(path) +
                                   "` is not a regular file");
  }
  return fail<ManagedCodexError>("failed to read " +
                                 (label.empty() ? std::string() : std::string(label) + " ") + "`" +
                                 display_path(path) + "`: " + failed.reason);
}

tl::expected<std::optional<std::string>, ManagedCodexError> read_optional(
    const std::filesystem::path& path, std::string_view label) {
  if (auto refused = reject_symlink(path, "managed hook path"); !refused) {
    return tl::unexpected(refused.error());
  }
  auto content = read_text(path);
  if (!content)
    return read_failure(content.error(), content.error().not_regular ? label : "", path);
  return std::move(*content);
}

tl::expected<void, ManagedCodexError> create_directories(fs::FileSystem& files,
                                                         const std::filesystem::path& directory) {
  // The helper called below takes no mode, so this stops the build if kDirectoryMode alone is
  // changed.
  static_assert(kDirectoryMode == 0755);
  if (auto created = fs::create_readable_directories(files, directory); !created) {
    return fail<ManagedCodexError>(std::move(created.error()));
  }
  return {};
}

tl::expected<void, ManagedCodexError> write_atomic(fs::FileSystem& files,
                                                   const std::filesystem::path& requirements,
                                                   std::string_view text) {
  if (auto refused = reject_symlink(requirements, "requirements.toml"); !refused) return refused;
  const auto parent = parent_of(requirements);
  if (!parent) return fail<ManagedCodexError>("requirements.toml has no parent");
  if (auto refused = reject_symlink(*parent, "requirements.toml parent"); !refused) return refused;
  if (auto created = create_directories(files, *parent); !created) return created;

  // replace_extension adds the missing dot: requirements.toml gives requirements.ostrel.tmp. The
  // same directory keeps both names on one file system, which a rename needs.
  auto temporary = requirements;
  temporary.replace_extension("ostrel.tmp");
  if (auto refused = reject_symlink(temporary, "requirements.toml temporary path"); !refused) {
    return refused;
  }
  // The site's own file keeps its owner and mode (a 0640 root:adm file stays so, and a
  // rollback that writes the old bytes back then restores it exactly); a new one gets
  // kRequirementsMode.
  struct stat existing {};
  // When nothing is there, or something other than a regular file, the values of a new file apply
  // and no owner is passed.
  const bool replacing = ::lstat(requirements.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // st_mode also holds the file type; the mask leaves the permission, set-id and sticky bits. For
  // example, 0100640 & 07777 gives 0640.
  const mode_t mode = replacing ? (existing.st_mode & 07777) : kRequirementsMode;
  const auto owner =
      replacing ? std::optional(fs::Owner{existing.st_uid, existing.st_gid}) : std::nullopt;
  auto replaced = fs::replace_file(files, requirements, temporary, text, mode, owner);
  if (!replaced) {
    // The failed step picks the message: a rename error concerns the target, while an error at
    // another step is reported against the temporary file.
    if (replaced.error().step == fs::ReplaceStep::Rename) {
      return fail<ManagedCodexError>("failed to replace requirements.toml: " +
                                     os_error_text(replaced.error().code));
    }
    return fail<ManagedCodexError>("failed to write requirements temporary file: " +
                                   os_error_text(replaced.error().code));
  }
  return {};
}

tl::expected<void, ManagedCodexError> write_new_regular_file(fs::FileSystem& files,
                                                             const std::filesystem::path& path,
                                                             std::string_view text, mode_t mode) {
  if (auto refused = reject_symlink(path, "managed path"); !refused) return refused;
  // Links were refused above, so a hit here is something really at this path. Checking now means a
  // refusal leaves no new parent directories behind.
  if (exists_following_links(path)) {
    return fail<ManagedCodexError>("refusing to overwrite existing `" + display_path(path) + "`");
  }
  const auto parent = parent_of(path);
  if (!parent) return fail<ManagedCodexError>("managed path has no parent");
  if (auto refused = reject_symlink(*parent, "managed path parent"); !refused) return refused;
  if (auto created = create_directories(files, *parent); !created) return created;
  if (auto written = files.write_new_file(path, text, mode); !written) {
    return fail<ManagedCodexError>("failed to write `" + display_path(path) +
                                   "`: " + os_error_text(written.error().code));
  }
  return {};
}

}  // namespace ostrel::codex_managed
