// The hard values of tests/support/round_trip_values.json, with binary and the special doubles
// where the engine holds them, written into a table by the engine's own library, exported through
// tessary-bridge to CSV and JSON, read back by Python's csv and json modules and compared cell by
// cell with what the engine's own client reads from the table (psql, the sqlite3 shell, the mariadb
// client, DuckDB's library, ClickHouse over HTTP, pytds against the TDS test server): text
// byte for byte, a number as the same number, NULL as \N in CSV and null in JSON. Each file is
// also compared byte for byte with its expected copy in tests/transfer_export/round_trip, so a
// faster exporter that changes one byte fails here (the JSON document's durationMs is the run's
// own and is compared as 0). With TESSARY_WRITE_EXPORT_FIXTURES=1 the test writes those copies
// instead, for an intended change of the bytes only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>

#include "sources/clickhouse/current_engine.hpp"
#include "sources/mysql/mysql_fixture.hpp"
#include "sources/postgres/fresh_database.hpp"
#include "sources/sqlserver/tds_server.hpp"
#include "support/duckdb_file.hpp"
#include "sqlite/sqlite.hpp"
#include "support/round_trip.hpp"
#include "support/source_paths.hpp"
#include "transfer_export/export_fixture.hpp"

using namespace tessary;
namespace tt = tessary::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace round_trip_export {

// The value kinds of the table, one column each, in this order after the id.
const char* const kKinds[] = {"text", "integer", "real", "decimal", "date", "json", "binary"};
constexpr std::size_t kKindCount = std::size(kKinds);

// Bytes with NUL and high bytes, the binary value of every engine that has a binary type.
const std::string kBytes("\x00\xff\x80" "a\x00\x7f", 6);

struct Value {
  std::string kind, name, text;  // text: the value as the user gives it; for binary its bytes
};

// One engine: its connection as the window sends it, the column type of each kind, how its own
// library writes the table, how a value is written as an SQL literal, and how its own client reads
// the table back: one row per id in id order, the kinds' cells in kKinds order, each the client's
// text of the value (binary as the export's text of the bytes), nullopt for NULL.
struct Engine {
  std::string stem;  // of the expected files
  Json connection;
  std::map<std::string, std::string> types;
  std::string table = "rt";
  std::string id_column = "id INT NOT NULL PRIMARY KEY";
  char quote = '"';
  std::function<void(const std::string&)> exec;
  std::function<std::string(const std::string& kind, const std::string& text)> literal;
  std::function<tt::Rows()> read;
  // Whether the engine's column of `kind` holds the shared value `v` exactly.
  std::function<bool(const std::string& kind, const tt::RoundTripValue& v)> holds = [](const std::string&,
                                                                                         const tt::RoundTripValue& v) {
    return v.fits;
  };
  std::vector<Value> extra;  // values beyond the shared ones that this engine's columns hold
};

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The cells of a client's line "id,N,x<hex>,..." (N: NULL; x and the bytes in hexadecimal).
std::vector<std::optional<std::string>> marked_cells(const std::string& line) {
  std::vector<std::optional<std::string>> cells;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t end = std::min(line.find(',', start), line.size());
    const std::string cell = line.substr(start, end - start);
    if (cells.empty()) {
      cells.push_back(cell);
    } else if (cell == "N") {
      cells.push_back(std::nullopt);
    } else {
      cells.push_back(tt::unhex(cell.substr(1)));
    }
    start = end + 1;
  }
  return cells;
}

tt::Rows marked_rows(const std::string& out) {
  tt::Rows rows;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = std::min(out.find('\n', start), out.size());
    if (end > start) rows.push_back(marked_cells(out.substr(start, end - start)));
    start = end + 1;
  }
  return rows;
}

std::string without_duration(std::string text) {
  static const std::regex kDuration(R"("durationMs":[0-9]+)");
  return std::regex_replace(text, kDuration, R"("durationMs":0)");
}

// The same double, its sign included (any NaN is one NaN).
bool same_double(const std::string& a, const std::string& b) {
  char* end_a = nullptr;
  char* end_b = nullptr;
  const double x = std::strtod(a.c_str(), &end_a), y = std::strtod(b.c_str(), &end_b);
  if (a.empty() || b.empty() || *end_a != '\0' || *end_b != '\0') return false;
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return x == y && std::signbit(x) == std::signbit(y);
}

