// MySQL and MariaDB table metadata from information_schema and SHOW CREATE TABLE. Catalogue
// statements bind the names; SHOW CREATE TABLE takes them quoted, which is the one place a name
// enters the text.
#include "sources/mysql/mysql_table_metadata.hpp"

#include <map>
#include <mutex>

#include "runtime/race.hpp"
#include "sources/metadata_support.hpp"
#include "sql/quote.hpp"
#include "wire/writer.hpp"

namespace tessary::engines::mysql {

using namespace tessary::sources;

namespace {

namespace client = tessary::mysql;

// Both bounds apply to each catalogue query on its own. The byte bound, 256 KiB, is used again for
// the SHOW CREATE TABLE answer and for the finished record.
constexpr uint64_t kRowBound = 4096;
constexpr uint64_t kByteBound = 262144;
constexpr std::string_view kExceeded = "Table metadata exceeded its bound.";

constexpr std::string_view kObjectSql =
    "SELECT TABLE_TYPE, ENGINE FROM information_schema.tables WHERE TABLE_SCHEMA=? AND "
    "TABLE_NAME=?";
// The select list is a contract with column_from_row, which reads the cells by position 0 to 6;
// reordering it here means changing the indexes there.
constexpr std::string_view kColumnsSql =
    "SELECT COLUMN_NAME,COLUMN_TYPE,IS_NULLABLE,COLUMN_DEFAULT,EXTRA,GENERATION_EXPRESSION,"
    "COLUMN_COMMENT FROM information_schema.columns WHERE TABLE_SCHEMA=? AND TABLE_NAME=? ORDER "
    "BY ORDINAL_POSITION";
// Rows are appended to an index in the order they arrive, so sorting by SEQ_IN_INDEX is what puts
// its columns in key order.
constexpr std::string_view kIndexesSql =
    "SELECT INDEX_NAME,COLUMN_NAME,NON_UNIQUE,SEQ_IN_INDEX,SUB_PART FROM "
    "information_schema.statistics WHERE TABLE_SCHEMA=? AND TABLE_NAME=? ORDER BY "
    "INDEX_NAME,SEQ_IN_INDEX";
constexpr std::string_view kChecksSql =
    "SELECT t.CONSTRAINT_NAME,c.CHECK_CLAUSE FROM information_schema.table_constraints t JOIN "
    "information_schema.check_constraints c ON c.CONSTRAINT_SCHEMA=t.CONSTRAINT_SCHEMA AND "
    "c.CONSTRAINT_NAME=t.CONSTRAINT_NAME WHERE t.TABLE_SCHEMA=? AND t.TABLE_NAME=? AND "
    "t.CONSTRAINT_TYPE='CHECK'";
// On a MariaDB server a check's name is unique only within its table, and the catalogue finds
// the rows of one table without scanning every table of the server only when the check and
// reference tables are given the schema and table as values rather than through the join
// (a constraint lives in its table's schema, so the join on the name alone finds the same rows).
constexpr std::string_view kMariadbChecksSql =
    "SELECT t.CONSTRAINT_NAME,c.CHECK_CLAUSE FROM information_schema.table_constraints t JOIN "
    "information_schema.check_constraints c ON c.CONSTRAINT_NAME=t.CONSTRAINT_NAME WHERE "
    "t.TABLE_SCHEMA=? AND t.TABLE_NAME=? AND t.CONSTRAINT_TYPE='CHECK' AND c.CONSTRAINT_SCHEMA=? AND "
    "c.TABLE_NAME=?";
constexpr std::string_view kMariadbRelationshipsSql =
    "SELECT k.CONSTRAINT_NAME,k.REFERENCED_TABLE_SCHEMA,k.REFERENCED_TABLE_NAME,k.COLUMN_NAME,"
    "k.REFERENCED_COLUMN_NAME,r.UPDATE_RULE,r.DELETE_RULE FROM information_schema.key_column_usage "
    "k JOIN information_schema.referential_constraints r ON r.CONSTRAINT_NAME=k.CONSTRAINT_NAME "
    "WHERE k.TABLE_SCHEMA=? AND k.TABLE_NAME=? AND k.REFERENCED_TABLE_NAME IS NOT NULL AND "
    "r.CONSTRAINT_SCHEMA=? AND r.TABLE_NAME=? ORDER BY k.CONSTRAINT_NAME,k.ORDINAL_POSITION";
// Sorting by constraint name and then ordinal position keeps the column pairs of one foreign key
// together and in key order.
constexpr std::string_view kRelationshipsSql =
    "SELECT k.CONSTRAINT_NAME,k.REFERENCED_TABLE_SCHEMA,k.REFERENCED_TABLE_NAME,k.COLUMN_NAME,"
    "k.REFERENCED_COLUMN_NAME,r.UPDATE_RULE,r.DELETE_RULE FROM information_schema.key_column_usage "
    "k JOIN information_schema.referential_constraints r ON "
    "r.CONSTRAINT_SCHEMA=k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME=k.CONSTRAINT_NAME AND "
    "r.TABLE_NAME=k.TABLE_NAME WHERE k.TABLE_SCHEMA=? AND k.TABLE_NAME=? AND "
    "k.REFERENCED_TABLE_NAME IS NOT NULL ORDER BY k.CONSTRAINT_NAME,k.ORDINAL_POSITION";

// A position past the end of the row reads as NULL. The static null cell lets the function return
// a reference in that case too; otherwise the reference lives only as long as the row.
const wire::Cell& cell(const wire::Row& row, size_t i) {
  static const wire::Cell kNull;
  return i < row.size() ? row[i] : kNull;
}
// NULL and the empty string become the same here, so a caller that must tell them apart uses
// cell() instead.
std::string text_or_empty(const wire::Row& row, size_t i) { return cell(row, i).value_or(""); }

// `twice`: the text names the schema and table two times over.
Result<std::vector<wire::Row>> metadata_rows(client::MysqlSession& session, std::string_view sql,
                                             const std::string& schema, const std::string& table,
                                             bool twice = false) {
  // The values are bound by position, so the placeholders of every statement must come as schema,
  // table and, with `twice`, schema, table again.
  std::vector<std::optional<std::string>> values{schema, table};
  if (twice) values.insert(values.end(), {schema, table});
  auto r = client::mysql_query_rows(session, sql, values, kRowBound, kByteBound);
  if (!r) return fail(r.error());
  // A cut-off answer is an error, since partial metadata would look like a complete description of
  // the table.
  if (r->truncated) return fail(std::string(kExceeded));
  return std::move(r->rows);
}

// Lower case for the auto_increment test; EXTRA is ASCII in practice, other bytes stay.
bool has_auto_increment(std::string extra) {
  for (char& c : extra) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return extra.find("auto_increment") != std::string::npos;
}

// The positions follow the select list of kColumnsSql.
wire::MetadataColumn column_from_row(const wire::Row& row) {
  wire::MetadataColumn c;
  c.name = text_or_empty(row, 0);
  c.data_type = text_or_empty(row, 1);
  // A NULL cell compares unequal to "YES", so a column without this information counts as not
  // nullable.
  c.nullable = cell(row, 2) == std::optional<std::string>("YES");
  // The cell is copied as it is, which keeps a missing default (NULL) apart from a default that is
  // the empty string.
  c.default_expression = cell(row, 3);
  // An ordinary column may carry either NULL or an empty generation expression, so both must count
  // as not generated.
  c.generated = cell(row, 5).has_value() && !cell(row, 5)->empty();
  c.identity = has_auto_increment(text_or_empty(row, 4));
  if (cell(row, 6) && !cell(row, 6)->empty()) c.comment = cell(row, 6);
  return c;
}

}  // namespace

// A check constraint leaves its column list empty, because the rows carry only a name and a
// clause. Entries already in `out` stay in front.
void check_constraints_from_rows(std::vector<wire::Row>&& rows,
                                 std::vector<wire::MetadataConstraint>& out) {
  for (auto& row : rows) {
    wire::MetadataConstraint c;
    c.name = text_or_empty(row, 0);
    c.kind = wire::ConstraintKind::kCheck;
    c.definition = cell(row, 1);
    out.push_back(std::move(c));
  }
  // An rvalue reference alone moves nothing, so the caller's vector is emptied explicitly.
  rows.clear();
}

// Runs its statements one after the other on the given session and gives up at the first that
// fails, so the caller gets a whole record or an error. The one gap it tolerates is a missing DDL
// text, which becomes an unavailable section.
Result<wire::TableMetadata> read_mysql_table_metadata_in_session(client::MysqlSession& session,
                                                                 wire::Source source,
                                                                 const std::string& schema,
                                                                 const std::string& table) {
  wire::TableMetadata m;
  m.source = source;
  m.schema = schema;
  m.table = table;

  auto object = metadata_rows(session, kObjectSql, schema, table);
  if (!object) return fail(object.error());
  // The catalogue shows only what the account may see, so no row means either a dropped table or a
  // missing privilege; the message covers both.
  if (object->empty()) return fail("Table no longer exists or is not accessible. Refresh the schema.");
  // Every type other than BASE TABLE is reported as a view, for example SYSTEM VIEW.
  const bool base = cell((*object)[0], 0) == std::optional<std::string>("BASE TABLE");
  m.object_kind = wire::Section<std::string>::available(base ? "table" : "view");

  auto column_rows = metadata_rows(session, kColumnsSql, schema, table);
  if (!column_rows) return fail(column_rows.error());
  // No columns at all is a failure too, not an empty table. 1024 columns pass, 1025 fail.
  if (column_rows->empty() || column_rows->size() > 1024) {
    return fail("Table column metadata is unavailable or exceeds its bound.");
  }
  std::vector<wire::MetadataColumn> columns;
  for (const auto& row : *column_rows) columns.push_back(column_from_row(row));
  m.columns = wire::Section<std::vector<wire::MetadataColumn>>::available(std::move(columns));

  auto index_rows = metadata_rows(session, kIndexesSql, schema, table);
  if (!index_rows) return fail(index_rows.error());
  // The map gathers the rows of one index under its name and fixes the output order: indexes, and
  // the key constraints derived from them, come out sorted by name.
  std::map<std::string, wire::MetadataIndex> indexes;
  std::map<std::string, bool> whole;
  for (const auto& row : *index_rows) {
    const std::string key = text_or_empty(row, 0);
    // A part is whole when it names a column and has no prefix length. An expression part has a
    // NULL column name; a prefix part such as email(10) has SUB_PART 10.
    const bool whole_part = cell(row, 1).has_value() && !cell(row, 4).has_value();
    auto [it, fresh] = indexes.try_emplace(key);
    // Uniqueness and the name are the same on every row of an index, so the first row settles
    // them.
    if (fresh) {
      it->second.name = key;
      it->second.unique = cell(row, 2) == std::optional<std::string>("0");
      it->second.primary = key == "PRIMARY";
      whole[key] = true;
    }
    // One partial part disqualifies the index for good; nothing sets the flag back to true.
    if (!whole_part) whole[key] = false;
    // Tested before the append, so 256 columns are accepted and the 257th fails.
    if (it->second.columns.size() >= 256) return fail("Index columns exceeded their bound.");
    it->second.columns.push_back(cell(row, 1));
  }
  if (indexes.size() > 128) return fail("Index metadata exceeded its bound.");

  std::vector<wire::MetadataConstraint> constraints;
  for (const auto& [name, index] : indexes) {
    // Only a unique index over whole columns counts as a constraint. UNIQUE (email(10)) makes the
    // first ten characters unique, which says something different from email being unique, so it
    // is listed as an index only.
    if (!index.unique || !whole[name]) continue;
    wire::MetadataConstraint c;
    c.name = name;
    c.kind = index.primary ? wire::ConstraintKind::kPrimary : wire::ConstraintKind::kUnique;
    // The fallback is not reached for these indexes, since a NULL column name has already cleared
    // their whole flag.
    for (const auto& col : index.columns) c.columns.push_back(col.value_or(""));
    constraints.push_back(std::move(c));
  }
  std::vector<wire::MetadataIndex> index_list;
  // This moves the indexes out of the map, so it has to come after the loop above, which still
  // reads their columns.
  for (auto& [name, index] : indexes) index_list.push_back(std::move(index));
  m.indexes = wire::Section<std::vector<wire::MetadataIndex>>::available(std::move(index_list));

  const bool mariadb = session.mariadb_server();
  // The MariaDB text has four placeholders and the other two, so the same flag must choose both
  // the statement and the doubled values.
  auto check_rows = metadata_rows(session, mariadb ? kMariadbChecksSql : kChecksSql, schema, table, mariadb);
  if (!check_rows) return fail(check_rows.error());
  check_constraints_from_rows(std::move(*check_rows), constraints);
  // The limit covers primary, unique and check constraints together.
  if (constraints.size() > 512) return fail("Constraint metadata exceeded its bound.");
  m.constraints = wire::Section<std::vector<wire::MetadataConstraint>>::available(std::move(constraints));

  auto fk_rows = metadata_rows(session, mariadb ? kMariadbRelationshipsSql : kRelationshipsSql, schema, table, mariadb);
  if (!fk_rows) return fail(fk_rows.error());
  auto relationships = relationships_from_rows(*fk_rows, schema, table, "Relationship columns exceeded their bound.",
                                               "Relationship metadata exceeded its bound.");
  if (!relationships) return fail(relationships.error());
  m.relationships = wire::Section<std::vector<wire::MetadataRelationship>>::available(std::move(*relationships));

  // Identifiers cannot be bound as statement parameters, so both names are quoted for the MySQL
  // dialect before they join the text.
  auto qs = sql::quote_identifier(sql::Dialect::MySql, schema);
  auto qt = sql::quote_identifier(sql::Dialect::MySql, table);
  if (!qs) return fail(qs.error());
  if (!qt) return fail(qt.error());
  auto ddl = client::mysql_query_rows(session, "SHOW CREATE TABLE " + *qs + "." + *qt, {}, 1,
                                     kByteBound);
  if (!ddl) return fail(ddl.error());
  if (ddl->truncated) return fail("Table DDL exceeded its bound.");
  // Cell 0 is the object's name and cell 1 its CREATE statement.
  if (!ddl->rows.empty() && cell(ddl->rows[0], 1)) {
    m.ddl = wire::Section<std::string>::available(*cell(ddl->rows[0], 1));
  } else {
    m.ddl = wire::Section<std::string>::unavailable("DDL is unavailable for this object.");
  }

  // The record is serialized only to measure it; the text is then dropped. Each query can stay
  // within its bound while the sections together exceed 256 KiB.
  std::string json;
  wire::Writer w(json);
  wire::write_table_metadata_json(w, m);
  if (json.size() > kByteBound) return fail(std::string(kExceeded));
  return m;
}

namespace {

using client::Abandon;

// `abandon` may be null, in which case the read cannot be given up midway.
Result<wire::TableMetadata> read_own_session(const wire::ConnectionInput& input,
                                             const std::string& schema, const std::string& table,
                                             const std::shared_ptr<Abandon>& abandon) {
  auto session = client::open_mysql_session(input);
  if (!session) return fail(session.error());
  // A read given up by the command stops at its current statement: the server ends it.
  if (abandon && !abandon->attach([input, id = session->connection_id()] {
        // The callback holds copies of the input and the connection id, so it does not depend on
        // this frame or on the session object. If attaching is refused, the read ends as cancelled
        // before its first statement.
        client::kill_mysql_in_background(input, id);
      })) {
    return fail(std::string(kMetadataCancelled));
  }
  // The transaction is opened before the first catalogue query, because the in-session reader
  // opens none itself.
  if (auto begun = client::run_mysql_statement(*session, "START TRANSACTION READ ONLY"); !begun) {
    return fail(begun.error());
  }
  auto record = read_mysql_table_metadata_in_session(*session, input.source, schema, table);
  if (!record) return fail(record.error());
  // A failed ROLLBACK fails the whole read, even though the record is already complete.
  if (auto ended = client::run_mysql_statement(*session, "ROLLBACK"); !ended) {
    return fail(ended.error());
  }
  return record;
}

}  // namespace

Result<wire::TableMetadata> read_mysql_table_metadata(const wire::ConnectionInput& input,
                                                      const std::string& schema,
                                                      const std::string& table) {
  return read_own_session(input, schema, table, nullptr);
}

Result<wire::TableMetadata> MysqlMetadataReader::read(const MetadataRead& c) const {
  // Shared by the reading and the cancel callback, so it lives until the later of the two lets go.
  // The names and the input are copied into the reading for the same reason.
  auto abandon = std::make_shared<Abandon>();
  return sources::race_metadata_read(
      c.watcher,
      [input = c.input, schema = c.schema, table = c.table, abandon]() {
        return read_own_session(input, schema, table, abandon);
      },
      [abandon] { abandon->fire(); });
}

}  // namespace tessary::engines::mysql
