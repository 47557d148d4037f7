// Client frames through the proxy's framing, decoding and tool-call gate, with the
// default policy, a real audit store in a scratch directory and a provider whose answer
// the input chooses. Whatever the client sends, the server receives only JSON objects
// within the frame limit, the client only JSON objects the proxy wrote, and the
// canonical writer's text reads back as itself.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "decision/approval.hpp"
#include "decision/guard_core.hpp"
#include "fuzz_approval.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "mcp/client_relay.hpp"
#include "mcp/frame_json.hpp"
#include "policy/policy.hpp"

namespace {

namespace mcp = ostrel::mcp_proxy;
using ostrel::approval::ApprovalRequest;
using ostrel::approval::ApprovalResponse;

constexpr std::size_t kMaxInput = 4096;

// Answers by the first byte of the input, so the fuzzer reaches every answer.
class ChosenProvider final : public ostrel::approval::ApprovalProvider {
 public:
  std::uint8_t choice = 0;
  ApprovalResponse request_approval(const ApprovalRequest&) override {
    return ostrel::fuzz::chosen_answer(choice++);
  }
};

struct Scratch {
  std::filesystem::path root;
  ostrel::config::RuntimePaths paths;
  ostrel::policy::Policy policy =
      ostrel::policy::pack_policy(ostrel::policy::BuiltInPolicyPack::LocalDefault);
  std::optional<ostrel::audit::AuditStore> store;

  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-fuzz-XXXXXX").string();
    OSTREL_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    paths.config_dir = root / "config";
    paths.audit_db = root / "state/audit.sqlite3";
    paths.policy_file = paths.config_dir / "policy.toml";
    paths.config_file = paths.config_dir / "config.toml";
    auto opened = mcp::open_audit_store(paths);
    OSTREL_FUZZ_CHECK(opened.has_value());
    store.emplace(std::move(*opened));
  }
  ~Scratch() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

// Every line is a JSON object within the limit, and writes back as it reads.
void check_object_lines(std::string_view text) {
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    OSTREL_FUZZ_CHECK(feed != std::string_view::npos);
    const std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed + 1);
    OSTREL_FUZZ_CHECK(line.size() <= mcp::kFrameLimit);
    const auto parsed = mcp::parse_frame(line);
    OSTREL_FUZZ_CHECK(parsed && parsed->kind == ostrel::strict_json::Kind::Object);
    const std::string canonical = mcp::compact_sorted(*parsed);
    const auto again = mcp::parse_frame(canonical);
    OSTREL_FUZZ_CHECK(again && mcp::compact_sorted(*again) == canonical);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch* scratch = new Scratch();  // lives for the process; removed at exit
  static const int registered = std::atexit([] { delete scratch; });
  (void)registered;

  // Frames of any size and depth are unit tests' work; kept short, the fuzzer runs at
  // the pace of the gate rather than of the parser.
  if (size > kMaxInput) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ChosenProvider provider;
  provider.choice = size > 0 ? data[0] : 0;
  mcp::ProxyBookkeeping bookkeeping(mcp::PinResolution{std::string(64, 'a'),
                                                       {"read"},
                                                       "t",
                                                       /*pinned=*/size % 3 != 0,
                                                       true});
  if (size % 2 == 1) bookkeeping.pending_drift = mcp::DriftInfo{"u", {"read", "write"}};
  ostrel::decision::GuardCore guard(ostrel::decision::kMcpProxyDoor,
                                    size % 7 == 0 ? nullptr : &*scratch->store, std::nullopt,
                                    size % 5 == 0 ? nullptr : &scratch->policy,
                                    ostrel::protected_paths::default_protected_path_markers(),
                                    /*protected_install=*/false, provider);
  const mcp::ClientContext context{scratch->paths, "fs",
                                   mcp::SessionIdentity{"mcp_proxy-1-1", "/work"}, provider, guard};

  const int in = ostrel::fuzz::memory_file(input);
  const int server = ostrel::fuzz::memory_file("");
  const int server_reader = ::dup(server);  // the loop closes its end
  const int out = ostrel::fuzz::memory_file("");
  mcp::ClientOutput output(out);
  mcp::ServerInput server_input(server);
  mcp::client_to_server_loop(in, server_input, bookkeeping, output, context);
  check_object_lines(ostrel::fuzz::memory_file_contents(server_reader));
  check_object_lines(ostrel::fuzz::memory_file_contents(out));
  for (int fd : {in, server_reader, out}) ::close(fd);
  return 0;
}