class RoundTripExport : public tt::EngineExport {
 protected:
  void round_trip(const Engine& e) {
    std::vector<Value> values;
    for (std::size_t k = 0; k + 1 < kKindCount; ++k) {
      if (!e.types.contains(kKinds[k])) continue;
      for (const auto& v : tt::round_trip_values(kKinds[k])) {
        if (e.holds(kKinds[k], v)) values.push_back({kKinds[k], v.name, v.text});
      }
    }
    values.insert(values.end(), e.extra.begin(), e.extra.end());
    if (e.types.contains("binary")) values.push_back({"binary", "NUL and high bytes", kBytes});

    std::string create = "CREATE TABLE " + e.table + " (" + e.id_column;
    for (const char* kind : kKinds) {
      if (e.types.contains(kind)) create += std::string(", ") + e.quote + kind + e.quote + " " + e.types.at(kind);
    }
    e.exec(create + ")");
    for (std::size_t i = 0; i < values.size(); ++i) {
      e.exec("INSERT INTO " + e.table + " (id, " + std::string(1, e.quote) + values[i].kind + e.quote + ") VALUES (" +
             std::to_string(i + 1) + ", " + e.literal(values[i].kind, values[i].text) + ")");
    }

    const tt::Rows stored = e.read();
    ASSERT_EQ(stored.size(), values.size()) << e.stem;
    std::vector<std::string> names = {"id"};
    for (const char* kind : kKinds) {
      if (e.types.contains(kind)) names.push_back(kind);
    }
    const bool write = std::getenv("TESSARY_WRITE_EXPORT_FIXTURES") != nullptr;
    for (const std::string format : {"csv", "json"}) {
      const fs::path file = out_ / ("rt." + format);
      const Json done = export_.run(request("SELECT * FROM " + e.table + " ORDER BY id", format), file);
      ASSERT_EQ(done["status"], "completed") << e.stem << ", " << format << ": " << done.dump();
      auto [read_names, rows] = tt::python_read(file, format);
      EXPECT_EQ(read_names, names) << e.stem << ", " << format;
      ASSERT_EQ(rows.size(), values.size()) << e.stem << ", " << format;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string where = e.stem + ", " + format + ", " + values[i].kind + ", " + values[i].name;
        ASSERT_EQ(rows[i].size(), names.size()) << where;
        EXPECT_EQ(rows[i][0], std::to_string(i + 1)) << where;
        for (std::size_t c = 1; c < names.size(); ++c) {
          const auto& got = rows[i][c];
          const auto& want = stored[i][c];
          if (!got || !want) {
            EXPECT_EQ(got.has_value(), want.has_value()) << where << ", column " << names[c];
          } else if (names[c] == "real") {
            EXPECT_TRUE(same_double(*got, *want)) << where << ": exported " << *got << ", stored " << *want;
          } else {
            EXPECT_EQ(got->size(), want->size()) << where << ", column " << names[c];
            EXPECT_TRUE(*got == *want) << where << ", column " << names[c] << ": exported " << got->substr(0, 80)
                                       << ", stored " << want->substr(0, 80);
          }
        }
        // The value itself: a cell of its column holds it as the user gave it.
        const std::size_t column = static_cast<std::size_t>(
            std::find(names.begin(), names.end(), values[i].kind) - names.begin());
        if (!rows[i][column]) {
          ADD_FAILURE() << where << ": exported as NULL";
        } else if (values[i].kind == "real") {
          // (A library may keep -0.0 as 0: the engine's own reading above judges the sign.)
          const double got = std::strtod(rows[i][column]->c_str(), nullptr), want = std::strtod(values[i].text.c_str(), nullptr);
          EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << where << ": " << *rows[i][column];
        } else if (values[i].kind != "binary") {
          EXPECT_TRUE(*rows[i][column] == values[i].text) << where << ": " << rows[i][column]->substr(0, 80);
        }
      }
      std::string bytes = tt::read_file(file);
      if (format == "json") bytes = without_duration(std::move(bytes));
      const fs::path expected = fs::path(tt::source_dir()) / "tests/transfer_export/round_trip" / (e.stem + "." + format);
      if (write) {
        tt::write_file(expected, bytes);
        continue;
      }
      const std::string kept = tt::read_file(expected);
      EXPECT_EQ(bytes.size(), kept.size()) << e.stem << ", " << format;
      const auto at = std::mismatch(bytes.begin(), bytes.end(), kept.begin(), kept.end());
      EXPECT_TRUE(at.first == bytes.end() && at.second == kept.end())
          << e.stem << "." << format << " differs first at byte " << (at.first - bytes.begin()) << ": "
          << bytes.substr(static_cast<std::size_t>(at.first - bytes.begin()), 80);
    }
  }
};

}  // namespace round_trip_export

