// The program the managed Codex wrapper runs, as the package installs it under a
// scratch system root: a root-owned (the tests that install run as root) 0755 script.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace ostrel::testing {

inline std::filesystem::path install_packaged_program(const std::filesystem::path& root) {
  const auto program = root / "usr/libexec/ostrel/ostrel";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

}  // namespace ostrel::testing
