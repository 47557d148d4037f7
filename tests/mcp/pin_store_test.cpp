/*
 * Tests the pin state kept in servers.toml and the two hashes that a pin records. The store tests
 * place a file in a scratch home, by hand or through save_servers_file, and compare what
 * load_servers_file returns or what bytes are left on disk. Updates run as load, change and save,
 * and the tests cover newer schemas, failed writes and concurrent threads. The remaining tests
 * rebuild the exact bytes that go into the command hash and the tool manifest hash.
 */
#include "mcp/pin_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mcp/frame_json.hpp"
#include "model/sha256.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::mcp_proxy {
namespace {

using ostrel::testing::ScopedEnv;
using ostrel::testing::TempDir;
namespace stdfs = std::filesystem;

// 64 characters is the length of a SHA-256 digest in hex. The two values only have to differ.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// Builds path values without creating anything on disk, so a test can tell whether the store made
// the directory itself.
config::RuntimePaths paths_in(const TempDir& home) {
  config::RuntimePaths paths;
  paths.executable = home.path() / "bin/ostrel";
  paths.audit_db = home.path() / "state/ostrel/audit.sqlite3";
  paths.config_dir = home.path() / "config/ostrel";
  paths.config_file = paths.config_dir / "config.toml";
  paths.policy_file = paths.config_dir / "policy.toml";
  return paths;
}

// Leaves the manifest fields at their defaults, which the tests below rely on: no hash, no tool
// names, and manifest_trusted true.
ServerPin pin(std::string hash, std::uint64_t first, std::uint64_t last) {
  ServerPin p;
  p.command_hash = std::move(hash);
  p.first_seen_epoch_secs = first;
  p.last_confirmed_epoch_secs = last;
  return p;
}

// The members are initialized in declaration order and each one uses the one before it, so home
// must stay first and file last.
class PinStore : public ::testing::Test {
 protected:
  TempDir home;
  config::RuntimePaths paths = paths_in(home);
  stdfs::path file = servers_file_path(paths);

