// Statements on a database file beside any store that has it open: how tests corrupt a
// row, read a table no reader shows, or change the schema under a store.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <utility>

#include "decision/sqlite.hpp"

namespace ostrel::testing {

// A read-write connection to the existing file; fails the current test when it cannot.
inline sqlite::Connection raw_database(const std::filesystem::path& path) {
  auto connection = sqlite::Connection::open(path.native(), SQLITE_OPEN_READWRITE, 5000);
  EXPECT_TRUE(connection) << path << ": " << connection.error().message;
  return connection ? std::move(*connection) : sqlite::Connection();
}

// Runs `sql` (statements without parameters) on the file; fails the current test when
// it cannot.
inline void raw_exec(const std::filesystem::path& path, const std::string& sql) {
  auto connection = raw_database(path);
  auto ran = connection.execute_batch(sql.c_str());
  EXPECT_TRUE(ran) << sql << ": " << (ran ? std::string() : ran.error().message);
}

}  // namespace ostrel::testing
