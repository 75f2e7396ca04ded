/*
 * Reads the catalogue entries of one table or view and assembles them into a single record. The
 * statements run one after another on one session, and the first failure ends the reading without
 * a partial record. Rows are read by cell position, so each select list and the code that consumes
 * it must change together. Index rows feed two sections, because a unique index that is in force
 * is also reported as a constraint. For a standalone read, the session is opened inside a race and
 * shares an Abandon with the cancelling side.
 */
#include "sources/sqlserver/sqlserver_table_metadata.hpp"

#include <charconv>
#include <map>

#include "runtime/race.hpp"
#include "sources/metadata_support.hpp"
#include "wire/writer.hpp"

namespace tessary::engines::sqlserver {

using namespace tessary::sources;
namespace client = tessary::sqlserver;

namespace {

constexpr uint64_t kStatementRows = 4096;
constexpr uint64_t kStatementBytes = 262144;
// Measured on the finished record as JSON, unlike the two limits above, which apply to each
// statement's result.
constexpr size_t kRecordBytes = 262144;

// Only user tables and views match, so a procedure of the same name gives no row and reads as a
// missing table.
constexpr std::string_view kObjectSql =
    "SELECT o.type FROM sys.objects o JOIN sys.schemas s ON s.schema_id=o.schema_id WHERE s.name=@P1 AND o.name=@P2 "
    "AND o.type IN ('U','V')";
// The left joins keep columns that have neither a default nor a description. The type is joined on
// user_type_id, so a column of an alias type shows the alias name.
constexpr std::string_view kColumnsSql =
    "SELECT c.name,t.name,c.max_length,c.precision,c.scale,c.is_nullable,c.is_identity,c.is_computed,dc.definition,"
    "CONVERT(nvarchar(max),ep.value) FROM sys.columns c JOIN sys.objects o ON o.object_id=c.object_id JOIN sys.schemas "
    "s ON s.schema_id=o.schema_id JOIN sys.types t ON t.user_type_id=c.user_type_id LEFT JOIN sys.default_constraints "
    "dc ON dc.object_id=c.default_object_id LEFT JOIN sys.extended_properties ep ON ep.major_id=c.object_id AND "
    "ep.minor_id=c.column_id AND ep.name='MS_Description' AND ep.class=1 WHERE s.name=@P1 AND o.name=@P2 ORDER BY "
    "c.column_id";
// index_id>0 leaves out the heap entry and key_ordinal>0 leaves out included columns. The ordering
// matters: key columns are appended in the order the rows arrive.
constexpr std::string_view kIndexesSql =
    "SELECT i.name,c.name,i.is_unique,i.is_primary_key,i.has_filter,i.is_disabled,ic.key_ordinal FROM sys.indexes i "
    "JOIN sys.objects o ON o.object_id=i.object_id JOIN sys.schemas s ON s.schema_id=o.schema_id JOIN "
    "sys.index_columns ic ON ic.object_id=i.object_id AND ic.index_id=i.index_id LEFT JOIN sys.columns c ON "
    "c.object_id=ic.object_id AND c.column_id=ic.column_id WHERE s.name=@P1 AND o.name=@P2 AND i.index_id>0 AND "
    "ic.key_ordinal>0 ORDER BY i.name,ic.key_ordinal";
constexpr std::string_view kChecksSql =
    "SELECT cc.name,cc.definition FROM sys.check_constraints cc JOIN sys.objects o ON o.object_id=cc.parent_object_id "
    "JOIN sys.schemas s ON s.schema_id=o.schema_id WHERE s.name=@P1 AND o.name=@P2";
// Gives one row per column pair; the ordering keeps the pairs of a composite key together and in
// key order.
constexpr std::string_view kForeignKeysSql =
    "SELECT fk.name,rs.name,ro.name,pc.name,rc.name,fk.update_referential_action_desc,fk.delete_referential_action_desc "
    "FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fc ON fc.constraint_object_id=fk.object_id JOIN sys.objects "
    "po ON po.object_id=fk.parent_object_id JOIN sys.schemas ps ON ps.schema_id=po.schema_id JOIN sys.objects ro ON "
    "ro.object_id=fk.referenced_object_id JOIN sys.schemas rs ON rs.schema_id=ro.schema_id JOIN sys.columns pc ON "
    "pc.object_id=po.object_id AND pc.column_id=fc.parent_column_id JOIN sys.columns rc ON rc.object_id=ro.object_id "
    "AND rc.column_id=fc.referenced_column_id WHERE ps.name=@P1 AND po.name=@P2 ORDER BY fk.name,fc.constraint_column_id";

// A row that is too short reads as null. The fallback is static because the function returns a
// reference, which must outlive the call.
const std::optional<std::string>& cell(const wire::Row& row, size_t i) {
  static const std::optional<std::string> none;
  return i < row.size() ? row[i] : none;
}
std::string text_or_empty(const wire::Row& row, size_t i) { return cell(row, i).value_or(""); }
// Compares with the spelling sqlserver_cell_text gives a bit; null and a missing cell both count
// as false.
bool is_true(const wire::Row& row, size_t i) { return cell(row, i) == std::optional<std::string>("true"); }

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Rebuilds the type as it would be declared, such as decimal(10,2) or datetime2(7); types without
// a listed suffix keep their bare name.
std::string type_text(const wire::Row& row) {
  const auto& type = cell(row, 1);
  if (!type) return "";
  const std::string& t = *type;
  if (t == "char" || t == "nchar" || t == "binary" || t == "varchar" || t == "nvarchar" || t == "varbinary") {
    // Stays "max" unless a non-negative length is parsed, which covers the -1 that the catalogue
    // stores for the max types.
    std::string length = "max";
    if (const auto& m = cell(row, 2)) {
      std::string_view v = *m;
      // std::from_chars does not accept a leading plus sign.
      if (!v.empty() && v[0] == '+') v.remove_prefix(1);
      int32_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size() && !v.empty() && n >= 0) {
        // The catalogue counts bytes and the n types use two per character, so nvarchar with
        // max_length 100 becomes nvarchar(50), while varchar stays at 100.
        length = std::to_string(t[0] == 'n' ? n >> 1 : n);
      }
    }
    return t + "(" + length + ")";
  }
  if (t == "decimal" || t == "numeric") return t + "(" + text_or_empty(row, 3) + "," + text_or_empty(row, 4) + ")";
  if (t == "time" || t == "datetime2" || t == "datetimeoffset") return t + "(" + text_or_empty(row, 4) + ")";
  return t;
}

}  // namespace

