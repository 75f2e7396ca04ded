// The rules every engine's context reader applies: key choice, the metadata bound, eligibility
// with the per-engine column type tests, and the SQLite type class.
#include <algorithm>
#include <array>
#include <limits>

#include "table_edits/table_edits.hpp"
#include "wire/source.hpp"

namespace tessary::table_edits {

namespace {

// The type text up to the first space or opening parenthesis.
std::string_view base_type(std::string_view type) {
  // With neither character present, find_first_of gives npos and substr keeps the whole text.
  // "decimal(10,2)" becomes "decimal" and "int unsigned" becomes "int", while "INTEGER[]" stays
  // whole and so matches no listed name.
  return type.substr(0, type.find_first_of(" ("));
}

// Shifts only ASCII letters, by the fixed distance of 32 between the cases, so the result does not
// depend on the locale and other bytes pass unchanged.
std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The names must already be in the case that `upper` selects, since only the type text is folded.
// The match is on the whole base name: "int4" does not match "int".
template <std::size_t N>
bool listed(std::string_view type, bool upper, const std::array<std::string_view, N>& names) {
  const std::string base = ascii_case(base_type(type), upper);
  return std::find(names.begin(), names.end(), base) != names.end();
}

// Lower case, as mysql_key_type_supported folds to lower. Keep the array size equal to the number
// of names: a larger size would add empty entries, and those would match an empty type text.
constexpr std::array<std::string_view, 24> kMysqlTypes = {
    "int",     "set",     "real",     "char",     "text",     "date",      "time",      "year",
    "enum",    "float",   "bigint",   "double",   "tinyint",  "integer",   "decimal",   "numeric",
    "varchar", "smallint", "tinytext", "longtext", "datetime", "mediumint", "timestamp", "mediumtext"};
constexpr std::array<std::string_view, 22> kSqlServerTypes = {
    "int",     "bit",     "real",     "char",      "date",     "time",          "float",
    "nchar",   "money",   "bigint",   "tinyint",   "decimal",  "numeric",       "varchar",
    "smallint", "nvarchar", "datetime", "datetime2", "smallmoney", "smalldatetime", "datetimeoffset",
    "uniqueidentifier"};
// Upper case, to match the folding in oracle_key_type_supported. "TIMESTAMP(6) WITH TIME ZONE" is
// cut to TIMESTAMP and so passes.
constexpr std::array<std::string_view, 10> kOracleTypes = {
    "CHAR", "DATE", "FLOAT", "NCHAR", "NUMBER", "VARCHAR2", "NVARCHAR2", "TIMESTAMP",
    "BINARY_FLOAT", "BINARY_DOUBLE"};
constexpr std::array<std::string_view, 19> kDuckdbTypes = {
    "REAL",    "CHAR",    "DATE",     "FLOAT",    "BIGINT",   "DOUBLE",  "INTEGER",
    "TINYINT", "HUGEINT", "UBIGINT",  "DECIMAL",  "BOOLEAN",  "VARCHAR", "SMALLINT",
    "UINTEGER", "UTINYINT", "UHUGEINT", "USMALLINT", "TIMESTAMP"};

// PostgreSQL and SQLite are judged by what is already stored in the column record (a cast type, a
// type class); the kinds with a name list are judged by the type text.
bool column_type_supported(wire::Source source, const EditColumn& column) {
  switch (source) {
    case wire::Source::kPostgres: return column.cast_type.has_value();
    case wire::Source::kSqlite: return column.sqlite_class != SqliteTypeClass::kNone;
    case wire::Source::kMysql:
    case wire::Source::kMariadb: return mysql_key_type_supported(column.data_type);
    case wire::Source::kOracle: return oracle_key_type_supported(column.data_type);
    case wire::Source::kSqlserver: return sqlserver_key_type_supported(column.data_type);
    case wire::Source::kDuckdb: return duckdb_key_type_supported(column.data_type);
    // These kinds have no type test here, so a column of theirs is never the reason for a refusal.
    case wire::Source::kLibsql:
    case wire::Source::kRedis:
    case wire::Source::kMongodb:
    case wire::Source::kClickhouse:
    case wire::Source::kSnowflake:
    case wire::Source::kBigquery:
    case wire::Source::kRedshift:
    case wire::Source::kDynamodb:
    case wire::Source::kDatabricks:
    case wire::Source::kTrino:
    case wire::Source::kElasticsearch:
    case wire::Source::kOpensearch: return true;
  }
  return true;
}

}  // namespace

bool mysql_key_type_supported(std::string_view type) { return listed(type, false, kMysqlTypes); }
bool sqlserver_key_type_supported(std::string_view type) { return listed(type, false, kSqlServerTypes); }
bool oracle_key_type_supported(std::string_view type) { return listed(type, true, kOracleTypes); }
bool duckdb_key_type_supported(std::string_view type) { return listed(type, true, kDuckdbTypes); }

// The order of `candidates` is the order of preference: the first one whose columns are all known
// and non-null wins. With {email} then {id}, and email nullable, the result is {id}.
std::vector<std::string> choose_authoritative_key(const std::vector<EditColumn>& columns,
                                                  const std::vector<std::vector<std::string>>& candidates) {
  if (columns.empty()) return {};
  for (const auto& candidate : candidates) {
    // all_of is true for an empty range, so without this skip an empty candidate would be returned
    // as the key and hide the usable ones after it.
    if (candidate.empty()) continue;
    bool usable = std::all_of(candidate.begin(), candidate.end(), [&](const std::string& name) {
      auto it = std::find_if(columns.begin(), columns.end(),
                             [&](const EditColumn& c) { return c.name == name; });
      // A nullable column cannot identify a row: SQL equality never matches NULL, and a unique
      // index may admit several NULL rows.
      return it != columns.end() && !it->nullable;
    });
    if (usable) return candidate;
  }
  return {};
}

// Adds up the bytes of names, type texts and default expressions, and stops at the first column
// that takes the sum over the bound.
Result<void> check_edit_metadata_bound(const EditContext& context) {
  std::uint64_t total = 0;
  auto add = [&](std::size_t n) {
    // Compared before adding, because unsigned addition would wrap to a small total and slip under
    // the bound.
    if (total > std::numeric_limits<std::uint64_t>::max() - n) return false;
    total += n;
    return true;
  };
  for (const auto& c : context.columns) {
    // The size test comes last so that it sees all three additions of this column. A total exactly
    // at the bound still passes.
    if (!add(c.name.size()) || !add(c.data_type.size()) ||
        !add(c.default_expression ? c.default_expression->size() : 0) || total > kMaxEditMetadataBytes) {
      return fail("Authoritative edit metadata exceeded its 1 MiB bound.");
    }
  }
  return {};
}

// The first reason found is the one reported, so a table without columns is told that, even when
// it has no key either.
std::optional<std::string> check_edit_eligibility(wire::Source source, std::string_view object_kind,
                                                  const std::vector<EditColumn>& columns,
                                                  bool key_chosen) {
  if (object_kind != "table") {
    return std::string(object_kind) + " objects are read-only in staged row editing.";
  }
  if (columns.empty()) return std::string("The table has no authoritative editable columns.");
  if (!key_chosen) return std::string("The table has no usable non-null primary or unique key.");
  // Every column is tested, not just the key: one unsupported column refuses the whole table.
  for (const auto& c : columns) {
    if (!column_type_supported(source, c)) {
      return "Column " + c.name + " has an unsupported type " + c.data_type +
             "; use SQL for this table.";
    }
  }
  return std::nullopt;
}

// Tests for substrings in a fixed order, so the first match decides: "VARCHAR(20)" is text, but
// "POINT" contains INT and is classed as integer.
SqliteTypeClass sqlite_type_class(std::string_view declared_type) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!declared_type.empty() && space(declared_type.front())) declared_type.remove_prefix(1);
  while (!declared_type.empty() && space(declared_type.back())) declared_type.remove_suffix(1);
  if (declared_type.empty()) return SqliteTypeClass::kNone;
  const std::string t = ascii_case(declared_type, true);
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  // Must stay ahead of the other tests, or a declared type that contains both BLOB and TEXT would
  // be accepted as text.
  if (has("BLOB")) return SqliteTypeClass::kNone;
  if (has("INT")) return SqliteTypeClass::kInteger;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return SqliteTypeClass::kText;
  if (has("REAL") || has("FLOA") || has("DOUB")) return SqliteTypeClass::kReal;
  // These are handled as text, not as numbers: "DECIMAL(10,2)" and "DATETIME" both give kText.
  if (has("NUMERIC") || has("DECIMAL") || has("BOOLEAN") || has("DATE") || has("TIME")) {
    return SqliteTypeClass::kText;
  }
  // An unrecognised type gets kNone, which column_type_supported refuses for SQLite.
  return SqliteTypeClass::kNone;
}

}  // namespace tessary::table_edits
