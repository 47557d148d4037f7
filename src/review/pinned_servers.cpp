/*
 * Turns the TOML pin file into a sorted list of value structs under an all-or-nothing rule.
 * load_pinned_mcp_servers checks the bytes, the syntax and the schema version in that order, then
 * hands each entry of the servers table to read_pin. A nullopt from there discards the pins
 * already collected. Callers get the same empty vector for a missing file, a refused one and one
 * without pins, so they cannot tell these apart.
 */
#include "review/pinned_servers.hpp"

#include <toml++/toml.h>

#include <algorithm>

#include "model/fs.hpp"
#include "model/text.hpp"

namespace ostrel::appapi {
namespace {

constexpr std::int64_t kServersSchemaVersion = 1;

// TOML integers are signed, so a negative value is refused before the cast could turn -1 into
// 18446744073709551615. A missing key and a non-integer value give nullopt too.
std::optional<std::uint64_t> epoch(const toml::table& pin, std::string_view key) {
  const auto* value = pin.get_as<std::int64_t>(key);
  if (value == nullptr || value->get() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value->get());
}

std::optional<PinnedMcpServer> read_pin(std::string alias, const toml::node& node) {
  const auto* pin = node.as_table();
  if (pin == nullptr) return std::nullopt;
  PinnedMcpServer server;
  server.alias = std::move(alias);
  const auto* command_hash = pin->get_as<std::string>("command_hash");
  const auto first_seen = epoch(*pin, "first_seen_epoch_secs");
  const auto last_confirmed = epoch(*pin, "last_confirmed_epoch_secs");
  if (command_hash == nullptr || !first_seen || !last_confirmed) return std::nullopt;
  server.command_hash = command_hash->get();
  server.first_seen_epoch_secs = *first_seen;
  server.last_confirmed_epoch_secs = *last_confirmed;
  // The optional keys are fetched untyped, so that an absent key keeps the struct's default while
  // a wrong type rejects the pin; get_as would return null for both.
  if (const auto* hash = pin->get("manifest_hash")) {
    if (!hash->is_string()) return std::nullopt;
    server.manifest_hash = hash->as_string()->get();
  }
  if (const auto* names = pin->get("manifest_tool_names")) {
    const auto* list = names->as_array();
    if (list == nullptr) return std::nullopt;
    for (const auto& name : *list) {
      if (!name.is_string()) return std::nullopt;
      server.manifest_tool_names.push_back(name.as_string()->get());
    }
  }
  if (const auto* trusted = pin->get("manifest_trusted")) {
    if (!trusted->is_boolean()) return std::nullopt;
    server.manifest_trusted = trusted->as_boolean()->get();
  }
  return server;
}

}  // namespace

std::vector<PinnedMcpServer> load_pinned_mcp_servers(const config::RuntimePaths& paths) {
  const auto bytes = fs::read_file(paths.config_dir / "mcp" / "servers.toml");
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  toml::table document;
  try {
    document = toml::parse(*bytes);
  } catch (const toml::parse_error&) {
    return {};
  }
  // A file without a version is still read. Versions 0 and 1 pass; 2 or -1 gives an empty list.
  if (const auto* version = document.get("schema_version")) {
    const auto* number = version->as_integer();
    if (number == nullptr || number->get() < 0 || number->get() > kServersSchemaVersion) return {};
  }
  std::vector<PinnedMcpServer> servers;
  const auto* table = document.get("servers");
  if (table == nullptr) return servers;
  if (!table->is_table()) return {};
  for (const auto& [alias, node] : *table->as_table()) {
    auto pin = read_pin(std::string(alias.str()), node);
    if (!pin) return {};  // one bad pin makes the whole file unreadable
    servers.push_back(std::move(*pin));
  }
  // toml++ keeps document order; the surfaces list pins by alias bytes.
  std::sort(servers.begin(), servers.end(),
            [](const auto& a, const auto& b) { return a.alias < b.alias; });
  return servers;
}

}  // namespace ostrel::appapi
