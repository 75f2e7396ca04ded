#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/sample_database.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tessary::sample::sample_database;
using tessary::sample::YearMonth;
using tessary::testing::TempDir;

namespace {

// Reads query results as text rows, fields joined by '|'.
class Db {
 public:
  explicit Db(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  ~Db() { sqlite3_close_v2(db_); }
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += '|';
        const unsigned char* t = sqlite3_column_text(s, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<none>" : r.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

tessary::sample::AppDataFolder folder_of(const fs::path& p) {
  return [p] { return std::optional<fs::path>(p); };
}

std::string build(const TempDir& dir, YearMonth month) {
  auto path = sample_database(folder_of(dir.path()), month);
  EXPECT_TRUE(path.has_value()) << path.error();
  return path.value_or("");
}

}  // namespace

TEST(SampleDatabase, DecemberBuildMatchesTheStoryFigures) {
  TempDir dir;
  std::string path = build(dir, {2026, 12});
  EXPECT_EQ(path, (dir.path() / "sample" / "tessary-sample.sqlite").string());
  Db db(path);

  EXPECT_EQ(db.one("SELECT generated_for || '|' || story FROM sample_info"),
            "2026-12|Revenue fell in November 2026 after a Growth price increase; European Growth "
            "customers cancelled.");
  EXPECT_EQ(db.rows("SELECT plan_id, effective_from, seat_price FROM plan_prices ORDER BY rowid"),
            (std::vector<std::string>{"1|2025-06-01|49", "2|2025-06-01|89", "3|2025-06-01|149",
                                      "2|2026-11-01|99"}));
  EXPECT_EQ(db.rows("SELECT * FROM plans"),
            (std::vector<std::string>{"1|Starter|Self-serve", "2|Growth|Team", "3|Scale|Enterprise"}));

  // The first customer, its subscription and its invoices.
  EXPECT_EQ(db.one("SELECT * FROM customers WHERE id = 1"),
            "1|Northwind Labs 1|SMB|Asia Pacific|Paid search|2026-04-02");
  EXPECT_EQ(db.one("SELECT name FROM customers WHERE id = 420"), "Umbrella Studio 420");
  EXPECT_EQ(db.one("SELECT * FROM subscriptions WHERE id = 1"), "1|1|1|4|active|2026-04-02|NULL|NULL");
  EXPECT_EQ(db.one("SELECT count(*) FROM invoices WHERE subscription_id = 1"), "7");
  EXPECT_EQ(db.one("SELECT id, subscription_id, issued_at, printf('%.2f', amount), status FROM invoices "
                   "WHERE id = 1"),
            "1|1|2026-05-04 09:00:00|196.00|paid");
  EXPECT_EQ(db.one("SELECT * FROM refunds WHERE id = 1"), "1|76|1557.5|2026-06-07 14:00:00|Goodwill credit");

  // The counts, which do not depend on the month.
  EXPECT_EQ(db.one("SELECT count(*) FROM customers"), "420");
  EXPECT_EQ(db.rows("SELECT status, count(*) FROM subscriptions GROUP BY status ORDER BY status"),
            (std::vector<std::string>{"active|336", "cancelled|84"}));
  EXPECT_EQ(db.rows("SELECT cancellation_reason, count(*) FROM subscriptions WHERE status = 'cancelled' "
                    "GROUP BY 1 ORDER BY 2 DESC, 1"),
            (std::vector<std::string>{"Price increase|53", "Too expensive|13", "Missing features|11",
                                      "Switched to a competitor|4", "Company closed|3"}));
  EXPECT_EQ(db.one("SELECT count(*) FROM subscriptions s JOIN customers c ON c.id = s.customer_id "
                   "WHERE cancellation_reason = 'Price increase' AND region = 'Europe' "
                   "AND cancelled_at >= '2026-11-01'"),
            "46");
  EXPECT_EQ(db.rows("SELECT status, count(*) FROM invoices GROUP BY status ORDER BY 2 DESC"),
            (std::vector<std::string>{"paid|3731", "open|147", "void|34"}));
  EXPECT_EQ(db.one("SELECT count(*) FROM invoices"), "3912");
  EXPECT_EQ(db.one("SELECT count(*) FROM refunds"), "66");
  EXPECT_EQ(db.one("SELECT count(*) FROM refunds r JOIN invoices i ON i.id = r.invoice_id "
                   "WHERE i.issued_at >= '2026-11-01' AND r.reason = 'Billed at the new price'"),
            "21");
}

TEST(SampleDatabase, RowsKeepTheirRules) {
  TempDir dir;
  Db db(build(dir, {2026, 12}));
  // Each check lists the rows that break a rule; every list must be empty.
  const std::vector<std::pair<const char*, std::string>> rules = {
      {"foreign keys", "SELECT * FROM pragma_foreign_key_check"},
      {"amount is seats times the month's price",
       "SELECT i.id FROM invoices i JOIN subscriptions s ON s.id = i.subscription_id "
       "WHERE i.amount <> s.seats * CASE s.plan_id WHEN 1 THEN 49 WHEN 3 THEN 149 "
       "ELSE (CASE WHEN i.issued_at >= '2026-11-01' THEN 99 ELSE 89 END) END"},
      {"refund is the full or half amount of a paid invoice",
       "SELECT r.id FROM refunds r JOIN invoices i ON i.id = r.invoice_id "
       "WHERE i.status <> 'paid' OR (r.amount <> i.amount AND r.amount * 2 <> i.amount)"},
      {"no invoice in the signup month or from the cancellation month on",
       "SELECT i.id FROM invoices i JOIN subscriptions s ON s.id = i.subscription_id "
       "WHERE substr(i.issued_at, 1, 7) <= substr(s.started_at, 1, 7) "
       "OR (s.cancelled_at IS NOT NULL AND substr(i.issued_at, 1, 7) >= substr(s.cancelled_at, 1, 7))"},
      {"amounts are stored as numbers", "SELECT id FROM invoices WHERE typeof(amount) = 'text'"},
  };
  for (const auto& [rule, sql] : rules) EXPECT_EQ(db.rows(sql), std::vector<std::string>{}) << rule;
}

TEST(SampleDatabase, SecondCallInTheSameMonthLeavesTheFileUntouched) {
  TempDir dir;
  std::string path = build(dir, {2026, 12});
  auto before = fs::last_write_time(path);
  struct stat st_before {};
  ::stat(path.c_str(), &st_before);
  EXPECT_EQ(build(dir, {2026, 12}), path);
  struct stat st_after {};
  ::stat(path.c_str(), &st_after);
  EXPECT_EQ(fs::last_write_time(path), before);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
}

TEST(SampleDatabase, JanuaryUsesDecemberOfThePreviousYearWithTheSameSequence) {
  TempDir dec_dir, jan_dir;
  Db dec(build(dec_dir, {2026, 12}));
  Db jan(build(jan_dir, {2027, 1}));
  EXPECT_EQ(jan.one("SELECT generated_for || '|' || story FROM sample_info"),
            "2027-01|Revenue fell in December 2026 after a Growth price increase; European Growth "
            "customers cancelled.");
  EXPECT_EQ(jan.rows("SELECT effective_from FROM plan_prices ORDER BY rowid"),
            (std::vector<std::string>{"2025-07-01", "2025-07-01", "2025-07-01", "2026-12-01"}));
  const char* sequence =
      "SELECT c.segment, c.region, c.channel, s.plan_id, s.seats, s.status, s.cancellation_reason "
      "FROM customers c JOIN subscriptions s ON s.customer_id = c.id ORDER BY c.id";
  EXPECT_EQ(jan.rows(sequence), dec.rows(sequence));
  EXPECT_EQ(jan.one("SELECT count(*) FROM invoices"), "3912");
  EXPECT_EQ(jan.one("SELECT issued_at FROM invoices WHERE id = 1"), "2026-06-04 09:00:00");
}

TEST(SampleDatabase, ReplacesStaleOrForeignFilesAndLeftoverStaging) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> prepare;
  };
  auto sqlite_file = [](const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  const std::vector<Case> cases = {
      {"earlier month", [&](const fs::path& f) {
         sqlite_file(f, "CREATE TABLE sample_info (generated_for TEXT, story TEXT);"
                        "INSERT INTO sample_info VALUES ('2026-11', 'old')");
       }},
      {"empty file", [](const fs::path& f) { tessary::testing::write_file(f, ""); }},
      {"text file", [](const fs::path& f) { tessary::testing::write_file(f, "not a database\n"); }},
      {"no sample_info", [&](const fs::path& f) { sqlite_file(f, "CREATE TABLE t (x)"); }},
      {"empty sample_info", [&](const fs::path& f) {
         sqlite_file(f, "CREATE TABLE sample_info (generated_for TEXT, story TEXT)");
       }},
      {"leftover staging", [](const fs::path& f) {
         tessary::testing::write_file(f.parent_path() / "tessary-sample.staging", "half-built");
         tessary::testing::write_file(f.parent_path() / "tessary-sample.staging-journal", "stale journal");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "sample");
    c.prepare(dir.path() / "sample" / "tessary-sample.sqlite");
    Db db(build(dir, {2026, 12}));
    EXPECT_EQ(db.one("SELECT generated_for FROM sample_info"), "2026-12") << c.name;
    EXPECT_EQ(db.one("SELECT count(*) FROM invoices"), "3912") << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "sample" / "tessary-sample.staging")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "sample" / "tessary-sample.staging-journal")) << c.name;
  }
}

