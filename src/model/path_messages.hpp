// Paths in messages, and the directory creation whose failure names one, shared by the
// managed hook writers and ostrel-admin.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "model/file_system.hpp"

namespace ostrel::fs {

// The path as shown in messages (bytes that are not UTF-8 become U+FFFD).
std::string display_path(const std::filesystem::path& path);

// Creates `directory` and its missing ancestors through `files`, each exactly 0755 so
// that an agent running as any user can reach what is in it. Fails with
// "failed to create `{directory}`: {os error}".
tl::expected<void, std::string> create_readable_directories(FileSystem& files,
                                                            const std::filesystem::path& directory);

}  // namespace ostrel::fs
