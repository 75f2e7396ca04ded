// The SQLite connector's descriptor: its runner races the statement job against the cancel
// signal and the query time limit.
#include "sources/sqlite/sqlite_connector.hpp"

#include "sources/run_race.hpp"
#include "sources/sqlite/sqlite_browse.hpp"
#include "sources/sqlite/sqlite_mcp_tools.hpp"
#include "sources/sqlite/sqlite_export.hpp"
#include "sources/sqlite/sqlite_schema_change.hpp"
#include "sources/sqlite/sqlite_connections.hpp"
#include "sources/sqlite/sqlite_edit.hpp"
#include "sources/sqlite/sqlite_import.hpp"
#include "sources/sqlite/sqlite_source.hpp"
#include "sources/sqlite/sqlite_statement_rules.hpp"
#include "sources/sqlite/sqlite_table_metadata.hpp"
#include "wire/connection.hpp"
#include "sources/sqlite_family_guidance.hpp"
#include "sources/engine_registrar.hpp"

namespace tessary::sources {

namespace {

// A key that names no target column takes the target's primary-key column at its position.
constexpr std::string_view kSqliteRelationships =
    "SELECT 'main', m.name, f.\"from\", 'main', f.\"table\", COALESCE(f.\"to\", parent.name) "
    "FROM sqlite_schema m JOIN pragma_foreign_key_list(m.name) f LEFT JOIN "
    "pragma_table_info(f.\"table\") parent ON f.\"to\" IS NULL AND parent.pk = f.seq + 1 WHERE "
    "m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, f.id, f.seq LIMIT ";

// The SQLite statement job on the blocking pool, raced against the cancel signal and the query
// time-out. Whatever ends the wait, the job's stop flag is set afterwards, so a job nobody waits
// for interrupts its statement at the next progress look and rolls back.
RunOutcome run_sqlite_route(const StatementRun& run) {
  // Makes the job for the stop flag that the race hands over. `run` is held by reference only
  // while the job is being made.
  auto job_for = [&run](const StopFlag& stop_flag) {
    // The job carries its own connection input and SQL text, because it can go on after the wait
    // has ended and the caller's `run` is gone. It is mutable so that it can move these into the
    // call, and so it can run only once.
    return [input = wire::clone_connection_input(run.connection), sql = std::string(run.sql), mode = run.mode,
            stop_flag, permit = run.settings_permit, describe = run.describe, document = run.document,
            packed = run.packed]() mutable {
      return run_sqlite_manual_statement(std::move(input), std::move(sql), mode, stop_flag, std::move(permit),
                                         describe, document, packed);
    };
  };
  return race_flagged_statement_job(run, job_for, "SQLite task interrupted.");
}

}  // namespace

// The base text ends in "LIMIT ", so the number completes it: 500 gives "... LIMIT 500".
std::string sqlite_relationships_sql(uint64_t max_rows) {
  return std::string(kSqliteRelationships) + std::to_string(max_rows);
}

namespace {

// Reads decimal digits with an optional leading plus. Empty text, a lone "+", a minus sign, a
// space or a value above 64 bits gives nothing.
std::optional<uint64_t> read_unsigned(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Asks before multiplying whether v * 10 + d still fits. With v = 1844674407370955161, d = 5
    // passes and gives UINT64_MAX, while d = 6 lowers the quotient to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Unicode white space at either end (ASCII and the common multi-byte spaces).
std::string_view trim_unicode_space(std::string_view s) {
  // Gives the byte length of the white-space character at the start, or 0 for none, so that a
  // multi-byte space is removed whole.
  auto lead = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (t.starts_with("\xC2\xA0") || t.starts_with("\xC2\x85")) return 2;
    if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(t[2]);
      // After E2 80, the bytes 80 to 8A are U+2000 to U+200A, A8 and A9 the line and paragraph
      // separators, and AF is U+202F.
      if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (t.starts_with("\xE3\x80\x80") || t.starts_with("\xE1\x9A\x80") ||
        t.starts_with("\xE2\x81\x9F")) {
      return 3;
    }
    return 0;
  };
  // Tests the same characters from the end; a space added to one lambda belongs in the other too.
  // UTF-8 continuation bytes are 0x80 or above, so the one-byte test cannot match the tail of a
  // longer character.
  auto trail = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (t.ends_with("\xC2\xA0") || t.ends_with("\xC2\x85")) return 2;
    if (t.size() >= 3) {
      std::string_view l = t.substr(t.size() - 3);
      if (static_cast<unsigned char>(l[0]) == 0xE2 && static_cast<unsigned char>(l[1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(l[2]);
        if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
      }
      if (l == "\xE3\x80\x80" || l == "\xE1\x9A\x80" || l == "\xE2\x81\x9F") return 3;
    }
    return 0;
  };
  // Each call finds one character, so both loops repeat until 0 comes back, which an empty view
  // also gives.
  for (size_t n; (n = lead(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = trail(s)) > 0;) s.remove_suffix(n);
  return s;
}

// Lowers `a` only, so `b` must be given in lower case: ("INTEGER", "integer") is equal,
// ("integer", "INTEGER") is not.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

// Reads the cells by position: 0 name, 1 type, 4 pk, 5 hidden. The type must be the whole word
// "integer" in any letter case, as in SQLite, where "INT PRIMARY KEY" is no rowid alias.
std::optional<std::string> is_sqlite_rowid_alias(const wire::Row& row) {
  if (row.size() < 5 || !row[0] || !row[1] || !row[4]) return std::nullopt;
  auto pk = read_unsigned(*row[4]);
  // pk is the 1-based position in the primary key and 0 outside it. The first column of a
  // composite key has 1 as well and passes here; mark_sqlite_rowid_alias_not_null sorts that case
  // out by the "pk" index.
  if (!pk || *pk != 1) return std::nullopt;
  if (!iequals_ascii(trim_unicode_space(*row[1]), "integer")) return std::nullopt;
  // A row of five cells, or a NULL in the sixth, counts as not hidden.
  if (row.size() >= 6 && row[5] && *row[5] != "0") return std::nullopt;
  return *row[0];
}

std::vector<std::string> sqlite_rowid_alias_columns(const std::vector<wire::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (auto name = is_sqlite_rowid_alias(r)) out.push_back(std::move(*name));
  }
  return out;
}

Result<void> read_sqlite_index_columns(wire::MetadataIndex& index, const wire::QueryResult& rows) {
  // 256 rows pass and 257 fail. The check comes before the index is touched, and the new list is
  // built aside and then moved in.
  if (rows.rows.size() > 256) return fail("SQLite index column metadata exceeded its bound.");
  std::vector<std::optional<std::string>> columns;
  columns.reserve(rows.rows.size());
  // Keeps one entry for each row so that positions still match the index; an empty row gives a
  // NULL entry like an expression does.
  for (const auto& row : rows.rows) columns.push_back(row.empty() ? std::nullopt : row[0]);
  index.columns = std::move(columns);
  return {};
}

void mark_sqlite_rowid_alias_not_null(std::vector<wire::MetadataColumn>& columns,
                                      const wire::QueryResult& table_info,
                                      const std::vector<SqliteIndexRecord>& indexes) {
  // SQLite builds a "pk" index when the primary key is not the rowid itself, as for a text key or
  // a composite one. Such a table has no rowid alias, so its columns stay as they were read.
  for (const auto& i : indexes) {
    if (i.index.primary && i.origin == "pk") return;
  }
  auto names = sqlite_rowid_alias_columns(table_info.rows);
  // With no alias, or several, nothing is marked rather than one being guessed.
  if (names.size() != 1 || columns.empty()) return;
  for (auto& c : columns) {
    if (c.name == names[0]) {
      c.nullable = false;
      return;
    }
  }
}

}  // namespace tessary::sources

namespace tessary::engines::sqlite {

void register_engine(sources::EngineRegistrar& registrar) {
  // Starts from the SQL tool row shared by the engines and sets the fields that differ for SQLite.
  // The row is moved into the descriptor below, so any further change to it belongs before that
  // call.
  sources::McpToolRow tools = sources::sql_tool_row(sql::Dialect::Sqlite, sources::McpSample::kLimit);
  tools.foreign_keys = mcp_foreign_keys_sql;
  tools.synthetic_key_names = true;
  registrar.kind(wire::Source::kSqlite)
      .mcp_tools(std::move(tools))
      .run(sources::run_sqlite_route)
      .traits({sources::KindTrait::kTimeLimited, sources::KindTrait::kLocalFile})
      .plan_prefix("EXPLAIN QUERY PLAN ")
      .discovery_raced()
      .relationships(sources::sqlite_relationships_sql)
      .views("SELECT 'main', name, sql FROM sqlite_schema WHERE type = 'view' ORDER BY name LIMIT 500")
      .tables<SqliteBrowse, SqliteMetadataReader, SqliteSchemaChange, SqliteExporter>(
          edit_engine(), session_engine(), statement_rules(), import_target())
      .prompt_guidance(
          "Use SQLite syntax: double-quoted identifiers, LIMIT, strftime/date functions. Storage "
          "affinity is not a strict type guarantee. EXPLAIN QUERY PLAN is an estimate of access "
          "paths, not observed runtime. Do not assume PostgreSQL date functions or server "
          "catalogs.")
      .ask_dialect_guidance(sources::kSqliteAskGuidance)
      .correctable({{"SQL error such as an unknown name or syntax error", {"sqlite:1"}}})
      .declare();
}

}  // namespace tessary::engines::sqlite
