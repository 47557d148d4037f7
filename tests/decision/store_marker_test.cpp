#include "decision/store_marker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::audit {
namespace {

namespace fsys = std::filesystem;

mode_t mode_of(const fsys::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class StoreMarkerTest : public ::testing::Test {
 protected:
  // Opens the store as a hook does and runs the check; the identity it found.
  StoreIdentity open_and_check() {
    auto store = AuditStore::open(paths_.audit_db, {.mode = OpenMode::CreateParents});
    EXPECT_TRUE(store) << store.error().message;
    if (!store) return {};
    EXPECT_TRUE(store->identity().has_value());
    check_store_identity(*store, paths_);
    return store->identity().value_or(StoreIdentity{});
  }

  std::vector<AuditRecord> events() {
    auto store = AuditStore::open(paths_.audit_db);
    EXPECT_TRUE(store) << store.error().message;
    auto all = store->export_events();
    EXPECT_TRUE(all) << all.error().message;
    return all.value_or(std::vector<AuditRecord>{});
  }

  fsys::path marker_file() const { return paths_.config_dir / kStoreMarkerFileName; }

  testing::TempDir dir_;
  config::RuntimePaths paths_ = testing::paths_for_home(dir_.path());
};

TEST_F(StoreMarkerTest, FirstCheckRemembersTheStoreOwnerOnlyAndLaterChecksChangeNothing) {
  const StoreIdentity first = open_and_check();
  EXPECT_EQ(first.store_id.size(), 32u);
  EXPECT_EQ(mode_of(marker_file()), 0600u);
  EXPECT_EQ(mode_of(paths_.config_dir), 0700u);
  const auto marker = read_store_marker(paths_.config_dir);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, (StoreMarker{paths_.audit_db.string(), first, std::nullopt}));

  const std::string before = testing::read_file(marker_file());
  EXPECT_EQ(open_and_check(), first);
  EXPECT_EQ(testing::read_file(marker_file()), before);
  EXPECT_TRUE(events().empty());
}

// Each way of losing the record: the next open writes one tamper event into the store
// it finds and keeps the loss in the marker, however often it is checked again.
TEST_F(StoreMarkerTest, AnErasedOrReplacedRecordLeavesOneTamperEventAndAnOpenLoss) {
  struct Case {
    std::string name;
    bool database_missing;
    std::string says;
  };
  const Case cases[] = {
      {"database removed", true, "the audit database was missing or empty"},
      {"directory removed", true, "the audit database was missing or empty"},
      {"database emptied", true, "the audit database was missing or empty"},
      {"another store copied over it", false, "the audit database carries another store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(paths_.audit_db.parent_path());
    fsys::remove(marker_file());
    const StoreIdentity lost = open_and_check();
    const fsys::path other = dir_ / "other.sqlite3";
    fsys::remove(other);
    if (c.name == "database removed") fsys::remove(paths_.audit_db);
    if (c.name == "directory removed") fsys::remove_all(paths_.audit_db.parent_path());
    if (c.name == "database emptied") fsys::resize_file(paths_.audit_db, 0);
    if (c.name == "another store copied over it") {
      ASSERT_TRUE(AuditStore::open(other));
      fsys::copy_file(other, paths_.audit_db, fsys::copy_options::overwrite_existing);
    }

    const StoreIdentity now = open_and_check();
    ASSERT_NE(now.store_id, lost.store_id);
    const auto marker = read_store_marker(paths_.config_dir);
    ASSERT_TRUE(marker && marker->unacknowledged_loss);
    EXPECT_EQ(marker->store, now);
    const RecordLoss& loss = *marker->unacknowledged_loss;
    EXPECT_EQ(loss.lost, lost);
    EXPECT_EQ(loss.database_missing, c.database_missing);
    const std::string warning = record_loss_warning(loss);
    EXPECT_NE(warning.find(c.says), std::string::npos) << warning;
    EXPECT_NE(warning.find("(store `" + lost.store_id + "`) was lost or replaced"),
              std::string::npos)
        << warning;
    EXPECT_TRUE(warning.ends_with(
        "evidence only, not tamper-proof - a same-user attacker could delete this check's "
        "marker too"))
        << warning;

    open_and_check();
    const auto stored = events();
    ASSERT_EQ(stored.size(), 1u);
    const auto& ev = stored[0].event;
    EXPECT_EQ(ev.event_id, "ostrel:tamper:audit_store:" + lost.store_id);
    EXPECT_EQ(ev.integration, "audit_store");
    EXPECT_EQ(ev.action_type, event::ActionType::ConfigChange);
    EXPECT_EQ(ev.policy_decision, event::PolicyDecision::Log);
    EXPECT_EQ(ev.decision_reason, warning);
  }
}

TEST_F(StoreMarkerTest, TheEarliestLossIsKeptUntilAcknowledged) {
  const StoreIdentity first = open_and_check();
  fsys::remove(paths_.audit_db);
  const StoreIdentity second = open_and_check();
  fsys::remove(paths_.audit_db);
  open_and_check();
  // The latest store holds the event of the store it replaced.
  const auto stored = events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event.event_id, "ostrel:tamper:audit_store:" + second.store_id);

  const auto acknowledged = acknowledge_record_loss(paths_.config_dir);
  ASSERT_TRUE(acknowledged) << acknowledged.error().message;
  ASSERT_TRUE(acknowledged->has_value());
  EXPECT_EQ((*acknowledged)->lost, first);
  EXPECT_EQ(mode_of(marker_file()), 0600u);
  const auto marker = read_store_marker(paths_.config_dir);
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->unacknowledged_loss, std::nullopt);
  // Nothing left to acknowledge; the record keeps its tamper event.
  const auto again = acknowledge_record_loss(paths_.config_dir);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(events().size(), 1u);
}

