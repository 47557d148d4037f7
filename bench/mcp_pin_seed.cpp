// Pins an MCP server in the configured mcp/servers.toml (paths from HOME and XDG_* as
// `ostrel` reads them), as approving the proxy's pin prompt would, so that bench/mcp-proxy
// can time `ostrel mcp proxy` with no approval daemon: `ostrel_mcp_pin_seed <alias> --
// <command>...`. The first tools/list through the proxy then records the manifest.
#include <cstdio>
#include <string>
#include <vector>

#include "mcp/pin_store.hpp"
#include "model/config.hpp"

int main(int argc, char** argv) {
  using namespace ostrel;
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() < 3 || words[1] != "--") {
    std::fprintf(stderr, "usage: ostrel_mcp_pin_seed <alias> -- <command>...\n");
    return 2;
  }
  const std::vector<std::string> command(words.begin() + 2, words.end());
  const config::RuntimePaths paths = config::RuntimePaths::from_env();
  mcp_proxy::ServerPin pin;
  pin.command_hash = mcp_proxy::command_identity_hash(command);
  pin.first_seen_epoch_secs = pin.last_confirmed_epoch_secs = mcp_proxy::epoch_secs();
  mcp_proxy::update_servers_file(paths, [&](mcp_proxy::ServersFile& servers) {
    servers.servers[words[0]] = pin;
    return true;
  });
  // Save failures are warned about, not returned: check that the pin is in the file.
  const auto saved = mcp_proxy::load_servers_file(paths).servers;
  const auto found = saved.find(words[0]);
  return found != saved.end() && found->second == pin ? 0 : 1;
}
