/*
 * Checks the wrapper first through its helpers, whose events, names and report lines are compared
 * with exact values, and then through whole calls of run_wrapped_command. For those calls Scratch
 * decides whether the audit store and the policy can load, ScriptedProvider supplies the approval
 * answers and keeps the requests, and run_blocked collects the status and stderr. Launches
 * expected to be blocked run in the test process; the one approved launch runs in a child on a
 * pseudo-terminal. A marker file that the wrapped touch would create shows whether the command
 * really ran.
 */
#include "wrapper/wrapper.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "decision/audit.hpp"
#include "support/pty_session.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::wrapper {
namespace {

using approval::ApprovalResponse;
using event::ActionType;
using event::CoverageLevel;
using event::Outcome;
using event::PolicyDecision;

// Shared by the event tests. The first field becomes the middle part of each event id, so the
// expected ids below change with it.
const SessionIdentity kIdentity{"wrap-17-42", "/work/repo", "aider"};

TEST(WrapperEvents, CommonFieldsAndEventIds) {
  // The empty last argument still gets its separator, which is why the expected target ends in a
  // space, and "two words" can no longer be told from two arguments.
  const auto launch = launch_event(kIdentity, {"git", "commit", "-m", "two words", ""});
  EXPECT_EQ(launch.event_id, "shell_wrapper:wrap-17-42:launch");
  EXPECT_EQ(launch.action_type, ActionType::ShellCommand);
  EXPECT_EQ(launch.target, "git commit -m two words ");  // joined unquoted
  EXPECT_EQ(launch.coverage_level, CoverageLevel::Block);
  // A launch event is built before the policy has been asked, so decision, outcome and reason
  // start out empty. The session events below carry theirs from the beginning.
  EXPECT_EQ(launch.policy_decision, std::nullopt);
  EXPECT_EQ(launch.outcome, std::nullopt);
  EXPECT_EQ(launch.decision_reason, std::nullopt);
  EXPECT_EQ(launch.agent_kind, "aider");
  EXPECT_EQ(launch.integration, "shell_wrapper");
  EXPECT_EQ(launch.session_id, "wrap-17-42");
  EXPECT_EQ(launch.workspace, "/work/repo");
  EXPECT_EQ(launch.tool_name, "run");
  EXPECT_EQ(launch.arguments_summary, std::nullopt);
  EXPECT_EQ(launch.health_state, event::HealthState::Healthy);
  EXPECT_TRUE(launch.raw_payload_redacted);
  EXPECT_TRUE(launch.risk_tags.empty());
  EXPECT_FALSE(launch.timestamp.empty());

  const auto start = session_start_event(kIdentity, 321, false, 0);
  EXPECT_EQ(start.event_id, "shell_wrapper:wrap-17-42:start");
  EXPECT_EQ(start.action_type, ActionType::Session);
  EXPECT_EQ(start.coverage_level, CoverageLevel::Observe);
  EXPECT_EQ(start.policy_decision, PolicyDecision::Log);
  EXPECT_EQ(start.outcome, Outcome::Executed);
  EXPECT_EQ(start.decision_reason, "session recorded, actions inside not inspected");
  EXPECT_EQ(session_end_event(kIdentity, 0, false, 0, 0).event_id, "shell_wrapper:wrap-17-42:end");
}

TEST(WrapperEvents, StartAndEndTargets) {
  struct Case {
    event::CanonicalEvent event;
    std::string target;
    std::vector<std::string> risk_tags;
  };
  // The flag and the count are independent: cleaning that removed nothing still gives
  // env_removed=0 and the tag, while no cleaning leaves both out. For a signal death the target
  // shows the signal and not the status, so 143 (128 + 15) appears as SIGTERM.
  const Case cases[] = {
      {session_start_event(kIdentity, 321, false, 0), "start pid=321", {}},
      {session_start_event(kIdentity, 321, true, 0),
       "start pid=321 env_removed=0",
       {"env-cleaned"}},
      {session_start_event(kIdentity, 9, true, 4), "start pid=9 env_removed=4", {"env-cleaned"}},
      {session_end_event(kIdentity, 3, false, 0, 12), "end exit=3 duration_s=12", {}},
      {session_end_event(kIdentity, 143, true, SIGTERM, 0), "end signal=SIGTERM duration_s=0", {}},
      {session_end_event(kIdentity, 138, true, SIGUSR1, 1), "end signal=sig10 duration_s=1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.target, c.target);
    EXPECT_EQ(c.event.risk_tags, c.risk_tags) << c.target;
  }
}

TEST(WrapperEvents, SignalNames) {
  // Only some signals are expected by name. Others fall back to "sig" and the number, even common
  // ones such as 11, so recorded targets depend on this exact set.
  const std::pair<int, std::string> cases[] = {
      {1, "SIGHUP"},   {2, "SIGINT"},   {3, "SIGQUIT"}, {6, "SIGABRT"}, {9, "SIGKILL"},
      {13, "SIGPIPE"}, {15, "SIGTERM"}, {10, "sig10"},  {11, "sig11"},  {64, "sig64"},
  };
  for (const auto& [signal, name] : cases) EXPECT_EQ(signal_name(signal), name);
}

TEST(WrapperIdentity, SessionIdNamesTimeAndProcess) {
  const std::string id = fresh_session_id();
  const std::string suffix = "-" + std::to_string(::getpid());
  ASSERT_TRUE(id.starts_with("wrap-")) << id;
  ASSERT_TRUE(id.ends_with(suffix)) << id;
  // Cuts out the digits between the five characters of "wrap-" and the process suffix. With
  // process 42, an id of 27 characters leaves 27 - 5 - 3 = 19.
  const std::string nanos = id.substr(5, id.size() - 5 - suffix.size());
  ASSERT_GE(nanos.size(), 19u) << id;  // nanoseconds since 1970 have 19 digits today
  EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << id;
  // Both ids carry the same process number, so two calls in a row must already differ in the time
  // part.
  EXPECT_NE(fresh_session_id(), fresh_session_id());
}

TEST(WrapperBlockedLaunch, ReportLines) {
  const std::string hint =
      "ostrel: non-interactive use needs either a policy allow or an interactive terminal\n";
  EXPECT_EQ(
      blocked_launch_lines({"a", "b"}, "Matched `a`: no"),
      "ostrel: launch blocked by a, b; nothing was executed\nostrel: Matched `a`: no\n" + hint);
  // With no rule ids the word "policy" stands in for them, and an empty reason drops its whole
  // line instead of printing a bare prefix.
  EXPECT_EQ(blocked_launch_lines({}, ""),
            "ostrel: launch blocked by policy; nothing was executed\n" + hint);
}

// Most entries are recognised by name, in either case, whatever the value. Connection URLs depend
// on the value too: DATABASE_URL is listed here with a password and in the second list without
// one.
TEST(WrapperEnvironment, CredentialVariablesAreRemoved) {
  // Entries as a shell or a CI runner would hand them to the wrapper.
  // clang-format off
  for (const char* entry : {
        "AWS_REGION=eu-west-1", "AWS_ACCESS_KEY_ID=AKIAX", "AWS_SECRET_ACCESS_KEY=s",
        "AWS_SESSION_TOKEN=t", "aws_x=1", "MY_TOKEN=t", "GH_TOKEN=t", "GITHUB_TOKEN=t",
        "NPM_TOKEN=t", "_TOKEN=t", "MY_TOKENS=t", "TOKEN=t", "db_password=p", "PASSWORD=p",
        "PGPASSWORD=p", "MYSQL_PWD=p", "DB_PASS=p", "REDIS_PASSWD=p", "SMTP_PASS=p",
        "GPG_PASSPHRASE=p", "SECRET=s", "SECRETS=s", "a_Secret=s", "SECRET_KEY=s",
        "STRIPE_SECRET_KEY=s", "CLIENT_SECRET_ID=s", "API_KEY=k", "APIKEY=k", "X_API_KEY=k",
        "OPENAI_KEY=k", "OPENAI_API_KEY=k", "ANTHROPIC_API_KEY=k", "S3_ACCESS_KEY=k",
        "SSH_PRIVATE_KEY=k", "BW_SESSION=s", "OP_SESSION=s",
        "SENTRY_DSN=https://k@o1.ingest.example.com/1", "AZURE_STORAGE_CONNECTION_STRING=x",
        "SERVICEBUS_CONNECTION_STRING=x", "NPM_CONFIG__AUTH=x", "NPM_CONFIG__AUTHTOKEN=x",
        "DOCKER_AUTH_CONFIG={}", "SLACK_WEBHOOK_URL=https://hooks.slack.com/services/T/B/x",
        "GOOGLE_APPLICATION_CREDENTIALS=/k.json", "KUBECONFIG=/k", "DOCKER_CONFIG=/d",
        "SSH_AUTH_SOCK=/tmp/agent", "DATABASE_URL=postgres://u:pw@db.example.com/app",
        "MONGODB_URI=mongodb+srv://u:pw@cluster.example.net/db",
        "REDIS_URL=redis://:pw@cache.example.com:6379", "AMQP_URL=amqp://u:pw@mq:5672/",
        "database_url=mysql://root:pw@localhost/db", "CI_JOB_TOKEN=t", "VAULT_TOKEN=t",
        "HF_TOKEN=t", "CLOUDFLARE_API_TOKEN=t", "TWILIO_AUTH_TOKEN=t", "HEROKU_API_KEY=k",
        "DIGITALOCEAN_ACCESS_TOKEN=t", "AUTH=a", "BASIC_AUTH=u:p", "npm_config__auth=a",
        "HTTP_AUTHORIZATION=Basic x", "COOKIE=c", "SESSION_COOKIE=c", "cookies=c",
        "CREDENTIALS=c", "DB_CREDENTIALS=c", "AZURE_CREDENTIAL=c", "JWT=j", "CI_JOB_JWT=j",
        "ci_job_jwt_v2=j", "NETRC=machine h password p", "CURL_NETRC=x"}) {
    // clang-format on
    EXPECT_TRUE(is_sensitive_env_entry(entry)) << entry;
  }
  // Near misses that must stay in the child's environment. PWD resembles MYSQL_PWD, AWSX lacks the
  // underscore of the AWS_ prefix, and AUTHOR merely begins like AUTH. HOMEPAGE_URL has a user but
  // no password, and in BASE_URI the colon and @ come after the host, in the path.
  for (const char* entry : {"PWD=/home/u",
                            "OLDPWD=/",
                            "PATH=/bin",
                            "HOME=/h",
                            "PASSWORD_FILE=/p",
                            "AWS=1",
                            "AWSX=1",
                            "=x",
                            "LANG=C",
                            "KEYMAP=us",
                            "DATABASE_URL=postgres://db.example.com/app",
                            "REDIS_URL=redis://localhost:6379",
                            "HOMEPAGE_URL=https://u@example.com/",
                            "BASE_URI=https://example.com/a:b@c",
                            "SERVER_NAME=u:pw@host",
                            "AUTHOR=a",
                            "AUTH_DOMAIN=d",
                            "COOKIE_DOMAIN=d",
                            "JWT_ISSUER=i",
                            "NETRC_FILE_MODE=x"}) {
    EXPECT_FALSE(is_sensitive_env_entry(entry)) << entry;
  }
}

TEST(WrapperEnvironment, NamesToRemoveKeepTheEnvironmentOrderAndExactKeepNames) {
  // Covers the odd shapes an environment can hold: a second equals sign in the value, an entry
  // with no equals sign, an empty name and an empty value.
  std::string entries[] = {
      "PATH=/bin", "github_token=1", "GITHUB_TOKEN=2", "AWS_REGION=x=y", "NPM_TOKEN",
      "=a",        "db_password=",   "HOME=/h",        "CI_JOB_JWT=j",   "SESSION_COOKIE=c"};
  // These pointers refer into entries, which must stay alive and unmodified while they are used.
  // The closing null pointer marks the end, since no length is passed.
  std::vector<char*> environment;
  for (auto& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  // Keep names match exactly, so GITHUB_TOKEN does not protect github_token, and the leading space
  // in " db_password" makes that name match nothing. NPM_TOKEN is reported although it has no
  // value.
  EXPECT_EQ(env_names_to_remove({"GITHUB_TOKEN", " db_password", "CI_JOB_JWT"}, environment.data()),
            (std::vector<std::string>{"github_token", "AWS_REGION", "NPM_TOKEN", "db_password",
                                      "SESSION_COOKIE"}));
  // Without keep names the two entries spared above, GITHUB_TOKEN and CI_JOB_JWT, join the list at
  // their own positions, making seven names instead of five.
  EXPECT_EQ(env_names_to_remove({}, environment.data()),
            (std::vector<std::string>{"github_token", "GITHUB_TOKEN", "AWS_REGION", "NPM_TOKEN",
                                      "db_password", "CI_JOB_JWT", "SESSION_COOKIE"}));
}

// Answers every ask with the next scripted response and counts the asks.
class ScriptedProvider final : public approval::ApprovalProvider {
 public:
  explicit ScriptedProvider(std::vector<ApprovalResponse> answers)
      : answers_(answers.begin(), answers.end()) {}
  // The request is stored before an answer is chosen, so an ask beyond the script is still
  // counted. Such an ask gets unavailable.
  ApprovalResponse request_approval(const approval::ApprovalRequest& request) override {
    requests.push_back(request);
    if (answers_.empty()) return ApprovalResponse::unavailable();
    ApprovalResponse answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  std::vector<approval::ApprovalRequest> requests;

 private:
  std::deque<ApprovalResponse> answers_;
};

// The rule looks for "deploy" anywhere in the command line. Tests trigger it through the marker's
// file name: "touch .../deploy-ran" is asked about.
constexpr std::string_view kWrapperPolicy =
    "[policy]\nid = \"wrapper-test\"\nversion = \"1\"\n\n"
    "[[rules]]\nid = \"ask-deploy\"\ndescription = \"d\"\ndecision = \"ask\"\n"
    "reason = \"Deploys need a person.\"\nwhen.action = \"shell.command\"\n"
    "when.command_contains = [\"deploy\"]\n";

// A scratch configuration; the audit database sits under a regular file unless
// `with_store`, so it cannot be opened.
struct Scratch {
  testing::TempDir dir;
  config::RuntimePaths paths;

  // Only paths are set for the store; with_store does not create the database. The executable path
  // matters as well: the protected-install test passes locations under /usr/libexec/ostrel to get
  // protected mode.
  Scratch(bool with_store, bool with_policy, std::string executable = "/usr/bin/ostrel") {
    paths.executable = std::move(executable);
    paths.config_dir = dir / "config";
    paths.config_file = dir / "config" / "config.toml";
    paths.policy_file = dir / "config" / "policy.toml";
    if (with_policy) dir.write("config/policy.toml", std::string(kWrapperPolicy));
    if (with_store) {
      paths.audit_db = dir / "state" / "audit.sqlite3";
    } else {
      // A regular file in the place of a parent directory makes creating the directory fail for
      // every user, root included, which removing permissions would not achieve.
      dir.write("not-a-directory", "");
      paths.audit_db = dir / "not-a-directory" / "ostrel" / "audit.sqlite3";
    }
  }

  // Matches only a Scratch built without a store. The directory named is the parent of audit_db,
  // so both must change together.
  std::string store_warning() const {
    return "ostrel: degraded protection: audit store unavailable (failed to create directory `" +
           (dir / "not-a-directory" / "ostrel").string() +
           "`: Not a directory (os error 20)); this session will run unrecorded\n";
  }

  // Reopens the database after the run. A failure is reported and gives an empty list, so callers
  // must check the size before indexing.
  std::vector<audit::AuditRecord> stored() const {
    auto store = audit::AuditStore::open(paths.audit_db);
    EXPECT_TRUE(store.has_value());
    if (!store) return {};
    auto records = store->export_events();
    EXPECT_TRUE(records.has_value());
    return records ? *records : std::vector<audit::AuditRecord>{};
  }
};

// Launches that end before anything starts: safe to run in the test process itself,
// because no signal handler is installed before a child is started.
struct Blocked {
  int status = -1;
  std::string err;
};

// The marker has two uses: it is the argument of touch, and its absence afterwards proves that
// nothing was executed. Its name also decides whether the ask rule matches.
Blocked run_blocked(const Scratch& scratch, approval::ApprovalProvider& provider,
                    const std::string& marker) {
  ::testing::internal::CaptureStderr();
  Blocked result;
  // No agent name is given here, which the requests and the grant below show as "unknown-wrapped".
  result.status =
      run_wrapped_command(scratch.paths, std::nullopt, false, {}, {"touch", marker}, provider);
  result.err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the blocked command ran";
  return result;
}

const std::string kHint =
    "ostrel: non-interactive use needs either a policy allow or an interactive terminal\n";

TEST(WrapperRun, WithoutAStoreOnlyAPlainApprovalRunsAnAskedLaunch) {
  // The session-scoped grant is in this list on purpose: without a store it is expected to end in
  // 126, just like a denial or no answer.
  for (const auto& answer : {ApprovalResponse::denied(), ApprovalResponse::no_response(),
                             ApprovalResponse::unavailable(),
                             ApprovalResponse::scoped(approval::ScopedApprovalGrant{
                                 approval::ScopedApprovalScope::session(),
                                 "unknown-wrapped",
                                 "/w",
                                 ActionType::ShellCommand,
                                 "touch",
                                 {"ask-deploy"},
                                 "s"})}) {
    // Each answer gets a new directory and provider, so neither a marker nor a counted request can
    // carry over from the previous round.
    Scratch scratch(false, true);
    ScriptedProvider provider({answer});
    const auto result = run_blocked(scratch, provider, (scratch.dir / "deploy-ran").string());
    EXPECT_EQ(result.status, 126);
    EXPECT_EQ(result.err, scratch.store_warning() +
                              "ostrel: launch blocked by ask-deploy; nothing was executed\n"
                              "ostrel: Matched `ask-deploy`: Deploys need a person.\n" +
                              kHint);
    // Exactly one ask shows that a refusal is final and the provider is not tried again. The
    // assertion also guards the indexing that follows.
    ASSERT_EQ(provider.requests.size(), 1u);
    EXPECT_EQ(provider.requests[0].effective_decision, PolicyDecision::Ask);
    EXPECT_EQ(provider.requests[0].policy_rule_ids, std::vector<std::string>{"ask-deploy"});
    EXPECT_EQ(provider.requests[0].target, "touch " + (scratch.dir / "deploy-ran").string());
    EXPECT_EQ(provider.requests[0].agent, "unknown-wrapped");
  }

  // Approved once: the command runs. In a child process, since the run installs the
  // wrapper's signal handlers.
  Scratch scratch(false, true);
  const auto marker = scratch.dir / "deploy-ran";
  // The provider is built inside the child, whose memory the parent does not share. Only the exit
  // code, the screen and the marker file come back to be checked.
  const auto run = testing::run_on_pty(
      [&] {
        ScriptedProvider provider({ApprovalResponse::approved()});
        return run_wrapped_command(scratch.paths, "agent-x", false, {}, {"touch", marker.string()},
                                   provider);
      },
      {});
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(WrapperRun, ProtectedInstallWithoutPolicyFileBlocks) {
  const std::string missing =
      "ostrel: degraded protection: configured policy failed to load (configured policy is "
      "missing in protected mode)\n";
  {
    // With a store: decided by the policy-failure path and recorded.
    Scratch scratch(true, false, "/usr/libexec/ostrel/ostrel");
    // No answers are scripted because no ask is expected; the empty request list at the end of
    // this block confirms that the policy failure decides alone.
    ScriptedProvider provider({});
    const auto result = run_blocked(scratch, provider, (scratch.dir / "ran").string());
    EXPECT_EQ(result.status, 126);
    const std::string reason =
        "degraded protection: configured policy failed to load; protected mode denied this action";
    // The load warning comes first and the block report after it. No rule matched, so the report
    // names "policy" and carries the failure text as its reason.
    EXPECT_EQ(result.err, missing + "ostrel: launch blocked by policy; nothing was executed\n" +
                              "ostrel: " + reason + "\n" + kHint);
    const auto rows = scratch.stored();
    // A blocked launch leaves its launch row alone, with no start or end row, since no session
    // began.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].event.event_id.ends_with(":launch"));
    EXPECT_EQ(rows[0].event.policy_decision, PolicyDecision::Block);
    EXPECT_EQ(rows[0].event.outcome, Outcome::Blocked);
    EXPECT_EQ(rows[0].event.decision_reason, reason);
    EXPECT_TRUE(provider.requests.empty());
  }
  {
    // Without a store: blocked with no further line.
    Scratch scratch(false, false, "/usr//libexec/ostrel/bin/ostrel");
    // The doubled slash and the extra bin directory in this executable path must still count as a
    // protected install.
    ScriptedProvider provider({});
    const auto result = run_blocked(scratch, provider, (scratch.dir / "ran").string());
    EXPECT_EQ(result.status, 126);
    // Comparing the whole text also proves that the usual "launch blocked" line and the hint are
    // absent, and that the store warning precedes the policy one.
    EXPECT_EQ(result.err, scratch.store_warning() + missing);
  }
  {
    // A policy file that is a directory is not a regular file either.
    Scratch scratch(false, false, "/usr/libexec/ostrel/ostrel");
    // Something now exists at the policy path, so a plain existence check would accept it. The
    // launch must still be refused, as with a missing file.
    std::filesystem::create_directories(scratch.paths.policy_file);
    ScriptedProvider provider({});
    EXPECT_EQ(run_blocked(scratch, provider, (scratch.dir / "ran").string()).status, 126);
  }
}

}  // namespace
}  // namespace ostrel::wrapper
