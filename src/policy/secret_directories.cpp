#include "policy/secret_directories.hpp"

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

}  // namespace

std::optional<std::string> secret_file_reached(std::string_view path, bool glob) {
  const std::string_view whole = without_everything_in(path);
  for (const SecretDirectory& directory : kSecretDirectories) {
    if (last_slash_part(whole) == directory.name) {
      return std::string(whole) + "/" + std::string(directory.file);
    }
    if (glob) {
      const auto slash = whole.rfind('/');
      if (slash != std::string_view::npos &&
          last_slash_part(whole.substr(0, slash)) == directory.name) {
        return std::string(whole.substr(0, slash)) + "/" + std::string(directory.file);
      }
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::policy
