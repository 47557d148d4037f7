// The MCP server pins: `mcp/servers.toml` in the configuration directory, which holds
// for each server alias the launch command the user approved and the tool manifest the
// proxy trusts, and the two fingerprints stored there.
//
// The file is read afresh by every operation and written whole, in place. Proxies of
// different servers share it: every change runs as load-change-save under an exclusive
// advisory lock (flock) on the `mcp` directory, so one proxy's save never drops
// another's pin. Readers (status, the app model) take no lock. The functions may be
// called from any thread; the lock also orders the proxy's own two threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "model/config.hpp"
#include "model/strict_json.hpp"

namespace ostrel::mcp_proxy {

// The pin file format this build writes and understands.
inline constexpr std::uint32_t kServersSchemaVersion = 1;

// One pinned server, fields in the order they are written.
struct ServerPin {
  std::string command_hash;                      // command identity hash (64 hex digits)
  std::optional<std::string> manifest_hash;      // absent until a first tools/list
  std::vector<std::string> manifest_tool_names;  // ascending by name bytes
  bool manifest_trusted = true;
  std::uint64_t first_seen_epoch_secs = 0;
  std::uint64_t last_confirmed_epoch_secs = 0;

  friend bool operator==(const ServerPin&, const ServerPin&) = default;
};

// The whole file; `servers` is ordered by the alias's bytes.
struct ServersFile {
  std::uint32_t schema_version = kServersSchemaVersion;
  std::map<std::string, ServerPin> servers;

  friend bool operator==(const ServersFile&, const ServersFile&) = default;
};

// `config_dir`/mcp/servers.toml.
std::filesystem::path servers_file_path(const config::RuntimePaths& paths);

// Reads a pin file's text. Defaults: `schema_version` 1, no servers, and in a pin no
// manifest, no names, trusted; other keys are ignored. A pin may also be an array of
// its six values in field order. Fails with a description of the first problem (TOML
// syntax, a wrong type, a missing pin field, a repeated key).
tl::expected<ServersFile, std::string> parse_servers_toml(std::string_view text);

// The file's TOML text: `schema_version`, then one `[servers.<alias>]` table per pin
// with its keys in field order (`manifest_hash` left out when absent). Fails when a
// number does not fit a TOML integer.
tl::expected<std::string, std::string> render_servers_toml(const ServersFile& file);

// The pins in force. Never fails: a missing, unreadable, non-UTF-8 or unparseable file
// is an empty file, silently; a file of a newer schema is an empty file after the
// warning "mcp server pin state at `{}` was written by a newer version (schema {} > 1);
// treating all servers as unpinned until upgraded".
ServersFile load_servers_file(const config::RuntimePaths& paths);

// Writes the file in place, creating its directory. Failures are printed as warnings
// ("could not create mcp state directory …", "failed to serialize mcp server pin state
// (…)", "failed to persist mcp server pin state (…); …") and not returned: the caller's
// decision then holds in memory only.
void save_servers_file(const config::RuntimePaths& paths, const ServersFile& file);

// Loads the file, lets `change` edit it and saves it when `change` returns true, all
// under the pin file lock. A file of a newer schema is offered to `change` as empty and
// never overwritten, so a newer program's pins survive. Save failures are warned about
// as in save_servers_file. Returns the file as `change` left it.
ServersFile update_servers_file(const config::RuntimePaths& paths,
                                const std::function<bool(ServersFile&)>& change);

// Records a manifest in the existing pin of `alias` (its command hash and times are
// kept); writes nothing when the alias has no pin.
void persist_manifest(const config::RuntimePaths& paths, std::string_view alias,
                      const std::string& manifest_hash, const std::vector<std::string>& tool_names,
                      bool trusted);

// The command identity hash of a launch command (program first, then its arguments).
// The program is canonicalised when it holds "/", else found on PATH (the first
// directory holding a regular file of that name, then canonicalised); when neither
// works the word stands as it is. The hash covers the resolved path as text (invalid
// UTF-8 as U+FFFD) and each argument's bytes, each followed by one NUL.
// REQUIRES: `command` is not empty.
std::string command_identity_hash(const std::vector<std::string>& command);

struct ToolManifest {
  std::string hash;                     // sha256 hex of the canonical tool texts
  std::vector<std::string> tool_names;  // ascending by name bytes, repeats kept
};

// The manifest of the `tools` array of a tools/list result: of the elements that are
// objects with a string "name", each as {"description","input_schema","name"} (absent
// values as null) in compact sorted JSON, sorted stably by name, concatenated and
// hashed. Other elements and other members do not count.
ToolManifest tool_manifest_hash(const strict_json::Node& tools);

// Unix time in whole seconds; 0 before 1970.
std::uint64_t epoch_secs();

}  // namespace ostrel::mcp_proxy
