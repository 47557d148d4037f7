/*
 * Feeds JSON-RPC lines to the client side of the proxy and checks which bytes reach the server,
 * which replies go back to the client and what is warned, asked and recorded. Most tests use
 * run(), which drives the relay loop over pipes until the input ends, with bookkeeping that lives
 * on between runs. A tool call has to get past the id, pin and manifest checks before the policy,
 * the approval answers and the audit store decide on it. Tests therefore set up store, policy and
 * scripted answers before run(), and later runs start from the state that earlier ones left.
 */
#include "mcp/client_relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mcp/frame_json.hpp"
#include "mcp/pin_store.hpp"
#include "mcp_fixture.hpp"
#include "model/fs.hpp"
#include "policy/policy.hpp"

namespace ostrel::mcp_proxy {
namespace {

using approval::ApprovalResponse;
using ostrel::testing::TempDir;
using testing::ScriptedProvider;

// The value is 64 characters long like a SHA-256 in hex, and its first 12 differ from the rest so
// that the shortened form in the "mcp-pin:" risk tag can be recognised.
const std::string kCommandHash = "0123456789ab" + std::string(52, 'f');

// A delete on server "fs" matches both block rules. The second also names the server, and its
// reason is the one shown, while both ids are listed. "read" matches no rule, so it passes without
// a question.
constexpr const char* kPolicy = R"([policy]
id = "test"
version = "1"

[[rules]]
id = "block-delete"
description = "no deletes"
decision = "block"
reason = "deleting is not allowed"
when.action = "mcp.tool_call"
when.mcp_tools = ["delete"]

[[rules]]
id = "block-delete-files"
description = "no file deletes"
decision = "block"
reason = "files stay"
when.action = "mcp.tool_call"
when.mcp_servers = ["fs"]
when.mcp_tools = ["delete"]

[[rules]]
id = "ask-write"
description = "writes"
decision = "ask"
reason = "writes need a yes"
when.action = "mcp.tool_call"
when.mcp_tools = ["write"]
)";

// The arguments are inserted as raw JSON, so a caller can pass an object, an array or very deep
// nesting.
std::string call(int id, std::string_view tool, std::string_view arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(arguments) + "}}";
}

// The id is raw JSON as well: a string id must be passed with its quotes. The keys are in
// alphabetical order because the replies are compared byte for byte.
std::string denied(std::string_view id, std::string_view text) {
  return R"({"id":)" + std::string(id) +
         R"(,"jsonrpc":"2.0","result":{"content":[{"text":"Ostrel blocked this tool call: )" +
         std::string(text) + R"(","type":"text"}],"isError":true}})" + "\n";
}

struct Transcript {
  std::string to_server;
  std::string to_client;
  std::string warnings;
};

// One fixture serves several run() calls in a test, so pending requests, provider questions and
// recorded events add up across them.
class ClientRelay : public ::testing::Test {
 protected:
  TempDir home;
  config::RuntimePaths paths = testing::scratch_paths(home);
  ScriptedProvider provider;
  std::optional<audit::AuditStore> store;
  std::optional<policy::Policy> loaded_policy;
  // The guard is given pointers to the store and the policy above. It is declared after them so
  // that it is destroyed before they are.
  std::optional<decision::GuardCore> guard;
  // The default is a pinned server with an accepted manifest and three known tools. Tests then
  // switch off single flags to reach the refusals.
  std::unique_ptr<ProxyBookkeeping> bookkeeping =
      std::make_unique<ProxyBookkeeping>(
          PinResolution{kCommandHash, {"delete", "read", "write"}, "t", true, true});

  void use_store() { store.emplace(*open_audit_store(paths)); }
  void use_policy() { loaded_policy.emplace(*policy::load_policy_toml(kPolicy)); }

  // A guard over what the test set up, in the mode of `paths`; it lasts until the next call.
  ClientContext context() {
    // A store or policy that the test did not set up is passed as a null pointer, which is how the
    // degraded cases are reached. The install mode is worked out from paths on each call, so a
    // test may change paths between runs.
    guard.emplace(decision::kMcpProxyDoor, store ? &*store : nullptr, std::nullopt,
                  loaded_policy ? &*loaded_policy : nullptr,
                  protected_paths::default_protected_path_markers(),
                  config::is_protected_install(paths), provider);
    return ClientContext{paths, "fs", testing::fixed_session(), provider, *guard};
  }

