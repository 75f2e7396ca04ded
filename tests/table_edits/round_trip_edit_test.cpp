// The hard values of tests/support/round_trip_values.json written by staged edits on PostgreSQL,
// MariaDB, MySQL (the MariaDB server of the test services under both kinds) and DuckDB, and read
// back by the engine's own client (psql, the mariadb client, DuckDB's library): each value is
// inserted into a column of its kind, then each text row is updated with the stored text as its
// original. A value the column holds reads back as given (a double as the same double); one it
// cannot hold is refused and nothing of its batch stays.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "sources/mysql/mysql_fixture.hpp"
#include "sources/postgres/pg_fixture.hpp"
#include "support/duckdb_file.hpp"
#include "support/round_trip.hpp"
#include "support/temp_dir.hpp"
#include "table_edits/edit_requests.hpp"
#include "table_edits/table_edits.hpp"
#include "table_metadata/live_registry.hpp"

using namespace tessary;
using namespace tessary::table_edits;
namespace tt = tessary::testing;
using namespace tessary::testing::edits;
using wire::TableEditKind;

namespace round_trip_edit {

const char* const kKinds[] = {"text", "integer", "real", "decimal", "date", "json"};

// One engine: its connection and schema, the column type of each kind, the statements that make
// the table, and the engine's own client reading a stored cell back as its text (nullopt: no row
// or NULL).
struct Engine {
  std::string name;
  wire::ConnectionInput in;
  std::string schema;
  std::string table;
  std::map<std::string, std::string> types;
  char quote = '"';
  std::function<void(const std::string&)> exec;
  std::function<std::optional<std::string>(const std::string& column, int id)> read;
  // Values this engine's column refuses beyond those that no column holds.
  std::function<bool(const std::string& kind, const tt::RoundTripValue&)> refuses = [](auto&&...) { return false; };
  // The sentence of a refused value where this engine's own is the product's ("" leaves the
  // server's unchecked).
  std::function<std::string(const std::string& kind, const tt::RoundTripValue&)> refusal = [](auto&&...) { return ""; };
};

std::string text_of(const Result<EditOutcome>& r) { return outcome(r); }

void round_trip(const Engine& e) {
  std::string columns = "id INT NOT NULL PRIMARY KEY";
  for (const char* kind : kKinds) columns += std::string(", ") + e.quote + kind + e.quote + " " + e.types.at(kind);
  e.exec("CREATE TABLE " + e.table + " (" + columns + ")");
  tt::LiveRegistry live;
  const std::string id = live.add(e.in, {});
  int row_id = 0;
  std::vector<std::pair<int, std::string>> texts;  // rows that hold a text, for the updates
  for (const char* kind : kKinds) {
    for (const auto& v : tt::round_trip_values(kind)) {
      ++row_id;
      const std::string where = e.name + ", " + kind + ", " + v.name;
      const auto applied = table_edit_apply(*live.registry, apply_request(id, e.schema, e.table,
                                                                          {change(TableEditKind::kInsert, std::nullopt,
                                                                                  row({{"id", std::to_string(row_id)}, {kind, v.text}}))}));
      const std::optional<std::string> stored = e.read(kind, row_id);
      if (!v.fits || e.refuses(kind, v)) {
        EXPECT_EQ(text_of(applied).find(R"("status":"applied")"), std::string::npos) << where << ": " << text_of(applied);
        EXPECT_EQ(stored, std::nullopt) << where;
        if (const std::string sentence = e.refusal(kind, v); !sentence.empty()) {
          // Refused before the batch ran: as the command's sentence, or a failed outcome's message.
          EXPECT_NE(text_of(applied).find(sentence), std::string::npos) << where << ": " << text_of(applied);
        }
        continue;
      }
      EXPECT_EQ(text_of(applied), R"j({"status":"applied","affectedRows":"1"})j") << where;
      if (!stored) {
        ADD_FAILURE() << where << ": nothing stored";
        continue;
      }
      if (std::string(kind) == "real") {
        EXPECT_EQ(std::strtod(stored->c_str(), nullptr), std::strtod(v.text.c_str(), nullptr)) << where << ": " << *stored;
      } else {
        EXPECT_EQ(stored->size(), v.text.size()) << where;
        EXPECT_TRUE(*stored == v.text) << where << ": " << stored->substr(0, 80);
      }
      if (std::string(kind) == "text") texts.emplace_back(row_id, v.text);
    }
  }
  // Each text row updated with its stored text as the original: found only when it went whole.
  std::vector<wire::TableEditChange> updates;
  for (const auto& [k, text] : texts) {
    wire::RowValues original = row({{"id", std::to_string(k)}});
    for (const char* kind : kKinds) {
      original.entries.push_back({kind, std::string(kind) == "text" ? wire::Value::string(text) : wire::Value()});
    }
    updates.push_back(change(TableEditKind::kUpdate, original, row({{"text", text + "!"}})));
  }
  EXPECT_EQ(text_of(table_edit_apply(*live.registry, apply_request(id, e.schema, e.table, updates))),
            R"j({"status":"applied","affectedRows":")j" + std::to_string(updates.size()) + R"j("})j")
      << e.name;
  for (const auto& [k, text] : texts) EXPECT_TRUE(e.read("text", k) == text + "!") << e.name << ", row " << k;
}

Engine maria_engine(wire::Source kind) {
  Engine e;
  e.name = std::string(wire::source_name(kind));
  e.in = tt::mysql_input();
  e.in.source = kind;
  e.schema = e.in.database;
  e.table = tt::unique_name("rte");
  e.quote = '`';
  e.types = {{"text", "LONGTEXT"}, {"integer", "BIGINT"}, {"real", "DOUBLE"}, {"decimal", "DECIMAL(38,0)"},
             {"date", "DATE"}, {"json", "LONGTEXT"}};
  const wire::ConnectionInput in = e.in;
  const std::string table = e.table;
  e.exec = [in](const std::string& sql) { tt::mysql_exec(in, sql + " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"); };
  e.read = [in, table](const std::string& column, int id) -> std::optional<std::string> {
    const std::string out = tt::mariadb_output(in, tt::service_env("TEST_CA_CERT"),
                                               "SELECT CONCAT('x', HEX(CAST(`" + column + "` AS CHAR))) FROM " + table +
                                                   " WHERE id = " + std::to_string(id));
    if (out.empty() || out[0] != 'x') return std::nullopt;
    return tt::unhex(out.substr(1, out.find('\n') - 1));
  };
  // The underflow is refused before it is sent; the server refuses the others, naming the column.
  e.refusal = [](const std::string& kind, const tt::RoundTripValue& v) -> std::string {
    if (v.text == "1e-400") return "Change 0 cannot set column " + kind + " to a nonzero number too small for double; it would be stored as 0.";
    return "Change 0 cannot set column " + kind +
           ": MySQL/MariaDB (1264): The server rejected this operation. Check SQL syntax, account permissions and server limits.";
  };
  return e;
}

}  // namespace round_trip_edit

