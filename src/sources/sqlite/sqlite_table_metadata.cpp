// SQLite: a fixed sequence of catalogue reads through the read dispatcher's statement job
// (read-only, 1,000 rows and 2 MiB each), the table name always a single-quoted literal with its
// quotes doubled, the cell bytes of every result charged to the read's 256 KiB budget. Only the
// main schema is read.
#include "sources/sqlite/sqlite_table_metadata.hpp"

#include <algorithm>
#include <charconv>

#include "sources/dispatch/dispatch.hpp"
#include "sources/metadata_support.hpp"
#include "sources/sqlite/sqlite_connector.hpp"
#include "sources/sqlite/sqlite_source.hpp"
#include "sql/quote.hpp"
#include "sql/sql.hpp"

namespace tessary::engines::sqlite {

using namespace tessary::sources;

namespace {

// Can fail, so each SQL builder below checks the result and passes the error on instead of
// building a statement from it.
Result<std::string> literal(std::string_view name) {
  return sql::quote_literal(sql::Dialect::Sqlite, name);
}

// Setting bit 0x20 folds ASCII case: 'M' is 0x4D, and 0x4D | 0x20 gives 0x6D, 'm'. Each test
// matches just the two cases of its letter, so "main", "MAIN" and "Main" pass. The size test comes
// first, which keeps the indexing in range for shorter names.
bool is_main(std::string_view schema) {
  return schema.size() == 4 && (schema[0] | 0x20) == 'm' && (schema[1] | 0x20) == 'a' &&
         (schema[2] | 0x20) == 'i' && (schema[3] | 0x20) == 'n';
}

constexpr std::string_view kNotMain = "Foreign-key metadata is not supported outside SQLite's main schema.";

// Yields the object's type and its DDL text. The LEFT JOIN keeps an object that has no row in
// sqlite_master, with a NULL sql cell, so read() can tell "exists without DDL" from "does not
// exist", which gives no row at all.
Result<std::string> sqlite_object_sql(std::string_view table) {
  auto name = literal(table);
  if (!name) return name;
  return "SELECT p.type, m.sql FROM pragma_table_list AS p LEFT JOIN main.sqlite_master AS m ON "
         "m.name = p.name AND m.type IN ('table','view') WHERE p.schema = 'main' AND p.name = " +
         *name + " LIMIT 1";
}
// The column order is a contract: sqlite_column_from_row takes name, type, notnull, default and
// hidden from cells 0, 1, 2, 3 and 5, and read_sqlite_key_constraints takes the key position from
// cell 4. table_xinfo is used because table_info leaves out generated columns.
Result<std::string> sqlite_table_xinfo_sql(std::string_view table) {
  auto name = literal(table);
  if (!name) return name;
  return "SELECT name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(" + *name +
         ") ORDER BY cid";
}
// The origin cell tells how an index came about: "pk" for a PRIMARY KEY, "u" for a UNIQUE
// constraint, "c" for CREATE INDEX. read_sqlite_key_constraints relies on it to tell constraints
// from plain indexes.
Result<std::string> sqlite_index_list_sql(std::string_view table) {
  auto name = literal(table);
  if (!name) return name;
  return "SELECT name, \"unique\", origin FROM pragma_index_list(" + *name + ") ORDER BY seq";
}
// Ordering by seqno gives the columns in key order, which the constraint lists built from them
// inherit.
Result<std::string> sqlite_index_columns_sql(std::string_view index) {
  auto name = literal(index);
  if (!name) return name;
  return "SELECT name FROM pragma_index_info(" + *name + ") ORDER BY seqno";
}
// Foreign keys declared by this table, one row per column pair. The joins prefer the stored
// spelling of table and column names over the one written in the constraint. When REFERENCES names
// no columns, f."to" is NULL and the parent's primary key fills in: seq counts from 0 and pk from
// 1, so seq 0 matches pk 1. Names are made up from the key's id, such as orders_fk_0 for the first
// id of orders.
Result<std::string> sqlite_table_foreign_keys_sql(std::string_view schema, std::string_view table) {
  if (!is_main(schema)) return fail(std::string(kNotMain));
  auto quoted = literal(table);
  if (!quoted) return quoted;
  const std::string& name = *quoted;
  return "SELECT 'main' AS from_schema, " + name +
         " AS from_table, 'main' AS to_schema, COALESCE(target.name, f.\"table\") AS to_table, " +
         name +
         " || '_fk_' || CAST(f.id AS TEXT) AS constraint_name, COALESCE(source_column.name, "
         "f.\"from\") AS from_column, COALESCE(target_column.name, f.\"to\", parent_key.name) AS "
         "to_column, f.on_update, f.on_delete, f.seq FROM pragma_foreign_key_list(" +
         name +
         ") f LEFT JOIN sqlite_master target ON target.type = 'table' AND target.name = "
         "f.\"table\" COLLATE NOCASE LEFT JOIN pragma_table_info(f.\"table\") parent_key ON "
         "parent_key.pk = f.seq + 1 LEFT JOIN pragma_table_info(f.\"table\") target_column ON "
         "target_column.name = f.\"to\" COLLATE NOCASE LEFT JOIN pragma_table_info(" +
         name +
         ") source_column ON source_column.name = f.\"from\" COLLATE NOCASE ORDER BY f.id, f.seq "
         "LIMIT 32769";
}
// Foreign keys of other tables, or of the table itself, that point at this one: the foreign-key
// list of each table in sqlite_master is filtered by its target. It must select the same ten
// columns in the same order as sqlite_table_foreign_keys_sql, because read() joins both row sets
// before grouping them.
Result<std::string> sqlite_foreign_keys_sql(std::string_view schema, std::string_view table) {
  if (!is_main(schema)) return fail(std::string(kNotMain));
  auto quoted = literal(table);
  if (!quoted) return quoted;
  const std::string& name = *quoted;
  return "SELECT 'main' AS from_schema, m.name AS from_table, 'main' AS to_schema, "
         "COALESCE(target.name, " +
         name +
         ") AS to_table, m.name || '_fk_' || CAST(f.id AS TEXT) AS constraint_name, "
         "COALESCE(source_column.name, f.\"from\") AS from_column, COALESCE(target_column.name, "
         "f.\"to\", parent_key.name) AS to_column, f.on_update, f.on_delete, f.seq FROM "
         "sqlite_master m JOIN pragma_foreign_key_list(m.name) f ON TRUE LEFT JOIN sqlite_master "
         "target ON target.type = 'table' AND target.name = f.\"table\" COLLATE NOCASE LEFT JOIN "
         "pragma_table_info(f.\"table\") parent_key ON parent_key.pk = f.seq + 1 LEFT JOIN "
         "pragma_table_info(f.\"table\") target_column ON target_column.name = f.\"to\" COLLATE "
         "NOCASE LEFT JOIN pragma_table_info(m.name) source_column ON source_column.name = "
         "f.\"from\" COLLATE NOCASE WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND "
         "f.\"table\" = " +
         name + " COLLATE NOCASE ORDER BY m.name, f.id, f.seq LIMIT 32769";
}

// Null stands both for a cell past the end of the row and for an SQL NULL, so callers need one
// test only. The pointer leads into the row and lasts no longer than it.
const std::optional<std::string>* cell(const wire::Row& row, std::size_t i) {
  return i < row.size() && row[i] ? &row[i] : nullptr;
}

// The whole text has to be a number: "7" and "+7" give 7, while "", "-1", "7x" and values above 64
// bits give nullopt. Callers decide what a missing number means.
std::optional<std::uint64_t> unsigned_number(const std::optional<std::string>* c) {
  if (!c) return std::nullopt;
  std::string_view t = **c;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

// A truncated result is refused outright, since a partial column list would look like a complete
// one.
Result<std::vector<wire::MetadataColumn>> collect_sqlite_columns(const wire::QueryResult& r) {
  if (r.truncated) return fail("SQLite column metadata exceeded its bound.");
  std::vector<wire::MetadataColumn> out;
  for (const auto& row : r.rows) {
    auto c = sources::sqlite_column_from_row(row);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Fills in everything but the columns, which read() fetches with a further query for each index.
Result<std::vector<SqliteIndexRecord>> read_sqlite_indexes(const wire::QueryResult& r) {
  std::vector<SqliteIndexRecord> out;
  for (const auto& row : r.rows) {
    const auto* name = cell(row, 0);
    if (!name) return fail("SQLite returned an index without a name.");
    SqliteIndexRecord rec;
    rec.index.name = **name;
    const auto* unique = cell(row, 1);
    rec.index.unique = unique && **unique == "1";
    const auto* origin = cell(row, 2);
    rec.origin = origin ? **origin : std::string();
    rec.index.primary = origin && **origin == "pk";
    out.push_back(std::move(rec));
  }
  return out;
}

// Checks of a CREATE TABLE text: table-level ones first, then column by column.
Result<std::vector<wire::MetadataConstraint>> sqlite_checks(const std::string& ddl) {
  // DDL that does not parse is an error, while DDL that parses to nothing or to something other
  // than CREATE TABLE, such as a view, has no checks and gives an empty list.
  auto parsed = sql::parse_statements(ddl, sql::Dialect::Sqlite);
  if (!parsed) return fail("SQLite CHECK constraints are unavailable for this DDL.");
  std::vector<wire::MetadataConstraint> out;
  if (parsed->empty()) return out;
  const auto* create = parsed->front().as<sql::CreateTable>();
  if (!create) return out;
  auto add = [&](const sql::Constraint& c, std::vector<std::string> columns) {
    wire::MetadataConstraint m;
    // The number is the position among all checks, named ones included: an unnamed check after one
    // named check becomes "(unnamed check 2)".
    m.name = c.name ? c.name->value : "(unnamed check " + std::to_string(out.size() + 1) + ")";
    m.kind = wire::ConstraintKind::kCheck;
    m.columns = std::move(columns);
    m.definition = sql::print(c, sql::Dialect::Sqlite);
    out.push_back(std::move(m));
  };
  for (const auto& c : create->constraints) {
    if (c.kind == sql::ConstraintKind::Check) add(c, {});
  }
  for (const auto& column : create->columns) {
    for (const auto& c : column.options) {
      // A check written on a column is reported with that column's name; table-level checks above
      // carry an empty column list, as the columns they use are not worked out.
      if (c.kind == sql::ConstraintKind::Check) add(c, {column.name.value});
    }
  }
  return out;
}

// Constraints come from three places: primary and unique keys from their backing indexes, a
// primary key without an index from the pk cells of xinfo, and checks from the DDL. The index
// columns must already be filled in.
Result<std::vector<wire::MetadataConstraint>> read_sqlite_key_constraints(
    const std::vector<SqliteIndexRecord>& indexes, const wire::QueryResult& xinfo,
    const std::optional<std::string>& ddl) {
  std::vector<wire::MetadataConstraint> out;
  bool has_primary = false;
  for (const auto& rec : indexes) {
    wire::MetadataConstraint c;
    if (rec.index.primary) {
      c.kind = wire::ConstraintKind::kPrimary;
      has_primary = true;
    } else if (rec.index.unique && rec.origin == "u") {
      c.kind = wire::ConstraintKind::kUnique;
    } else {
      // An index made by CREATE INDEX is not a constraint, even when unique; it appears in the
      // index section only.
      continue;
    }
    c.name = rec.index.name;
    for (const auto& name : rec.index.columns) {
      if (!name) return fail("SQLite could not resolve a constraint column.");
      c.columns.push_back(*name);
    }
    out.push_back(std::move(c));
  }
  // An INTEGER PRIMARY KEY that aliases the rowid has no index of its own, so the key is rebuilt
  // from the column rows. The pk cell is 0 for columns outside the key and otherwise the 1-based
  // position in it.
  if (!has_primary) {
    std::vector<std::pair<std::uint64_t, std::string>> keys;
    for (const auto& row : xinfo.rows) {
      const auto* name = cell(row, 0);
      auto position = unsigned_number(cell(row, 4));
      if (name && position && *position != 0) keys.emplace_back(*position, **name);
    }
    // Rows arrive in table order, not key order. For columns a, b with PRIMARY KEY (b, a), a has
    // position 2 and b has 1, so sorting gives b, a.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!keys.empty()) {
      wire::MetadataConstraint c;
      c.name = "(unnamed primary key)";
      c.kind = wire::ConstraintKind::kPrimary;
      for (auto& k : keys) c.columns.push_back(std::move(k.second));
      out.push_back(std::move(c));
    }
  }
  if (ddl) {
    auto checks = sqlite_checks(*ddl);
    if (!checks) return fail(checks.error());
    for (auto& c : *checks) out.push_back(std::move(c));
  }
  if (out.size() > 512) return fail("SQLite constraint metadata exceeded its bound.");
  return out;
}

// Folds rows of one column pair each into relationships. Rows belong together when constraint name
// and both schema-qualified tables match, and the pairs of one relationship must arrive by rising
// seq, which the ORDER BY of both queries provides.
Result<std::vector<wire::MetadataRelationship>> group_sqlite_relationships(
    const std::vector<wire::Row>& rows, bool truncated) {
  constexpr std::string_view kTooMany = "SQLite relationship metadata exceeded its bound.";
  constexpr std::string_view kOrder = "SQLite foreign-key columns were not returned in order.";
  // Indexed by cell number, so these messages must stay in the order of the first seven columns
  // both foreign-key queries select.
  static constexpr std::string_view kMissing[] = {
      "SQLite returned a relationship without a source schema.",
      "SQLite returned a relationship without a source table.",
      "SQLite returned a relationship without a target schema.",
      "SQLite returned a relationship without a target table.",
      "SQLite returned a relationship without a name.",
      "SQLite could not resolve a foreign-key source column.",
      "SQLite could not resolve a foreign-key target column.",
  };
  if (truncated) return fail(std::string(kTooMany));
  std::vector<wire::MetadataRelationship> out;
  for (const auto& row : rows) {
    std::string t[7];
    for (std::size_t k = 0; k < 7; ++k) {
      const auto* c = cell(row, k);
      if (!c) return fail(std::string(kMissing[k]));
      t[k] = **c;
    }
    const auto* on_update = cell(row, 7);
    const auto* on_delete = cell(row, 8);
    // A missing or unreadable seq counts as 0, the first pair of a key.
    const std::uint64_t seq = unsigned_number(cell(row, 9)).value_or(0);
    wire::MetadataRelationship* found = nullptr;
    for (auto& rel : out) {
      if (rel.name == t[4] && rel.from.table == t[1] && rel.from.schema == t[0] &&
          rel.to.table == t[3] && rel.to.schema == t[2]) {
        found = &rel;
        break;
      }
    }
    if (found) {
      const std::uint64_t pairs = found->columns.size();
      if (pairs >= 128) return fail("SQLite relationship columns exceeded their bound.");
      // A self-referencing foreign key comes back from both the outgoing and the incoming query.
      // After the outgoing rows stored two pairs, the incoming rows with seq 0 and 1 match
      // columns[0] and columns[1] and are dropped. This test must precede the order check, which
      // would reject them.
      if (seq < pairs && found->columns[seq].from == t[5] && found->columns[seq].to == t[6]) continue;
      // The next pair has to carry a seq equal to the number already stored; a gap or a different
      // pair at a used position is an error.
      if (seq != pairs) return fail(std::string(kOrder));
      found->columns.push_back({t[5], t[6]});
      continue;
    }
    if (seq != 0) return fail(std::string(kOrder));
    if (out.size() >= 256) return fail(std::string(kTooMany));
    wire::MetadataRelationship rel;
    rel.name = t[4];
    rel.from = {t[0], t[1]};
    rel.to = {t[2], t[3]};
    rel.columns.push_back({t[5], t[6]});
    // The actions apply to the whole key, so they are taken from its first row; later rows do not
    // change them.
    if (on_update) rel.on_update = **on_update;
    if (on_delete) rel.on_delete = **on_delete;
    out.push_back(std::move(rel));
  }
  return out;
}

}  // namespace

// Two levels of failure: a failed query, an exceeded budget, or a bad column or index list ends
// the whole read, whereas trouble in building constraints or relationships only marks that section
// unavailable and keeps the rest.
Result<wire::TableMetadata> SqliteMetadataReader::read(const MetadataRead& ctx) const {
  std::uint64_t budget = 0;
  // Accepts the builders' Result directly, so a quoting or schema error returns before any query
  // runs. The budget is shared by all calls within one read.
  auto run = [&](const Result<std::string>& sql) -> Result<wire::QueryResult> {
    if (!sql) return fail(sql.error());
    auto r = sources::run_source_query(*sql, wire::StatementMode::kRead, ctx.watcher, ctx.input, false);
    if (!r) return fail(r.error());
    // The min keeps the unsigned subtraction from wrapping. With 262144 bytes allowed and 200000
    // spent, a result of 62144 bytes still fits and one of 62145 fails. A refused result is not
    // added to the budget.
    if (r->result_bytes > kMetadataBudgetBytes - std::min(budget, kMetadataBudgetBytes) ||
        budget > kMetadataBudgetBytes) {
      return fail("Table metadata exceeded its bound.");
    }
    budget += r->result_bytes;
    return r;
  };
  wire::TableMetadata m;
  m.source = wire::Source::kSqlite;
  m.schema = ctx.schema;
  m.table = ctx.table;

  auto object = run(sqlite_object_sql(ctx.table));
  if (!object) return fail(object.error());
  if (object->truncated) return fail("SQLite table metadata exceeded its bound.");
  // No row means main holds no object of that name any more, reported as stale metadata rather
  // than as an empty table. The same test makes the dereference of rows[0][0] below valid.
  if (object->rows.empty() || !cell(object->rows[0], 0)) return fail(std::string(kMetadataStale));
  std::optional<std::string> ddl;
  if (const auto* text = cell(object->rows[0], 1)) ddl = **text;
  m.ddl = ddl ? wire::Section<std::string>::available(*ddl)
              : wire::Section<std::string>::unavailable("This SQLite object does not expose authoritative DDL.");
  m.object_kind = wire::Section<std::string>::available(*object->rows[0][0]);

  auto xinfo = run(sqlite_table_xinfo_sql(ctx.table));
  if (!xinfo) return fail(xinfo.error());
  auto columns = collect_sqlite_columns(*xinfo);
  if (!columns) return fail(columns.error());

  auto index_list = run(sqlite_index_list_sql(ctx.table));
  if (!index_list) return fail(index_list.error());
  // Each index costs one more query below, so this cap also limits how many statements a single
  // read can send.
  if (index_list->truncated || index_list->rows.size() > 128) {
    return fail("SQLite index metadata exceeded its bound.");
  }
  auto indexes = read_sqlite_indexes(*index_list);
  if (!indexes) return fail(indexes.error());
  for (auto& rec : *indexes) {
    auto index_columns = run(sqlite_index_columns_sql(rec.index.name));
    if (!index_columns) return fail(index_columns.error());
    if (index_columns->truncated) return fail("SQLite index columns exceeded their bound.");
    if (auto s = sources::read_sqlite_index_columns(rec.index, *index_columns); !s) return fail(s.error());
  }
  // Works on the column list in place, so it has to run before the next line moves that list into
  // the result, and after the loop has read the index columns.
  sources::mark_sqlite_rowid_alias_not_null(*columns, *xinfo, *indexes);
  m.columns = wire::Section<std::vector<wire::MetadataColumn>>::available(std::move(*columns));

  // Must come before the indexes are moved out below, because the key constraints copy their names
  // and columns from them.
  auto constraints = read_sqlite_key_constraints(*indexes, *xinfo, ddl);
  m.constraints = constraints
                      ? wire::Section<std::vector<wire::MetadataConstraint>>::available(std::move(*constraints))
                      : wire::Section<std::vector<wire::MetadataConstraint>>::unavailable(constraints.error());
  std::vector<wire::MetadataIndex> index_records;
  for (auto& rec : *indexes) index_records.push_back(std::move(rec.index));
  m.indexes = wire::Section<std::vector<wire::MetadataIndex>>::available(std::move(index_records));

  auto outgoing = run(sqlite_table_foreign_keys_sql(ctx.schema, ctx.table));
  if (!outgoing) return fail(outgoing.error());
  auto incoming = run(sqlite_foreign_keys_sql(ctx.schema, ctx.table));
  if (!incoming) return fail(incoming.error());
  // Outgoing rows go first, so a self-reference is built from them and its incoming copies are the
  // ones skipped. If either query was truncated, the whole section becomes unavailable.
  std::vector<wire::Row> rows = std::move(outgoing->rows);
  for (auto& row : incoming->rows) rows.push_back(std::move(row));
  auto relationships = group_sqlite_relationships(rows, outgoing->truncated || incoming->truncated);
  m.relationships =
      relationships
          ? wire::Section<std::vector<wire::MetadataRelationship>>::available(std::move(*relationships))
          : wire::Section<std::vector<wire::MetadataRelationship>>::unavailable(relationships.error());
  return m;
}

}  // namespace tessary::engines::sqlite