  // Runs the client loop over pipes until `input` is used up.
  Transcript run(const std::string& input) {
    // Three pipes stand in for the client's input, the server's input and the client's output.
    // Index 0 is the reading end and index 1 the writing end.
    int in[2], server[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(server, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Transcript transcript;
    // Writing happens on its own thread because a frame of 256 KiB may not fit in a pipe, and a
    // write here would then block before the loop began to read. Closing the end afterwards gives
    // the loop its end of input.
    std::thread feeder([&] {
      (void)fs::write_all(in[1], input);
      ::close(in[1]);
    });
    // Both outputs are drained while the loop runs, since a full pipe would stop it. Each reader
    // returns only when the writing end of its pipe is closed.
    std::thread server_side([&] { transcript.to_server = fs::read_all(server[0]).value_or(""); });
    std::thread client_side([&] { transcript.to_client = fs::read_all(out[0]).value_or(""); });
    ClientOutput output(out[1]);
    ServerInput server_input(server[1]);  // closed by the loop
    ::testing::internal::CaptureStderr();
    // The loop runs on the test's own thread, so all its warnings are written before the captured
    // text is collected.
    client_to_server_loop(in[0], server_input, *bookkeeping, output, context());
    transcript.warnings = ::testing::internal::GetCapturedStderr();
    ::close(out[1]);
    // The reader threads fill in the transcript, so it must not be returned before they have been
    // joined.
    feeder.join();
    server_side.join();
    client_side.join();
    // Only the reading ends are left here. The writing ends were closed by the feeder, by the loop
    // and after the capture.
    for (int fd : {in[0], server[0], out[0]}) ::close(fd);
    return transcript;
  }

  std::optional<std::string> pending(const std::string& key) {
    const auto found = bookkeeping->pending_requests.find(key);
    if (found == bookkeeping->pending_requests.end()) return "<none>";
    return found->second;
  }
  std::vector<audit::AuditRecord> events() { return *store->export_events(); }
};

// A JSON-RPC notification of exactly `size` bytes.
std::string frame_of_size(std::size_t size) {
  // The filler length is the requested size minus head and tail. The size must be at least their
  // sum, because the unsigned subtraction would otherwise wrap to a huge number.
  const std::string head = R"({"jsonrpc":"2.0","method":"notifications/x","params":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST_F(ClientRelay, FramesUpToTheLimitPassAndLongerOnesAreRefused) {
  const std::string at_limit = frame_of_size(kFrameLimit);
  const std::string over = frame_of_size(kFrameLimit + 1);
  const std::string too_long =
      R"({"error":{"code":-32600,"message":"request frame exceeds the 256 KiB limit and was not forwarded"},"id":null,"jsonrpc":"2.0"})"
      "\n";
  // An oversized frame is never forwarded, but its id is still looked for so that the client can
  // match the error. In the case with id 3, the text holds an escaped quote and the nested
  // arguments hold the id "no". Only the id at the top level counts.
  const struct {
    std::string input;
    std::string to_server;
    std::string to_client;
  } cases[] = {
      {at_limit + "\n", at_limit + "\n", ""},
      {at_limit, at_limit + "\n", ""},  // the last line needs no line feed
      {over + "\n", "", too_long},
      {at_limit + "\r\n", "", too_long},  // the CR counts towards the limit
      {over, "", too_long},
      // A CR LF line whose CR takes the last byte passes without it.
      {over + "\n" + frame_of_size(kFrameLimit - 1) + "\r\n", frame_of_size(kFrameLimit - 1) + "\n",
       too_long},
      // A request is answered with its id, wherever it stands.
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"write","arguments":{"content":")" +
           std::string(kFrameLimit, 'a') + "\"}}}\n",
       "", R"({"error":{"code":-32600,"message":"request frame exceeds the 256 KiB limit and was not forwarded"},"id":12,"jsonrpc":"2.0"})" "\n"},
      {R"({"id" : "w-1", "method":"x","params":")" + std::string(kFrameLimit, 'a') + "\"}\n", "",
       R"({"error":{"code":-32600,"message":"request frame exceeds the 256 KiB limit and was not forwarded"},"id":"w-1","jsonrpc":"2.0"})" "\n"},
      {R"({"method":"tools/call","params":{"arguments":{"content":")" + std::string(kFrameLimit, 'a') +
           R"(\"}","id":"no"}},"jsonrpc":"2.0","id":3})" "\n",
       "", R"({"error":{"code":-32600,"message":"request frame exceeds the 256 KiB limit and was not forwarded"},"id":3,"jsonrpc":"2.0"})" "\n"},
      // An id no client pairs cannot be answered.
      {R"({"id":{"a":1},"params":")" + std::string(kFrameLimit, 'a') + "\"}\n", "", too_long},
  };
  for (const auto& c : cases) {
    const Transcript transcript = run(c.input);
    EXPECT_EQ(transcript.to_server.size(), c.to_server.size());
    // The strings are compared inside EXPECT_TRUE, so a mismatch does not print two texts of 256
    // KiB. The size check before it gives a readable hint.
    EXPECT_TRUE(transcript.to_server == c.to_server);
    EXPECT_EQ(transcript.to_client, c.to_client);
  }
}

