// The 1,000 x 20 table "wide" of the read benchmarks in a new SQLite file: even columns INTEGER
// (x + c), odd ones TEXT ('v' || (x + c)), for x from 1 to 1,000.
#pragma once

#include <cstdio>
#include <string>

#include "sqlite/sqlite.hpp"

namespace tessary::bench {

inline bool write_wide_sqlite(const std::string& path) {
  auto db = sqlite::Database::open(path, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  std::string create = "CREATE TABLE wide(";
  std::string select = "WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g WHERE x < 1000) "
                       "INSERT INTO wide SELECT ";
  for (int c = 0; c < 20; ++c) {
    create += std::string(c ? ", " : "") + "c" + std::to_string(c) + (c % 2 ? " TEXT" : " INTEGER");
    select += std::string(c ? ", " : "") + (c % 2 ? "'v' || (x + " + std::to_string(c) + ")" : "x + " + std::to_string(c));
  }
  if (!db || !db->exec(create + "); " + select + " FROM g")) {
    std::fprintf(stderr, "could not build the database\n");
    return false;
  }
  return true;
}

}  // namespace tessary::bench
