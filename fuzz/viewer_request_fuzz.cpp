// Raw viewer requests of arbitrary bytes, through the request reader (over a socket
// pair), the UTF-8 check, the Host guard, the query parser and the router, over a
// small audit database in a scratch HOME. The reader returns a prefix of what was sent
// and never more than the limit; every answer has a known status, a content type that
// matches it, and JSON bodies that parse.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "decision/audit.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "model/text.hpp"
#include "review/viewer_http.hpp"
#include "review/viewer_router.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ostrel;

// The scratch HOME with its database, made once per process and removed at exit.
struct Scratch {
  stdfs::path root;
  config::RuntimePaths paths;

  Scratch() {
    std::string pattern = (stdfs::temp_directory_path() / "ostrel-fuzz-viewer-XXXXXX").string();
    OSTREL_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    paths = fuzz::paths_with_home(root / "home");
    OSTREL_FUZZ_CHECK(audit::create_parent_directories(paths.audit_db));
    auto store = audit::AuditStore::open(paths.audit_db);
    OSTREL_FUZZ_CHECK(store);
    for (int n = 0; n < 3; ++n) {
      audit::AuditRecord r;
      r.event.event_id = "claude_code:s:toolu_" + std::to_string(n);
      r.event.timestamp = std::to_string(1767225600 + n * 86400);
      r.event.agent_kind = "claude_code";
      r.event.integration = "claude_code";
      r.event.session_id = "s";
      r.event.workspace = "/w";
      r.event.target = n == 1 ? "50% of a_b\\c" : "ls -la";
      r.event.policy_decision =
          n == 2 ? event::PolicyDecision::Block : event::PolicyDecision::Log;
      r.event.policy_rule_ids = {"rule-" + std::to_string(n)};
      OSTREL_FUZZ_CHECK(store->insert_event(r));
    }
  }
  ~Scratch() {
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }
};

const Scratch& scratch() {
  static const Scratch made;
  return made;
}

// What the reader makes of `bytes` sent whole and then ended.
void check_reader(std::string_view bytes) {
  int pair[2];
  OSTREL_FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  // Inputs are cut to less than a socket buffer, so this write does not block.
  OSTREL_FUZZ_CHECK(write(pair[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  shutdown(pair[1], SHUT_WR);
  const auto read = viewer::read_viewer_request(pair[0]);
  close(pair[0]);
  close(pair[1]);
  if (!read) {
    OSTREL_FUZZ_CHECK(bytes.empty() || bytes.size() > viewer::kRequestLimit);
    return;
  }
  OSTREL_FUZZ_CHECK(!read->empty() && read->size() <= viewer::kRequestLimit);
  OSTREL_FUZZ_CHECK(bytes.starts_with(*read));
}

void check_response(const viewer::ViewerResponse& response) {
  switch (response.status) {
    case 200:
    case 400:
    case 403:
    case 404:
    case 405:
    case 503:
      break;
    default:
      OSTREL_FUZZ_CHECK(false);
  }
  if (response.content_type == viewer::kJsonType) {
    OSTREL_FUZZ_CHECK(nlohmann::json::accept(response.body));
  } else if (response.content_type == viewer::kTextType) {
    OSTREL_FUZZ_CHECK(response.status != 200 && response.status != 503);
  } else {
    OSTREL_FUZZ_CHECK(response.content_type == viewer::kHtmlType && response.status == 200);
  }
  const std::string wire = viewer::format_viewer_response(response);
  OSTREL_FUZZ_CHECK(wire.ends_with("\r\n\r\n" + response.body));
  OSTREL_FUZZ_CHECK(wire.find("Content-Length: " + std::to_string(response.body.size()) + "\r\n") !=
                    std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 3 * viewer::kRequestLimit) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_reader(bytes);
  // The server refuses other requests before routing.
  if (bytes.empty() || bytes.size() > viewer::kRequestLimit || !text::is_valid_utf8(bytes)) {
    return 0;
  }
  check_response(viewer::handle_viewer_request(bytes, scratch().paths));
  return 0;
}