TEST_F(ClientRelay, RelaysOtherFramesAsReadAndRefusesWhatIsNotAnObject) {
  // Blank lines are skipped without a reply, and frames that are not objects are answered one by
  // one. The loop goes on after each error, so the valid frames behind them still arrive.
  const Transcript transcript =
      run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\" , \"params\":{}}\r\n"
          "\n   \n\t\r\n"
          "{\"id\":2,\"method\":\"x\",\"params\":\"caf\xE9\"}\n"
          "[1,2]\n\"x\"\n{\"a\":\nnull\n"
          "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\n"
          "{\"method\":7}\n");
  // Spaces inside a frame survive, but the CR is dropped and the byte E9, which is not valid
  // UTF-8, is replaced by U+FFFD. A response and a frame whose method is a number pass as well,
  // since neither is a call to be judged.
  EXPECT_EQ(transcript.to_server,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\" , \"params\":{}}\n"
            "{\"id\":2,\"method\":\"x\",\"params\":\"caf\xEF\xBF\xBD\"}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{}}\n"
            "{\"method\":7}\n");
  const std::string not_object =
      R"({"error":{"code":-32600,"message":"batch arrays and non-object JSON-RPC frames are not forwarded"},"id":null,"jsonrpc":"2.0"})"
      "\n";
  // The replies follow the input order: the array and the bare string are refused as non-objects,
  // the cut-off object is a parse error, and null is a non-object again.
  EXPECT_EQ(
      transcript.to_client,
      not_object + not_object +
          R"({"error":{"code":-32700,"message":"parse error: frame is not valid JSON"},"id":null,"jsonrpc":"2.0"})"
          "\n" +
          not_object);
  // An ordinary request such as initialize is relayed but not tracked.
  EXPECT_TRUE(bookkeeping->pending_requests.empty());
}

TEST_F(ClientRelay, ToolListRequestsAreAwaitedByRequestKey) {
  run(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"7","method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":{"b":1,"a":2.50},"method":"tools/list"})"
      "\n");
  // Ids no client can pair (null, objects) await nothing.
  EXPECT_EQ(bookkeeping->pending_requests.size(), 2u);
  // The number 7 and the string "7" are different ids, so the key carries the type in front.
  // Without it the second request would overwrite the first.
  for (const char* key : {"n:7.0", "s:7"}) EXPECT_EQ(pending(key), std::nullopt) << key;
}

TEST_F(ClientRelay, CallsNeedAListedToolAndAnIdAClientCanPair) {
  use_store();
  use_policy();
  const std::string manifest_reason =
      "the tool manifest changed and the change was not approved; tool calls are denied until "
      "re-approved";
  // The first call fails on its tool name and gets a denied tool result. The other three name a
  // known tool but have an id of null, an object or true, and get a protocol error that repeats
  // the id.
  Transcript transcript =
      run(call(1, "not_listed_tool") + "\n" +
          R"({"id":null,"method":"tools/call","params":{"name":"read"}})" "\n" +
          R"({"id":{"k":[1]},"method":"tools/call","params":{"name":"read"}})" "\n" +
          R"({"id":true,"method":"tools/call","params":{"name":"read"}})" "\n");
  const auto bad_id = [](std::string_view id) {
    return R"({"error":{"code":-32600,"message":"a tools/call id must be a string or a number"},"id":)" +
           std::string(id) + R"(,"jsonrpc":"2.0"})" "\n";
  };
  EXPECT_EQ(transcript.to_server, "");
  EXPECT_EQ(transcript.to_client, denied("1", manifest_reason) + bad_id("null") +
                                      bad_id(R"({"k":[1]})") + bad_id("true"));
  // These refusals come before the policy is consulted, so nothing is recorded although a store is
  // open.
  EXPECT_TRUE(events().empty());

  // Before any listing nothing is trusted by name.
  bookkeeping->trusted_manifest_hash.reset();
  // With no hash and no names left, even "read" is refused, although the pinned and
  // manifest_trusted flags are still set.
  bookkeeping->trusted_tool_names.clear();
  transcript = run(call(2, "read"));
  EXPECT_EQ(transcript.to_client, denied("2", manifest_reason));
  EXPECT_TRUE(events().empty());
}

