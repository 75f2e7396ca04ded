// The hard values of tests/support/round_trip_values.json imported, one record each, into a
// column of their kind on SQLite, PostgreSQL, MariaDB and MySQL (the MariaDB server of the test
// services under both kinds), by each engine's import writer in process, and read back by the
// engine's own client (the sqlite3 shell, psql, the mariadb client): a value the column holds
// reads back as given (a double as the same double), one it cannot hold ends the import failed,
// with nothing stored.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "sources/connector.hpp"
#include "sources/mysql/mysql_fixture.hpp"
#include "sources/mysql/mysql_import.hpp"
#include "sources/postgres/pg_fixture.hpp"
#include "support/duckdb_file.hpp"
#include "support/round_trip.hpp"
#include "support/temp_dir.hpp"
#include "transfer_import/rows_fixture.hpp"

using namespace tessary;
namespace tt = tessary::testing;

namespace round_trip_import {

const char* const kKinds[] = {"text", "integer", "real", "decimal", "date", "json"};

std::string first_line(std::string s) {
  const auto end = s.find('\n');
  return end == std::string::npos ? s : s.substr(0, end);
}

// One engine: its connection, the column type of each kind, the engine's own client reading a
// stored cell back ("x" and its bytes in hexadecimal, so that no row, NULL and an empty text are
// told apart), and the values that its column refuses beyond those that no column holds.
struct Engine {
  std::string name;
  wire::ConnectionInput in;
  std::string schema;
  std::map<std::string, std::string> types;
  std::function<void(const std::string&)> exec;
  std::function<std::string(const std::string& column, int id)> read;
  std::function<bool(const std::string& kind, const tt::RoundTripValue&)> refuses = [](auto&&...) { return false; };
  char quote = '"';  // of the column names, some of which are reserved words
  // The import target, where the kind's connector in this process may be another test's.
  std::shared_ptr<const sources::ImportTarget> slot;
  // The sentence of a refused value where this engine's own is the product's ("" leaves the
  // server's sentence unchecked).
  std::function<std::string(const std::string& kind, const tt::RoundTripValue&)> refusal = [](auto&&...) { return ""; };
};

void round_trip(const Engine& e, const std::string& table) {
  std::string columns = "id INT NOT NULL PRIMARY KEY";
  for (const char* kind : kKinds) columns += std::string(", ") + e.quote + kind + e.quote + " " + e.types.at(kind);
  e.exec("CREATE TABLE " + table + " (" + columns + ")");
  const auto slot = e.slot ? e.slot : sources::connector_for(e.in.source)->import_target;
  ASSERT_TRUE(slot) << e.name;
  auto target = slot->describe({e.in, e.schema, table});
  ASSERT_TRUE(target && target->eligible) << e.name << ": " << (target ? target->reason.value_or("") : target.error());
  int id = 0;
  for (const char* kind : kKinds) {
    std::size_t column = 0;
    while (target->columns[column].name != kind) ++column;
    const std::vector<sources::ImportMapping> maps = {{0, target->columns[0]}, {1, target->columns[column]}};
    for (const auto& v : tt::round_trip_values(kind)) {
      ++id;
      tt::ImportRows rows(tt::ImportRows::Records{{std::to_string(id), v.text}});
      auto signal = runtime::make_cancel_signal();
      const auto outcome = slot->write(tt::import_request(e.in, *target, maps, rows, signal.watcher));
      const std::string read = first_line(e.read(kind, id));
      const std::string where = e.name + ", " + kind + ", " + v.name;
      if (!v.fits || e.refuses(kind, v)) {
        EXPECT_EQ(outcome.end, sources::ImportEnd::kFailed) << where << ": " << outcome.message;
        EXPECT_EQ(outcome.error_row, std::optional<std::uint64_t>(2)) << where << ": " << outcome.message;
        EXPECT_EQ(read, "") << where;
        if (const std::string sentence = e.refusal(kind, v); !sentence.empty()) {
          EXPECT_EQ(outcome.message, sentence) << where;
        }
        continue;
      }
      EXPECT_EQ(outcome.end, sources::ImportEnd::kCompleted) << where << ": " << outcome.message;
      if (read.empty() || read[0] != 'x') {
        ADD_FAILURE() << where << ": no row";
        continue;
      }
      const std::string stored = tt::unhex(read.substr(1));
      if (std::string(kind) == "real") {
        EXPECT_EQ(std::strtod(stored.c_str(), nullptr), std::strtod(v.text.c_str(), nullptr)) << where << ": " << stored;
      } else {
        EXPECT_EQ(stored.size(), v.text.size()) << where;
        EXPECT_TRUE(stored == v.text) << where << ": " << stored.substr(0, 80);
      }
    }
  }
}

}  // namespace round_trip_import