  void write(const std::string& text) { home.write("config/ostrel/mcp/servers.toml", text); }
};

TEST_F(PinStore, LivesInTheMcpFolderOfTheConfigurationDirectory) {
  EXPECT_EQ(file, home.path() / "config/ostrel/mcp/servers.toml");
}

TEST_F(PinStore, ReadsPinsWithDefaultsAndBothPinForms) {
  // The fs table leaves out the manifest keys to get their defaults, while future_key and extra
  // show that unknown keys are skipped.
  write(R"(future_key = "ignored"
[servers.fs]
command_hash = "h1"
first_seen_epoch_secs = 10
last_confirmed_epoch_secs = 20
[servers."my server"]
command_hash = "h2"
manifest_hash = "m2"
manifest_tool_names = ["a", "b"]
manifest_trusted = false
first_seen_epoch_secs = 1
last_confirmed_epoch_secs = 2
extra = 3
)");
  ServersFile expected;
  expected.servers["fs"] = pin("h1", 10, 20);
  ServerPin full = pin("h2", 1, 2);
  full.manifest_hash = "m2";
  full.manifest_tool_names = {"a", "b"};
  full.manifest_trusted = false;
  expected.servers["my server"] = full;
  EXPECT_EQ(load_servers_file(paths), expected);

  // A pin may also be an array with its values in field order: command hash, manifest hash, tool
  // names, trusted flag, first and last time. These values match the "my server" table, so the
  // same expected pin serves for both.
  write("schema_version = 0\n[servers]\narr = [\"h2\", \"m2\", [\"a\", \"b\"], false, 1, 2]\n");
  ServersFile from_array;
  from_array.schema_version = 0;  // kept as read
  from_array.servers["arr"] = full;
  EXPECT_EQ(load_servers_file(paths), from_array);
}

TEST_F(PinStore, AnyReadingProblemMeansNoPinsAndNoWarning) {
  const std::string cases[] = {
      // a required pin field missing
      "[servers.fs]\ncommand_hash = \"h\"\nfirst_seen_epoch_secs = 1\n",
      // a key given twice
      "[servers.fs]\ncommand_hash = \"h\"\ncommand_hash = \"h\"\nfirst_seen_epoch_secs = 1\n"
      "last_confirmed_epoch_secs = 2\n",
      // wrong types
      "[servers.fs]\ncommand_hash = 1\nfirst_seen_epoch_secs = 1\nlast_confirmed_epoch_secs = 2\n",
      "[servers.fs]\ncommand_hash = \"h\"\nfirst_seen_epoch_secs = -1\n"
      "last_confirmed_epoch_secs = 2\n",
      "schema_version = \"1\"\n",
      "servers = 3\n",
      "[servers]\nfs = [\"h\", \"m\", [], true, 1]\n",
      // not TOML, not UTF-8
      "[servers.fs\n",
      "[servers.fs]\ncommand_hash = \"\xFF\"\nfirst_seen_epoch_secs = 1\n"
      "last_confirmed_epoch_secs = 2\n",
  };
  for (const std::string& text : cases) {
    // Each case replaces the file of the one before, so a single problem is tested at a time.
    write(text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_servers_file(paths), ServersFile{}) << text;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << text;
  }
  // A missing file gives the same empty result as an unreadable one.
  stdfs::remove(file);
  EXPECT_EQ(load_servers_file(paths), ServersFile{});
}

TEST_F(PinStore, NewerSchemaWarnsAndIsNeverOverwritten) {
  const std::string newer =
      "schema_version = 2\n[servers.fs]\ncommand_hash = \"h\"\nfirst_seen_epoch_secs = 1\n"
      "last_confirmed_epoch_secs = 2\n";
  write(newer);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_servers_file(paths), ServersFile{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ostrel: mcp server pin state at `" + file.string() +
                "` was written by a newer version (schema 2 > 1); treating all servers as "
                "unpinned until upgraded\n");

  // The callback starts from an empty set because the newer file loads as no pins. It returns true
  // to report a change, and even then the file must stay as it was.
  const ServersFile changed = update_servers_file(paths, [](ServersFile& f) {
    EXPECT_TRUE(f.servers.empty());
    f.servers["new"] = pin(kHashA, 5, 5);
    return true;
  });
  EXPECT_EQ(changed.servers.size(), 1u);  // the decision holds in memory
  // The newer file does hold a pin named fs, so a version check missing here would show up as
  // changed bytes below.
  persist_manifest(paths, "fs", "m", {"x"}, true);
  EXPECT_EQ(ostrel::testing::read_file(file), newer);
}

TEST_F(PinStore, WritesKeysInFieldOrderAndReadsItBack) {
  ServersFile pins;
  ServerPin with_manifest = pin(kHashA, 100, 200);
  with_manifest.manifest_hash = kHashB;
  with_manifest.manifest_tool_names = {"read \"x\"", "write"};
  pins.servers["fs"] = with_manifest;
  // Added second but written first, since servers come out sorted by name. The space in the name
  // forces a quoted table key, and the unset manifest hash is left out of the text while the empty
  // name list is still written.
  pins.servers["a b"] = pin(kHashB, 1, 1);
  save_servers_file(paths, pins);
  EXPECT_EQ(ostrel::testing::read_file(file),
            "schema_version = 1\n"
            "\n[servers.\"a b\"]\ncommand_hash = \"" +
                kHashB +
                "\"\nmanifest_tool_names = []\nmanifest_trusted = true\n"
                "first_seen_epoch_secs = 1\nlast_confirmed_epoch_secs = 1\n"
                "\n[servers.fs]\ncommand_hash = \"" +
                kHashA + "\"\nmanifest_hash = \"" + kHashB +
                "\"\nmanifest_tool_names = [\"read \\\"x\\\"\", \"write\"]\n"
                "manifest_trusted = true\nfirst_seen_epoch_secs = 100\n"
                "last_confirmed_epoch_secs = 200\n");
  EXPECT_EQ(load_servers_file(paths), pins);

  // Saving an empty set replaces the earlier pins instead of merging with them.
  save_servers_file(paths, ServersFile{});
  EXPECT_EQ(load_servers_file(paths), ServersFile{});
}

TEST_F(PinStore, SaveFailuresAreWarningsOnly) {
  ServersFile too_large;
  // TOML integers are signed 64-bit, so their largest value is 9223372036854775807 and UINT64_MAX
  // can't be written.
  too_large.servers["fs"] = pin(kHashA, 1, UINT64_MAX);
  ::testing::internal::CaptureStderr();
  save_servers_file(paths, too_large);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ostrel: failed to serialize mcp server pin state (`last_confirmed_epoch_secs` of "
            "`fs` (18446744073709551615) does not fit in a TOML integer)\n");
  // The value is refused before anything reaches the disk, so no partial file is left.
  EXPECT_FALSE(stdfs::exists(file));

  TempDir blocked;
  config::RuntimePaths no_directory = paths_in(blocked);
  // A plain file occupies the name of the mcp directory, which makes creating the directory fail.
  blocked.write("config/ostrel/mcp", "a file where the directory belongs");
  ::testing::internal::CaptureStderr();
  save_servers_file(no_directory, ServersFile{});
  const std::string warning = ::testing::internal::GetCapturedStderr();
  // Only the start and the end of the warning are compared, because the reason in between comes
  // from the system.
  EXPECT_TRUE(warning.starts_with("ostrel: could not create mcp state directory for `" +
                                  servers_file_path(no_directory).string() +
                                  "` (failed to create directory `"))
      << warning;
  EXPECT_TRUE(warning.ends_with("); pin decision will not persist across restarts\n")) << warning;

  TempDir other;
  config::RuntimePaths unwritable = paths_in(other);
  // Here the parent directory exists, so the first step passes and the failure comes from putting
  // a file where a directory stands. Error 21 is EISDIR on Linux.
  other.write("config/ostrel/mcp/servers.toml/blocker", "");  // servers.toml is a directory
  ::testing::internal::CaptureStderr();
  save_servers_file(unwritable, ServersFile{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ostrel: failed to persist mcp server pin state (Is a directory (os error 21)); pin "
            "decision will not persist across restarts\n");
}

TEST_F(PinStore, PersistManifestChangesOnlyTheManifestOfAnExistingPin) {
  // No pin exists yet, so there is nothing to attach the manifest to, and not even the directory
  // may be created.
  persist_manifest(paths, "fs", kHashB, {"read"}, true);
  EXPECT_FALSE(stdfs::exists(file.parent_path()));  // a missing file stays missing

  ServersFile pins;
  pins.servers["fs"] = pin(kHashA, 3, 4);
  save_servers_file(paths, pins);
  // The bytes are compared rather than the loaded pins, so a needless rewrite in another layout
  // would be noticed too.
  const std::string before = ostrel::testing::read_file(file);
  persist_manifest(paths, "other", kHashB, {"read"}, true);
  EXPECT_EQ(ostrel::testing::read_file(file), before);

  persist_manifest(paths, "fs", kHashB, {"read", "write"}, false);
  // The command hash and the times 3 and 4 must survive, as a manifest change doesn't confirm the
  // command again.
  ServerPin expected = pin(kHashA, 3, 4);
  expected.manifest_hash = kHashB;
  expected.manifest_tool_names = {"read", "write"};
  expected.manifest_trusted = false;
  EXPECT_EQ(load_servers_file(paths).servers.at("fs"), expected);
}

TEST_F(PinStore, ConcurrentUpdatesKeepEveryPin) {
  // Without the lock, one writer's load-change-save regularly drops the other's pin.
  constexpr int kWriters = 6;
  // Six writers with eight pins each use distinct names, s0-0 to s5-7, so 48 pins must remain. A
  // lost update shows as a smaller count.
  constexpr int kPinsEach = 8;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the threads run. The other captures
    // are references, which stay valid because the threads are joined before the test ends.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPinsEach; ++i) {
        update_servers_file(paths, [&](ServersFile& f) {
          f.servers["s" + std::to_string(w) + "-" + std::to_string(i)] = pin(kHashA, 1, 1);
          return true;
        });
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(load_servers_file(paths).servers.size(), std::size_t{kWriters * kPinsEach});
}

TEST(CommandIdentityHash, NamesThatResolveToOneFileGiveOneHash) {
  TempDir dir;
  const stdfs::path program = dir.write("bin/server", "#!/bin/sh\n");
  stdfs::create_directories(dir / "links");
  stdfs::create_symlink(program, dir / "links/alias");
  stdfs::create_directories(dir / "shadow/server");  // a directory is no program
  // The search must pass an element that doesn't exist and one where server is a directory before
  // it finds the program in bin.
  ScopedEnv path("PATH", (dir / "empty").string() + ":" + (dir / "shadow").string() + ":" +
                             (dir / "bin").string());

  const std::string by_path = command_identity_hash({program.string(), "--root", "/srv"});
  // The hashed bytes are the resolved path and then the arguments, with a zero byte after each.
  // The length 13 is given because the literal contains zeros: 1 + 6 + 1 + 4 + 1.
  EXPECT_EQ(by_path, config::sha256_hex(program.string() + std::string("\0--root\0/srv\0", 13)));
  EXPECT_EQ(command_identity_hash({"server", "--root", "/srv"}), by_path);
  EXPECT_EQ(command_identity_hash({(dir / "links/alias").string(), "--root", "/srv"}), by_path);
  EXPECT_EQ(command_identity_hash({(dir / "links/../bin/server").string(), "--root", "/srv"}),
            by_path);

  // The zero bytes keep argument boundaries in the hash, so one argument "--root /srv" differs
  // from two. Order counts, and a trailing empty argument adds one more zero byte.
  EXPECT_NE(command_identity_hash({"server", "--root /srv"}), by_path);
  EXPECT_NE(command_identity_hash({"server", "/srv", "--root"}), by_path);
  EXPECT_NE(command_identity_hash({"server", "--root", "/srv", ""}), by_path);
  // A name found nowhere stands as it is.
  EXPECT_EQ(command_identity_hash({"no-such-server"}),
            config::sha256_hex(std::string("no-such-server\0", 15)));
  // A relative path that leads nowhere is hashed as written, without being made absolute.
  EXPECT_EQ(command_identity_hash({"./missing", "x"}),
            config::sha256_hex(std::string("./missing\0x\0", 12)));
}

TEST(CommandIdentityHash, EmptyPathElementIsTheWorkingDirectory) {
  TempDir dir;
  const stdfs::path program = dir.write("server", "");
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end, before dir goes out of scope.
  const stdfs::path previous = stdfs::current_path();
  stdfs::current_path(dir.path());
  {
    // The trailing colon leaves an empty last element, which stands for the working directory.
    ScopedEnv path("PATH", "/nonexistent-dir:");
    EXPECT_EQ(command_identity_hash({"server"}),
              config::sha256_hex(stdfs::canonical(program).string() + '\0'));
  }
  {
    // Without a PATH there is no search, so the bare name is hashed although the working directory
    // holds a file called server.
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(command_identity_hash({"server"}), config::sha256_hex(std::string("server\0", 7)));
  }
  stdfs::current_path(previous);
}

// ASSERT_TRUE can't be used in a function that returns a value, so a parse failure is recorded and
// an empty manifest is returned instead of reading an empty optional.
ToolManifest manifest_of(std::string_view tools) {
  auto parsed = parse_frame(tools);
  EXPECT_TRUE(parsed) << tools;
  return parsed ? tool_manifest_hash(*parsed) : ToolManifest{};
}

TEST(ToolManifestHash, HashesNameDescriptionAndSchemaOnly) {
  const ToolManifest base = manifest_of(
      R"([{"name":"write","description":"Write","inputSchema":{"type":"object","required":["p"]}},
          {"name":"read","inputSchema":{"type":"object"}}])");
  EXPECT_EQ(base.tool_names, (std::vector<std::string>{"read", "write"}));
  // Each tool becomes one compact object with sorted keys, and the objects are joined without a
  // separator in name order, so read comes before write. A missing description is hashed as null,
  // and inputSchema appears as input_schema.
  EXPECT_EQ(
      base.hash,
      config::sha256_hex(
          R"({"description":null,"input_schema":{"type":"object"},"name":"read"})"
          R"({"description":"Write","input_schema":{"required":["p"],"type":"object"},"name":"write"})"));

  // Order, extra members and elements that are no named tool do not count.
  EXPECT_EQ(manifest_of(R"([1, {"description":"no name"}, {"name":7},
      {"name":"read","inputSchema":{"type":"object"},"annotations":{"x":1}},
      {"inputSchema":{"required":["p"],"type":"object"},"title":"W","description":"Write","name":"write"}])")
                .hash,
            base.hash);
  // A single added character in a description must change the hash.
  EXPECT_NE(
      manifest_of(
          R"([{"name":"write","description":"Write!","inputSchema":{"type":"object","required":["p"]}},
          {"name":"read","inputSchema":{"type":"object"}}])")
          .hash,
      base.hash);
  // The change sits inside the nested schema, where only the required name differs.
  EXPECT_NE(
      manifest_of(
          R"([{"name":"write","description":"Write","inputSchema":{"type":"object","required":["q"]}},
          {"name":"read","inputSchema":{"type":"object"}}])")
          .hash,
      base.hash);

  // No tools means that zero bytes are hashed, so an empty list still has a definite hash.
  const ToolManifest empty = manifest_of("[]");
  EXPECT_EQ(empty.hash, config::sha256_hex(""));
  EXPECT_TRUE(empty.tool_names.empty());
  // Repeated names stay, in their order; a prefix sorts first.
  EXPECT_EQ(
      manifest_of(R"([{"name":"ab"},{"name":"a","description":2},{"name":"a","description":1}])")
          .tool_names,
      (std::vector<std::string>{"a", "a", "ab"}));
  // Tools with equal names keep their list order, so swapping them changes the hash. It also shows
  // that a description that isn't a string is hashed with its value, since treating both as null
  // would make the two sides equal.
  EXPECT_NE(manifest_of(R"([{"name":"a","description":2},{"name":"a","description":1}])").hash,
            manifest_of(R"([{"name":"a","description":1},{"name":"a","description":2}])").hash);
}

}  // namespace
}  // namespace ostrel::mcp_proxy
