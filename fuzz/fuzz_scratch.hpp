// One scratch directory per fuzz process for targets that read and write real files;
// removed when the process exits normally.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_check.hpp"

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

}  // namespace ostrel::fuzz