std::vector<wire::MetadataColumn> sqlserver_columns_from_rows(const std::vector<wire::Row>& rows) {
  std::vector<wire::MetadataColumn> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    wire::MetadataColumn c;
    c.name = text_or_empty(row, 0);
    c.data_type = type_text(row);
    c.nullable = is_true(row, 5);
    c.identity = is_true(row, 6);
    const std::string type = text_or_empty(row, 1);
    // The server fills timestamp and rowversion columns itself although they are not flagged as
    // computed, so the type name is checked too.
    c.generated = is_true(row, 7) || type == "timestamp" || type == "rowversion";
    // Stays optional, so a column without a default differs from one whose default is an empty
    // text.
    c.default_expression = cell(row, 8);
    c.comment = cell(row, 9);
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<wire::Row>> run_sqlserver_metadata_statement(client::SqlserverSession& session, std::string_view sql,
                                                                const std::string& schema, const std::string& table) {
  auto rows = client::sqlserver_query(session, sql, {schema, table}, kStatementRows, kStatementBytes);
  if (!rows) return fail(rows.error());
  // A cut-off result is an error, so that missing columns or keys cannot pass for a complete
  // description.
  if (rows->truncated) return fail("SQL Server metadata exceeded its bound.");
  return std::move(rows->rows);
}

// Opens no transaction itself; how far the statements agree on one state depends on the caller's
// transaction and its isolation.
Result<wire::TableMetadata> read_sqlserver_table_metadata(client::SqlserverSession& session, const std::string& schema,
                                                          const std::string& table) {
  wire::TableMetadata m;
  m.source = wire::Source::kSqlserver;
  m.schema = schema;
  m.table = table;

  auto object = run_sqlserver_metadata_statement(session, kObjectSql, schema, table);
  if (!object) return fail(object.error());
  // SQL Server hides catalogue rows from accounts without rights on the object, so no row can mean
  // either case in the sentence.
  if (object->empty()) return fail("Table no longer exists or is not accessible.");
  const auto& kind = cell((*object)[0], 0);
  // The type column is char(2) and arrives padded, as "U ", hence the trimming.
  m.object_kind = wire::Section<std::string>::available(kind && trimmed(*kind) == "U" ? "table" : "view");

  auto column_rows = run_sqlserver_metadata_statement(session, kColumnsSql, schema, table);
  if (!column_rows) return fail(column_rows.error());
  // An object that was found but shows no columns is refused, not reported as empty.
  if (column_rows->empty() || column_rows->size() > 1024) {
    return fail("SQL Server columns unavailable or exceed their bound.");
  }
  m.columns = wire::Section<std::vector<wire::MetadataColumn>>::available(sqlserver_columns_from_rows(*column_rows));

  auto index_rows = run_sqlserver_metadata_statement(session, kIndexesSql, schema, table);
  if (!index_rows) return fail(index_rows.error());
  std::map<std::string, wire::MetadataIndex> indexes;
  std::map<std::string, bool> usable;
  for (const auto& row : *index_rows) {
    const std::string name = text_or_empty(row, 0);
    // There is one row per key column: an index on (a, b) gives two rows but one entry, created
    // and named by the first. The map also leaves the indexes sorted by name.
    auto [it, fresh] = indexes.try_emplace(name);
    if (fresh) {
      it->second.name = name;
      it->second.unique = is_true(row, 2);
      it->second.primary = is_true(row, 3);
    }
    // A filtered index is unique only among the rows it covers, and a disabled one is not
    // enforced. Comparing with "false" makes a null flag count as not usable.
    usable[name] = cell(row, 4) == std::optional<std::string>("false") &&
                   cell(row, 5) == std::optional<std::string>("false");
    // Checked before the append, so 256 columns pass and the next one fails.
    if (it->second.columns.size() >= 256) return fail("Index columns exceed their bound.");
    it->second.columns.push_back(cell(row, 1));
  }
  if (indexes.size() > 128) return fail("Indexes exceed their bound.");
  std::vector<wire::MetadataConstraint> constraints;
  std::vector<wire::MetadataIndex> index_list;
  for (auto& [name, index] : indexes) {
    // A unique index counts as a constraint even if it was created as a plain index; one that is
    // filtered or disabled appears only in the index list.
    if (index.unique && usable[name]) {
      wire::MetadataConstraint c;
      c.name = name;
      c.kind = index.primary ? wire::ConstraintKind::kPrimary : wire::ConstraintKind::kUnique;
      for (const auto& col : index.columns) {
        if (col) c.columns.push_back(*col);
      }
      constraints.push_back(std::move(c));
    }
    // The move must stay after the constraint has copied the columns, since it empties the index.
    index_list.push_back(std::move(index));
  }
  m.indexes = wire::Section<std::vector<wire::MetadataIndex>>::available(std::move(index_list));

  auto check_rows = run_sqlserver_metadata_statement(session, kChecksSql, schema, table);
  if (!check_rows) return fail(check_rows.error());
  for (const auto& row : *check_rows) {
    wire::MetadataConstraint c;
    c.name = text_or_empty(row, 0);
    c.kind = wire::ConstraintKind::kCheck;
    c.definition = cell(row, 1);
    constraints.push_back(std::move(c));
  }
  // The limit covers key constraints and checks together.
  if (constraints.size() > 512) return fail("Constraints exceed their bound.");
  m.constraints = wire::Section<std::vector<wire::MetadataConstraint>>::available(std::move(constraints));

  auto fk_rows = run_sqlserver_metadata_statement(session, kForeignKeysSql, schema, table);
  if (!fk_rows) return fail(fk_rows.error());
  auto relationships = relationships_from_rows(*fk_rows, schema, table, "Foreign key columns exceed their bound.",
                                               "Foreign keys exceed their bound.");
  if (!relationships) return fail(relationships.error());
  m.relationships = wire::Section<std::vector<wire::MetadataRelationship>>::available(std::move(*relationships));
  m.ddl = wire::Section<std::string>::unavailable(
      "SQL Server table DDL scripting is not yet available; inspect the authoritative columns, keys and constraints "
      "here.");

  std::string json;
  // The JSON is written only to measure it; the caller receives the structure.
  wire::Writer w(json);
  wire::write_table_metadata_json(w, m);
  if (json.size() > kRecordBytes) return fail("Table metadata exceeds its bound.");
  return m;
}

namespace {

Result<wire::TableMetadata> read_own_session(const wire::ConnectionInput& input, const std::string& schema,
                                             const std::string& table, const std::shared_ptr<client::Abandon>& abandon) {
  auto session = client::open_sqlserver_session(input);
  if (!session) return fail(session.error());
  // If the shutdown handle is refused, the reading ends as cancelled before any statement is sent.
  if (!abandon->attach(session->remote_shutdown())) return fail(std::string(kMetadataCancelled));
  auto record = read_sqlserver_table_metadata(*session, schema, table);
  // Detached whether or not the reading succeeded, and before the session is destroyed on return.
  abandon->detach();
  return record;
}

}  // namespace

Result<wire::TableMetadata> SqlserverMetadataReader::read(const MetadataRead& c) const {
  auto abandon = std::make_shared<client::Abandon>();
  return sources::race_metadata_read(
      c.watcher,
      [input = c.input, schema = c.schema, table = c.table, abandon]() {
        return read_own_session(input, schema, table, abandon);
      },
      [abandon] { abandon->fire(); });
}

}  // namespace tessary::engines::sqlserver
