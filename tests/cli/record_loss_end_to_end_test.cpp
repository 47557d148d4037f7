// An audit record erased or swapped under the built program, with a scratch HOME: the
// next hook leaves a tamper event, every review surface says degraded until the user
// acknowledges the loss, and first runs (one hook or several at once) claim no loss.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "decision/audit.hpp"
#include "decision/store_marker.hpp"
#include "model/process.hpp"
#include "support/scratch_home.hpp"
#include "support/viewer_client.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kLost = "was lost or replaced: ";
const std::string kAcknowledgeStep = "`ostrel events acknowledge-loss`";

class RecordLoss : public ::testing::Test {
 protected:
  RecordLoss() {
    EXPECT_EQ(home_.ostrel({"install", "claude-code"}).exit_code, 0);
  }

  fs::path audit_db() const { return home_.paths().audit_db; }

  testing::RunResult hook(const std::string& command) const { return hook_in(home_, command); }

  // A Bash call of `command` through the built hook in `home`.
  static testing::RunResult hook_in(const testing::ScratchHome& home, const std::string& command) {
    testing::RunOptions options;
    options.env = home.env;
    options.working_directory = home.cwd.string();
    options.stdin_data = R"({"session_id":"s","cwd":")" + home.cwd.string() +
                         R"(","hook_event_name":"PreToolUse","tool_name":"Bash",)"
                         R"("tool_input":{"command":")" +
                         command + R"("},"tool_use_id":"t-)" + command + R"("})";
    return testing::run_program(testing::ostrel_binary(), {"hook", "claude-code"}, options);
  }

  // The stored tamper events of the audit store.
  std::vector<event::CanonicalEvent> tamper_events() const {
    std::vector<event::CanonicalEvent> found;
    auto store = audit::AuditStore::open(audit_db());
    EXPECT_TRUE(store) << store.error().message;
    if (!store) return found;
    auto all = store->export_events();
    EXPECT_TRUE(all);
    for (const auto& record : all.value_or(std::vector<audit::AuditRecord>{})) {
      if (record.event.integration == "audit_store") found.push_back(record.event);
    }
    return found;
  }

  // "protection state: …" and "protection: …" of `status` and of `doctor`, which must agree.
  std::string protection_lines() const {
    const auto status = home_.ostrel({"status"});
    const auto doctor = home_.ostrel({"doctor"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(doctor.exit_code, 0) << doctor.err;
    const auto lines = [](const std::string& out) {
      const auto at = out.find("protection state: ");
      if (at == std::string::npos) return std::string("(none)");
      const auto end = out.find('\n', out.find('\n', at) + 1);
      return out.substr(at, end - at);
    };
    EXPECT_EQ(lines(status.out), lines(doctor.out));
    return lines(status.out);
  }

  // `status --json`'s protection object.
  json status_json() const {
    const auto result = home_.ostrel({"status", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const json document = json::parse(result.out, nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << result.out;
    return document.is_discarded() ? json::object() : document.value("protection", json::object());
  }

  // The viewer's /api/status document, from a viewer started for the request.
  json viewer_status() const {
    const std::uint16_t port = testing::free_port();
    process::SpawnOptions options;
    options.stdout_stream = process::Stream::Pipe;
    options.stderr_stream = process::Stream::Pipe;
    options.environment = std::vector<std::string>{"HOME=" + home_.home.string()};
    auto child = process::spawn(testing::ostrel_binary(),
                                {"viewer", "--port", std::to_string(port)}, options);
    EXPECT_TRUE(child);
    if (!child) return json::object();
    testing::read_until(child->stdout_fd(), "stop: press Ctrl+C\n");
    const std::string answer =
        testing::get(port, "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(child->send_signal(SIGTERM));
    EXPECT_TRUE(child->wait());
    const auto body = answer.find("\r\n\r\n");
    const json document =
        json::parse(body == std::string::npos ? "" : answer.substr(body + 4), nullptr, false);
    EXPECT_FALSE(document.is_discarded()) << answer;
    return document.is_discarded() ? json::object() : document.value("data", document);
  }

  testing::ScratchHome home_;
};

TEST_F(RecordLoss, AnErasedStoreIsReportedEverywhereUntilAcknowledged) {
  ASSERT_EQ(hook("ls").out, "{}\n");
  EXPECT_TRUE(tamper_events().empty()) << "a first run is no loss";
  const std::string healthy = protection_lines();
  EXPECT_EQ(healthy,
            "protection state: protected\n"
            "protection: Claude Code hook is live for routed tool-call events");

  // What `rm -rf ~/.local` or a move of it does; the next call still decides.
  fs::remove_all(home_.home / ".local");
  ASSERT_EQ(hook("pwd").out, "{}\n");
  const auto tamper = tamper_events();
  ASSERT_EQ(tamper.size(), 1u);
  const std::string reason = tamper[0].decision_reason.value_or("");
  EXPECT_NE(reason.find(kLost + "the audit database was missing or empty"), std::string::npos)
      << reason;
  EXPECT_NE(reason.find("evidence only, not tamper-proof"), std::string::npos) << reason;

  EXPECT_EQ(protection_lines(), "protection state: degraded\nprotection: " + reason);
  const auto status = home_.ostrel({"status"});
  EXPECT_NE(status.out.find(kAcknowledgeStep), std::string::npos) << status.out;
  const json from_json = status_json();
  EXPECT_EQ(from_json.value("state", ""), "degraded") << from_json;
  EXPECT_EQ(from_json.value("summary", ""), reason);
  const json from_viewer = viewer_status();
  EXPECT_EQ(from_viewer.value("protection_state", ""), "degraded") << from_viewer;
  EXPECT_EQ(from_viewer.value("protection_summary", ""), reason);
  // Looking does not record the loss again.
  EXPECT_EQ(tamper_events().size(), 1u);

  const auto acknowledged = home_.ostrel({"events", "acknowledge-loss"});
  EXPECT_EQ(acknowledged.exit_code, 0) << acknowledged.err;
  EXPECT_EQ(acknowledged.out.rfind("Acknowledged: audit record kept since ", 0), 0u)
      << acknowledged.out;
  EXPECT_EQ(protection_lines(), healthy);
  EXPECT_EQ(status_json().value("state", ""), "protected");
  EXPECT_EQ(viewer_status().value("protection_state", ""), "protected");
  EXPECT_EQ(tamper_events().size(), 1u) << "the record keeps what happened";
  EXPECT_EQ(home_.ostrel({"events", "acknowledge-loss"}).out,
            "No unacknowledged loss of the audit record.\n");
}

TEST_F(RecordLoss, ADatabaseSwappedForAnotherStoreIsReported) {
  ASSERT_EQ(hook("ls").out, "{}\n");
  // Another user's (or an earlier install's) store, events and all.
  testing::ScratchHome other;
  ASSERT_EQ(hook_in(other, "ls").exit_code, 0);
  fs::copy_file(other.paths().audit_db, audit_db(),
                fs::copy_options::overwrite_existing);

  ASSERT_EQ(hook("pwd").out, "{}\n");
  const auto tamper = tamper_events();
  ASSERT_EQ(tamper.size(), 1u);
  EXPECT_NE(tamper[0].decision_reason.value_or("").find(
                kLost + "the audit database carries another store"),
            std::string::npos);
  EXPECT_EQ(protection_lines(), "protection state: degraded\nprotection: " +
                                    tamper[0].decision_reason.value_or(""));
}

// With the marker gone as well nothing is left to compare with: the next run is a first
// run again, which claims no loss (the marker's own text says it is evidence only).
TEST_F(RecordLoss, ErasingTheMarkerWithTheStoreLooksLikeAFirstRun) {
  ASSERT_EQ(hook("ls").out, "{}\n");
  fs::remove_all(home_.home / ".local");
  fs::remove(home_.config_dir() / audit::kStoreMarkerFileName);
  ASSERT_EQ(hook("pwd").out, "{}\n");
  EXPECT_TRUE(tamper_events().empty());
  EXPECT_EQ(protection_lines().find("lost or replaced"), std::string::npos);
  EXPECT_TRUE(fs::exists(home_.config_dir() / audit::kStoreMarkerFileName));
}

// Hooks that create the store at the same moment agree on one store: no loss claimed.
TEST_F(RecordLoss, HooksCreatingTheStoreAtOnceClaimNoLoss) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(home_.home / ".local");
    fs::remove(home_.config_dir() / audit::kStoreMarkerFileName);
    std::vector<testing::RunResult> results(6);
    std::vector<std::thread> hooks;
    for (std::size_t i = 0; i < results.size(); ++i) {
      hooks.emplace_back([&, i] { results[i] = hook("ls -" + std::to_string(i)); });
    }
    for (auto& thread : hooks) thread.join();
    for (const auto& result : results) EXPECT_EQ(result.out, "{}\n") << result.err;
    EXPECT_TRUE(tamper_events().empty());
    EXPECT_EQ(protection_lines().find("lost or replaced"), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrel::cli
