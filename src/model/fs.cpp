#include "model/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "model/unique_fd.hpp"

namespace ostrel::fs {
namespace {

tl::unexpected<OsError> os_failure(int code) { return tl::unexpected(OsError{code}); }

// Calls `put(fd, data, size)` (write or send) until every byte is out.
template <typename Put>
tl::expected<void, OsError> put_all(int fd, std::string_view bytes, Put put) {
  while (!bytes.empty()) {
    const ssize_t n = put(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // Zero bytes for a non-empty request would repeat forever; no file or socket we
    // write does it, but a device might.
    if (n == 0) return os_failure(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

tl::expected<void, OsError> write_all(int fd, std::string_view bytes) {
  return put_all(fd, bytes, [](int to, const char* data, std::size_t size) {
    return ::write(to, data, size);
  });
}

tl::expected<void, OsError> send_all(int fd, std::string_view bytes) {
  return put_all(fd, bytes, [](int to, const char* data, std::size_t size) {
    return ::send(to, data, size, MSG_NOSIGNAL);
  });
}

tl::expected<void, OsError> send_all_by(int fd, std::string_view bytes,
                                        std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return os_failure(EIO);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_failure(errno);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return os_failure(EAGAIN);
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX))) < 0 &&
        errno != EINTR)
      return os_failure(errno);
  }
  return {};
}

tl::expected<std::string, OsError> read_all(int fd) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

tl::expected<std::size_t, OsError> read_full(int fd, std::span<unsigned char> into) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    const ssize_t n = ::read(fd, into.data() + filled, into.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

tl::expected<std::string, OsError> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_failure(errno);
  return read_all(fd.get());
}

namespace {

// Creates `path` exclusively without following a symbolic link there.
tl::expected<UniqueFd, ReplaceError> create_exclusively(const std::filesystem::path& path,
                                                        mode_t mode, bool honour_umask) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return tl::unexpected(ReplaceError{ReplaceStep::CreateTemp, errno});
  // The umask may have cut bits from `mode`; unless told otherwise the caller asked for
  // exactly this mode.
  if (!honour_umask && ::fchmod(fd.get(), mode) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return tl::unexpected(ReplaceError{ReplaceStep::CreateTemp, code});
  }
  return fd;
}

}  // namespace

tl::expected<void, ReplaceError> write_fresh_file(const std::filesystem::path& path,
                                                  std::string_view content, mode_t mode,
                                                  bool honour_umask) {
  auto fd = create_exclusively(path, mode, honour_umask);
  if (!fd) return tl::unexpected(fd.error());
  const auto remove_partial = [&](ReplaceStep step, int code) {
    ::unlink(path.c_str());
    return tl::unexpected(ReplaceError{step, code});
  };
  if (auto written = write_all(fd->get(), content); !written) {
    return remove_partial(ReplaceStep::WriteTemp, written.error().code);
  }
  // close() can report a delayed write error; the file is not known good before it.
  if (::fsync(fd->get()) != 0 || !fd->close()) return remove_partial(ReplaceStep::SyncTemp, errno);
  return {};
}

tl::expected<void, OsError> write_new_file(const std::filesystem::path& path,
                                           std::string_view content, mode_t mode) {
  if (auto written = write_fresh_file(path, content, mode, false); !written) {
    return os_failure(written.error().code);
  }
  return {};
}

tl::expected<void, ReplaceError> replace_atomically(const std::filesystem::path& target,
                                                    const std::filesystem::path& temp,
                                                    std::string_view content, mode_t mode,
                                                    ReplaceOptions options) {
  if (options.remove_leftover_temp && ::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(ReplaceError{ReplaceStep::RemoveLeftover, errno});
  }
  if (auto written = write_fresh_file(temp, content, mode, options.honour_umask); !written) {
    return written;
  }
  if (auto renamed = rename_into_place(temp, target); !renamed) {
    ::unlink(temp.c_str());
    return tl::unexpected(ReplaceError{ReplaceStep::Rename, renamed.error().code});
  }
  return {};
}

tl::expected<void, OsError> rename_into_place(const std::filesystem::path& source,
                                              const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) return os_failure(errno);
  auto parent = target.parent_path();
  if (parent.empty()) parent = ".";
  // The rename has happened; see the fsync policy in fs.hpp.
  (void)sync_directory(parent);
  return {};
}