using namespace round_trip_import;

TEST(RoundTripImport, Sqlite) {
  tt::TempDir dir;
  const std::string file = (dir.path() / "rt.sqlite").string();
  tt::run_client("sqlite3", {file, "PRAGMA journal_mode=DELETE"});
  Engine e;
  e.name = "sqlite";
  e.in.source = wire::Source::kSqlite;
  e.in.database = file;
  e.schema = "main";
  e.types = {{"text", "TEXT"}, {"integer", "INTEGER"}, {"real", "REAL"}, {"decimal", "DECIMAL(38,0)"}, {"date", "DATE"}, {"json", "TEXT"}};
  e.exec = [&](const std::string& sql) { tt::run_client("sqlite3", {file, sql}); };
  e.read = [&](const std::string& column, int id) {
    auto rows = tt::sqlite3_rows(file, "SELECT 'x' || CASE typeof(" + column + ") WHEN 'real' THEN hex(printf('%!.20e', " + column +
                                           ")) ELSE hex(" + column + ") END AS v FROM rt WHERE id = " + std::to_string(id));
    return rows.empty() ? std::string() : rows[0]["v"].get<std::string>();
  };
  // A DECIMAL column has NUMERIC affinity, which keeps a 38-digit integer only as an inexact real.
  e.refuses = [](const std::string& kind, const tt::RoundTripValue&) { return kind == "decimal"; };
  e.refusal = [](const std::string& kind, const tt::RoundTripValue& v) {
    const std::string what = kind == "real" ? (v.text == "1e-400" ? "a nonzero number too small for an SQLite real; it would be stored as 0"
                                                                  : "a number beyond the range of an SQLite real; it would be stored as infinity")
                                            : "an integer outside SQLite's 64-bit range (-9223372036854775808 to 9223372036854775807)";
    return "Row 2, column " + kind + ": the value is " + what + ".";
  };
  round_trip(e, "rt");
}

TEST(RoundTripImport, Postgres) {
  Engine e;
  e.name = "postgres";
  e.in = tt::pg_input();
  e.schema = "public";
  const std::string table = tt::unique_name("rt");
  e.types = {{"text", "text"}, {"integer", "bigint"}, {"real", "double precision"}, {"decimal", "numeric(38,0)"},
             {"date", "date"}, {"json", "json"}};
  e.exec = [&](const std::string& sql) { tt::pg_exec(sql); };
  e.read = [&](const std::string& column, int id) {
    return tt::psql_output(e.in, tt::service_env("TEST_CA_CERT"),
                           "SELECT 'x' || encode(convert_to(" + column + "::text, 'UTF8'), 'hex') FROM " + table +
                               " WHERE id = " + std::to_string(id));
  };
  // PostgreSQL text cannot hold NUL; the server refuses the other values no column holds, and the
  // sentence names the column it found refusing.
  e.refuses = [](const std::string&, const tt::RoundTripValue& v) { return v.nul; };
  e.refusal = [](const std::string& kind, const tt::RoundTripValue& v) -> std::string {
    if (v.nul) return "Column \"text\" contains a NUL character (U+0000), which PostgreSQL text cannot hold; nothing was sent.";
    return "Row 2, column " + kind +
           ": PostgreSQL rejected the query (22003). Check SQL syntax, permissions, read-only restrictions or the statement timeout.";
  };
  round_trip(e, table);
  tt::pg_exec("DROP TABLE " + table);
}

