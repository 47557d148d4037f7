/*
 * Turns a failed directory creation into one printable sentence, joining the lossily converted
 * path with the system's error text.
 */
#include "model/path_messages.hpp"

#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::fs {

std::string display_path(const std::filesystem::path& path) {
  return text::to_utf8_lossy(path.native());
}

tl::expected<void, std::string> create_readable_directories(FileSystem& files,
                                                            const std::filesystem::path& directory) {
  if (auto created = create_directories(files, directory, 0755); !created) {
    // Uses the code carried in the returned error, since errno may have changed by now.
    return tl::unexpected("failed to create `" + display_path(directory) +
                          "`: " + os_error_text(created.error().code));
  }
  return {};
}

}  // namespace ostrel::fs
