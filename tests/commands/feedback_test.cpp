#include "commands/feedback.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/events_commands.hpp"
#include "decision/audit.hpp"
#include "integrations/codex_managed.hpp"
#include "model/claude_managed_drop_in.hpp"
#include "support/packaged_program.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::feedback {
namespace {

std::string scope_line(const std::string& bundle) {
  const auto start = bundle.find("  scope: ");
  if (start == std::string::npos) return {};
  return bundle.substr(start, bundle.find('\n', start) - start);
}

// The bundle `ostrel feedback --event` prints: the header, the event's explanation, the
// footer. Its scope line must not deny what the explanation then shows.
TEST(FeedbackBundle, ScopeLineIsTrueOfTheBundleItHeads) {
  testing::TempDir root;
  const testing::ScopedEnv home{"HOME", (root.path() / "home").string()};
  const config::RuntimePaths paths =
      testing::paths_for_home(root.path() / "home", root.path() / "bin" / "ostrel");

  const std::string plain = render_feedback_bundle_header(paths) + render_feedback_footer();
  EXPECT_EQ(scope_line(plain),
            "  scope: local diagnostics only; no commands, file paths, policy content, secrets, "
            "or environment variables");

  auto store = audit::AuditStore::open(root.path() / "audit.sqlite3");
  ASSERT_TRUE(store) << store.error().message;
  audit::AuditRecord record;
  record.event.event_id = "e1";
  record.event.timestamp = "1714564800";
  record.event.agent_kind = record.event.integration = "claude_code";
  record.event.session_id = "s1";
  record.event.workspace = "/home/dev/project";
  record.event.target = "rm -rf /home/dev/project/build";
  ASSERT_TRUE(store->insert_event(record));
  auto explained = commands::render_events_explain(*store, "e1");
  ASSERT_TRUE(explained) << explained.error().message;
  const std::string bundle = render_feedback_bundle_header(paths, /*heads_event=*/true) + "\n" +
                             *explained + render_feedback_footer();
  ASSERT_NE(bundle.find("rm -rf /home/dev/project/build"), std::string::npos) << bundle;
  const std::string scope = scope_line(bundle);
  EXPECT_EQ(scope.find("no commands"), std::string::npos) << scope;
  EXPECT_EQ(scope.find("file paths,"), std::string::npos) << scope;
  EXPECT_NE(scope.find("one recorded event"), std::string::npos) << scope;
  EXPECT_NE(scope.find("target and workspace"), std::string::npos) << scope;
}

TEST(FeedbackBundle, CodexLineNamesTheManagedHook) {
  testing::TempDir root;
  const testing::ScopedEnv home{"HOME", (root.path() / "home").string()};
  const config::RuntimePaths paths = testing::paths_for_home(root.path() / "home");
  EXPECT_NE(render_feedback_bundle_header(paths).find("\n  Codex integration: not found\n"),
            std::string::npos);
  // A hooks file without any Ostrel entry has no hook installed, not a partial one.
  root.write("home/.codex/hooks.json", R"({"hooks": {}})");
  EXPECT_NE(render_feedback_bundle_header(paths).find("\n  Codex integration: not installed\n"),
            std::string::npos);
  testing::install_packaged_program(paths.system_root);
  ASSERT_TRUE(codex_managed::install_managed_codex_hook(
      codex_managed::CodexManagedPaths::under(paths.system_root), false));
  const std::string header = render_feedback_bundle_header(paths);
  EXPECT_NE(header.find("\n  Codex integration: managed hook installed\n"), std::string::npos)
      << header;
  EXPECT_NE(header.find("\n  protection state: prototype\n"), std::string::npos) << header;

  // The managed Claude Code drop-in ostrel-admin writes, with its helper in place.
  const auto helper = paths.system_root / claude_managed::kHookHelper;
  std::filesystem::copy_file(testing::install_packaged_program(paths.system_root), helper);
  root.write(std::filesystem::path(paths.system_root / claude_managed::kSettingsDir / "50-ostrel.json")
                 .lexically_relative(root.path())
                 .native(),
             claude_managed::render_drop_in(helper));
  EXPECT_NE(render_feedback_bundle_header(paths).find("\n  Claude Code integration: managed hook installed\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::feedback
