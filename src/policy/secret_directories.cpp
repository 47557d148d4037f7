#include "policy/secret_directories.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "policy/command_tokens_internal.hpp"

namespace ostrel::policy {
namespace {

using shell_facts::last_slash_part;
using shell_facts::without_everything_in;

struct SecretDirectory {
  std::string_view name;
  std::string_view file;  // one the rules' globs name
};
constexpr std::array<SecretDirectory, 5> kSecretDirectories = {{
    {".ssh", "id_rsa"},
    {".aws", "credentials"},
    {".gnupg", "private-keys-v1.d/secret.key"},
    {".kube", "config"},
    {".docker", "config.json"},
}};

// Whether the component `pattern` names `name`: equal, or as the shell globs when `glob`
// (".s?h", ".[s]sh"; a leading "." is matched only by a "." in the pattern).
bool names(std::string_view pattern, std::string_view name, bool glob) {
  if (!glob || pattern.find_first_of("*?[") == std::string_view::npos) return pattern == name;
  return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), FNM_PERIOD) == 0;
}

// Names the rules' secret globs match, as a pattern is tested against them. A name
// with "\x01" in it stands for any name with that extension or part; it is reported
// with "*" there.
constexpr std::array<std::string_view, 16> kSecretNames = {
    ".env",      ".env.local", ".git-credentials", ".netrc",    ".npmrc",    ".pypirc",
    "id_rsa",    "id_ed25519", "id_ecdsa",         "id_dsa",    "\x01.pem", "\x01.key",
    "\x01.pfx", "\x01.p12",  "\x01secret\x01",   "credentials.json"};
// Ordinary names: a pattern matching one of them matches far more than secrets.
constexpr std::array<std::string_view, 6> kOrdinaryNames = {"a", "a.a", "a_a", "a-a", "A", "0"};

}  // namespace

std::vector<std::string> secret_files_matched(std::string_view path, bool dot_files_by_pattern) {
  std::vector<std::string> matched;
  const std::string pattern(last_slash_part(path));
  if (pattern.find_first_of("*?[") == std::string::npos) return matched;
  const int flags = dot_files_by_pattern ? 0 : FNM_PERIOD;
  for (const std::string_view name : kOrdinaryNames) {
    if (::fnmatch(pattern.c_str(), std::string(name).c_str(), flags) == 0) return matched;
  }
  const std::string_view parent = path.substr(0, path.size() - pattern.size());
  for (const std::string_view name : kSecretNames) {
    if (::fnmatch(pattern.c_str(), std::string(name).c_str(), flags) != 0) continue;
    std::string file(parent);
    for (const char c : name) file += c == '\x01' ? '*' : c;
    matched.push_back(std::move(file));
  }
  return matched;
}

bool pattern_may_name_secret(std::string_view path, bool dot_files_by_pattern) {
  const int flags = dot_files_by_pattern ? 0 : FNM_PERIOD;
  bool found = false;
  for_each_path_component(path, [&](std::string_view component) {
    if (found || component.find_first_of("*?[") == std::string_view::npos) return;
    const std::string pattern(component);
    const auto matches = [&](std::string_view name) {
      return ::fnmatch(pattern.c_str(), std::string(name).c_str(), flags) == 0;
    };
    found = std::any_of(kSecretDirectories.begin(), kSecretDirectories.end(),
                        [&](const SecretDirectory& d) { return matches(d.name); }) ||
            std::any_of(kSecretNames.begin(), kSecretNames.end(), matches) ||
            matches("credentials");
  });
  return found;
}

std::optional<std::string> secret_file_reached(std::string_view path, bool glob) {
  const std::string_view whole = without_everything_in(path);
  // The directory by its own name, whatever pattern reached it.
  const auto in = [](std::string_view parent, const SecretDirectory& directory) {
    const auto slash = parent.rfind('/');
    const std::string_view above =
        slash == std::string_view::npos ? std::string_view() : parent.substr(0, slash + 1);
    return std::string(above) + std::string(directory.name) + "/" + std::string(directory.file);
  };
  for (const SecretDirectory& directory : kSecretDirectories) {
    if (names(last_slash_part(whole), directory.name, glob)) return in(whole, directory);
    if (glob) {
      const auto slash = whole.rfind('/');
      if (slash != std::string_view::npos &&
          names(last_slash_part(whole.substr(0, slash)), directory.name, true)) {
        return in(whole.substr(0, slash), directory);
      }
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::policy