using round_trip_export::Engine;
using round_trip_export::RoundTripExport;
using round_trip_export::Value;

TEST_F(RoundTripExport, Postgres) {
  tt::FreshDatabase db;
  Engine e;
  e.stem = "postgres";
  e.connection = tt::connection_json(db.input());
  e.types = {{"text", "text"},   {"integer", "bigint"}, {"real", "double precision"}, {"decimal", "numeric(38,0)"},
             {"date", "date"},   {"json", "json"},      {"binary", "bytea"}};
  e.exec = [&](const std::string& sql) { db.exec(sql); };
  e.literal = [&](const std::string& kind, const std::string& text) {
    if (kind == "binary") return "'\\x" + round_trip_export::hex(text) + "'::bytea";
    return "CAST(convert_from('\\x" + round_trip_export::hex(text) + "'::bytea, 'UTF8') AS " + e.types.at(kind) + ")";
  };
  e.read = [&] {
    std::string cells = "id::text";
    for (const char* kind : round_trip_export::kKinds) {
      cells += std::string(", coalesce('x' || encode(convert_to(\"") + kind + "\"::text, 'UTF8'), 'hex'), 'N')";
    }
    return round_trip_export::marked_rows(
        tt::psql_output(db.input(), tt::service_env("TEST_CA_CERT"), "SELECT concat_ws(',', " + cells + ") FROM rt ORDER BY id"));
  };
  // PostgreSQL text holds no NUL; its doubles hold the infinities and NaN.
  e.holds = [](const std::string&, const tt::RoundTripValue& v) { return v.fits && !v.nul; };
  e.extra = {{"real", "infinity", "Infinity"}, {"real", "negative infinity", "-Infinity"}, {"real", "NaN", "NaN"}};
  connection_ = export_.connect(e.connection);
  round_trip(e);
}

