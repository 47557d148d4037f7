// Scratch users for tests: the paths the program resolves from a HOME, and a scratch
// HOME with a working directory for end-to-end runs of `ostrel`.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "model/config.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

// The paths the program resolves from `home` when no XDG variable is set, with
// `executable` as the program's own path, and the system's fixed files moved into `home`.
inline config::RuntimePaths paths_for_home(const std::filesystem::path& home,
                                           std::filesystem::path executable = "/usr/bin/ostrel") {
  config::RuntimePaths paths;
  paths.executable = std::move(executable);
  paths.config_dir = home / ".config" / "ostrel";
  paths.config_file = paths.config_dir / "config.toml";
  paths.policy_file = paths.config_dir / "policy.toml";
  paths.audit_db = home / ".local" / "state" / "ostrel" / "audit.sqlite3";
  paths.claude_code_settings = home / ".claude" / "settings.json";
  // The system's own files (the managed Codex hook's) are looked for here, never in /.
  paths.system_root = home / ".system-root";
  return paths;
}

// A scratch HOME and working directory; runs of `ostrel` get nothing else in their
// environment unless a test adds it.
class ScratchHome {
 public:
  ScratchHome() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(cwd);
  }

  TempDir root;
  std::filesystem::path home = root / "home";
  std::filesystem::path cwd = root / "work";
  std::map<std::string, std::string> env{{"HOME", home.string()}};

  std::filesystem::path config_dir() const { return home / ".config" / "ostrel"; }
  std::filesystem::path policy_file() const { return config_dir() / "policy.toml"; }

  // The paths the program resolves from this HOME, for in-process calls.
  config::RuntimePaths paths() const { return paths_for_home(home); }

  // Writes `content` to `relative` under the working directory.
  std::filesystem::path write_in_cwd(const std::string& relative,
                                     const std::string& content) const {
    return root.write("work/" + relative, content);
  }

  RunResult ostrel(const std::vector<std::string>& words) const {
    RunOptions options;
    options.env = env;
    options.working_directory = cwd.string();
    return run_program(ostrel_binary(), words, options);
  }
};

// The entries of a directory by name, to show that nothing else was left behind.
inline std::vector<std::string> entry_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ostrel::testing
