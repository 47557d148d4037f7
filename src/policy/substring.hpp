// Substring search over agent-controlled text, shared by the event facts, the globs and
// the rule matcher. glibc's memmem skips ahead far better than a first-byte scan on long
// commands full of common bytes.
#pragma once

#include <string.h>

#include <cstddef>
#include <string_view>

namespace ostrel::policy {

// Position of the first occurrence of `needle` in `haystack`, npos when there is none;
// the empty needle is found at 0.
inline std::size_t find_substring(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  const void* found = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  if (found == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
}

inline bool contains(std::string_view haystack, std::string_view needle) {
  return find_substring(haystack, needle) != std::string_view::npos;
}

}  // namespace ostrel::policy