TEST_F(RoundTripExport, Sqlite) {
  const std::string file = (dir_ / "rt.sqlite").string();
  auto db = sqlite::Database::open(file, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
  ASSERT_TRUE(db);
  Engine e;
  e.stem = "sqlite";
  wire::ConnectionInput in;
  in.source = wire::Source::kSqlite;
  in.database = file;
  e.connection = tt::connection_json(in);
  e.types = {{"text", "TEXT"}, {"integer", "INTEGER"}, {"real", "REAL"}, {"date", "DATE"}, {"json", "TEXT"}, {"binary", "BLOB"}};
  e.exec = [&](const std::string& sql) { ASSERT_TRUE(db->exec(sql)) << db->errmsg(); };
  e.literal = [](const std::string& kind, const std::string& text) {
    if (kind == "binary") return "x'" + round_trip_export::hex(text) + "'";
    if (kind == "integer" || kind == "real") return text;
    return "CAST(x'" + round_trip_export::hex(text) + "' AS TEXT)";
  };
  e.read = [&] {
    std::string cells = "id";
    for (const char* kind : round_trip_export::kKinds) {
      if (!e.types.contains(kind)) continue;
      const std::string c = std::string("\"") + kind + "\"";
      cells += " || ',' || CASE typeof(" + c + ") WHEN 'null' THEN 'N' WHEN 'real' THEN 'x' || hex(printf('%!.20e', " + c +
               ")) WHEN 'blob' THEN 'x' || hex(lower(hex(" + c + "))) ELSE 'x' || hex(" + c + ") END";
    }
    tt::Rows rows;
    for (const auto& row : tt::sqlite3_rows(file, "SELECT " + cells + " AS v FROM rt ORDER BY id")) {
      rows.push_back(round_trip_export::marked_cells(row["v"].get<std::string>()));
    }
    return rows;
  };
  // No SQLite column keeps a 38-digit decimal (NUMERIC affinity makes it an inexact real); a REAL
  // holds the infinities (NaN becomes NULL).
  e.extra = {{"real", "infinity", "9e999"}, {"real", "negative infinity", "-9e999"}};
  connection_ = export_.connect(e.connection);
  round_trip(e);
}

TEST_F(RoundTripExport, MariadbAndMysql) {
  for (const auto kind : {wire::Source::kMariadb, wire::Source::kMysql}) {
    SCOPED_TRACE(std::string(wire::source_name(kind)));
    wire::ConnectionInput admin = tt::mysql_admin_input();
    const std::string database = tt::unique_name("rt_export");
    tt::mysql_exec(admin, "CREATE DATABASE `" + database + "`");
    admin.database = database;
    admin.source = kind;
    Engine e;
    e.stem = std::string(wire::source_name(kind));
    e.connection = tt::connection_json(admin);
    e.quote = '`';
    e.types = {{"text", "LONGTEXT"}, {"integer", "BIGINT"}, {"real", "DOUBLE"}, {"decimal", "DECIMAL(38,0)"},
               {"date", "DATE"},     {"json", "LONGTEXT"},  {"binary", "LONGBLOB"}};
    e.exec = [&](const std::string& sql) {
      tt::mysql_exec(admin, sql.starts_with("CREATE") ? sql + " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4" : sql);
    };
    e.literal = [](const std::string& kind, const std::string& text) {
      const std::string bytes = "X'" + round_trip_export::hex(text) + "'";
      return kind == "binary" ? bytes : "CONVERT(" + bytes + " USING utf8mb4)";
    };
    e.read = [&] {
      std::string cells = "id";
      for (const char* kind : round_trip_export::kKinds) {
        const std::string c = std::string("`") + kind + "`";
        const std::string text = std::string(kind) == "binary" ? "LOWER(HEX(" + c + "))" : "CAST(" + c + " AS CHAR)";
        cells += ", IF(" + c + " IS NULL, 'N', CONCAT('x', HEX(" + text + ")))";
      }
      return round_trip_export::marked_rows(
          tt::mariadb_output(admin, tt::service_env("TEST_CA_CERT"), "SELECT CONCAT_WS(',', " + cells + ") FROM rt ORDER BY id"));
    };
    // A DOUBLE holds no infinity or NaN; LONGTEXT holds NUL.
    connection_ = export_.connect(e.connection);
    round_trip(e);
    tt::mysql_exec(tt::mysql_admin_input(), "DROP DATABASE `" + database + "`");
  }
}

TEST_F(RoundTripExport, Duckdb) {
  const std::string file = (dir_ / "rt.duckdb").string();
  tt::make_duckdb_file(file, "");
  Engine e;
  e.stem = "duckdb";
  wire::ConnectionInput in;
  in.source = wire::Source::kDuckdb;
  in.database = file;
  e.connection = tt::connection_json(in);
  e.types = {{"text", "VARCHAR"}, {"integer", "BIGINT"}, {"real", "DOUBLE"}, {"decimal", "DECIMAL(38,0)"},
             {"date", "DATE"},    {"json", "VARCHAR"},   {"binary", "BLOB"}};
  e.exec = [&](const std::string& sql) { tt::make_duckdb_file(file, sql); };
  e.literal = [&](const std::string& kind, const std::string& text) {
    const std::string bytes = "from_hex('" + round_trip_export::hex(text) + "')";
    return kind == "binary" ? bytes : "CAST(decode(" + bytes + ") AS " + e.types.at(kind) + ")";
  };
  e.read = [&] {
    std::string cells = "CAST(id AS VARCHAR)";
    for (const char* kind : round_trip_export::kKinds) {
      const std::string c = std::string("\"") + kind + "\"";
      const std::string text = std::string(kind) == "binary" ? "lower(hex(" + c + "))" : "CAST(" + c + " AS VARCHAR)";
      cells += ", coalesce('x' || hex(" + text + "), 'N')";
    }
    return round_trip_export::marked_rows(
        tt::duckdb_first_cell(file, "SELECT string_agg(concat_ws(',', " + cells + "), chr(10) ORDER BY id) FROM rt").value_or(""));
  };
  e.extra = {{"real", "infinity", "inf"}, {"real", "negative infinity", "-inf"}, {"real", "NaN", "nan"}};
  connection_ = export_.connect(e.connection);
  round_trip(e);
}

TEST_F(RoundTripExport, Clickhouse) {
  tt::clickhouse::CurrentEngine engine;
  Engine e;
  e.stem = "clickhouse";
  e.connection = tt::connection_json(engine.input());
  e.id_column = "id Int32";
  e.types = {{"text", "Nullable(String)"}, {"integer", "Nullable(Int64)"}, {"real", "Nullable(Float64)"},
             {"decimal", "Nullable(Decimal(38, 0))"}, {"date", "Nullable(Date32)"}, {"json", "Nullable(String)"}};
  e.exec = [&](const std::string& sql) { engine.admin(sql.starts_with("CREATE") ? sql + " ENGINE = MergeTree ORDER BY id" : sql); };
  e.literal = [&](const std::string& kind, const std::string& text) {
    return "CAST(unhex('" + round_trip_export::hex(text) + "') AS " + e.types.at(kind) + ")";
  };
  e.read = [&] {
    std::string cells = "toString(id)";
    for (const char* kind : round_trip_export::kKinds) {
      if (!e.types.contains(kind)) continue;
      const std::string c = std::string("\"") + kind + "\"";
      cells += ", if(isNull(" + c + "), 'N', concat('x', hex(toString(" + c + "))))";
    }
    return round_trip_export::marked_rows(engine.admin("SELECT concat_ws(',', " + cells + ") FROM rt ORDER BY id"));
  };
  // A Date32 holds 1900-01-01 to 2299-12-31; a String holds any bytes, which an export writes
  // as valid UTF-8, so the binary value has no column here.
  e.holds = [](const std::string& kind, const tt::RoundTripValue& v) {
    return v.fits && (kind != "date" || (v.text >= "1900" && v.text < "2300"));
  };
  e.extra = {{"real", "infinity", "inf"}, {"real", "negative infinity", "-inf"}, {"real", "NaN", "nan"}};
  connection_ = export_.connect(e.connection);
  round_trip(e);
}

TEST_F(RoundTripExport, Sqlserver) {
  tt::sqlserver::TdsServer server;
  const wire::ConnectionInput in = server.input();
  tt::write_file(dir_ / "ca.pem", server.ca_pem());
  Engine e;
  e.stem = "sqlserver";
  e.connection = tt::connection_json(in);
  e.types = {{"text", "nvarchar(max)"}, {"integer", "bigint"}, {"real", "float"}, {"decimal", "decimal(38,0)"},
             {"date", "date"},          {"json", "nvarchar(max)"}, {"binary", "varbinary(max)"}};
  e.table = "dbo.rt";
  // The test server keeps its tables in SQLite, declared with SQL Server's types (max as -1): the
  // table is made and filled by SQLite's text.
  e.exec = [&](const std::string& sql) { server.exec(std::regex_replace(sql, std::regex(R"(\(max\))"), "(-1)")); };
  e.literal = [](const std::string& kind, const std::string& text) {
    if (kind == "binary") return "x'" + round_trip_export::hex(text) + "'";
    if (kind == "integer" || kind == "real") return text;
    return "CAST(x'" + round_trip_export::hex(text) + "' AS TEXT)";
  };
  e.read = [&] {
    tt::Rows rows;
    for (const auto& row : tt::pytds_rows(server.port(), in.database, in.user, in.password, (dir_ / "ca.pem").string(),
                                          "SELECT id, [text], [integer], [real], [decimal], [date], [json], [binary] FROM dbo.rt ORDER BY id")) {
      std::vector<std::optional<std::string>> cells;
      for (const auto& cell : row) {
        if (cell.is_null()) {
          cells.push_back(std::nullopt);
        } else if (cell.is_object()) {
          cells.push_back(cell["hex"].get<std::string>());
        } else {
          cells.push_back(cell.get<std::string>());
        }
      }
      rows.push_back(std::move(cells));
    }
    return rows;
  };
  connection_ = export_.connect(e.connection);
  round_trip(e);
}
