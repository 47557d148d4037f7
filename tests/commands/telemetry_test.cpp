// Telemetry end to end with a fake `curl` first on PATH that records its arguments and
// the files behind its standard streams; the install id helpers in process.
#include "commands/telemetry.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch_home.hpp"

namespace ostrel::telemetry {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::ScratchHome;

// The complete status text for a home that has no config, no id file and no marker. It is compared
// as a whole, so a change to any line, the promises about what is never sent included, has to be
// made here too.
constexpr const char* kFreshStatus =
    "Ostrel telemetry status\neffective: off\nsource: default (off; opt-in)\ninstall id: none yet\n"
    "one-time check-in: not sent yet\n"
    "fires: one anonymous check-in, sent once when you opt in; never on `setup`, `update`, or app "
    "launch\n"
    "payload: v, install_id, version, os, channel - never commands, paths, policy content, or "
    "agent activity\n"
    "disable: `ostrel telemetry off` or set OSTREL_NO_PING=1\nenable: `ostrel telemetry on`\n"
    "rotate id: `ostrel telemetry reset-id`\n";

// Each test gets its own scratch home and its own fake `curl`, so the log, the install id and the
// sent marker all start out absent. Commands run as separate processes and are judged by their
// output and by the files they leave.
class Telemetry : public ::testing::Test {
 protected:
  // The fake logs one argument per line, then the targets of its three standard streams, then
  // `end`. `$$` stays the pid of the script itself even inside `$(...)`, so the links read are
  // those `curl` was started with and not the pipe of the substitution.
  Telemetry() {
    // The streams are read before anything is redirected to the log.
    const auto script =
        "#!/bin/sh\nstreams=\"$(readlink /proc/$$/fd/0)\n$(readlink /proc/$$/fd/1)\n"
        "$(readlink /proc/$$/fd/2)\"\nfor arg in \"$@\"; do printf '%s\\n' \"$arg\"; done >> '" +
        log().string() + "'\nprintf '%s\\nend\\n' \"$streams\" >> '" + log().string() +
        "'\nexit 7\n";
    // The execute bit is needed, because a PATH search passes over a file that cannot be executed
    // and would go on to a real `curl`.
    const auto curl = user.root.write("bin/curl", script);
    ::chmod(curl.c_str(), 0755);
    // The fake's directory must come first to win the search. The system directories stay behind
    // it because the script itself calls `readlink`.
    user.env["PATH"] = (user.root / "bin").string() + ":/usr/bin:/bin";
  }

  stdfs::path log() const { return user.root / "curl.log"; }
  // The empty string means that `curl` was never started, since a single run already creates the
  // log.
  std::string curl_runs() const { return stdfs::exists(log()) ? read_file(log()) : ""; }
  stdfs::path id_file() const { return user.config_dir() / "telemetry-install-id"; }
  stdfs::path marker() const { return user.config_dir() / "optin-ping-sent"; }
  // Turns the setting on by writing the file, not through `telemetry on`, so a test can start from
  // the state where telemetry is enabled but no check-in was attempted.
  void opt_in_in_config() const {
    user.root.write("home/.config/ostrel/config.toml", "[telemetry]\nenabled = true\n");
  }

  // The exact log of one run: the arguments in order, the payload with the id inserted unchanged,
  // then `/dev/null` for stdin, stdout and stderr. The log is only appended to, so equality with
  // this text also proves that there was no second run.
  static std::string expected_curl_run(const std::string& install_id) {
    return "--max-time\n5\n--connect-timeout\n3\n--no-location\n--silent\n--output\n/dev/"
           "null\n--data\n"
           "{\"v\":1,\"install_id\":\"" +
           install_id +
           "\",\"version\":\"0.4.0-beta.1\",\"os\":\"linux\",\"channel\":\"cli\"}\n"
           "-H\ncontent-type: application/json\nhttps://ping.ostrel.dev/ping\n"
           "/dev/null\n/dev/null\n/dev/null\nend\n";
  }

