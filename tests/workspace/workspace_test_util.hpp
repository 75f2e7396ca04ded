// Small helpers for reading a workspace database directly in tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sqlite/sqlite.hpp"

namespace tessary::testing::wsutil {

// Opens a database file directly and reads the first column of a query's first row, as an integer
// or as text. Problems are recorded as non-fatal gtest expectations, so the calling test carries
// on.
inline sqlite::Database raw_open(const std::filesystem::path& p) {
  using namespace sqlite::open_flags;
  auto db = sqlite::Database::open(p.string(), kReadWrite | kCreate);
  EXPECT_TRUE(db.has_value());
  return std::move(*db);
}

inline int64_t scalar(sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  // -1 could also be a real result; the failed expectation above tells the two apart.
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->column_int64(0);
}

inline std::string text(sqlite::Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return {};
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return st->column_text(0);
}

}  // namespace tessary::testing::wsutil
