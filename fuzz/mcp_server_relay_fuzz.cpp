// The MCP proxy's server side and its pin file. The first byte chooses what the rest is.
// Even: the text of `servers.toml`: what reads renders to a text that reads as the same
// file and renders to the same text again. Odd: lines a server sends (each "@@" in them
// standing for 256 KiB of "x" when the byte is 3 modulo 4, so frames pass the parse limit
// and are read through their outline), relayed to the
// client through the manifest check while the client awaits a tools/list answer under id
// 1 and a forwarded tools/call under id 2, for a pinned server whose alias the first
// byte also chooses: the client receives the server's lines as text, or the trusted
// tools in place of a listing that is not trusted, and nothing else; the first manifest
// the server lists is the one the pin file then holds, read back unchanged; the call's
// stored row takes an outcome exactly when its answer is read.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "decision/audit.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "mcp/client_relay.hpp"
#include "mcp/frame_json.hpp"
#include "mcp/frame_outline.hpp"
#include "mcp/framing.hpp"
#include "mcp/pin_store.hpp"
#include "mcp/request_ids.hpp"
#include "mcp/server_relay.hpp"
#include "model/text.hpp"

namespace {

namespace mcp = ostrel::mcp_proxy;

constexpr std::size_t kMaxInput = 8192;

void check_pin_file(std::string_view text) {
  const auto read = mcp::parse_servers_toml(text);
  if (!read) {
    OSTREL_FUZZ_CHECK(!read.error().empty());
    return;
  }
  const auto rendered = mcp::render_servers_toml(*read);
  if (!rendered) return;  // a number TOML cannot hold
  const auto again = mcp::parse_servers_toml(*rendered);
  OSTREL_FUZZ_CHECK(again && *again == *read);
  const auto rendered_again = mcp::render_servers_toml(*again);
  OSTREL_FUZZ_CHECK(rendered_again && *rendered_again == *rendered);
}

// The "tools" array of a listing the client would take, if `line` is one.
std::optional<std::string> listed_tools(std::string_view line) {
  const auto frame = mcp::parse_frame(line);
  const auto* result = frame ? frame->find("result") : nullptr;
  const auto* tools = result != nullptr ? result->find("tools") : nullptr;
  if (tools == nullptr || tools->kind != ostrel::strict_json::Kind::Array) return std::nullopt;
  return mcp::compact_sorted(*tools);
}

// Whether `line` is the listing the proxy composes in place of `sent`: its id, and the
// tools of the last trusted listing the client took (none before one).
bool composed_for(std::string_view line, std::string_view sent,
                  const std::optional<std::string>& shown) {
  const auto original = mcp::outline_frame(sent);
  if (!original.result_has_tools) return false;
  std::string sent_id = "null";
  if (const auto frame = mcp::parse_frame(sent); frame && frame->kind == ostrel::strict_json::Kind::Object) {
    if (const auto* id = frame->find("id")) sent_id = mcp::compact_sorted(*id);
  } else if (original.id) {
    sent_id = mcp::compact_sorted(*original.id);
  }
  const auto composed = mcp::parse_frame(line);
  const auto* id = composed ? composed->find("id") : nullptr;
  return id != nullptr && listed_tools(line) == shown.value_or("[]") &&
         mcp::compact_sorted(*id) == sent_id;
}

// What the client receives is the server's lines as text, in order: each within the
// frame limit, UTF-8, and either one of the lines sent with invalid sequences replaced
// and a final carriage return dropped (blank, over-long and unheard ones may be left
// out), or, in place of a listing sent, the trusted tools under that listing's id. Every
// listing the client takes holds the trusted manifest or no tools at all.
void check_relayed(std::string_view sent, std::string_view received,
                   const std::optional<std::string>& trusted_hash) {
  std::vector<std::string> expected;
  while (!sent.empty()) {
    const std::size_t feed = sent.find('\n');
    std::string line(sent.substr(0, feed));
    sent.remove_prefix(feed == std::string_view::npos ? sent.size() : feed + 1);
    // Past the parse limit a frame is still relayed, unchanged, up to the server limit.
    if (line.size() <= mcp::kServerFrameLimit) {
      expected.push_back(mcp::decode_line(std::move(line)));
    }
  }
  std::size_t next = 0;
  std::optional<std::string> shown;
  while (!received.empty()) {
    const std::size_t feed = received.find('\n');
    OSTREL_FUZZ_CHECK(feed != std::string_view::npos);
    const std::string_view line = received.substr(0, feed);
    received.remove_prefix(feed + 1);
    OSTREL_FUZZ_CHECK(line.size() <= mcp::kServerFrameLimit);
    OSTREL_FUZZ_CHECK(ostrel::text::is_valid_utf8(line));
    const std::optional<std::string> tools = listed_tools(line);
    if (tools && *tools != "[]") {
      OSTREL_FUZZ_CHECK(trusted_hash &&
                        mcp::tool_manifest_hash(*mcp::parse_frame(*tools)).hash == *trusted_hash);
    }
    // Lines the proxy left out are skipped: blank, unheard, or over the limit.
    while (next < expected.size() && expected[next] != line &&
           !composed_for(line, expected[next], shown)) {
      ++next;
    }
    OSTREL_FUZZ_CHECK(next < expected.size());
    if (tools && expected[next] == line) shown = tools;
    ++next;
  }
}

constexpr std::string_view kCallEventId = "mcp_proxy-1-1:call";

// A fresh audit database holding the forwarded call, not yet answered.
ostrel::audit::AuditStore store_with_call(const ostrel::config::RuntimePaths& paths) {
  namespace audit = ostrel::audit;
  std::error_code ignored;
  std::filesystem::remove_all(paths.audit_db.parent_path(), ignored);
  OSTREL_FUZZ_CHECK(audit::create_parent_directories(paths.audit_db));
  auto store = audit::AuditStore::open(paths.audit_db);
  OSTREL_FUZZ_CHECK(store);
  audit::AuditRecord call;
  call.event.event_id = std::string(kCallEventId);
  call.event.timestamp = "1767225600";
  call.event.agent_kind = "mcp_proxy";
  call.event.integration = "mcp_proxy";
  call.event.session_id = "mcp_proxy-1-1";
  call.event.workspace = "/work";
  call.event.action_type = ostrel::event::ActionType::McpToolCall;
  call.event.target = "mcp://fs/read";
  call.event.policy_decision = ostrel::event::PolicyDecision::Allow;
  OSTREL_FUZZ_CHECK(store->insert_event(call));
  return std::move(*store);
}

void check_relay(std::uint8_t choice, std::string_view lines) {
  // Aliases a user may give, some of which need quoting as TOML keys.
  static constexpr std::string_view kAliases[] = {"fs", "my server", "owner's", "a.b", "\xC3\xA9"};
  const std::string alias(kAliases[choice / 2 % std::size(kAliases)]);
  const ostrel::config::RuntimePaths& paths = ostrel::fuzz::scratch_paths();
  const std::string command_hash(64, 'a');
  std::error_code ignored;
  std::filesystem::remove_all(paths.config_dir, ignored);
  std::filesystem::create_directories(mcp::servers_file_path(paths).parent_path(), ignored);
  mcp::ServersFile pins;
  pins.servers[alias] = mcp::ServerPin{command_hash, std::nullopt, {}, true, 1, 1};
  mcp::save_servers_file(paths, pins);
  OSTREL_FUZZ_CHECK(mcp::load_servers_file(paths) == pins);

  mcp::ProxyBookkeeping bookkeeping(mcp::PinResolution{command_hash, {}, std::nullopt, true, true});
  bookkeeping.pending_requests.emplace(*mcp::request_key(*mcp::parse_frame("1")), std::nullopt);
  const std::string call_key = *mcp::request_key(*mcp::parse_frame("2"));
  bookkeeping.pending_requests.emplace(call_key, std::string(kCallEventId));
  mcp::RelayContext context{paths, alias, mcp::SessionIdentity{"mcp_proxy-1-1", "/work"},
                            store_with_call(paths)};
  const int in = ostrel::fuzz::memory_file(lines);
  const int out = ostrel::fuzz::memory_file();
  {
    mcp::ClientOutput output(out);
    OSTREL_FUZZ_CHECK(mcp::relay_server_frames(in, bookkeeping, context, output) ==
                      mcp::RelayEnd::ServerOutputEnded);
  }
  check_relayed(lines, ostrel::fuzz::memory_file_contents(out), bookkeeping.trusted_manifest_hash);
  for (const int fd : {in, out}) ::close(fd);

  const auto call = context.audit->get_event(kCallEventId);
  OSTREL_FUZZ_CHECK(call && *call);
  const auto outcome = (*call)->event.outcome;
  if (bookkeeping.pending_requests.contains(call_key)) {
    OSTREL_FUZZ_CHECK(!outcome);
  } else {
    OSTREL_FUZZ_CHECK(outcome == ostrel::event::Outcome::Executed ||
                      outcome == ostrel::event::Outcome::Failed);
  }

  const mcp::ServersFile stored = mcp::load_servers_file(paths);
  const auto pin = stored.servers.find(alias);
  OSTREL_FUZZ_CHECK(stored.servers.size() == 1 && pin != stored.servers.end());
  OSTREL_FUZZ_CHECK(pin->second.command_hash == command_hash);
  OSTREL_FUZZ_CHECK(pin->second.manifest_hash == bookkeeping.trusted_manifest_hash);
  if (bookkeeping.trusted_manifest_hash) {
    OSTREL_FUZZ_CHECK(pin->second.manifest_tool_names == bookkeeping.trusted_tool_names);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_pin_file(rest);
  } else if (data[0] % 4 == 3) {
    // At most two blown-up strings: each costs the outline reader a pass over 256 KiB.
    std::string lines(rest);
    for (int n = 0; n < 2; ++n) {
      const std::size_t at = lines.find("@@");
      if (at == std::string::npos) break;
      lines.replace(at, 2, std::string(mcp::kFrameLimit, 'x'));
    }
    check_relay(data[0], lines);
  } else {
    check_relay(data[0], rest);
  }
  return 0;
}
