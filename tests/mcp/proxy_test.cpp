// The built `ostrel mcp proxy` starting without what it guards with: the lines it warns
// before serving anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::mcp_proxy {
namespace {

TEST(ProxyStart, WarnsForTheStoreThePolicyAndThePinThenServes) {
  ostrel::testing::TempDir scratch;
  // A file where the state directory should be, and a directory where the policy file
  // should be: neither can be opened, whoever runs the test.
  scratch.write("state", "");
  std::filesystem::create_directories(scratch / "config" / "ostrel" / "policy.toml");
  ostrel::testing::RunOptions options;
  options.env = {{"HOME", (scratch / "home").string()},
                 {"XDG_CONFIG_HOME", (scratch / "config").string()},
                 {"XDG_STATE_HOME", (scratch / "state").string()},
                 {"PATH", "/usr/bin:/bin"}};
  const auto result = ostrel::testing::run_program(
      ostrel::testing::ostrel_binary(), {"mcp", "proxy", "--server", "fs", "--", "true"}, options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "ostrel: degraded protection: audit store unavailable (failed to create directory `" +
                (scratch / "state" / "ostrel").string() +
                "`: Not a directory (os error 20)); mcp proxy tool calls will run unrecorded\n"
                "ostrel: degraded protection: configured policy failed to load (failed to read "
                "configured policy `" +
                (scratch / "config" / "ostrel" / "policy.toml").string() +
                "`: Is a directory (os error 21)); personal mode fails open and mcp proxy tool "
                "calls will not be policy-checked\n"
                "ostrel: server `fs` is not pinned; tool calls will be denied until the pin is "
                "approved\n");
}

}  // namespace
}  // namespace ostrel::mcp_proxy