TEST_F(ClientRelay, NamedReadsReachOnlyATrustedServer) {
  const std::string read = R"({"id":4,"method":"resources/read","params":{"uri":"file:///etc/shadow"}})";
  const std::string prompt = R"({"id":"p","method":"prompts/get","params":{"name":"x"}})";
  Transcript transcript = run(read + "\n" + prompt + "\n");
  EXPECT_EQ(transcript.to_server, read + "\n" + prompt + "\n");
  EXPECT_EQ(transcript.to_client, "");

  // These requests are refused with a JSON-RPC error, whereas a refused tool call gets a result
  // marked isError.
  const auto refused = [](std::string_view id, std::string_view reason) {
    return R"({"error":{"code":-32001,"message":"Ostrel blocked this request: )" +
           std::string(reason) + R"("},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})" "\n";
  };
  bookkeeping->manifest_trusted = false;
  transcript = run(read + "\n");
  EXPECT_EQ(transcript.to_server, "");
  EXPECT_EQ(transcript.to_client,
            refused("4", "the mcp server's tool manifest changed and the change was not approved"));
  // Both flags are now false, and the missing pin is the reason given, so it takes precedence over
  // the manifest change.
  bookkeeping->pinned = false;
  // Nor do the lists that describe what it serves.
  transcript = run(prompt + "\n" + R"({"id":5,"method":"resources/list"})" "\n" +
                   R"({"id":6,"method":"prompts/list"})" "\n");
  EXPECT_EQ(transcript.to_server, "");
  EXPECT_EQ(transcript.to_client, refused("\"p\"", "the mcp server is not pinned") +
                                      refused("5", "the mcp server is not pinned") +
                                      refused("6", "the mcp server is not pinned"));
}

TEST_F(ClientRelay, UnpinnedOrUntrustedServersGetNoToolCalls) {
  use_store();
  use_policy();
  bookkeeping->pinned = false;
  // The second frame has no params and no tool name, yet it gets the same answer as the first. The
  // pin is checked before the name matters.
  Transcript transcript = run(call(7, "read") + "\n" + R"({"id":"x","method":"tools/call"})");
  EXPECT_EQ(transcript.to_server, "");
  const std::string not_pinned =
      "the mcp server is not pinned; approve the one-time pin prompt to allow tool calls";
  EXPECT_EQ(transcript.to_client, denied("7", not_pinned) + denied("\"x\"", not_pinned));

  bookkeeping->pinned = true;
  bookkeeping->manifest_trusted = false;
  transcript = run(call(8, "read"));
  EXPECT_EQ(transcript.to_client,
            denied("8",
                   "the tool manifest changed and the change was not approved; tool calls are "
                   "denied until re-approved"));
  // Neither state leads to a question or an event: the calls are turned down before the guard is
  // asked.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(provider.asked.empty());
}

TEST_F(ClientRelay, CallWithoutIdIsDroppedWithAWarning) {
  // A missing id is treated differently from a null one. There is no id to address a reply to, so
  // the call is neither forwarded nor answered, and only the warning tells of it.
  const Transcript transcript = run(R"({"method":"tools/call","params":{"name":"read"}})");
  EXPECT_EQ(transcript.to_server, "");
  EXPECT_EQ(transcript.to_client, "");
  EXPECT_EQ(transcript.warnings,
            "ostrel: mcp proxy: dropped a tools/call request with no id (cannot be safely "
            "forwarded or denied)\n");
}