using namespace round_trip_edit;

TEST(RoundTripEdit, Postgres) {
  Engine e;
  e.name = "postgres";
  e.in = tt::pg_input();
  e.schema = "public";
  e.table = tt::unique_name("rte");
  e.types = {{"text", "text"}, {"integer", "bigint"}, {"real", "double precision"}, {"decimal", "numeric(38,0)"},
             {"date", "date"}, {"json", "json"}};
  e.exec = [](const std::string& sql) { tt::pg_exec(sql); };
  e.read = [&](const std::string& column, int id) -> std::optional<std::string> {
    const std::string out = tt::psql_output(e.in, tt::service_env("TEST_CA_CERT"),
                                            "SELECT 'x' || encode(convert_to(" + column + "::text, 'UTF8'), 'hex') FROM " +
                                                e.table + " WHERE id = " + std::to_string(id));
    if (out.empty() || out[0] != 'x') return std::nullopt;
    return tt::unhex(out.substr(1, out.find('\n') - 1));
  };
  // PostgreSQL text cannot hold NUL; the server refuses the other values no column holds, and the
  // sentence names the column it found refusing.
  e.refuses = [](const std::string&, const tt::RoundTripValue& v) { return v.nul; };
  e.refusal = [](const std::string& kind, const tt::RoundTripValue& v) -> std::string {
    if (v.nul) return "";  // the NUL refusal of every PostgreSQL value, tested with the client
    return "Change 0 cannot set column " + kind +
           ": PostgreSQL rejected the query (22003). Check SQL syntax, permissions, read-only restrictions or the statement timeout.";
  };
  round_trip(e);
  tt::pg_exec("DROP TABLE " + e.table);
}

TEST(RoundTripEdit, MariadbAndMysql) {
  for (const auto kind : {wire::Source::kMariadb, wire::Source::kMysql}) {
    const Engine e = maria_engine(kind);
    round_trip(e);
    tt::mysql_exec(e.in, "DROP TABLE " + e.table);
  }
}

TEST(RoundTripEdit, Duckdb) {
  tt::TempDir dir;
  const std::string file = (dir.path() / "rt.duckdb").string();
  tt::make_duckdb_file(file, "");
  Engine e;
  e.name = "duckdb";
  e.in.source = wire::Source::kDuckdb;
  e.in.database = file;
  e.schema = "main";
  e.table = "rt";
  e.types = {{"text", "VARCHAR"}, {"integer", "BIGINT"}, {"real", "DOUBLE"}, {"decimal", "DECIMAL(38,0)"},
             {"date", "DATE"}, {"json", "VARCHAR"}};
  e.exec = [&](const std::string& sql) { tt::make_duckdb_file(file, sql); };
  e.read = [&](const std::string& column, int id) -> std::optional<std::string> {
    auto hex = tt::duckdb_first_cell(file, "SELECT hex(CAST(\"" + column + "\" AS VARCHAR)) FROM rt WHERE id = " + std::to_string(id));
    return hex ? std::optional(tt::unhex(*hex)) : std::nullopt;
  };
  e.refusal = [](const std::string& kind, const tt::RoundTripValue& v) -> std::string {
    if (kind != "real") {
      return "Change 0 cannot set column " + kind + ": DuckDB rejected the operation. Check SQL, parameter types, constraints and file access.";
    }
    return "Change 0 cannot set column real to " +
           std::string(v.text == "1e-400" ? "a nonzero number too small for DOUBLE; it would be stored as 0."
                                          : "a number beyond the range of DOUBLE; it would be stored as infinity.");
  };
  round_trip(e);
}
