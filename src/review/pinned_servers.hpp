// The MCP servers pinned by the proxy, as the review surfaces list them. Reads the
// proxy's pin file `mcp/servers.toml` in the configuration directory; only reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/config.hpp"

namespace ostrel::appapi {

struct PinnedMcpServer {
  std::string alias;
  std::string command_hash;
  std::vector<std::string> manifest_tool_names;
  std::optional<std::string> manifest_hash;  // absent until a first tools/list
  std::uint64_t first_seen_epoch_secs = 0;
  std::uint64_t last_confirmed_epoch_secs = 0;
  bool manifest_trusted = true;

  friend bool operator==(const PinnedMcpServer&, const PinnedMcpServer&) = default;
};

// The pins in ascending byte order of their aliases. None when the file is missing,
// unreadable, not a valid pin file (any pin without its command hash or times, a value
// of the wrong type) or written by a newer schema. Never fails.
std::vector<PinnedMcpServer> load_pinned_mcp_servers(const config::RuntimePaths& paths);

}  // namespace ostrel::appapi
