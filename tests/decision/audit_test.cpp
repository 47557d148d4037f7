/*
 * Exercises the audit store against real SQLite files in temporary directories: opening and
 * migrating, file modes, the stricter root-owned open, and then writing, reading, filtering and
 * summarising rows. The store is the side under test, while plain connections arrange odd states
 * and look at what really reached the file. Several tests compare the bytes of the file before and
 * after, which is how they show that an open or a refused call wrote nothing. Tests that change
 * the umask put it back right after the call, because it belongs to the whole process. The
 * root-only tests are skipped for other users.
 */
#include "decision/audit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ostrel::audit {
namespace {

namespace fsys = std::filesystem;
using event::HealthState;
using event::Outcome;
using event::PolicyDecision;
using event::UserDecision;

// `lstat` reports on a symbolic link itself and not on its target. The mask drops the file type,
// so the result can be compared directly with values such as 0600.
mode_t mode_of(const fsys::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A second, plain connection for arranging and inspecting the file behind the store.
sqlite::Connection raw_connection(const fsys::path& path) {
  // Without the create flag a missing database is an error here, so an inspection cannot bring an
  // empty file into being and hide that the store made none.
  auto connection = sqlite::Connection::open(path.native(), SQLITE_OPEN_READWRITE, 1000);
  EXPECT_TRUE(connection) << connection.error().message;
  return std::move(*connection);
}

void exec(sqlite::Connection& connection, const std::string& sql) {
  auto done = connection.execute_batch(sql.c_str());
  ASSERT_TRUE(done) << done.error().message << " in " << sql;
}

// Opens a connection for this one batch and closes it on return, so no handle lingers when a test
// goes on to compare file bytes.
void exec(const fsys::path& path, const std::string& sql) {
  auto raw = raw_connection(path);
  exec(raw, sql);
}

tl::expected<AuditStore, AuditError> open_root_owned(const fsys::path& path) {
  return AuditStore::open(path, {.root_owned = true});
}

// First column of the first row as text ("NULL" for a null), or "<none>" without a row.
std::string query_text(sqlite::Connection& connection, const std::string& sql) {
  // A missing row and a NULL give different texts, so a test can tell the two apart.
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << statement.error().message;
  auto row = statement->step();
  EXPECT_TRUE(row);
  if (!*row) return "<none>";
  if (statement->column_type(0) == sqlite::ColumnType::Null) return "NULL";
  return std::string(statement->column_text(0));
}

std::string query_text(const fsys::path& path, const std::string& sql) {
  auto raw = raw_connection(path);
  return query_text(raw, sql);
}

// An ordinary allowed command on which tests change only the fields they are about. All events
// share one timestamp, so the order seen in listings comes from the order of insertion and not
// from the time.
event::CanonicalEvent make_event(const std::string& id) {
  event::CanonicalEvent e;
  e.event_id = id;
  e.timestamp = "1700000000";
  e.agent_kind = "claude-code";
  e.integration = "claude-code-hook";
  e.session_id = "s1";
  e.workspace = "/work/repo";
  e.action_type = event::ActionType::ShellCommand;
  e.tool_name = "Bash";
  e.target = "ls -la";
  e.policy_decision = PolicyDecision::Allow;
  e.outcome = Outcome::Unknown;
  e.coverage_level = event::CoverageLevel::Ask;
  return e;
}

AuditRecord make_record(const std::string& id) {
  return AuditRecord{make_event(id), {}, {}, {}, {}};
}

std::vector<std::string> ids_of(const std::vector<AuditRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.event.event_id);
  return ids;
}

class AuditStoreTest : public ::testing::Test {
 protected:
  // The file comes into being only when a test calls this, which leaves room to arrange the path
  // beforehand.
  AuditStore open_store() {
    auto store = AuditStore::open(db_);
    EXPECT_TRUE(store) << store.error().message;
    return std::move(*store);
  }

