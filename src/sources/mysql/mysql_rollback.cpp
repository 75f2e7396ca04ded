// The InnoDB test of a statement run with rollback, before the run begins.
#include "sources/mysql/mysql_rollback.hpp"

#include "sources/mysql/mysql_session.hpp"
#include "sources/run_race.hpp"
#include "sql/quote.hpp"
#include "sql/sql.hpp"

namespace tessary::engines::mysql {

namespace {

using tessary::mysql::Abandon;

constexpr std::string_view kCheckInterrupted = "MySQL/MariaDB task interrupted.";
constexpr uint64_t kEngineBytes = 1024;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<MysqlWrittenTable> table_of(const sql::ObjectName& name) {
  const auto& parts = name.parts;
  if (parts.empty() || parts.size() > 2) return std::nullopt;
  for (const auto& p : parts) {
    if (!p.is_plain()) return std::nullopt;
  }
  MysqlWrittenTable t;
  t.table = parts.back().ident.value;
  if (parts.size() == 2) t.schema = parts.front().ident.value;
  return t;
}

// A base table the statement reads or writes, with the alias it is known by.
struct Relation {
  MysqlWrittenTable table;
  std::optional<std::string> alias;
};

void collect(const sql::TableFactor& f, std::vector<Relation>& out);

void collect(const sql::TableWithJoins& t, std::vector<Relation>& out) {
  collect(t.relation, out);
  for (const auto& j : t.joins) collect(j.relation, out);
}

void collect(const sql::TableFactor& f, std::vector<Relation>& out) {
  if (f.kind == sql::TableFactorKind::NestedJoin) {
    if (f.nested) collect(*f.nested, out);
    return;
  }
  // A derived table or a function cannot be written.
  if (f.kind != sql::TableFactorKind::Table || f.has_args) return;
  if (auto t = table_of(f.name)) {
    out.push_back({std::move(*t), f.alias ? std::optional(f.alias->name.value) : std::nullopt});
  }
}

// The relations a name written in the statement (a qualifier or a DELETE target) stands for:
// its alias, else its table (with the schema when the name has one).
std::vector<const Relation*> named(const std::vector<Relation>& relations, const MysqlWrittenTable& name) {
  std::vector<const Relation*> out;
  if (!name.schema) {
    for (const auto& r : relations) {
      if (r.alias && same_name(*r.alias, name.table)) out.push_back(&r);
    }
    if (!out.empty()) return out;
  }
  for (const auto& r : relations) {
    if (r.alias && !name.schema) continue;
    if (!same_name(r.table.table, name.table)) continue;
    if (name.schema && (!r.table.schema || !same_name(*r.table.schema, *name.schema))) continue;
    out.push_back(&r);
  }
  return out;
}

void add(std::vector<MysqlWrittenTable>& out, const MysqlWrittenTable& t) {
  for (const auto& o : out) {
    if (o == t) return;
  }
  out.push_back(t);
}

std::vector<MysqlWrittenTable> update_targets(const sql::Update& u) {
  std::vector<Relation> relations;
  for (const auto& t : u.tables) collect(t, relations);
  std::vector<MysqlWrittenTable> out;
  bool every = false;
  for (const auto& a : u.assignments) {
    for (const auto& column : a.columns) {
      if (column.parts.size() < 2) {
        every = true;
        continue;
      }
      sql::ObjectName qualifier;
      qualifier.parts.assign(column.parts.begin(), column.parts.end() - 1);
      auto name = table_of(qualifier);
      auto matched = name ? named(relations, *name) : std::vector<const Relation*>{};
      // A qualifier that names no table of the statement leaves the target unknown: all of them.
      if (matched.empty()) every = true;
      for (const Relation* r : matched) add(out, r->table);
    }
  }
  if (every || out.empty()) {
    out.clear();
    for (const auto& r : relations) add(out, r.table);
  }
  return out;
}

std::vector<MysqlWrittenTable> delete_targets(const sql::Delete& d) {
  std::vector<Relation> relations;
  for (const auto& t : d.from) collect(t, relations);
  for (const auto& t : d.using_tables) collect(t, relations);
  std::vector<MysqlWrittenTable> out;
  if (d.targets.empty()) {
    // DELETE FROM t1, t2 USING ...: the tables before USING; DELETE FROM t: that one.
    std::vector<Relation> from;
    for (const auto& t : d.from) collect(t, from);
    for (const auto& r : from) add(out, r.table);
    return out;
  }
  for (const auto& target : d.targets) {
    auto name = table_of(target);
    if (!name) continue;
    // MySQL writes a target as `t` or `t.*`; the wildcard adds nothing.
    auto matched = named(relations, *name);
    if (matched.empty()) {
      add(out, *name);  // the server refuses a target it cannot find; check it as named
      continue;
    }
    for (const Relation* r : matched) add(out, r->table);
  }
  return out;
}

std::string backquoted(std::string_view name) {
  return sql::quote_identifier_bytes(sql::Dialect::MySql, name);
}

}  // namespace

std::vector<MysqlWrittenTable> mysql_written_tables(std::string_view sql) {
  auto parsed = sql::parse_statements(sql, sql::Dialect::MySql);
  if (!parsed || parsed->size() != 1) return {};
  const sql::Statement& s = parsed->front();
  if (const auto* insert = s.as<sql::Insert>()) {
    if (auto t = table_of(insert->table)) return {std::move(*t)};
    return {};
  }
  if (const auto* update = s.as<sql::Update>()) return update_targets(*update);
  if (const auto* del = s.as<sql::Delete>()) return delete_targets(*del);
  return {};
}

std::string mysql_rollback_refusal(const MysqlWrittenTable& table, const std::optional<std::string>& engine) {
  std::string name = table.schema ? backquoted(*table.schema) + "." + backquoted(table.table) : backquoted(table.table);
  if (engine) {
    return "Writes to " + name + " cannot be rolled back: its storage engine is " + *engine +
           ", not InnoDB. Review it using Run and commit.";
  }
  return "Writes to " + name +
         " may not be rolled back: it is not an ordinary InnoDB table (a view, or a table that was not "
         "found). Review it using Run and commit.";
}

sources::RunOutcome check_mysql_rollback(const sources::StatementRun& run) {
  std::vector<MysqlWrittenTable> tables = mysql_written_tables(run.sql);
  if (tables.empty()) return wire::QueryResult{};
  auto abandon = std::make_shared<Abandon>();
  auto job = [input = wire::clone_connection_input(run.connection), tables = std::move(tables),
              abandon]() -> sources::RunOutcome {
    auto session = tessary::mysql::connect_mysql_or_failure(input, false);
    if (!session) return std::unexpected(sources::connect_stop(std::move(session.error())));
    const uint32_t id = session->connection_id();
    if (!abandon->attach([input, id] { tessary::mysql::kill_mysql_in_background(input, id); })) {
      return std::unexpected(sources::stop(sources::StopKind::kCancelled, "Query cancelled."));
    }
    for (MysqlWrittenTable t : tables) {
      if (!t.schema && !input.database.empty()) t.schema = input.database;
      std::optional<std::string> engine;
      if (t.schema) {
        auto r = tessary::mysql::mysql_query_rows(
            *session, "SELECT ENGINE FROM information_schema.tables WHERE TABLE_SCHEMA=? AND TABLE_NAME=?",
            {*t.schema, t.table}, 1, kEngineBytes);
        if (!r) return std::unexpected(sources::stop(sources::StopKind::kFailed, std::move(r.error())));
        if (!r->rows.empty() && !r->rows[0].empty()) engine = r->rows[0][0];
      }
      if (engine && same_name(*engine, "innodb")) continue;
      return std::unexpected(sources::stop(sources::StopKind::kRefused, mysql_rollback_refusal(t, engine)));
    }
    abandon->detach();
    return wire::QueryResult{};
  };
  return sources::race_statement_job(run, std::move(job), [abandon] { abandon->fire(); }, kCheckInterrupted);
}

}  // namespace tessary::engines::mysql
