// Random bytes from the kernel, for nonces and identifiers.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace ostrel::random_bytes {

inline constexpr std::string_view kSource = "/dev/urandom";

// Fills all of `into` from `source` (the kernel's random source unless a test names
// another file). False when it cannot be opened or read, or ends before `into` is full.
bool fill(std::span<unsigned char> into, const std::filesystem::path& source = kSource);

}  // namespace ostrel::random_bytes
