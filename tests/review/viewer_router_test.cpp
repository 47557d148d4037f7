/*
 * Feeds raw request text to handle_viewer_request and checks the response it returns, without a
 * socket. The fixture points the runtime paths into a temporary directory where no audit database
 * exists, so data routes can be told apart by whether they fail on the query or on the missing
 * database. The tests go from the request line and Host through the cross-site refusal to the
 * routes, and end with the content of the page itself.
 */
#include "review/viewer_router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "review/viewer_page.hpp"
#include "review/viewer_status.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::viewer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The order of the members matters: root comes first because the initialiser of home reads it, and
// it is destroyed last, after the environment overrides are gone. The constructor body runs once
// all of them exist.
class ViewerRouterTest : public ::testing::Test {
 protected:
  ViewerRouterTest() {
    paths.executable = "/usr/bin/ostrel";
    paths.config_dir = root / "config";
    paths.config_file = root / "config" / "config.toml";
    paths.policy_file = root / "config" / "policy.toml";
    paths.audit_db = root / "state" / "audit.sqlite3";
    paths.claude_code_settings = root / "home" / ".claude" / "settings.json";
    paths.system_root = root / "system";
  }

  // Adds only the blank line that ends the head, so each header passed in must carry its own CRLF.
  // The target goes in unescaped, which lets a test send a raw path such as /%68ealth.
  ViewerResponse get(const std::string& target, const std::string& headers = "") {
    return handle_viewer_request("GET " + target + " HTTP/1.1\r\n" + headers + "\r\n", paths);
  }

  testing::TempDir root;
  testing::ScopedEnv home{"HOME", (root / "home").string()};
  testing::ScopedEnv config_home{"XDG_CONFIG_HOME", std::nullopt};
  testing::ScopedEnv state_home{"XDG_STATE_HOME", std::nullopt};
  config::RuntimePaths paths;
};

TEST_F(ViewerRouterTest, RequestLineMethodAndHostChecks) {
  struct Case {
    std::string request;
    std::uint16_t status;
    std::string message;  // the plain-text message, or empty for a routed answer
  };
  const std::string read_only = "Ostrel viewer is read-only; only GET is supported";
  const std::string host_refused = "viewer accepts Host localhost or 127.0.0.1 only";
  // The rows also fix the order of the checks: POST without a path is a 400, not a 405, so the
  // path is looked for before the method is judged. Methods are case-sensitive while header names
  // are not. With several Host headers one bad value is enough to refuse. An empty Host passes
  // here although is_allowed_viewer_host rejects an empty string, so the router has to treat that
  // value separately.
  const Case cases[] = {
      {"", 400, "missing request line"},
      {"\nGET / HTTP/1.1\r\n\r\n", 400, "missing HTTP method"},
      {" \t\r\n\r\n", 400, "missing HTTP method"},
      {"GET\r\n\r\n", 400, "missing request path"},
      {"POST\r\n\r\n", 400, "missing request path"},
      {"POST / HTTP/1.1\r\n\r\n", 405, read_only},
      {"get / HTTP/1.1\r\n\r\n", 405, read_only},
      {"HEAD / HTTP/1.1\r\n\r\n", 405, read_only},
      {"OPTIONS * HTTP/1.1\r\n\r\n", 405, read_only},
      {"GET /health", 200, ""},  // no line end at all
      {"GET\t/health\xE3\x80\x80HTTP/1.1\r\n\r\n", 200, ""},  // any Unicode white space
      {"GET /health HTTP/1.1\r\nHost: attacker.example:9473\r\n\r\n", 403, host_refused},
      {"GET /health HTTP/1.1\r\nHOST: 10.0.0.1\r\n\r\n", 403, host_refused},
      {"GET /health HTTP/1.1\r\nhOsT:localhost.attacker.example\r\n\r\n", 403, host_refused},
      {"GET /health HTTP/1.1\r\nHost: localhost:9473\r\nHost: evil.example\r\n\r\n", 403,
       host_refused},
      {"GET /health HTTP/1.1\nHost: evil.example\n\n", 403, host_refused},
      {"GET /health HTTP/1.1\r\nHost:\r\n\r\n", 200, ""},
      {"GET /health HTTP/1.1\r\nHost:  localhost  \r\n\r\n", 200, ""},
      {"GET /health HTTP/1.1\r\nHost: [::1]:9473\r\n\r\n", 200, ""},
      {"GET /health HTTP/1.1\r\nX-Host: evil.example\r\nHosts: evil\r\n\r\n", 200, ""},
      {"GET /health HTTP/1.1\r\n\r\nHost: evil.example\r\n\r\n", 200, ""},  // after the head
  };
  for (const Case& c : cases) {
    const ViewerResponse response = handle_viewer_request(c.request, paths);
    EXPECT_EQ(response.status, c.status) << c.request;
    // Routed answers are checked by status alone; refusals are compared whole, including the
    // content type.
    if (!c.message.empty()) {
      EXPECT_EQ(response, plain_text_error(c.status, c.message)) << c.request;
    }
  }
}