TEST_F(ClientRelay, PolicyAndStoreDecideAndRecordEachCall) {
  use_store();
  use_policy();
  // Answers are used up in order, and only the two write calls ask. Call 3 gets the approval and
  // call 4 the denial, while read and delete take none.
  provider.script = {ApprovalResponse::approved(), ApprovalResponse::denied()};
  const std::string read = call(1, "read", R"({"path":"/tmp/x"})");
  const std::string write_ok = call(3, "write");
  const Transcript transcript =
      run(read + "\n" + call(2, "delete") + "\n" + write_ok + "\n" + call(4, "write") + "\n");
  // Allowed calls arrive unchanged and in order, with the blocked and denied ones left out.
  EXPECT_EQ(transcript.to_server, read + "\n" + write_ok + "\n");
  EXPECT_EQ(transcript.to_client,
            denied("2",
                   "Matched `block-delete-files`: files stay (rule: block-delete, "
                   "block-delete-files)") +
                denied("4", "Matched `ask-write`: writes need a yes (rule: ask-write)"));
  ASSERT_EQ(provider.asked.size(), 2u);
  EXPECT_EQ(provider.asked[0].target, "mcp://fs/write");

  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 4u);
  const event::CanonicalEvent& first = recorded[0].event;
  // The event id is made up of the session id and the tool name, followed by a part that the test
  // leaves open.
  EXPECT_TRUE(first.event_id.starts_with("mcp_proxy:mcp_proxy-1-2:read:")) << first.event_id;
  EXPECT_EQ(first.action_type, event::ActionType::McpToolCall);
  EXPECT_EQ(first.tool_name, "read");
  EXPECT_EQ(first.target, "mcp://fs/read");
  EXPECT_EQ(first.arguments_summary, "path: /tmp/x");
  // The tag holds the first 12 characters of kCommandHash, which ties the event to the pinned
  // command.
  EXPECT_EQ(first.risk_tags, (std::vector<std::string>{"mcp-pin:0123456789ab", "args:transport"}));
  EXPECT_EQ(first.coverage_level, event::CoverageLevel::Block);
  // A forwarded call has no result yet, so its outcome is Unknown, while the blocked delete is
  // final at once.
  EXPECT_EQ(first.outcome, event::Outcome::Unknown);
  EXPECT_EQ(recorded[1].event.outcome, event::Outcome::Blocked);
  EXPECT_EQ(recorded[2].event.user_decision, event::UserDecision::Approved);
  EXPECT_EQ(recorded[3].event.user_decision, event::UserDecision::Denied);

  // Forwarded calls await their answer under their event id.
  EXPECT_EQ(pending("n:1.0"), first.event_id);
  EXPECT_EQ(pending("n:3.0"), recorded[2].event.event_id);
  // A blocked call gets no answer from the server, so an entry for it would wait forever.
  EXPECT_EQ(pending("n:2.0"), "<none>");
}

TEST_F(ClientRelay, LoneSurrogatesAreDecidedAndRelayedAsTheyCame) {
  use_store();
  use_policy();
  // The name in the frame ends in a lone surrogate, which has no UTF-8 form and is decoded as
  // U+FFFD. The known name must contain that character for the lookup to succeed.
  bookkeeping->trusted_tool_names = {"read\xEF\xBF\xBD"};
  const std::string frame =
      R"({"id":1,"method":"tools/call","params":{"name":"read\ud800","arguments":{"k":"\udc00x"}}})";
  const Transcript transcript = run(frame + "\n");
  EXPECT_EQ(transcript.to_server, frame + "\n");
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].event.tool_name, "read\xEF\xBF\xBD");
  EXPECT_EQ(recorded[0].event.arguments_summary, "k: \xEF\xBF\xBDx");
}

// Arguments nested 20,000 deep: read, decided, summarised, recorded and relayed as they
// came, in the stack the relay thread has.
TEST_F(ClientRelay, DeeplyNestedArgumentsAreDecidedAndRelayedAsTheyCame) {
  use_store();
  use_policy();
  const std::string deep = std::string(20'000, '[') + std::string(20'000, ']');
  const std::string frames = call(1, "read", deep) + "\n" + call(2, "read", deep) + "\n";
  const Transcript transcript = run(frames);
  // Both frames are over 40,000 bytes, so they are compared without printing them. The second
  // shows that the loop carries on after the first.
  EXPECT_TRUE(transcript.to_server == frames);
  EXPECT_EQ(transcript.to_client, "");
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].event.tool_name, "read");
  EXPECT_EQ(recorded[0].event.outcome, event::Outcome::Unknown);
}

