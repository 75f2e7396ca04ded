// The hard values of tests/support/round_trip_values.json bound as parameters of session
// statements (text, integer and float kinds) on PostgreSQL, MariaDB, MySQL, SQLite and DuckDB
// through tessary-bridge, each an INSERT of its own, and read back by the engine's own client
// (psql, the mariadb client, the sqlite3 shell, DuckDB's library): a value the column holds reads
// back as given (a double as the same double), one it cannot hold is refused and not stored (a
// float parameter past a double's range, or below it, before it is bound).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "runtime/uuid.hpp"
#include "sources/mysql/mysql_fixture.hpp"
#include "sources/postgres/pg_fixture.hpp"
#include "support/duckdb_file.hpp"
#include "support/engine_bridge.hpp"
#include "support/round_trip.hpp"

using namespace tessary;
namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;

namespace round_trip_session {

// The parameter kinds of the value kinds a session statement binds.
const std::pair<const char*, const char*> kBound[] = {{"text", "text"}, {"integer", "integer"}, {"real", "float"}};

struct Engine {
  std::string name;
  wire::ConnectionInput in;
  std::string table;
  std::string text_type, integer_type, real_type;
  std::string first, second;  // the parameter markers
  std::function<void(const std::string&)> exec;
  // The stored cell as the engine's own client reads it; nullopt for no row or NULL.
  std::function<std::optional<std::string>(const std::string& column, int id)> read;
  std::function<bool(const std::string& kind, const tt::RoundTripValue&)> refuses = [](auto&&...) { return false; };
};

class RoundTripSession : public tt::EngineBridge {
 protected:
  void round_trip(const Engine& e) {
    e.exec("CREATE TABLE " + e.table + " (id INT NOT NULL PRIMARY KEY, text " + e.text_type + ", integer_v " + e.integer_type +
           ", real_v " + e.real_type + ")");
    const std::string connection = connect_ok(e.in);
    Json opened = bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", "rt"}});
    ASSERT_TRUE(opened.contains("ok")) << e.name << ": " << opened.dump();
    Json session{{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", "rt"}, {"connectionId", connection}};
    struct Written {
      std::string where, kind, column;
      tt::RoundTripValue value;
      bool held, inserted;
      std::string reply;
    };
    std::vector<Written> written;
    int id = 0;
    for (const auto& [kind, parameter_kind] : kBound) {
      const std::string column = std::string(kind) == "text" ? "text" : std::string(kind) + "_v";
      for (const auto& v : tt::round_trip_values(kind)) {
        ++id;
        Json run = session;
        run["queryId"] = runtime::new_uuid_v4();
        run["allowWrite"] = true;
        run["statements"] = Json::array(
            {Json{{"sql", "INSERT INTO " + e.table + " (id, " + column + ") VALUES (" + e.first + ", " + e.second + ")"},
                  {"parameters", Json::array({{{"kind", "integer"}, {"value", std::to_string(id)}},
                                              {{"kind", parameter_kind}, {"value", v.text}}})}}});
        run["limits"] = nullptr;
        const Json r = bridge_->call("query_session_execute", run, std::chrono::seconds(60));
        const bool inserted = r.contains("ok") && r["ok"].contains("statements") && !r["ok"]["statements"].empty() &&
                              r["ok"]["statements"][0].value("affectedRows", "") == "1";
        written.push_back({e.name + ", " + kind + ", " + v.name, kind, column, v, v.fits && !e.refuses(kind, v), inserted,
                           r.dump()});
        // A refused statement may end the session: a fresh one for the next value.
        if (!r.contains("ok") || r["ok"].value("status", "") == "lost") {
          const std::string owner = "rt" + std::to_string(id);
          opened = bridge_->call("query_session_open", {{"connectionId", connection}, {"ownerId", owner}});
          ASSERT_TRUE(opened.contains("ok")) << e.name << ": " << opened.dump();
          session = Json{{"sessionId", opened["ok"]["sessionId"]}, {"ownerId", owner}, {"connectionId", connection}};
        }
      }
    }
    // Read back once the session and the connection are gone (a DuckDB file is its holder's alone).
    bridge_->call("query_session_close", session);
    bridge_->call("disconnect_postgres", {{"connectionId", connection}});
    id = 0;
    for (const auto& w : written) {
      const auto stored = e.read(w.column, ++id);
      if (!w.held) {
        EXPECT_FALSE(w.inserted) << w.where << ": " << w.reply.substr(0, 300);
        EXPECT_EQ(stored, std::nullopt) << w.where;
        // A float no double holds is refused before it is bound, on every engine.
        if (w.kind == "real") {
          const std::string sentence = w.value.text == "1e-400"
                                           ? "Float parameters must be zero or fit a double; this one would be stored as 0."
                                           : "Float parameters must fit a double; this one would be stored as infinity.";
          EXPECT_NE(w.reply.find(sentence), std::string::npos) << w.where << ": " << w.reply.substr(0, 300);
        }
        continue;
      }
      EXPECT_TRUE(w.inserted) << w.where << ": " << w.reply.substr(0, 300);
      if (!stored) {
        ADD_FAILURE() << w.where << ": nothing stored";
      } else if (w.kind == "real") {
        EXPECT_EQ(std::strtod(stored->c_str(), nullptr), std::strtod(w.value.text.c_str(), nullptr)) << w.where << ": " << *stored;
      } else {
        EXPECT_EQ(stored->size(), w.value.text.size()) << w.where;
        EXPECT_TRUE(*stored == w.value.text) << w.where << ": " << stored->substr(0, 80);
      }
    }
  }
};

Engine engine(std::string name, wire::ConnectionInput in, std::string table, std::string text_type, std::string integer_type,
              std::string real_type, std::string first, std::string second) {
  Engine e;
  e.name = std::move(name);
  e.in = std::move(in);
  e.table = std::move(table);
  e.text_type = std::move(text_type);
  e.integer_type = std::move(integer_type);
  e.real_type = std::move(real_type);
  e.first = std::move(first);
  e.second = std::move(second);
  return e;
}

// "x" and the cell's bytes in hexadecimal as a client printed them, back into the bytes.
std::optional<std::string> from_marked_hex(const std::string& out) {
  if (out.empty() || out[0] != 'x') return std::nullopt;
  return tt::unhex(out.substr(1, out.find('\n') - 1));
}

}  // namespace round_trip_session

using round_trip_session::Engine;
using round_trip_session::RoundTripSession;
using round_trip_session::from_marked_hex;

TEST_F(RoundTripSession, Postgres) {
  Engine e = round_trip_session::engine("postgres", tt::pg_input(), tt::unique_name("rts"), "text", "bigint", "double precision", "$1", "$2");
  e.exec = [](const std::string& sql) { tt::pg_exec(sql); };
  e.read = [&](const std::string& column, int id) {
    return from_marked_hex(tt::psql_output(e.in, tt::service_env("TEST_CA_CERT"),
                                           "SELECT 'x' || encode(convert_to(" + column + "::text, 'UTF8'), 'hex') FROM " + e.table +
                                               " WHERE id = " + std::to_string(id)));
  };
  e.refuses = [](const std::string&, const tt::RoundTripValue& v) { return v.nul; };  // PostgreSQL text holds no NUL
  round_trip(e);
  tt::pg_exec("DROP TABLE " + e.table);
}

TEST_F(RoundTripSession, MariadbAndMysql) {
  for (const auto kind : {wire::Source::kMariadb, wire::Source::kMysql}) {
    Engine e = round_trip_session::engine(std::string(wire::source_name(kind)), tt::mysql_input(), tt::unique_name("rts"), "LONGTEXT", "BIGINT", "DOUBLE", "?", "?");
    e.in.source = kind;
    const wire::ConnectionInput in = e.in;
    e.exec = [in](const std::string& sql) { tt::mysql_exec(in, sql + " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"); };
    e.read = [&](const std::string& column, int id) {
      return from_marked_hex(tt::mariadb_output(e.in, tt::service_env("TEST_CA_CERT"),
                                                "SELECT CONCAT('x', HEX(CAST(" + column + " AS CHAR))) FROM " + e.table +
                                                    " WHERE id = " + std::to_string(id)));
    };
    round_trip(e);
    tt::mysql_exec(e.in, "DROP TABLE " + e.table);
  }
}

TEST_F(RoundTripSession, Sqlite) {
  const std::string file = (dir_.path() / "rts.sqlite").string();
  tt::run_client("sqlite3", {file, "PRAGMA journal_mode=DELETE"});
  wire::ConnectionInput in;
  in.source = wire::Source::kSqlite;
  in.database = file;
  Engine e = round_trip_session::engine("sqlite", in, "rts", "TEXT", "INTEGER", "REAL", "?", "?");
  e.exec = [&](const std::string& sql) { tt::run_client("sqlite3", {file, sql}); };
  e.read = [&](const std::string& column, int id) -> std::optional<std::string> {
    auto rows = tt::sqlite3_rows(file, "SELECT 'x' || CASE typeof(" + column + ") WHEN 'real' THEN hex(printf('%!.20e', " + column +
                                           ")) ELSE hex(" + column + ") END AS v FROM rts WHERE id = " + std::to_string(id));
    return rows.empty() || rows[0]["v"].is_null() ? std::nullopt : from_marked_hex(rows[0]["v"].get<std::string>());
  };
  round_trip(e);
}

TEST_F(RoundTripSession, Duckdb) {
  const std::string file = (dir_.path() / "rts.duckdb").string();
  tt::make_duckdb_file(file, "");
  wire::ConnectionInput in;
  in.source = wire::Source::kDuckdb;
  in.database = file;
  Engine e = round_trip_session::engine("duckdb", in, "rts", "VARCHAR", "BIGINT", "DOUBLE", "$1", "$2");
  e.exec = [&](const std::string& sql) { tt::make_duckdb_file(file, sql); };
  e.read = [&](const std::string& column, int id) -> std::optional<std::string> {
    auto hex = tt::duckdb_first_cell(file, "SELECT hex(CAST(" + column + " AS VARCHAR)) FROM rts WHERE id = " + std::to_string(id));
    return hex ? std::optional(tt::unhex(*hex)) : std::nullopt;
  };
  round_trip(e);
}