tl::expected<void, OsError> write_in_place(const std::filesystem::path& path,
                                           std::string_view content, mode_t mode) {
  // Created exclusively first, so that only a file made here gets its mode set: the
  // umask could have widened nothing but could have cut bits, and a caller's existing
  // file keeps whatever mode its owner gave it.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.valid()) {
    if (::fchmod(fd.get(), mode) != 0) return os_failure(errno);
  } else if (errno == EEXIST) {
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  }
  if (!fd.valid()) return os_failure(errno);
  if (auto written = write_all(fd.get(), content); !written) return written;
  if (::fsync(fd.get()) != 0 || !fd.close()) return os_failure(errno);
  return {};
}

tl::expected<void, OsError> sync_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_failure(errno);
  if (::fsync(fd.get()) != 0) return os_failure(errno);
  return {};
}

tl::expected<std::string, OsError> read_regular_file(const std::filesystem::path& path) {
  auto file = read_regular_file_owned(path);
  if (!file) return tl::unexpected(file.error());
  return std::move(file->bytes);
}

tl::expected<OwnedFile, OsError> read_regular_file_owned(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return os_failure(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
  if (!S_ISREG(info.st_mode)) return os_failure(kNotRegularFile);
  auto bytes = read_all(fd.get());
  if (!bytes) return tl::unexpected(bytes.error());
  return OwnedFile{std::move(*bytes), info.st_uid, static_cast<mode_t>(info.st_mode & 07777)};
}

std::optional<std::string_view> untrusted_record(const OwnedFile& file) {
  const uid_t reader = ::geteuid();
  if (file.owner != 0 && (reader == 0 || file.owner != reader)) return "it is not root's";
  if ((file.mode & 0022) != 0) return "it is writable by group or others";
  return std::nullopt;
}

tl::expected<void, OsError> create_private_directories(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;  // deepest first
  struct stat info {};
  bool found = false;
  for (auto dir = path; !dir.empty(); dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &info) == 0) {
      found = true;
      break;
    }
    if (errno != ENOENT) return os_failure(errno);
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  // The deepest existing one must be a directory to hold the rest (or be `path` itself).
  if (found && !S_ISDIR(info.st_mode)) return os_failure(ENOTDIR);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: left as it is
      return os_failure(errno);
    }
    // mkdir's mode passes through the umask; the directory must be exactly owner-only.
    if (::chmod(it->c_str(), 0700) != 0) return os_failure(errno);
  }
  return {};
}

// As the kernel's own bound on links followed in one lookup.
constexpr int kMaxDanglingLinks = 40;

std::optional<std::string> real_path_through_existing_ancestor(std::string_view absolute_path) {
  // The kernel refuses longer paths, so nothing longer can be written to; the bound
  // also keeps the walk below short on agent-supplied text.
  if (!absolute_path.starts_with('/') || absolute_path.size() >= PATH_MAX ||
      absolute_path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string ancestor(absolute_path);
  std::vector<std::string> missing;  // components cut off the end, last one first
  int links_followed = 0;
  char* resolved = nullptr;
  while ((resolved = ::realpath(ancestor.c_str(), nullptr)) == nullptr) {
    // Missing, unsearchable or looping alike: the ancestor above decides.
    while (ancestor.size() > 1 && ancestor.back() == '/') ancestor.pop_back();
    if (ancestor == "/") return std::nullopt;
    const std::size_t slash = ancestor.rfind('/');
    // A link to a missing file is where a write creates it: followed, not cut off.
    if (links_followed < kMaxDanglingLinks) {
      char target[PATH_MAX];
      const ssize_t length = ::readlink(ancestor.c_str(), target, sizeof target);
      if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
        ++links_followed;
        std::string next(target, static_cast<std::size_t>(length));
        if (!next.starts_with('/')) next.insert(0, ancestor, 0, slash + 1);
        if (next.size() >= PATH_MAX) return std::nullopt;
        ancestor = std::move(next);
        continue;
      }
    }
    missing.push_back(ancestor.substr(slash + 1));
    ancestor.resize(slash == 0 ? 1 : slash);
  }
  std::string result(resolved);
  std::free(resolved);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->empty() || *it == ".") continue;
    if (*it == "..") {
      const std::size_t slash = result.rfind('/');
      result.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (result.back() != '/') result += '/';
    result += *it;
  }
  return result;
}

std::vector<std::string> directory_entry_names(const std::string& path, std::size_t limit) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return names;
  while (names.size() < limit) {
    const dirent* entry = ::readdir(directory);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(directory);
  return names;
}

}  // namespace ostrel::fs