TEST_F(ClientRelay, PolicyWithoutStoreDecidesAndRecordsNothing) {
  use_policy();
  // The three answers go to calls 2, 3 and 4. Silence and an unavailable channel both end in a
  // denial, each with its own text, and call 5 is blocked by rule without asking.
  provider.script = {ApprovalResponse::no_response(), ApprovalResponse::approved(),
                     ApprovalResponse::unavailable()};
  const std::string read = call(1, "read");
  const std::string approved = call(3, "write");
  const Transcript transcript = run(read + "\n" + call(2, "write") + "\n" + approved + "\n" +
                                    call(4, "write") + "\n" + call(5, "delete") + "\n");
  EXPECT_EQ(transcript.to_server, read + "\n" + approved + "\n");
  EXPECT_EQ(transcript.to_client,
            denied("2",
                   "Matched `ask-write`: writes need a yes action was not approved before "
                   "timeout; execution denied (rule: ask-write)") +
                denied("4",
                       "Matched `ask-write`: writes need a yes degraded protection: approval "
                       "channel unavailable; execution denied where this integration can deny "
                       "(rule: ask-write)") +
                denied("5",
                       "Matched `block-delete-files`: files stay (rule: block-delete, "
                       "block-delete-files)"));
  // Only the unavailable channel is reported on stderr. A timeout or a rule that blocks gives no
  // warning.
  EXPECT_EQ(transcript.warnings,
            "ostrel: degraded protection: approval channel unavailable; execution denied where "
            "this integration can deny\n");
  // Without a store the decisions must not create a database on the side.
  EXPECT_FALSE(std::filesystem::exists(paths.audit_db));
}

TEST_F(ClientRelay, WithoutPolicyCallsFailOpenWithAWarning) {
  // The tool is one that kPolicy would block, so its arrival at the server shows that no rule was
  // applied.
  const std::string read = call(1, "delete");
  Transcript transcript = run(read + "\n");
  EXPECT_EQ(transcript.to_server, read + "\n");
  EXPECT_EQ(transcript.warnings,
            "ostrel: degraded protection: no policy loaded and no audit store available; "
            "personal mode fails open and this call was not protected\n");

  // With a store but no policy the call still passes, but now it is recorded as allowed in a
  // degraded state, and the warning repeats the recorded reason.
  use_store();
  transcript = run(read + "\n");
  EXPECT_EQ(transcript.to_server, read + "\n");
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].event.health_state, event::HealthState::Degraded);
  EXPECT_EQ(recorded[0].event.policy_decision, event::PolicyDecision::Allow);
  EXPECT_EQ(transcript.warnings, "ostrel: " + *recorded[0].event.decision_reason + "\n");
  EXPECT_TRUE(recorded[0].event.decision_reason->starts_with(
      "degraded protection: configured policy failed to load; personal mode fails open"));

  // Not even a protected install makes the proxy deny for a policy that failed to load.
  paths.executable = "/usr/libexec/ostrel/ostrel";
  transcript = run(read + "\n");
  EXPECT_EQ(transcript.to_server, read + "\n");
  EXPECT_EQ(transcript.to_client, "");
  EXPECT_EQ(events().back().event.decision_reason, recorded[0].event.decision_reason);
}

// A changed tool list is settled when the next call arrives. Approval must update the memory, the
// pin file and the client's view together, and a refusal must leave all three as they were.
TEST_F(ClientRelay, ManifestDriftIsAskedOnceAtTheNextCall) {
  use_store();
  use_policy();
  ServersFile pins;
  pins.servers["fs"] = ServerPin{kCommandHash, "t", {"read"}, true, 1, 1};
  save_servers_file(paths, pins);
  // The names in memory differ from those in the pin file, which holds only "read". The question
  // later reports "stat" as removed, so the comparison is made with the names in memory.
  bookkeeping->trusted_tool_names = {"read", "stat"};
  bookkeeping->pending_drift = DriftInfo{"new", {"read", "write", "write2"}, "[new]"};
  bookkeeping->trusted_tools_json = "[old]";
  bookkeeping->manifest_trusted = false;
  provider.script = {ApprovalResponse::approved()};

  const std::string read = call(1, "read");
  // The approval is settled first, and the same call is then judged by the policy against the new
  // names and forwarded.
  Transcript transcript = run(read);
  EXPECT_EQ(transcript.to_server, read + "\n");
  // The client, shown the listing as it was trusted, is told to list again.
  const std::string list_changed =
      R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})" "\n";
  EXPECT_EQ(transcript.to_client, list_changed);
  ASSERT_EQ(provider.asked.size(), 1u);
  const std::string question =
      "MCP server `fs` tool manifest changed (added: write, write2; removed: stat); approve to "
      "trust the new manifest?";
  EXPECT_EQ(provider.asked[0].reason, question);
  EXPECT_EQ(provider.asked[0].target, "mcp-manifest:fs");
  EXPECT_TRUE(provider.asked[0].event_id.starts_with("mcp_proxy:mcp_proxy-1-2:manifest-drift:"));
  EXPECT_EQ(bookkeeping->trusted_manifest_hash, "new");
  EXPECT_TRUE(bookkeeping->manifest_trusted);
  // The client is shown the approved listing from now on.
  EXPECT_EQ(bookkeeping->trusted_tools_json, "[new]");
  // The approval is also written to disk, so the accepted list can be read back from the servers
  // file.
  const ServerPin pin = load_servers_file(paths).servers.at("fs");
  EXPECT_EQ(pin.manifest_hash, "new");
  EXPECT_EQ(pin.manifest_tool_names, (std::vector<std::string>{"read", "write", "write2"}));
  const auto recorded = events();
  // One event stands for the manifest question and one for the call that raised it, in that order.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].event.target, "mcp-manifest:fs");
  EXPECT_EQ(recorded[0].event.decision_reason, question + " decision: approved");

  // Refused: this call and every later one is denied, without asking again.
  bookkeeping->pending_drift = DriftInfo{"newer", {}, "[]"};
  provider.script = {ApprovalResponse::denied()};
  // manifest_trusted is still true from the approval, so the pending drift alone is enough to
  // raise the question. One denial is scripted for two calls, because the second is refused
  // without asking.
  transcript = run(call(2, "read") + "\n" + call(3, "read") + "\n");
  EXPECT_EQ(transcript.to_server, "");
  const std::string manifest_reason =
      "the tool manifest changed and the change was not approved; tool calls are denied until "
      "re-approved";
  EXPECT_EQ(transcript.to_client, denied("2", manifest_reason) + denied("3", manifest_reason));
  // The provider keeps its questions across runs, so 2 means one from the approved change and one
  // from this refusal.
  EXPECT_EQ(provider.asked.size(), 2u);
  EXPECT_EQ(provider.asked[1].reason,
            "MCP server `fs` tool manifest changed (added: none; removed: read, write, write2); "
            "approve to trust the new manifest?");
  EXPECT_EQ(events().back().event.outcome, event::Outcome::Blocked);
  EXPECT_EQ(load_servers_file(paths).servers.at("fs").manifest_hash, "new");
  EXPECT_EQ(bookkeeping->trusted_tools_json, "[new]");
}