namespace round_trip_import {

Engine maria_engine(wire::Source kind, const std::string& table) {
  Engine e;
  e.name = std::string(wire::source_name(kind));
  e.in = tt::mysql_input();
  e.in.source = kind;
  e.schema = e.in.database;
  e.types = {{"text", "LONGTEXT"}, {"integer", "BIGINT"}, {"real", "DOUBLE"}, {"decimal", "DECIMAL(38,0)"},
             {"date", "DATE"}, {"json", "LONGTEXT"}};
  const wire::ConnectionInput in = e.in;
  e.exec = [in](const std::string& sql) { tt::mysql_exec(in, sql + " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"); };
  e.read = [in, table](const std::string& column, int id) {
    return tt::mariadb_output(in, tt::service_env("TEST_CA_CERT"),
                              "SELECT CONCAT('x', HEX(CAST(`" + column + "` AS CHAR))) FROM " + table + " WHERE id = " +
                                  std::to_string(id));
  };
  e.refuses = [](const std::string&, const tt::RoundTripValue&) { return false; };
  // The underflow is refused before it is sent; the server refuses the others, naming the column.
  e.refusal = [](const std::string& kind, const tt::RoundTripValue& v) -> std::string {
    if (v.text == "1e-400") return "Row 2, column " + kind + ": the value is a nonzero number too small for double; it would be stored as 0.";
    return "Row 2, column " + kind +
           ": MySQL/MariaDB (1264): The server rejected this operation. Check SQL syntax, account permissions and server limits.";
  };
  e.quote = '`';
  e.slot = engines::mysql::import_target();  // the frame's tests register a test engine as MySQL
  return e;
}

}  // namespace round_trip_import

TEST(RoundTripImport, MariadbAndMysql) {
  for (const auto kind : {wire::Source::kMariadb, wire::Source::kMysql}) {
    const std::string table = tt::unique_name("rt");
    const Engine e = maria_engine(kind, table);
    round_trip(e, table);
    tt::mysql_exec(e.in, "DROP TABLE " + table);
  }
}

TEST(RoundTripImport, Duckdb) {
  tt::TempDir dir;
  const std::string file = (dir.path() / "rt.duckdb").string();
  tt::make_duckdb_file(file, "");
  Engine e;
  e.name = "duckdb";
  e.in.source = wire::Source::kDuckdb;
  e.in.database = file;
  e.schema = "main";
  e.types = {{"text", "VARCHAR"}, {"integer", "BIGINT"}, {"real", "DOUBLE"}, {"decimal", "DECIMAL(38,0)"}, {"date", "DATE"}, {"json", "VARCHAR"}};
  e.exec = [&](const std::string& sql) { tt::make_duckdb_file(file, sql); };
  e.read = [&](const std::string& column, int id) {
    auto hex = tt::duckdb_first_cell(file, "SELECT 'x' || hex(CAST(\"" + column + "\" AS VARCHAR)) FROM rt WHERE id = " + std::to_string(id));
    return hex.value_or("");
  };
  e.refusal = [](const std::string& kind, const tt::RoundTripValue& v) -> std::string {
    if (kind != "real") {
      return "Row 2, column " + kind + ": DuckDB rejected the operation. Check SQL, parameter types, constraints and file access.";
    }
    return "Row 2, column real: the value is " +
           std::string(v.text == "1e-400" ? "a nonzero number too small for DOUBLE; it would be stored as 0."
                                          : "a number beyond the range of DOUBLE; it would be stored as infinity.");
  };
  round_trip(e, "rt");
}
