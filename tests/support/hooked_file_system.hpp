// The real file system with a hook before every change, for tests that fail a chosen
// change, edit the host in the middle of a writer, or end the process at any step.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "model/file_system.hpp"

namespace ostrel::testing {

class HookedFileSystem final : public fs::FileSystem {
 public:
  // Sees change number `call` (from 1) and the path it changes (the target of a
  // replace); returns an errno to fail the change with, or 0 to let it happen.
  using Hook = std::function<int(int call, const std::filesystem::path& path)>;
  explicit HookedFileSystem(Hook before) : before_(std::move(before)) {}

  // Fails change number `n` with EIO, or every change from `n` on.
  static HookedFileSystem failing_at(int n, bool from_then_on = false);
  // Kills the process (SIGKILL) right before change number `n`: a crash or power cut
  // there. Run the writer under run_in_child.
  static HookedFileSystem crashing_at(int n);
  // Fails with EIO each change `fails` picks by its path.
  static HookedFileSystem failing_where(std::function<bool(const std::filesystem::path&)> fails);

  tl::expected<void, fs::OsError> create_directory(const std::filesystem::path& path,
                                                   mode_t mode) override;
  // A failed creation: step CreateTemp.
  tl::expected<void, fs::ReplaceError> write_new_file(const std::filesystem::path& path,
                                                      std::string_view content,
                                                      mode_t mode) override;
  tl::expected<void, fs::OsError> replace(const std::filesystem::path& source,
                                          const std::filesystem::path& target) override;
  tl::expected<void, fs::OsError> remove(const std::filesystem::path& path) override;

  // How many changes the hook has failed so far.
  int failures() const { return failures_; }

 private:
  // The errno the hook gives the next change; counts it when it is a failure.
  int next(const std::filesystem::path& path);

  Hook before_;
  int calls_ = 0;
  int failures_ = 0;
};

// Runs `body` in a forked child; how it ended: 0 or 1 as `body` returned true or false,
// or -signal.
int run_in_child(const std::function<bool()>& body);

}  // namespace ostrel::testing