  ScratchHome user;
};

// One install goes through status, on, on, off, reset-id, on and status. The order matters: each
// later step could wrongly trigger another check-in, and the log is compared again near the end.
TEST_F(Telemetry, OptingInSendsExactlyOneCheckInEver) {
  EXPECT_EQ(user.ostrel({"telemetry", "status"}).out, kFreshStatus);

  const std::string config = user.config_dir().string() + "/config.toml";
  const auto on = user.ostrel({"telemetry", "on"});
  EXPECT_EQ(on.exit_code, 0) << on.err;
  EXPECT_EQ(on.out, "Ostrel telemetry: enabled\nconfig: " + config +
                        " ([telemetry] enabled = true)\ncheck-in: one anonymous check-in sent now "
                        "(once per install)\n");
  const std::string id_line = read_file(id_file());
  // 36 characters of id and one newline. The assertion stops the test before `substr` could cut an
  // id out of a file of another shape.
  ASSERT_EQ(id_line.size(), 37u);
  const std::string id = id_line.substr(0, 36);
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  // curl failed (exit 7): the marker is written all the same.
  EXPECT_EQ(curl_runs(), expected_curl_run(id));
  EXPECT_EQ(read_file(marker()), "sent\n");

  const auto again = user.ostrel({"telemetry", "on"});
  EXPECT_THAT(again.out,
              HasSubstr("\ncheck-in: already sent on a previous opt-in; nothing sent now\n"));
  EXPECT_EQ(user.ostrel({"telemetry", "off"}).out,
            "Ostrel telemetry: disabled\nconfig: " + config +
                " ([telemetry] enabled = false)\nnothing is sent; the one-time check-in only fires "
                "when you opt in\n");
  // Rotating the id leaves the marker in place. If it cleared it, the next `on` would send a
  // second check-in under the new id.
  const auto reset = user.ostrel({"telemetry", "reset-id"});
  const std::string new_id = read_file(id_file()).substr(0, 36);
  EXPECT_NE(new_id, id);
  EXPECT_EQ(reset.out, "Ostrel telemetry: install id rotated\nnew install id: " + new_id + "\n");
  EXPECT_THAT(user.ostrel({"telemetry", "on"}).out, HasSubstr("check-in: already sent"));
  EXPECT_EQ(curl_runs(), expected_curl_run(id));  // still the one run

  const auto status = user.ostrel({"telemetry", "status"});
  EXPECT_THAT(status.out,
              HasSubstr("\neffective: on\nsource: config ([telemetry] enabled)\ninstall id: " +
                        new_id + "\none-time check-in: sent (once, at opt-in)\n"));
}

// The stored id loses its surrounding spaces and newline but keeps its upper-case letters. The
// second half stores an id whose third group is `11d1`, which makes it version 1: status treats it
// as absent and opting in replaces it.
TEST_F(Telemetry, AStoredIdIsSentAsStoredUnlessItIsNotVersionFour) {
  user.root.write("home/.config/ostrel/telemetry-install-id",
                  " 0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9 \n");
  user.ostrel({"telemetry", "on"});
  EXPECT_EQ(curl_runs(), expected_curl_run("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"));

  ScratchHome other;
  // The copied environment brings along the PATH with the fake `curl`, but also the first home's
  // HOME, which therefore has to be pointed at the second home.
  other.env = user.env;
  other.env["HOME"] = other.home.string();
  other.root.write("home/.config/ostrel/telemetry-install-id",
                   "6ba7b810-9dad-11d1-80b4-00c04fd430c8\n");
  EXPECT_THAT(other.ostrel({"telemetry", "status"}).out, HasSubstr("\ninstall id: none yet\n"));
  other.ostrel({"telemetry", "on"});
  const std::string replaced = read_file(other.config_dir() / "telemetry-install-id");
  EXPECT_TRUE(is_uuid_v4(replaced.substr(0, 36))) << replaced;
  EXPECT_NE(replaced, "6ba7b810-9dad-11d1-80b4-00c04fd430c8\n");
}

// The value is compared after trimming and without regard to case. Only an empty value, `0` and
// `false` leave the config in charge; `no`, `off` and `00` count as an opt-out like any other
// text.
TEST_F(Telemetry, NoPingOverridesUnlessEmptyZeroOrFalse) {
  // Without this the effective state would be off in every case, and the cases that do not
  // override could not show `effective: on`.
  opt_in_in_config();
  struct Case {
    std::string value;
    bool overrides;
  };
  const Case cases[] = {
      {"", false},      {"  ", false},    {"0", false},       {" 0 ", false}, {"false", false},
      {"FALSE", false}, {"fAlSe", false}, {"1", true},        {"no", true},   {"00", true},
      {"falsey", true}, {"off", true},    {"\xff\xfe", true},  // not UTF-8: still an opt-out
  };
  for (const auto& c : cases) {
    auto env = user.env;
    env["OSTREL_NO_PING"] = c.value;
    testing::RunOptions options;
    options.env = env;
    options.working_directory = user.cwd.string();
    const auto status =
        testing::run_program(testing::ostrel_binary(), {"telemetry", "status"}, options);
    // The expected text spans two adjacent output lines, so the state is checked together with the
    // source that decided it.
    const std::string expected = c.overrides
                                     ? "effective: off\nsource: env override (OSTREL_NO_PING)\n"
                                     : "effective: on\nsource: config ([telemetry] enabled)\n";
    EXPECT_THAT(status.out, HasSubstr(expected)) << "OSTREL_NO_PING=" << c.value;
  }
  EXPECT_EQ(curl_runs(), "");
}

// Under the override `on` still succeeds and stores the setting, but it creates neither an id nor
// a marker. A marker here would make a later opt-in claim that the check-in had already been sent.
TEST_F(Telemetry, OptingInUnderTheOverrideWritesTheSettingAndSendsNothing) {
  user.env["OSTREL_NO_PING"] = "1";
  const auto on = user.ostrel({"telemetry", "on"});
  EXPECT_EQ(on.exit_code, 0) << on.err;
  EXPECT_THAT(on.out, HasSubstr("\ncheck-in: not sent (telemetry disabled by env override)\n"));
  EXPECT_THAT(read_file(user.config_dir() / "config.toml"), HasSubstr("enabled = true"));
  EXPECT_EQ(curl_runs(), "");
  EXPECT_FALSE(stdfs::exists(marker()));
  EXPECT_FALSE(stdfs::exists(id_file()));
}

TEST_F(Telemetry, UpdateSendsNothingAndPrintsTheNoticeForTheState) {
  const std::string head =
      "Ostrel update check\ncurrent version: 0.4.0-beta.1\n"
      "update check endpoint not yet published; this build cannot check for a newer version yet\n";
  EXPECT_EQ(user.ostrel({"update"}).out,
            head +
                "Telemetry: OFF (default - nothing is sent unless you opt in).\n"
                "Opt in anytime: `ostrel telemetry on`. If you do, Ostrel sends one small "
                "anonymous check-in once, "
                "right then: a random install id, this version (0.4.0-beta.1), your OS "
                "(linux/macos), and channel "
                "(\"cli\") - never commands, file paths, policy content, or agent activity. It "
                "never sends again - "
                "`setup` and `update` never send anything.\n"
                "Check anytime: `ostrel telemetry status`.\n");

  // This is the state in which a catch-up would be tempting: enabled, with no marker. `update`
  // must only print the notice, so the log and the marker are checked to be absent afterwards.
  opt_in_in_config();  // on, and the check-in never made
  const auto update = user.ostrel({"update"});
  EXPECT_EQ(update.exit_code, 0) << update.err;
  EXPECT_EQ(update.out, head +
                            "Telemetry: ON (you opted in).\n"
                            "Ostrel sent one small anonymous check-in once, at the moment you "
                            "opted in: a random install id, "
                            "this version (0.4.0-beta.1), your OS (linux/macos), and channel "
                            "(\"cli\") - never commands, file "
                            "paths, policy content, or agent activity. Nothing else is sent - "
                            "`setup` and `update` never send "
                            "anything.\n"
                            "Disable anytime: `ostrel telemetry off` or set OSTREL_NO_PING=1.\n"
                            "Check anytime: `ostrel telemetry status`.\n");
  EXPECT_EQ(curl_runs(), "");
  EXPECT_FALSE(stdfs::exists(marker()));
}

TEST_F(Telemetry, WritesThatFailAreTheCommandsError) {
  // A regular file in place of the parent directory makes creation fail with ENOTDIR even for
  // root, which permission bits would not stop.
  user.root.write("home/.config", "a file where the directory should be");
  const std::string prefix =
      "failed to create directory `" + user.config_dir().string() + "`: Not a directory";
  for (const std::string word : {"on", "off", "reset-id"}) {
    const auto result = user.ostrel({"telemetry", word});
    EXPECT_EQ(result.exit_code, 1) << word;
    EXPECT_THAT(result.err, ::testing::StartsWith(prefix)) << word;
    // Empty standard output shows that no success line was printed before the write failed.
    EXPECT_EQ(result.out, "") << word;
  }
  EXPECT_EQ(curl_runs(), "");
}

TEST(InstallId, VersionFourCheck) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Counting from 0, character 14 has to be `4` and character 19 one of 8, 9, a or b in either
  // case. `c695` breaks the second rule and `1978` the first; the last rows break the length, a
  // separator, a hex digit and the empty input.
  const Case cases[] = {
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", true},
      {"0F1E2D3C-4B5A-4978-B695-A4B3C2D1E0F9", true},
      {"0f1e2d3c-4b5a-4978-c695-a4b3c2d1e0f9", false},   // variant
      {"0f1e2d3c-4b5a-1978-8695-a4b3c2d1e0f9", false},   // version 1
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f", false},    // 35 characters
      {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9a", false},  // 37 characters
      {"0f1e2d3c 4b5a-4978-8695-a4b3c2d1e0f9", false},
      {"0f1e2d3g-4b5a-4978-8695-a4b3c2d1e0f9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_v4(c.text), c.valid) << c.text;
}

// Sixteen bytes become the id, with the version and variant bits forced. Zero bytes therefore
// still show `4000` and `8000`, and 0xff bytes show `4fff` and `bfff`. The second source holds 20
// bytes, so the surplus is seen to be ignored.
TEST(InstallId, GeneratedFromTheRandomSourceOrTheClock) {
  testing::TempDir dir;
  const auto zeros = dir.write("zeros", std::string(16, '\0'));
  const auto ones = dir.write("ones", std::string(20, '\xff'));
  EXPECT_EQ(generate_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(generate_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  // Too short or missing: the clock stands in, still version 4 with an RFC variant.
  const auto short_source = dir.write("short", std::string(15, '\xff'));
  // Fifteen bytes are one too few and must be handled like a missing file, not padded: the ids are
  // checked only for their form, as their value depends on the clock.
  for (const auto& source : {dir / "missing", short_source}) {
    const std::string id = generate_uuid_v4(source);
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, id[19]))) << id;
  }
  // Two calls in direct succession on the default source must not give the same id.
  EXPECT_NE(generate_uuid_v4(), generate_uuid_v4());
}

}  // namespace
}  // namespace ostrel::telemetry