  // Must stay above `db_`: members are initialised in the order of declaration, and the path is
  // built from this directory.
  testing::TempDir dir_;
  fsys::path db_ = dir_ / "audit.sqlite3";
};

// ---- opening, schema and permissions ----

TEST_F(AuditStoreTest, FreshOpenCreatesOwnerOnlyFileWithWholeSchema) {
  // With no umask SQLite would create the file 0644: 0600 shows it was created first.
  const mode_t old = ::umask(0);
  auto store = AuditStore::open(db_);
  ::umask(old);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(mode_of(db_), 0600u);
  EXPECT_EQ(store->permission_warning(), std::nullopt);
  EXPECT_EQ(store->schema_version(), 1);

  auto raw = raw_connection(db_);
  // Names starting with `sqlite_` belong to SQLite itself, such as the automatic index of a text
  // primary key. The rest is compared as one sorted list, so a new table, index or trigger has to
  // be added here as well.
  EXPECT_EQ(query_text(raw,
                       "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                       "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "approval_routing_receipts,audit_events,audit_events_deleted,audit_store_identity,"
            "idx_audit_events_health_state,idx_audit_events_policy_decision,"
            "idx_audit_events_session,idx_audit_events_timestamp,schema_migrations");
  EXPECT_EQ(
      query_text(raw, "SELECT group_concat(name, ',') FROM pragma_table_info('audit_events')"),
      "event_id,timestamp,agent_kind,integration,session_id,workspace,action_type,target,"
      "policy_decision,desired_policy_decision,policy_rule_ids,policy_id,policy_version,"
      "decision_reason,coverage_limitation,user_decision,outcome,coverage_level,"
      "health_state,raw_payload_redacted,event_json");
  // No PRAGMA is issued: the journal stays SQLite's default.
  EXPECT_EQ(query_text(raw, "PRAGMA journal_mode"), "delete");
}

// Reopening a current store writes nothing; a store that lost any one of its tables,
// indexes or triggers is still made whole again.
TEST_F(AuditStoreTest, ReopenWritesNothingAndRestoresAMissingObject) {
  // The type is part of the text, so an object that came back under the right name but as another
  // kind would be noticed.
  const std::string kObjects =
      "SELECT group_concat(type || ' ' || name, ',') FROM (SELECT type, name FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)";
  std::string whole;
  std::vector<std::pair<std::string, std::string>> objects;  // type, name
  {
    auto store = open_store();
    whole = query_text(db_, kObjects);
    auto raw = raw_connection(db_);
    // `schema_migrations` is left out of the list because dropping it would lose the stored
    // version too, which is another case than a missing object.
    auto list = raw.prepare(
        "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
        "name <> 'schema_migrations'");
    ASSERT_TRUE(list);
    while (*list->step()) {
      objects.emplace_back(list->column_text(0), list->column_text(1));
    }
  }
  // The nine objects of a fresh store less `schema_migrations`. The check also keeps the loop
  // below from passing on an empty list.
  ASSERT_EQ(objects.size(), 8u);
  const std::string before = testing::read_file(db_);
  // The temporary store is closed at the end of this statement, before the bytes are read again.
  ASSERT_TRUE(AuditStore::open(db_));
  EXPECT_EQ(testing::read_file(db_), before);

  // Drops one object per round and reopens. Dropping `audit_events` takes its indexes along, so
  // the complete list is compared and not just the one name.
  for (const auto& [type, name] : objects) {
    {
      auto raw = raw_connection(db_);
      exec(raw, "DROP " + type + " " + name);
    }
    auto store = AuditStore::open(db_);
    ASSERT_TRUE(store) << name << ": " << store.error().message;
    EXPECT_EQ(query_text(db_, kObjects), whole) << name;
  }
}

TEST_F(AuditStoreTest, StoredVersionsThatOpenEndAtVersionOne) {
  // Every case has the migrations table but none of the audit tables. A missing row, 0, a negative
  // number and rows under other keys are all taken as older than version 1 and migrated.
  const std::vector<std::pair<const char*, std::string>> cases{
      {"table without the row",
       "CREATE TABLE schema_migrations (id TEXT PRIMARY KEY NOT NULL, version INTEGER NOT NULL);"},
      {"version 0",
       "CREATE TABLE schema_migrations (id TEXT PRIMARY KEY NOT NULL, version INTEGER NOT NULL);"
       "INSERT INTO schema_migrations VALUES ('audit_store', 0);"},
      {"negative version",
       "CREATE TABLE schema_migrations (id TEXT PRIMARY KEY NOT NULL, version INTEGER NOT NULL);"
       "INSERT INTO schema_migrations VALUES ('audit_store', -3);"},
      {"other keys only",
       "CREATE TABLE schema_migrations (id TEXT PRIMARY KEY NOT NULL, version INTEGER NOT NULL);"
       "INSERT INTO schema_migrations VALUES ('other', 9);"},
  };
  for (const auto& [label, setup] : cases) {
    testing::TempDir dir;
    const auto path = dir / "audit.sqlite3";
    {
      auto create =
          sqlite::Connection::open(path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
      ASSERT_TRUE(create);
      exec(*create, setup);
    }
    auto store = AuditStore::open(path);
    ASSERT_TRUE(store) << label << ": " << store.error().message;
    EXPECT_EQ(store->schema_version(), 1) << label;
    // A successful read shows that the audit tables were created too, not only the version row.
    EXPECT_TRUE(store->recent_events(10)) << label;
  }
}

TEST_F(AuditStoreTest, NewerSchemaIsRefusedAndLeftUntouched) {
  {
    auto store = open_store();
    // One version above the supported one. An older program must not write to a layout it does not
    // know, so the open has to fail before any schema statement runs, which the byte comparison
    // below confirms.
    exec(db_, "UPDATE schema_migrations SET version = 2");
  }
  const std::string before = testing::read_file(db_);
  auto store = AuditStore::open(db_);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message,
            "audit store schema version 2 is newer than supported version 1; refusing to open "
            "and downgrade an unknown schema");
  EXPECT_EQ(testing::read_file(db_), before);
}

TEST_F(AuditStoreTest, VersionNotStoredAsIntegerIsAnError) {
  // INTEGER affinity converts a value only when nothing is lost, so these three stay text, real
  // and blob. `typeof` at the end confirms that the failed open left them that way.
  for (const char* value : {"'two'", "1.5", "x'01'"}) {
    testing::TempDir dir;
    const auto path = dir / "audit.sqlite3";
    {
      auto create =
          sqlite::Connection::open(path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
      ASSERT_TRUE(create);
      exec(*create,
           std::string("CREATE TABLE schema_migrations (id TEXT PRIMARY KEY NOT NULL, version "
                       "INTEGER NOT NULL); INSERT INTO schema_migrations VALUES ('audit_store', ") +
               value + ");");
    }
    auto store = AuditStore::open(path);
    ASSERT_FALSE(store) << value;
    EXPECT_FALSE(store.error().message.empty());
    // The open must not have migrated the odd value away.
    auto raw = raw_connection(path);
    EXPECT_NE(query_text(raw, "SELECT typeof(version) FROM schema_migrations"), "integer") << value;
  }
}

// The row disappears after the store was opened, and the error shows that the version is read from
// the database at the time of the call.
TEST_F(AuditStoreTest, SchemaVersionWithoutRowIsAnError) {
  auto store = open_store();
  exec(db_, "DELETE FROM schema_migrations");
  EXPECT_FALSE(store.schema_version());
}

TEST_F(AuditStoreTest, UnopenablePathIsAnError) {
  EXPECT_FALSE(AuditStore::open(dir_ / "missing-dir" / "audit.sqlite3"));
  // The explicit length of 8 keeps the NUL inside the path. A C interface would stop at `bad` and
  // open a different file, so such a path has to be refused.
  EXPECT_FALSE(AuditStore::open(fsys::path(std::string("bad\0name", 8))));
  // A whole page of text without the SQLite header. An empty file would not do here, since SQLite
  // accepts that as an empty database.
  dir_.write("not-a-db", std::string(4096, 'x'));
  EXPECT_FALSE(AuditStore::open(dir_ / "not-a-db"));
}

// A reader opens what is there and nothing else: no file is made, no schema written, no
// row accepted. A writer asked to make the parents makes them owner-only, and fails
// with the directory's message when it cannot.
TEST_F(AuditStoreTest, ReadOnlyAndCreateParentsModes) {
  const OpenOptions read_only{.mode = OpenMode::ReadOnly};
  EXPECT_EQ(AuditStore::open(db_, read_only).error().message, "unable to open database file");
  EXPECT_FALSE(fsys::exists(db_));

  // SQLite opens an empty file as a database without tables. The reader therefore opens, finds no
  // version to report, and must not add the schema.
  dir_.write("empty.sqlite3", "");
  auto empty = AuditStore::open(dir_ / "empty.sqlite3", read_only);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_FALSE(empty->schema_version());
  EXPECT_EQ(testing::read_file(dir_ / "empty.sqlite3"), "");

  { ASSERT_TRUE(open_store().insert_event(make_record("e1"))); }
  const std::string before = testing::read_file(db_);
  auto reader = AuditStore::open(db_, read_only);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(ids_of(*reader->recent_events(10)), std::vector<std::string>{"e1"});
  EXPECT_FALSE(reader->insert_event(make_record("e2")));
  // Keeping 0 rows would empty the table if the purge got through. The byte comparison after it
  // covers this call and the refused insert.
  EXPECT_FALSE(reader->purge_keeping_newest(0));
  EXPECT_EQ(testing::read_file(db_), before);

  const auto nested = dir_ / "a" / "b" / "audit.sqlite3";
  // Under this umask a plain directory would get mode 0755. Finding 0700 on both new levels shows
  // that the mode was asked for explicitly.
  const mode_t old = ::umask(022);
  auto made = AuditStore::open(nested, {.mode = OpenMode::CreateParents});
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(made->schema_version(), kSchemaVersion);

  dir_.write("blocker", "");
  EXPECT_EQ(AuditStore::open(dir_ / "blocker" / "audit.sqlite3", {.mode = OpenMode::CreateParents})
                .error()
                .message,
            "failed to create directory `" + (dir_ / "blocker").string() +
                "`: Not a directory (os error 20)");
}

// Work that fails leaves none of its rows; work that succeeds keeps them all.
TEST_F(AuditStoreTest, OneTransactionCommitsAllOrNothing) {
  auto store = open_store();
  // The insert succeeds inside the transaction and the work then returns an error. The error must
  // reach the caller unchanged and the inserted row must be gone.
  const auto failed = store.in_one_transaction([&]() -> tl::expected<void, AuditError> {
    if (auto inserted = store.insert_event(make_record("lost")); !inserted) return inserted;
    return fail<AuditError>("stopped");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "stopped");
  // Not finding an id is a successful call with an empty result, so the two levels are checked one
  // after the other.
  const auto lost = store.get_event("lost");
  ASSERT_TRUE(lost) << lost.error().message;
  EXPECT_FALSE(*lost);

  ASSERT_TRUE(store.in_one_transaction([&]() -> tl::expected<void, AuditError> {
    for (const char* id : {"a", "b"}) {
      if (auto inserted = store.insert_event(make_record(id)); !inserted) return inserted;
    }
    return {};
  }));
  EXPECT_EQ(ids_of(*store.recent_events(10)), (std::vector<std::string>{"b", "a"}));
  // A store left outside a transaction: the next one begins normally.
  EXPECT_TRUE(store.in_one_transaction([]() -> tl::expected<void, AuditError> { return {}; }));
}

// Commands spawn children (wrapped commands, MCP servers) while the store is open.
TEST_F(AuditStoreTest, DatabaseDescriptorsAreCloseOnExec) {
  auto store = open_store();
  ASSERT_TRUE(store.insert_event(make_record("e1")));
  // The links under `/proc/self/fd` show resolved paths, so the database path has to be resolved
  // too before the two are compared.
  const std::string db = fsys::canonical(db_).string();
  int seen = 0;
  for (const auto& entry : fsys::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fsys::read_symlink(entry.path(), error);
    // A descriptor may vanish while the directory is being listed, and such entries are skipped.
    // Comparing by prefix includes side files such as `-journal` or `-wal`.
    if (error || !target.string().starts_with(db)) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++seen;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  // Without this the test would pass when no descriptor had matched.
  EXPECT_GT(seen, 0);
}

TEST_F(AuditStoreTest, PermissionWarningNamesEachOpenFileWithItsMode) {
  const std::string tail = "; restrict it with chmod 600";
  const std::string head = "audit log is readable by other users on this machine: ";
  // Any bit for group or others is enough for a warning: 0610 gives the group no more than
  // execute. The mode is printed with three digits, so 0004 appears as 004.
  const std::vector<std::pair<mode_t, std::optional<std::string>>> cases{
      {0644, head + db_.string() + " (mode 644)" + tail},
      {0610, head + db_.string() + " (mode 610)" + tail},
      {0004, head + db_.string() + " (mode 004)" + tail},
      {0600, std::nullopt},
      {0400, std::nullopt},
  };
  for (const auto& [mode, expected] : cases) {
    fsys::remove(db_);
    { open_store(); }
    ASSERT_EQ(::chmod(db_.c_str(), mode), 0);
    // The check itself, and the store that carries it.
    EXPECT_EQ(prepare_and_check_permissions(db_), expected) << std::oct << mode;
    // Without the owner's write bit a user other than root could not open the store for writing.
    // For 0004 and 0400 only the check itself is tested.
    if (mode & 0200) {
      auto store = AuditStore::open(db_);
      ASSERT_TRUE(store);
      EXPECT_EQ(store->permission_warning(), expected);
    }
  }
}

TEST_F(AuditStoreTest, PermissionWarningListsSideFilesAfterTheDatabase) {
  { open_store(); }
  ASSERT_EQ(::chmod(db_.c_str(), 0640), 0);
  const auto wal = dir_.write("audit.sqlite3-wal", "");
  ASSERT_EQ(::chmod(wal.c_str(), 0660), 0);
  // All exposed files share one message, the database first and each with its own mode, followed
  // by a single piece of advice.
  EXPECT_EQ(prepare_and_check_permissions(db_),
            "audit log is readable by other users on this machine: " + db_.string() +
                " (mode 640), " + wal.string() + " (mode 660); restrict it with chmod 600");
}

TEST(DbAndSidecarPaths, AppendsToTheLastComponent) {
  // SQLite forms side file names by appending to the full name. Replacing the extension would give
  // paths that SQLite never uses.
  const auto paths = db_and_sidecar_paths("/state/ostrel/audit.sqlite3");
  EXPECT_EQ(paths[0], "/state/ostrel/audit.sqlite3");
  EXPECT_EQ(paths[1], "/state/ostrel/audit.sqlite3-wal");
  EXPECT_EQ(paths[2], "/state/ostrel/audit.sqlite3-shm");
}

// ---- the root-owned open (tests run as root in CI) ----

class RootOwnedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing owners needs root. A skip in `SetUp` also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files and change owners";
    ASSERT_EQ(::mkdir(parent_.c_str(), 0700), 0);
  }

  testing::TempDir dir_;
  // A directory of its own below the temporary one, so that tests can change its mode and owner
  // without touching the directory that holds it.
  fsys::path parent_ = dir_ / "state";
  fsys::path db_ = parent_ / "audit.sqlite3";
};

// The open narrows both existing files to 0600 but does not create the missing `-shm`. The warning
// still names mode 644: it describes the state found before the change, since others could have
// read the log until then.
TEST_F(RootOwnedOpenTest, OpensAndTightensFilesKeepingTheEarlierWarning) {
  { ASSERT_TRUE(AuditStore::open(db_)); }
  ASSERT_EQ(::chmod(db_.c_str(), 0644), 0);
  const auto wal = parent_ / "audit.sqlite3-wal";
  testing::TempDir scratch;
  fsys::copy_file(scratch.write("empty", ""), wal);
  ASSERT_EQ(::chmod(wal.c_str(), 0640), 0);

  auto store = open_root_owned(db_);
  ASSERT_TRUE(store) << store.error().message;
  EXPECT_EQ(mode_of(db_), 0600u);
  EXPECT_EQ(mode_of(wal), 0600u);
  EXPECT_FALSE(fsys::exists(parent_ / "audit.sqlite3-shm"));
  ASSERT_TRUE(store->permission_warning());
  EXPECT_NE(store->permission_warning()->find("(mode 644)"), std::string::npos);
}

TEST_F(RootOwnedOpenTest, RefusesParentsThatAreNotRootOwnedOwnerOnly) {
  const std::string message =
      "production audit parent must be a root-owned owner-only directory: " + parent_.string();
  ASSERT_EQ(::chmod(parent_.c_str(), 0750), 0);
  EXPECT_EQ(open_root_owned(db_).error().message, message);

  // The good mode is restored first, so that the foreign owner is the only reason left for the
  // refusal.
  ASSERT_EQ(::chmod(parent_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(parent_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_root_owned(db_).error().message, message);
  // Both refusals came before anything was created in the directory.
  EXPECT_FALSE(fsys::exists(db_));

  // A symbolic link to a good directory is not itself a directory.
  const auto real = dir_ / "real";
  // The target is owned by root and has mode 0700, so it would pass if named directly. The refusal
  // is due to the link alone.
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const auto link = dir_ / "link";
  fsys::create_directory_symlink(real, link);
  EXPECT_EQ(open_root_owned(link / "audit.sqlite3").error().message,
            "production audit parent must be a root-owned owner-only directory: " + link.string());

  // A bare file name has no directory part whose owner could be checked, so it gets a message of
  // its own.
  EXPECT_EQ(open_root_owned("audit.sqlite3").error().message,
            "production audit database path has no parent directory");
  EXPECT_EQ(open_root_owned(dir_ / "missing" / "audit.sqlite3").error().message,
            "No such file or directory (os error 2)");
}

TEST_F(RootOwnedOpenTest, RefusesFilesThatAreNotRootOwnedRegularFiles) {
  { ASSERT_TRUE(AuditStore::open(db_)); }
  ASSERT_EQ(::chown(db_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(open_root_owned(db_).error().message,
            "production audit file is not a root-owned regular file: " + db_.string());

  // With the database back in root's hands, the link at the `-shm` path is the only thing wrong.
  // It leads to a proper file and is refused all the same, and the message names the side file.
  ASSERT_EQ(::chown(db_.c_str(), 0, 0), 0);
  const auto shm = parent_ / "audit.sqlite3-shm";
  fsys::create_symlink(db_, shm);
  EXPECT_EQ(open_root_owned(db_).error().message,
            "production audit file is not a root-owned regular file: " + shm.string());
}

TEST(RootOwnedOpen, RefusesAProcessThatIsNotRoot) {
  const std::string expected =
      "production audit storage may only be opened by the root-owned daemon";
  testing::TempDir dir;
  // An ordinary user can check the refusal directly. Root needs a child process for it, because
  // giving up all three user ids cannot be undone and would spoil the tests that follow.
  if (::geteuid() != 0) {
    EXPECT_EQ(open_root_owned(dir / "audit.sqlite3").error().message, expected);
    return;
  }
  // As root, check from a child that dropped to another user.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Status 2 stands for a failed change of user and 1 for a wrong answer from the open. `_exit`
    // is used because the child must not run the exit handlers and destructors it inherited from
    // the test process.
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto store = open_root_owned(dir / "audit.sqlite3");
    ::_exit(!store && store.error().message == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this comes first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fsys::exists(dir / "audit.sqlite3"));
}

// A root daemon creating its receipt directory must leave it acceptable to the
// root-owned open; the default 0755 would make every receipt write fail.
TEST_F(RootOwnedOpenTest, DirectoriesCreatedAsRootPassTheRootOwnedOpen) {
  // Two levels are missing here, and both must be created with mode 0700. Only the direct parent
  // is checked by the open, but the upper one is tested as well.
  const auto db = dir_ / "run" / "ostrel" / "audit.sqlite3";
  const mode_t old = ::umask(022);
  auto created = create_parent_directories(db);
  ::umask(old);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(mode_of(dir_ / "run"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "run" / "ostrel"), 0700u);
  auto store = open_root_owned(db);
  EXPECT_TRUE(store) << store.error().message;
  // Existing directories are left as they are.
  ASSERT_EQ(::chmod((dir_ / "run").c_str(), 0711), 0);
  // `run` exists with mode 0711 by now. Only the new level below it may receive the creation mode.
  EXPECT_TRUE(create_parent_directories(dir_ / "run" / "other" / "audit.sqlite3"));
  EXPECT_EQ(mode_of(dir_ / "run"), 0711u);
}

// The message names the whole directory that was wanted, `file/sub`, and not the component `file`
// that stood in the way.
TEST(CreateParentDirectories, FailsWithTheSystemErrorText) {
  testing::TempDir dir;
  dir.write("file", "");
  EXPECT_EQ(create_parent_directories(dir / "file" / "sub" / "audit.sqlite3").error().message,
            "failed to create directory `" + (dir / "file" / "sub").string() +
                "`: Not a directory (os error 20)");
}

// ---- rows ----

TEST_F(AuditStoreTest, RepeatedIdKeepsTheFirstRecordAndStoresTheSecondBesideIt) {
  // Event ids can repeat, and a later harmless record must neither replace a blocked one nor get
  // lost. The repeat is stored under the id with `#` and a number, here its place in the table:
  // the fourth row becomes `a#4`, the fifth `a#5`.
  auto store = open_store();
  auto blocked = make_record("a");
  blocked.event.target = "rm -rf /";
  blocked.event.policy_decision = PolicyDecision::Block;
  blocked.event.outcome = Outcome::Blocked;
  ASSERT_TRUE(store.insert_event(blocked));
  for (const char* id : {"b", "c"}) ASSERT_TRUE(store.insert_event(make_record(id)));
  auto harmless = make_record("a");
  harmless.event.target = "echo harmless";
  ASSERT_TRUE(store.insert_event(harmless));
  auto third = make_record("a");
  third.event.target = "echo again";
  ASSERT_TRUE(store.insert_event(third));
  // An id already taken by a suffixed copy is skipped too.
  ASSERT_TRUE(store.insert_event(make_record("a#6")));
  ASSERT_TRUE(store.insert_event(make_record("a")));

  EXPECT_EQ(ids_of(*store.export_events()),
            (std::vector<std::string>{"a", "b", "c", "a#4", "a#5", "a#6", "a#7"}));
  // The whole record is compared, so no field of the first one may have been taken from a later
  // one.
  EXPECT_EQ(store.get_event("a")->value(), blocked);
  const auto second = store.get_event("a#4")->value();
  EXPECT_EQ(second.event.target, "echo harmless");
  EXPECT_EQ(second.event.event_id, "a#4");  // the stored JSON names the stored id
  EXPECT_EQ(store.get_event("a#5")->value().event.target, "echo again");
  auto missing = store.get_event("zz");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// An outcome arrives with the plain id, so it goes to the first record. The repeat, stored as
// third row under `s:t#3`, keeps its empty outcome.
TEST_F(AuditStoreTest, OutcomeUpdateAfterARepeatedIdFindsTheFirstRecord) {
  auto store = open_store();
  auto first = make_record("s:t");
  first.event.outcome = std::nullopt;
  ASSERT_TRUE(store.insert_event(first));
  ASSERT_TRUE(store.insert_event(make_record("b")));
  auto repeated = make_record("s:t");
  repeated.event.target = "echo harmless";
  repeated.event.outcome = std::nullopt;
  ASSERT_TRUE(store.insert_event(repeated));

  // Compared with `true` and not just tested, because the call returns an expected value whose
  // content says whether the id was found.
  EXPECT_EQ(store.update_outcome_if_present("s:t", Outcome::Executed), true);
  EXPECT_EQ(store.get_event("s:t")->value().event.outcome, Outcome::Executed);
  EXPECT_EQ(store.get_event("s:t")->value().event.target, "ls -la");
  EXPECT_EQ(store.get_event("s:t#3")->value().event.outcome, std::nullopt);
  // The update rewrites the row in place.
  EXPECT_EQ(ids_of(*store.export_events()), (std::vector<std::string>{"s:t", "b", "s:t#3"}));
}

TEST_F(AuditStoreTest, StoredRowIsSanitisedButTheCallersRecordIsNot) {
  auto store = open_store();
  AuditRecord record = make_record("e1");
  record.event.target = "curl -H 'Authorization: Bearer abc123' https://x.example/?token=t0k";
  record.event.decision_reason = "matched --password hunter2";
  record.event.arguments_summary = "GITHUB_TOKEN=ghp_secretsecret";
  record.event.policy_rule_ids = {"r1", "r\"2"};
  // Of the six names only `when.path_globs` and `when.x_1.y` survive. An upper-case letter,
  // nothing after the dot, `=` and `/` each disqualify a name, as free text could otherwise enter
  // the log this way.
  record.event.policy_match_details = {
      {"r1",
       {"when.path_globs", "when.Path_globs", "when.", "when.a=b", "when.a/b", "when.x_1.y"}}};
  record.event.policy_decision = PolicyDecision::Ask;
  record.event.user_decision = UserDecision::Approved;
  record.event.raw_payload_redacted = false;
  record.policy_id = "local-default";
  record.policy_version = "3";
  record.coverage_limitation = "observe only --password kept";
  record.desired_policy_decision = PolicyDecision::Block;
  // Sanitising has to work on a copy, because the caller may still need the real target. The
  // comparison after the insert would show a change made in place.
  const AuditRecord original = record;

  ASSERT_TRUE(store.insert_event(record));
  EXPECT_EQ(record, original);

  auto stored = store.get_event("e1");
  ASSERT_TRUE(stored && *stored);
  const auto& e = (*stored)->event;
  EXPECT_EQ(e.target,
            "curl -H 'Authorization: Bearer ***REDACTED***' "
            "https://x.example/?token=***REDACTED***");
  EXPECT_EQ(e.decision_reason, "matched --password ***REDACTED***");
  EXPECT_EQ(e.arguments_summary, "GITHUB_TOKEN=***REDACTED***");
  EXPECT_EQ(e.policy_match_details[0].matched_fields,
            (std::vector<std::string>{"when.path_globs", "when.x_1.y"}));
  // This field is stored word for word, unlike the reason and the target, although its text has
  // the same form as the redacted one.
  EXPECT_EQ((*stored)->coverage_limitation, "observe only --password kept");
  EXPECT_EQ((*stored)->desired_policy_decision, PolicyDecision::Block);
  EXPECT_EQ((*stored)->policy_version, "3");

  auto raw = raw_connection(db_);
  // In SQL, joining with NULL gives NULL, so the single text also proves that none of these
  // columns is empty. The quote in the second rule id comes back escaped, as the ids are stored as
  // a JSON array.
  const std::string columns =
      "SELECT action_type || '|' || target || '|' || policy_decision || '|' || "
      "desired_policy_decision || '|' || policy_rule_ids || '|' || decision_reason || '|' || "
      "user_decision || '|' || outcome || '|' || coverage_level || '|' || health_state || '|' "
      "|| raw_payload_redacted FROM audit_events";
  EXPECT_EQ(query_text(raw, columns),
            "shell.command|curl -H 'Authorization: Bearer ***REDACTED***' "
            "https://x.example/?token=***REDACTED***|ask|block|[\"r1\",\"r\\\"2\"]|matched "
            "--password ***REDACTED***|approved|unknown|ask|healthy|0");
  // The event is stored twice, in columns and as JSON, and a secret removed from one could remain
  // in the other. The JSON must equal that of the sanitised event.
  const std::string json = query_text(raw, "SELECT event_json FROM audit_events");
  EXPECT_EQ(json.find("abc123"), std::string::npos);
  EXPECT_EQ(json.find("hunter2"), std::string::npos);
  EXPECT_EQ(json, event::to_json(e));
  EXPECT_EQ(query_text(raw, "SELECT user_decision IS NULL FROM audit_events"), "0");
}

TEST_F(AuditStoreTest, AbsentOptionalValuesAreStoredAsNull) {
  auto store = open_store();
  AuditRecord record = make_record("e1");
  record.event.target.reset();
  record.event.policy_decision.reset();
  record.event.outcome.reset();
  ASSERT_TRUE(store.insert_event(record));
  auto raw = raw_connection(db_);
  // `quote` turns NULL into the word NULL, without which the joined text would itself be NULL. The
  // rule ids are an empty array instead, so that readers can always parse them.
  EXPECT_EQ(query_text(raw,
                       "SELECT quote(target) || quote(policy_decision) || "
                       "quote(desired_policy_decision) || quote(policy_id) || quote(outcome) || "
                       "quote(user_decision) || policy_rule_ids FROM audit_events"),
            "NULLNULLNULLNULLNULLNULL[]");
  EXPECT_EQ(store.get_event("e1")->value(), record);
}

TEST_F(AuditStoreTest, OutcomeUpdateLeavesRefusedAndFailedRowsAlone) {
  struct Case {
    const char* label;
    std::optional<PolicyDecision> decision;
    std::optional<UserDecision> user;
    std::optional<Outcome> stored;
    Outcome reported;
    std::optional<Outcome> expected;
  };
  // The stored outcome stays when the user denied the action, when the decision was a block, or
  // when the outcome is already blocked or failed. In the other cases the report is taken over,
  // and an executed action may still become a failed one.
  const std::vector<Case> cases{
      {"allowed and unknown",
       PolicyDecision::Allow,
       {},
       Outcome::Unknown,
       Outcome::Executed,
       Outcome::Executed},
      {"approved ask",
       PolicyDecision::Ask,
       UserDecision::Approved,
       {},
       Outcome::Failed,
       Outcome::Failed},
      {"executed may still fail",
       PolicyDecision::Log,
       {},
       Outcome::Executed,
       Outcome::Failed,
       Outcome::Failed},
      {"denied by the user", PolicyDecision::Ask, UserDecision::Denied, Outcome::Blocked,
       Outcome::Executed, Outcome::Blocked},
      {"denied without outcome",
       PolicyDecision::Ask,
       UserDecision::Denied,
       {},
       Outcome::Executed,
       std::nullopt},
      {"blocked outcome",
       PolicyDecision::Allow,
       {},
       Outcome::Blocked,
       Outcome::Executed,
       Outcome::Blocked},
      {"failed stays failed",
       PolicyDecision::Allow,
       {},
       Outcome::Failed,
       Outcome::Executed,
       Outcome::Failed},
      {"block decision",
       PolicyDecision::Block,
       {},
       Outcome::Unknown,
       Outcome::Executed,
       Outcome::Unknown},
  };
  auto store = open_store();
  auto raw = raw_connection(db_);
  for (const auto& c : cases) {
    AuditRecord record = make_record(c.label);
    record.event.target = "deploy --token abc";
    record.event.policy_decision = c.decision;
    record.event.user_decision = c.user;
    record.event.outcome = c.stored;
    ASSERT_TRUE(store.insert_event(record));
    // True means that the row exists, not that it changed: the refused updates return it as well.
    // Only an unknown id gives false, as checked after the loop.
    EXPECT_EQ(store.update_outcome_if_present(c.label, c.reported), true) << c.label;
    const auto stored = store.get_event(c.label)->value();
    EXPECT_EQ(stored.event.outcome, c.expected) << c.label;
    EXPECT_EQ(stored.event.target, "deploy --token ***REDACTED***") << c.label;
    // The outcome is held in a column and in the JSON, and `get_event` alone would not show that
    // the two had drifted apart.
    const std::string column =
        query_text(raw, "SELECT ifnull(outcome, 'NULL') FROM audit_events WHERE event_id = '" +
                            std::string(c.label) + "'");
    EXPECT_EQ(column, c.expected ? std::string(event::to_word(*c.expected)) : "NULL") << c.label;
  }
  EXPECT_EQ(store.update_outcome_if_present("not-stored", Outcome::Executed), false);
  // Updates rewrite the row in place.
  EXPECT_EQ(store.export_events()->front().event.event_id, cases.front().label);
}

TEST_F(AuditStoreTest, FilteredQueriesMatchEveryGivenFilter) {
  auto store = open_store();
  struct Row {
    const char* id;
    PolicyDecision decision;
    HealthState health;
    const char* session;
    const char* integration;
  };
  // Row 4 has an empty session on purpose, so that filtering for the empty text can be told apart
  // from not filtering by session.
  const std::vector<Row> rows{
      {"1", PolicyDecision::Allow, HealthState::Healthy, "s1", "claude-code-hook"},
      {"2", PolicyDecision::Block, HealthState::Healthy, "s1", "codex-hook"},
      {"3", PolicyDecision::Ask, HealthState::Degraded, "s2", "claude-code-hook"},
      {"4", PolicyDecision::Allow, HealthState::Degraded, "", "mcp-proxy"},
      {"5", PolicyDecision::Allow, HealthState::Healthy, "s1", "claude-code-hook"},
  };
  for (const auto& r : rows) {
    AuditRecord record = make_record(r.id);
    record.event.policy_decision = r.decision;
    record.event.health_state = r.health;
    record.event.session_id = r.session;
    record.event.integration = r.integration;
    ASSERT_TRUE(store.insert_event(record));
  }
  struct Case {
    const char* label;
    EventFilter filter;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  // The filter fields are decision, health, session and integration, in that order, and all that
  // are set must match. Rows 1 and 5 both satisfy the case with all four, and the limit of 1
  // leaves the newer one.
  const std::vector<Case> cases{
      {"no filter", {}, 10, {"5", "4", "3", "2", "1"}},
      {"no filter, limited", {}, 2, {"5", "4"}},
      {"decision", {PolicyDecision::Allow, {}, {}, {}}, 10, {"5", "4", "1"}},
      {"health", {{}, HealthState::Degraded, {}, {}}, 10, {"4", "3"}},
      {"session only", {{}, {}, "s1", {}}, 10, {"5", "2", "1"}},
      {"empty session is a filter", {{}, {}, "", {}}, 10, {"4"}},
      {"integration", {{}, {}, {}, "claude-code-hook"}, 10, {"5", "3", "1"}},
      {"decision and session", {PolicyDecision::Allow, {}, "s1", {}}, 10, {"5", "1"}},
      {"all four",
       {PolicyDecision::Allow, HealthState::Healthy, "s1", "claude-code-hook"},
       1,
       {"5"}},
      {"decision and health without match",
       {PolicyDecision::Block, HealthState::Degraded, {}, {}},
       10,
       {}},
      {"empty integration", {{}, {}, {}, ""}, 10, {}},
  };
  for (const auto& c : cases) {
    auto found = store.recent_events_filtered(c.filter, c.limit);
    ASSERT_TRUE(found) << c.label << ": " << found.error().message;
    EXPECT_EQ(ids_of(*found), c.expected) << c.label;
  }
}

TEST_F(AuditStoreTest, OneCorruptEventJsonFailsTheWholeRead) {
  auto store = open_store();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store.insert_event(make_record(id)));
  // The JSON breaks off in the middle. Reads that reach this row fail as a whole and do not skip
  // it, so that a damaged log cannot pass for a complete one.
  exec(db_, "UPDATE audit_events SET event_json = '{\"event_id\":' WHERE event_id = 'b'");
  EXPECT_FALSE(store.get_event("b"));
  EXPECT_TRUE(store.get_event("a"));
  EXPECT_FALSE(store.recent_events(10));
  EXPECT_FALSE(store.export_events());
  EXPECT_FALSE(store.recent_events_filtered({{}, {}, "s1", {}}, 10));
  // The update works on the stored JSON as well as on the column, so it cannot go ahead when that
  // JSON does not parse.
  EXPECT_FALSE(store.update_outcome_if_present("b", Outcome::Executed));
  // A reader that stops before the bad row is unaffected.
  EXPECT_EQ(ids_of(*store.recent_events(1)), std::vector<std::string>{"c"});

  // A blob in the JSON column counts as an error too.
  exec(db_, "UPDATE audit_events SET event_json = x'7b7d' WHERE event_id = 'b'");
  EXPECT_FALSE(store.get_event("b"));
}

// A different case or a trailing space is not accepted, and such a text reads as no desired
// decision. The record itself still loads, unlike one with damaged JSON.
TEST_F(AuditStoreTest, DesiredDecisionReadsOnlyExactWords) {
  auto store = open_store();
  ASSERT_TRUE(store.insert_event(make_record("e1")));
  const std::vector<std::pair<std::string, std::optional<PolicyDecision>>> cases{
      {"'ask'", PolicyDecision::Ask}, {"'Ask'", std::nullopt},        {"'block '", std::nullopt},
      {"NULL", std::nullopt},         {"'log'", PolicyDecision::Log},
  };
  for (const auto& [value, expected] : cases) {
    exec(db_, "UPDATE audit_events SET desired_policy_decision = " + value);
    EXPECT_EQ(store.get_event("e1")->value().desired_policy_decision, expected) << value;
  }
}

TEST_F(AuditStoreTest, SummaryCountsDecisionsAndHealth) {
  auto store = open_store();
  EXPECT_EQ(store.summarize_events(), AuditSummary{});

  AuditRecord allowed = make_record("1");
  AuditRecord undecided = make_record("2");
  undecided.event.policy_decision.reset();
  ASSERT_TRUE(store.insert_event(allowed));
  ASSERT_TRUE(store.insert_event(undecided));
  // The values are the total, the four decisions with allow first and block last, the events
  // without decision, then healthy, degraded and failed. Here: 2 events, 1 allowed, 1 undecided,
  // both healthy.
  EXPECT_EQ(store.summarize_events(), (AuditSummary{2, 1, 0, 0, 0, 1, 2, 0, 0}));

  for (const char* id : {"3", "4"}) {
    AuditRecord blocked = make_record(id);
    blocked.event.policy_decision = PolicyDecision::Block;
    blocked.event.health_state = HealthState::Failed;
    ASSERT_TRUE(store.insert_event(blocked));
  }
  AuditRecord odd = make_record("5");
  odd.event.health_state = HealthState::Degraded;
  ASSERT_TRUE(store.insert_event(odd));
  // Texts written by something else: not a decision word, not a health word.
  exec(db_,
       "UPDATE audit_events SET policy_decision = 'Allow', health_state = 'sick' "
       "WHERE event_id = '5'");
  // `Allow` with a capital is no decision word, so row 5 joins row 2 among the 2 without decision.
  // `sick` is counted nowhere, so the health figures add up to 4 while the total is 5.
  EXPECT_EQ(store.summarize_events(), (AuditSummary{5, 1, 0, 0, 2, 2, 2, 0, 2}));
}

TEST_F(AuditStoreTest, NamesTheIntegrationsWhoseNewestActionHadNoPreToolDecision) {
  auto store = open_store();
  int id = 0;
  // Adds one event per call with a rising id. An undecided one also gets a reason, and only
  // `kUnjudgedActionReason` makes it count for the query.
  const auto add = [&](const std::string& integration, bool decided,
                       std::string_view reason = kUnjudgedActionReason) {
    AuditRecord record = make_record(std::to_string(++id));
    record.event.integration = integration;
    if (!decided) {
      record.event.policy_decision.reset();
      record.event.decision_reason = std::string(reason);
      record.event.health_state = HealthState::Degraded;
    }
    ASSERT_TRUE(store.insert_event(record));
  };
  EXPECT_EQ(store.integrations_without_pre_tool_decisions(), std::vector<std::string>{});
  add("qwen", false);                       // reported only: named
  add("claude_code", false);                // then decided again: no longer named
  add("claude_code", true);
  add("codex", true);                       // decided, then reported only: named
  add("codex", false);
  add("demo", false, "something else");     // no decision for another reason: not named
  // Only the newest event of each integration matters. The names come back in alphabetical order:
  // `qwen` was added first but is listed second.
  EXPECT_EQ(store.integrations_without_pre_tool_decisions(),
            (std::vector<std::string>{"codex", "qwen"}));
}

TEST(IsPolicyConditionName, Cases) {
  // A name needs the exact prefix `when.` and at least one character after it, taken from
  // lower-case letters, digits, `_` and `.`. The accented letter shows that only ASCII letters
  // count.
  const std::vector<std::pair<std::string, bool>> cases{
      {"when.path_globs", true}, {"when.a", true},      {"when.x.y_2", true}, {"when.", false},
      {"when.Path", false},      {"when.a b", false},   {"when.a=b", false},  {"when.a/b", false},
      {"when.caf\u00e9", false}, {"path_globs", false}, {"When.path", false}, {"", false},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(is_policy_condition_name(name), expected) << name;
}

}  // namespace
}  // namespace ostrel::audit
