// One scratch directory per fuzz process for targets that read and write real files;
// removed when the process exits normally.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.hpp"
#include "model/config.hpp"

namespace ostrel::fuzz {

struct ScratchDir {
  std::filesystem::path dir;
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ostrel-fuzz-XXXXXX").string();
    OSTREL_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// The process's scratch directory, made on first use.
inline const std::filesystem::path& scratch() {
  static const ScratchDir scratch;
  return scratch.dir;
}

// Runtime paths inside the scratch directory: configuration in config/, the audit
// database in state/ (which a target may remove between inputs), the program in bin/.
inline const config::RuntimePaths& scratch_paths() {
  static const config::RuntimePaths paths = [] {
    config::RuntimePaths p;
    p.config_dir = scratch() / "config";
    p.config_file = p.config_dir / "config.toml";
    p.policy_file = p.config_dir / "policy.toml";
    p.audit_db = scratch() / "state" / "audit.sqlite3";
    p.executable = scratch() / "bin" / "ostrel";
    return p;
  }();
  return paths;
}

// Runtime paths from the environment with HOME set to `home` and the XDG directories
// unset: for targets whose code looks up the agents' files under HOME (status, viewer),
// so that the real home is never read or written.
inline config::RuntimePaths paths_with_home(const std::filesystem::path& home) {
  OSTREL_FUZZ_CHECK(::setenv("HOME", home.c_str(), 1) == 0);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_STATE_HOME");
  return config::RuntimePaths::from_env();
}

// A file in memory holding `content`, read from its start.
inline int memory_file(std::string_view content = {}) {
  const int fd = ::memfd_create("ostrel-fuzz", MFD_CLOEXEC);
  OSTREL_FUZZ_CHECK(fd >= 0);
  OSTREL_FUZZ_CHECK(::write(fd, content.data(), content.size()) ==
                    static_cast<ssize_t>(content.size()));
  OSTREL_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

// Everything in the file from its start.
inline std::string memory_file_contents(int fd) {
  std::string out;
  OSTREL_FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace ostrel::fuzz