// An approval holds only for the listing that was shown. If another arrives during the question,
// the current call is denied and the next call asks about the newer listing.
TEST_F(ClientRelay, ApprovalDoesNotCoverADriftRaisedWhileAsking) {
  bookkeeping->pending_drift = DriftInfo{"second", {"read", "b"}};
  bookkeeping->manifest_trusted = false;
  provider.script = {ApprovalResponse::approved(), ApprovalResponse::approved()};
  provider.on_ask = [&] {
    // The relay thread sees yet another listing while the user answers the first time.
    if (provider.asked.size() == 1) {
      // The mutex can be taken here only because it is not held while the user is being asked.
      // Holding it across the question would lock up at this point.
      const std::lock_guard<std::mutex> lock(bookkeeping->mutex);
      bookkeeping->manifest_trusted = false;
      bookkeeping->pending_drift = DriftInfo{"third", {"read", "c"}};
    }
  };
  const std::string second_call = call(2, "read");
  const Transcript transcript = run(call(1, "read") + "\n" + second_call + "\n");
  const std::string list_changed =
      R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})" "\n";
  // Call 1 gets "second" approved, so the client is told to list again, but "third" is already
  // waiting and the call is denied. Call 2 asks about "third", which sends another notice, and is
  // then forwarded.
  EXPECT_EQ(transcript.to_client,
            list_changed +
                denied("1",
                       "the tool manifest changed and the change was not approved; tool calls "
                       "are denied until re-approved") +
                list_changed);
  EXPECT_EQ(transcript.to_server, second_call + "\n");
  ASSERT_EQ(provider.asked.size(), 2u);
  // The difference is taken against the list approved a moment before: going from read and b to
  // read and c adds c and removes b.
  EXPECT_EQ(provider.asked[1].reason,
            "MCP server `fs` tool manifest changed (added: c; removed: b); approve to trust the "
            "new manifest?");
  EXPECT_EQ(bookkeeping->trusted_manifest_hash, "third");
}

// Writing to a pipe without a reader raises SIGPIPE, which would end the test process. With the
// signal ignored, the write returns an error that the code can handle.
TEST_F(ClientRelay, AFailedWriteOfACallLeavesNothingPendingAndGoesOn) {
  ::signal(SIGPIPE, SIG_IGN);
  use_policy();
  int server[2];
  ASSERT_EQ(::pipe2(server, O_CLOEXEC), 0);
  ::close(server[0]);  // the server is gone
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ClientOutput output(out[1]);
  const ClientContext ctx = context();
  ServerInput server_input(server[1]);
  // The return value tells the loop whether to go on. A tool call whose write fails still returns
  // true, and its pending entry must be gone because no answer can come.
  EXPECT_TRUE(handle_client_frame(call(1, "read"), server_input, *bookkeeping, output, ctx));
  EXPECT_TRUE(bookkeeping->pending_requests.empty());
  // For any ordinary request such as ping the same failed write returns false.
  EXPECT_FALSE(
      handle_client_frame(R"({"id":2,"method":"ping"})", server_input, *bookkeeping, output, ctx));
  for (int fd : {out[0], out[1]}) ::close(fd);
}

