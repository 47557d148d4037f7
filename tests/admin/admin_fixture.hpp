// A machine in a temp directory for the broker's tests: the package-owned files in place
// (root-owned, mode 0755, since the tests run as root), the paths of every admin record
// built under it, and a user home inside it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "admin/activation_preflight.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::admin_test {

namespace stdfs = std::filesystem;

inline mode_t mode_of(const stdfs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

inline bool present(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

inline void write_file(const stdfs::path& path, const std::string& content, mode_t mode = 0644) {
  stdfs::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class Machine {
 public:
  Machine() : paths(activation_preflight::ActivationPreflightPaths::under(root.path(),
                                                                          root / "home/user")) {
    stdfs::create_directories(paths.home);
    for (const auto* file : {&paths.claude.hook_helper, &paths.service_unit,
                             &paths.daemon_executable, &paths.activation_helper}) {
      write_file(*file, "#!/bin/sh\nexit 0\n", 0755);
    }
  }

  // `path` inside the root written the way the system's own "/path" would be.
  stdfs::path at(const std::string& system_path) const {
    return root / stdfs::path(system_path).relative_path();
  }

  testing::TempDir root;
  activation_preflight::ActivationPreflightPaths paths;
};

}  // namespace ostrel::admin_test