TEST_F(ViewerRouterTest, CrossSiteRequestsAreRefusedBeforeAnyRoute) {
  struct Case {
    std::string headers;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:9473\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Host: 127.0.0.1:9473\r\nsec-fetch-site: CROSS-SITE\r\n", 403},
      {"Host: 127.0.0.1:9473\r\nOrigin: https://evil.example\r\n", 403},
      {"Host: 127.0.0.1:9473\r\nOrigin: http://localhost:8080\r\n", 403},  // another port
      {"Host: 127.0.0.1:9473\r\nOrigin: null\r\n", 403},
      {"Origin: http://127.0.0.1:9473\r\n", 403},  // no Host to compare with
      {"Host: 127.0.0.1:9473\r\nOrigin: http://127.0.0.1:9473\r\n", 200},
      {"Host: LOCALHOST:9473\r\nOrigin: http://localhost:9473\r\nSec-Fetch-Site: same-origin\r\n",
       200},
      {"Host: 127.0.0.1:9473\r\nSec-Fetch-Site: none\r\n", 200},  // typed in the address bar
      {"Host: 127.0.0.1:9473\r\n", 200},
  };
  for (const Case& c : cases) {
    const ViewerResponse response = get("/api/status", c.headers);
    EXPECT_EQ(response.status, c.status) << c.headers;
    // A refused Host is a 403 as well, so only the body shows which check answered.
    if (c.status == 403) {
      EXPECT_EQ(response.body,
                "Forbidden\n\nviewer refuses cross-site requests; open it from its own URL\n");
    }
  }
}

TEST_F(ViewerRouterTest, RoutesTheRawPathBeforeDecoding) {
  const std::string health = R"({"status":"ok","mode":"local read-only","bind":"127.0.0.1"})";
  EXPECT_EQ(get("/health"), (ViewerResponse{200, kJsonType, health}));
  EXPECT_EQ(get("/health?x=1").body, health);
  // Paths are matched exactly: case, a trailing or doubled slash and an escaped letter each make a
  // different path, and the last entry lacks its leading slash.
  for (const char* path : {"/API/STATUS", "/api/status/", "/index.html", "/%68ealth", "//health",
                           "/health/", "health"}) {
    EXPECT_EQ(get(path), text_response("unknown viewer route")) << path;
  }
  // The events prefix has matched but nothing follows it, hence a message of its own. In the next
  // case the query is cut off first, so limit=5 is not taken for an id.
  EXPECT_EQ(get("/api/events/"), text_response("missing event id"));
  EXPECT_EQ(get("/api/events/?limit=5"), text_response("missing event id"));

  const ViewerResponse page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, kHtmlType);
  EXPECT_EQ(page.body, render_viewer_ui_page());
  EXPECT_EQ(get("/api/guidance").body, render_viewer_guidance_json());
  EXPECT_EQ(get("/api/capabilities").body, render_viewer_capabilities_json());
}

TEST_F(ViewerRouterTest, EventIdIsPercentDecodedAndEventsGetTheQuery) {
  // No database: the detail route answers 503 whatever the id, naming nothing decoded;
  // the list route sees the decoded query and refuses its unknown parameter.
  EXPECT_EQ(get("/api/events/abc%3Adef").status, 503);
  // A 400 rather than a 503 shows that the filters are validated before the missing database is
  // noticed.
  EXPECT_EQ(get("/api/events?zeta=1").body,
            R"({"error":"bad_request","message":"unknown events filter `zeta`"})");
  // %6D is the letter m, so the key becomes limit, and it is the value 0 that is refused.
  EXPECT_EQ(get("/api/events?li%6Dit=0").body,
            R"({"error":"bad_request","message":"invalid limit `0`"})");
  EXPECT_EQ(get("/api/summary").body, get("/api/audit-summary").body);
  // Serving these requests must not create the database as a side effect.
  EXPECT_FALSE(std::filesystem::exists(paths.audit_db));
}

TEST(ViewerPage, IsOneSelfContainedDocument) {
  const std::string_view page = render_viewer_ui_page();
  EXPECT_THAT(std::string(page), StartsWith("<!doctype html>"));
  EXPECT_THAT(std::string(page), HasSubstr("<title>Ostrel Viewer</title>"));
  // Nothing is loaded from elsewhere: the policy allows inline code and this origin only.
  for (const char* outside : {"http://", "https://", "<script src", "<link", "@import", "url("}) {
    // Being a plain substring search, this also fails on an address that appears only in the
    // page's text or in a script comment.
    EXPECT_EQ(page.find(outside), std::string_view::npos) << outside;
  }
}

}  // namespace
}  // namespace ostrel::viewer