TEST(ArgumentSummary, RendersArgumentsInKeyOrderAndCutsLongOnes) {
  const auto summary = [](const std::string& request) {
    return summarize_arguments(*parse_frame(request));
  };
  const auto with_arguments = [&](const std::string& arguments) {
    return summary(R"({"params":{"name":"t","arguments":)" + arguments + "}}");
  };
  // Keys are sorted and the pairs joined by spaces. Strings at the top level lose their quotes,
  // while nested values stay as compact JSON.
  EXPECT_EQ(with_arguments(R"({"path":"/tmp/x","count":2,"opts":{"a":[1]}})"),
            R"(count: 2 opts: {"a":[1]} path: /tmp/x)");
  EXPECT_EQ(with_arguments("{}"), "");
  // When a key is repeated the last value wins, so "a" shows "again" and the earlier 1.50 is gone.
  EXPECT_EQ(with_arguments(R"({"b":null,"a":1.50,"c":true,"a":"again"})"),
            "a: again b: null c: true");
  EXPECT_EQ(with_arguments(R"(["x",{"b":1,"a":2}])"), R"(["x",{"a":2,"b":1}])");
  EXPECT_EQ(with_arguments(R"("plain \"text\"")"), "plain \"text\"");
  EXPECT_EQ(with_arguments("-0.0"), "-0.0");
  // Absent arguments give no summary at all, which differs from the empty text for an empty
  // object. Params that are an array count as having none.
  EXPECT_EQ(summary(R"({"params":{"name":"t"}})"), std::nullopt);
  EXPECT_EQ(summary(R"({"id":1})"), std::nullopt);
  EXPECT_EQ(summary(R"({"params":[1]})"), std::nullopt);

  // The limit of 4,096 bytes includes "k: ", so 3 + 4,093 fits exactly. With one more byte the
  // text is cut at 4,096 and the marker is added beyond the limit.
  const std::string exact = std::string(4'096 - 3, 'x');  // "k: " + value
  EXPECT_EQ(with_arguments(R"({"k":")" + exact + "\"}"), "k: " + exact);
  EXPECT_EQ(with_arguments(R"({"k":")" + exact + "y\"}"), "k: " + exact + "...(truncated)");
  // "é" is two bytes: a cut through it moves back to before it.
  const std::string accented = std::string(4'095 - 3, 'x') + "\xC3\xA9";
  EXPECT_EQ(with_arguments(R"({"k":")" + accented + "\"}"),
            "k: " + std::string(4'092, 'x') + "...(truncated)");
}

TEST(NameDiff, AddedAndRemovedKeepTheirListsOrder) {
  // The first list is the old one and the second the new. A name that occurs twice in the new list
  // is reported twice, and nothing is sorted.
  EXPECT_EQ(diff_tool_names({"a", "b", "c"}, {"d", "a", "d", "c"}), (NameDiff{{"d", "d"}, {"b"}}));
  EXPECT_EQ(diff_tool_names({}, {}), NameDiff{});
  EXPECT_EQ(describe_names({}), "none");
  EXPECT_EQ(describe_names({"a", "b"}), "a, b");
}

TEST(DenyFrame, WritesTheIdBackAndTheRulesAfterTheReason) {
  EXPECT_EQ(
      deny_frame(*parse_frame("7"), "the mcp server is not pinned; approve", {}),
      R"json({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"Ostrel blocked this tool call: the mcp server is not pinned; approve","type":"text"}],"isError":true}})json");
  // The decoded id and the reason are escaped again on output. The line feed at the end of the
  // reason is kept, so it stands before the rule list.
  EXPECT_EQ(
      deny_frame(*parse_frame(R"("a\"b")"), "no \"x\"\n", {"r1", "r2"}),
      R"json({"id":"a\"b","jsonrpc":"2.0","result":{"content":[{"text":"Ostrel blocked this tool call: no \"x\"\n (rule: r1, r2)","type":"text"}],"isError":true}})json");
}

}  // namespace
}  // namespace ostrel::mcp_proxy