// A marker that says nothing about this database is written anew: no loss is claimed.
TEST_F(StoreMarkerTest, AMarkerForAnotherDatabaseOrUnreadableIsRewrittenWithoutALoss) {
  const std::string other_db =
      render_store_marker({(dir_ / "elsewhere.sqlite3").string(), {"ab", 1}, std::nullopt});
  const std::string texts[] = {other_db, "[x\n", "store_id = \"ab\"\ncreated_at = 1\n",
                               "audit_db = \"x\"\nstore_id = 3\ncreated_at = 1\n"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    dir_.write(".config/ostrel/audit-store.toml", text);
    const StoreIdentity now = open_and_check();
    EXPECT_EQ(read_store_marker(paths_.config_dir),
              (StoreMarker{paths_.audit_db.string(), now, std::nullopt}));
    EXPECT_TRUE(events().empty());
  }
}

// The marker cannot be rewritten (its temporary name is taken by a directory): every
// later open still finds the loss, and the record holds its event once.
TEST_F(StoreMarkerTest, AMarkerThatCannotBeRewrittenAddsNoFurtherEvents) {
  open_and_check();
  fsys::remove(paths_.audit_db);
  fsys::path blocked = marker_file();
  blocked += ".tmp-" + std::to_string(::getpid());
  dir_.write(fsys::relative(blocked / "keep", dir_.path()).string(), "");
  for (int i = 0; i < 3; ++i) open_and_check();
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(StoreMarkerTest, TheReviewCheckCreatesADatabaseOnlyToRecordALoss) {
  check_store_record(paths_);
  EXPECT_FALSE(fsys::exists(paths_.audit_db));
  EXPECT_FALSE(fsys::exists(marker_file()));

  const StoreIdentity lost = open_and_check();
  fsys::remove_all(paths_.audit_db.parent_path());
  check_store_record(paths_);
  const auto stored = events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event.event_id, "ostrel:tamper:audit_store:" + lost.store_id);
}

}  // namespace
}  // namespace ostrel::audit
