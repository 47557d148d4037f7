/*
 * Checks when an administrative request is let through, with a shell script in place of pkexec.
 * The tests write the script to a temporary directory and pass its path to `authorize` or
 * `authorize_policy_change`; the script notes how it was started, and those notes can be read once
 * the call has returned. Its exit status decides the result: zero opens the gate, and each other
 * ending tried gives the same refusal text. The built command line and the table of action words
 * are checked without running anything.
 */
#include "commands/launcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace ostrel::commands {
namespace {

using admin::AdministrativeAction;

// A stand-in for pkexec: records its arguments and the files behind its three standard
// streams, then ends as `ending` says.
class FakePkexec {
 public:
  explicit FakePkexec(const std::string& ending) {
    // Inside `$(...)`, `$$` is still the script's own process id, so readlink looks at the
    // script's streams and not at the substitution's, where stdout is a pipe. The arguments are
    // written first, so they are recorded however `ending` finishes.
    const auto script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "args").string() +
                        "'\n"
                        "links=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\n"
                        "printf '%s\\n' \"$links\" > '" +
                        (dir_ / "streams").string() + "'\n" + ending + "\n";
    program_ = dir_.write("pkexec", script);
    ::chmod(program_.c_str(), 0755);
  }

  std::string program() const { return program_.string(); }
  bool ran() const { return std::filesystem::exists(dir_ / "args"); }
  std::string args() const { return testing::read_file(dir_ / "args"); }
  std::string streams() const { return testing::read_file(dir_ / "streams"); }

 private:
  testing::TempDir dir_;
  std::filesystem::path program_;
};

// Gives the same three links, one per line, for the test process. Equal text means the child got
// these very streams, not pipes or /dev/null.
std::string own_streams() {
  std::string links;
  for (int fd = 0; fd < 3; ++fd) {
    links += std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string() + "\n";
  }
  return links;
}

TEST(AuthorizationInvocation, StartsTheAdminProgramByFixedPaths) {
  const auto invocation = authorization_invocation(AdministrativeAction::Disable);
  EXPECT_EQ(invocation.program, "/usr/bin/pkexec");
  EXPECT_EQ(invocation.args,
            (std::vector<std::string>{"--disable-internal-agent",
                                      "/usr/libexec/ostrel/ostrel-admin", "disable"}));
  EXPECT_EQ(invocation.action, AdministrativeAction::Disable);
}

TEST(Authorize, ExitZeroOpensTheGateWithArgumentsExactAndStreamsInherited) {
  FakePkexec pkexec("exit 0");
  const auto result = authorize(AdministrativeAction::Stop, pkexec.program());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(pkexec.args(), "--disable-internal-agent\n/usr/libexec/ostrel/ostrel-admin\nstop\n");
  EXPECT_EQ(pkexec.streams(), own_streams());
}

TEST(Authorize, EveryOtherEndingIsCancelledOrRejected) {
  const std::string stop =
      "authorization was cancelled or rejected for stop the Ostrel protection service; "
      "protection was not changed";
  // The last ending dies by a signal and has no exit code, yet must be refused like the others.
  // Status 127 is also a refusal here, not a report of a missing program.
  for (const std::string ending : {"exit 1", "exit 126", "exit 127", "exit 255", "kill -KILL $$"}) {
    FakePkexec pkexec(ending);
    const auto result = authorize(AdministrativeAction::Stop, pkexec.program());
    ASSERT_FALSE(result.has_value()) << ending;
    EXPECT_EQ(result.error().message, stop) << ending;
  }
}

TEST(Authorize, AMissingProgramCannotRequestAuthorization) {
  testing::TempDir dir;
  const std::string missing = (dir / "pkexec").string();
  const auto result = authorize(AdministrativeAction::Disable, missing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "could not request interactive authorization to disable and stop Ostrel protection; "
            "protection was not changed: " +
                missing +
                " is not installed; install Polkit (its pkexec program) and a Polkit "
                "authentication agent, then retry");
}

TEST(AuthorizePolicyChange, OnlyTheExactStrictPackSkipsThePrompt) {
  {
    // Exit 1 would refuse if the script ran, so success means it was skipped.
    FakePkexec pkexec("exit 1");
    EXPECT_TRUE(authorize_policy_change(std::string("strict"), pkexec.program()).has_value());
    EXPECT_FALSE(pkexec.ran());
  }
  // Near misses of `strict`: another case, a leading space, another pack, and no pack name at all.
  // The match is exact, without trimming or case folding, so each one prompts.
  for (const std::optional<std::string>& pack :
       {std::optional<std::string>("Strict"), std::optional<std::string>(" strict"),
        std::optional<std::string>("quiet"), std::optional<std::string>()}) {
    FakePkexec pkexec("exit 0");
    EXPECT_TRUE(authorize_policy_change(pack, pkexec.program()).has_value());
    EXPECT_EQ(pkexec.args(),
              "--disable-internal-agent\n/usr/libexec/ostrel/ostrel-admin\nrelax-policy\n")
        << pack.value_or("(none)");
  }
  FakePkexec refusing("exit 126");
  const auto refused = authorize_policy_change(std::nullopt, refusing.program());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "authorization was cancelled or rejected for apply a policy that may weaken Ostrel "
            "protection; "
            "protection was not changed");
}

TEST(AdministrativeActions, WordsRoundTripInTableOrder) {
  // In the order of the enum values, since the loop compares each value with its index. A new
  // action needs its word here at the same place.
  const char* words[] = {"activate",  "stop",         "disable",
                         "uninstall", "relax-policy", "remember-approval"};
  for (std::size_t i = 0; i < admin::kAdministrativeActions.size(); ++i) {
    const auto action = admin::parse_administrative_action(words[i]);
    ASSERT_TRUE(action.has_value()) << words[i];
    EXPECT_EQ(static_cast<std::size_t>(*action), i);
    EXPECT_EQ(admin::to_word(*action), words[i]);
  }
  EXPECT_FALSE(admin::parse_administrative_action("Stop").has_value());
  EXPECT_FALSE(admin::parse_administrative_action("").has_value());
}

}  // namespace
}  // namespace ostrel::commands