TEST(SampleDatabase, FailuresLeaveTheDatabaseFileAsItWas) {
  TempDir dir;
  const fs::path sample = dir.path() / "sample";

  auto none = sample_database([] { return std::optional<fs::path>(); }, YearMonth{2026, 12});
  EXPECT_EQ(none.error(), "The app data folder is unavailable.");

  // The data folder is a file, so "sample" cannot be made in it.
  tessary::testing::write_file(dir.path() / "blocked", "x");
  auto blocked = sample_database(folder_of(dir.path() / "blocked"), YearMonth{2026, 12});
  EXPECT_EQ(blocked.error(), "Could not create the sample data folder.");

  // The staging path is a folder that cannot be removed or opened.
  fs::create_directories(sample / "tessary-sample.staging" / "inside");
  auto no_staging = sample_database(folder_of(dir.path()), YearMonth{2026, 12});
  EXPECT_EQ(no_staging.error(), "Could not create the sample database.");
  fs::remove_all(sample / "tessary-sample.staging");

  // The staging database cannot write its journal: the build fails with SQLite's own text, the
  // staging file stays and the database file is not touched.
  fs::create_directories(sample / "tessary-sample.staging-journal" / "inside");
  auto no_build = sample_database(folder_of(dir.path()), YearMonth{2026, 12});
  ASSERT_FALSE(no_build.has_value());
  EXPECT_TRUE(no_build.error().starts_with("Could not build the sample database: ")) << no_build.error();
  EXPECT_GT(no_build.error().size(), std::string("Could not build the sample database: ").size());
  EXPECT_TRUE(fs::exists(sample / "tessary-sample.staging"));
  EXPECT_FALSE(fs::exists(sample / "tessary-sample.sqlite"));
  fs::remove_all(sample / "tessary-sample.staging-journal");

  // The database path is a folder that the staging file cannot replace; the staging file stays.
  fs::create_directories(sample / "tessary-sample.sqlite" / "inside");
  auto no_save = sample_database(folder_of(dir.path()), YearMonth{2026, 12});
  EXPECT_EQ(no_save.error(), "Could not save the sample database.");
  EXPECT_TRUE(fs::is_regular_file(sample / "tessary-sample.staging"));
  EXPECT_TRUE(fs::exists(sample / "tessary-sample.sqlite" / "inside"));
}

TEST(SampleDatabase, PathThatIsNotUtf8IsReturnedWithReplacementCharacters) {
  TempDir dir;
  fs::path data = dir.path() / "caf\xe9";
  auto path = sample_database(folder_of(data), YearMonth{2026, 12});
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, (dir.path() / "caf\xEF\xBF\xBD" / "sample" / "tessary-sample.sqlite").string());
  EXPECT_TRUE(fs::exists(data / "sample" / "tessary-sample.sqlite"));
}
