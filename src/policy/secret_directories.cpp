#include "policy/secret_directories.hpp"

#include <fnmatch.h>

#include <array>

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

}  // namespace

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
