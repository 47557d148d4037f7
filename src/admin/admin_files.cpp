#include "admin/admin_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "model/os_error.hpp"
#include "model/sha256.hpp"
#include "model/text.hpp"

namespace ostrel::admin {
namespace {

namespace stdfs = std::filesystem;

// Links resolved in one walk before it gives up, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;

std::string quoted(const stdfs::path& path) {
  return "`" + text::to_utf8_lossy(path.native()) + "`";
}

// The names of `path` in order, "." and empty ones dropped.
std::deque<std::string> names_of(const stdfs::path& path) {
  std::deque<std::string> names;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") names.push_back(part.native());
  }
  return names;
}

tl::unexpected<fs::OsError> os_failure(int code) { return tl::unexpected(fs::OsError{code}); }

}  // namespace

std::string read_error_text(fs::OsError error) {
  if (error.code == fs::kNotRegularFile) return "not a regular file";
  return os_error_text(error.code);
}

bool root_only(uid_t uid, mode_t mode) { return uid == 0 && (mode & 0022) == 0; }

std::optional<std::string> check_root_only_path(const stdfs::path& path, PathTrust trust) {
  if (!path.is_absolute()) return quoted(path) + " is not an absolute path";
  std::deque<std::string> pending = names_of(path);
  stdfs::path at = "/";
  struct stat info {};
  if (::lstat("/", &info) != 0) return quoted(at) + ": " + last_os_error_text();
  // Whether `at` is a shared sticky directory whose next entry must then be root's.
  const auto shared_sticky = [](const struct stat& dir) {
    return dir.st_uid == 0 && (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & 0022) != 0;
  };
  bool under_sticky = false;
  if (!root_only(info.st_uid, info.st_mode)) {
    if (pending.empty() || !shared_sticky(info)) return quoted(at) + " is writable by group or others";
    under_sticky = true;
  }
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      // `at` never holds a link, so its parent is the directory walked through before.
      at = at.parent_path();
      if (::lstat(at.c_str(), &info) != 0) return quoted(at) + ": " + last_os_error_text();
      under_sticky = !root_only(info.st_uid, info.st_mode);
      continue;
    }
    const stdfs::path next = at / name;
    if (::lstat(next.c_str(), &info) != 0) {
      const int code = errno;
      // Nobody but root can make the missing entry, unless the directory is shared.
      if (code == ENOENT && trust.allow_missing && !under_sticky) return std::nullopt;
      if (code == ENOENT && under_sticky) return quoted(at) + " is writable by group or others";
      errno = code;
      return quoted(next) + ": " + last_os_error_text();
    }
    if (info.st_uid != 0) return quoted(next) + " is not owned by root";
    if (S_ISLNK(info.st_mode)) {
      if (!trust.follow_root_links) return quoted(next) + " is a symbolic link";
      if (++links > kMaxLinks) return quoted(next) + ": " + os_error_text(ELOOP);
      std::error_code error;
      const stdfs::path target = stdfs::read_symlink(next, error);
      if (error) return quoted(next) + ": " + os_error_text(error.value());
      auto target_names = names_of(target);
      pending.insert(pending.begin(), target_names.begin(), target_names.end());
      if (target.is_absolute()) {
        at = "/";
        under_sticky = false;
      }
      continue;
    }
    under_sticky = false;
    if (!pending.empty() && !S_ISDIR(info.st_mode)) return quoted(next) + " is not a directory";
    if ((info.st_mode & 0022) != 0) {
      if (pending.empty() || !S_ISDIR(info.st_mode) || !shared_sticky(info)) {
        return quoted(next) + " is writable by group or others";
      }
      under_sticky = true;
    }
    at = next;
  }
  return std::nullopt;
}

tl::expected<UniqueFd, fs::OsError> open_home(const stdfs::path& home) {
  if (!home.is_absolute()) return os_failure(EINVAL);
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return os_failure(errno);
  std::deque<std::string> pending = names_of(home);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.valid()) {
      dir = std::move(next);
      continue;
    }
    const int code = errno;
    if (code != ELOOP && code != ENOTDIR) return os_failure(code);
    // A link on the way is followed only when root made it in a directory only root may
    // change (merged layouts link /home to /var/home); any other the user may have put
    // there to point root's reads at a file of root's.
    struct stat link {};
    struct stat parent {};
    if (::fstatat(dir.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
    if (!S_ISLNK(link.st_mode)) return os_failure(code);
    if (::fstat(dir.get(), &parent) != 0) return os_failure(errno);
    if (link.st_uid != 0 || !root_only(parent.st_uid, parent.st_mode) || ++links > kMaxLinks) {
      return os_failure(ELOOP);
    }
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t size = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
    if (size < 0) return os_failure(errno);
    if (static_cast<std::size_t>(size) >= target.size()) return os_failure(ENAMETOOLONG);
    const stdfs::path points_to(std::string(target.data(), static_cast<std::size_t>(size)));
    auto names = names_of(points_to);
    pending.insert(pending.begin(), names.begin(), names.end());
    if (points_to.is_absolute()) {
      UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root.valid()) return os_failure(errno);
      dir = std::move(root);
    }
  }
  return dir;
}

tl::expected<UniqueFd, fs::OsError> open_user_file(const stdfs::path& home,
                                                   const stdfs::path& relative, uid_t owner) {
  // Below the home the user decides what stands, so no link there is followed: root
  // must not read where the user points it.
  auto opened_home = open_home(home);
  if (!opened_home) return tl::unexpected(opened_home.error());
  UniqueFd dir = std::move(*opened_home);
  std::vector<std::string> names;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.is_absolute()) return os_failure(EINVAL);
    names.push_back(part.native());
  }
  if (names.empty()) return os_failure(EINVAL);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    UniqueFd child(::openat(dir.get(), names[i].c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return os_failure(errno);
    dir = std::move(child);
  }
  UniqueFd file(::openat(dir.get(), names.back().c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return os_failure(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_failure(errno);
  if (!S_ISREG(info.st_mode)) return os_failure(fs::kNotRegularFile);
  // A hard link to a file of root's (or another user's) in the user's directory: root
  // would show a digest of bytes the user may not read.
  if (info.st_uid != owner) return os_failure(EACCES);
  return file;
}

tl::expected<std::string, fs::OsError> hash_user_file(const stdfs::path& home,
                                                      const stdfs::path& relative, uid_t owner,
                                                      std::uint64_t limit) {
  auto file = open_user_file(home, relative, owner);
  if (!file) return tl::unexpected(file.error());
  config::Sha256 digest;
  std::vector<unsigned char> block(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    auto got = fs::read_full(file->get(), block);
    if (!got) return tl::unexpected(got.error());
    total += *got;
    if (total > limit) return os_failure(EFBIG);
    digest.update(std::string_view(reinterpret_cast<const char*>(block.data()), *got));
    if (*got < block.size()) break;
  }
  return digest.finish_hex();
}

}  // namespace ostrel::admin
