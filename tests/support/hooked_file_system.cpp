/*
 * Passes each file system change through a numbered hook before handing it to the real file
 * system. The factories build hooks that fail or kill at a chosen change, and the overrides all
 * call next() first, returning its errno as their error without touching the disk. Failed changes
 * use up a number too, so numbering follows attempts, not successes.
 */
#include "support/hooked_file_system.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::testing {

HookedFileSystem HookedFileSystem::failing_at(int n, bool from_then_on) {
  return HookedFileSystem([n, from_then_on](int call, const std::filesystem::path&) {
    // The conditional applies to the whole `||` expression. With n = 3, calls 1 and 2 pass and 3
    // fails; call 4 passes unless from_then_on is set.
    return call == n || (from_then_on && call > n) ? EIO : 0;
  });
}

HookedFileSystem HookedFileSystem::crashing_at(int n) {
  return HookedFileSystem([n](int call, const std::filesystem::path&) {
    // SIGKILL cannot be caught, so no destructor or handler tidies up: changes before `n` stay on
    // disk and change `n` does not happen.
    if (call == n) ::kill(::getpid(), SIGKILL);
    return 0;
  });
}

int run_in_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers inherited from the test process.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by SIGKILL gives -9, which cannot be confused with an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

HookedFileSystem HookedFileSystem::failing_where(
    std::function<bool(const std::filesystem::path&)> fails) {
  return HookedFileSystem([fails = std::move(fails)](int, const std::filesystem::path& path) {
    return fails(path) ? EIO : 0;
  });
}

int HookedFileSystem::next(const std::filesystem::path& path) {
  const int code = before_(++calls_, path);
  if (code != 0) ++failures_;
  return code;
}

tl::expected<void, fs::OsError> HookedFileSystem::create_directory(const std::filesystem::path& path,
                                                                   mode_t mode) {
  if (const int code = next(path)) return tl::unexpected(fs::OsError{code});
  return fs::real_file_system().create_directory(path, mode);
}

tl::expected<void, fs::ReplaceError> HookedFileSystem::write_new_file(
    const std::filesystem::path& path, std::string_view content, mode_t mode) {
  if (const int code = next(path)) {
    return tl::unexpected(fs::ReplaceError{fs::ReplaceStep::CreateTemp, code});
  }
  return fs::real_file_system().write_new_file(path, content, mode);
}

tl::expected<void, fs::OsError> HookedFileSystem::replace(const std::filesystem::path& source,
                                                          const std::filesystem::path& target) {
  if (const int code = next(target)) return tl::unexpected(fs::OsError{code});
  return fs::real_file_system().replace(source, target);
}

tl::expected<void, fs::OsError> HookedFileSystem::remove(const std::filesystem::path& path) {
  if (const int code = next(path)) return tl::unexpected(fs::OsError{code});
  return fs::real_file_system().remove(path);
}

}  // namespace ostrel::testing
