// The DDL statement of a guided schema change and the engine's transaction note. Pure text:
// every name goes through the engine quoting of sql/quote.hpp; defaults are written as the
// engine's literal (MySQL texts as hexadecimal bytes, so no escaping rule of the server's SQL
// mode can change them).
#include <string>
#include <type_traits>

#include "schema_changes/schema_changes.hpp"
#include "sql/quote.hpp"
#include "query_analysis/source_dialect.hpp"

namespace tessary::schema_changes {

namespace {

using wire::SchemaDataType;
using wire::Source;

constexpr std::string_view kDuckDbJson =
    "DuckDB JSON columns require an extension that Tessary does not automatically load. Choose "
    "text or another supported type.";

bool is_mysql(Source s) { return s == Source::kMysql || s == Source::kMariadb; }

std::string_view column_type(Source engine, SchemaDataType type) {
  // Rows: text, integer, real, boolean, date, timestamp, blob, json.
  static constexpr std::string_view kPostgres[] = {"TEXT", "INTEGER", "DOUBLE PRECISION", "BOOLEAN",
                                                   "DATE", "TIMESTAMP", "BYTEA", "JSONB"};
  static constexpr std::string_view kMysql[] = {"TEXT", "BIGINT", "REAL", "BOOLEAN",
                                                "DATE", "DATETIME(6)", "BLOB", "JSON"};
  static constexpr std::string_view kSqlite[] = {"TEXT", "INTEGER", "REAL", "INTEGER",
                                                 "DATE", "TIMESTAMP", "BLOB", "TEXT"};
  static constexpr std::string_view kSqlServer[] = {"NVARCHAR(MAX)", "BIGINT", "FLOAT", "BIT",
                                                    "DATE", "DATETIME2(6)", "VARBINARY(MAX)",
                                                    "NVARCHAR(MAX)"};
  static constexpr std::string_view kDuckDb[] = {"TEXT", "BIGINT", "DOUBLE", "BOOLEAN",
                                                 "DATE", "TIMESTAMP", "BLOB", "JSON"};
  static constexpr std::string_view kOracle[] = {"NVARCHAR2(2000)", "NUMBER(38)", "BINARY_DOUBLE",
                                                 "NUMBER(1)", "DATE", "TIMESTAMP(6)", "BLOB",
                                                 "CLOB"};
  const auto i = static_cast<std::size_t>(type);
  switch (engine) {
    case Source::kMysql:
    case Source::kMariadb: return kMysql[i];
    case Source::kSqlite: return kSqlite[i];
    case Source::kSqlserver: return kSqlServer[i];
    case Source::kDuckdb: return kDuckDb[i];
    case Source::kOracle: return kOracle[i];
    case Source::kPostgres:
    case Source::kLibsql:
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDynamodb:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kElasticsearch:
    case Source::kOpensearch: return kPostgres[i];
  }
  return kPostgres[i];
}

bool words_booleans(Source engine) {
  return engine == Source::kPostgres || is_mysql(engine) || engine == Source::kDuckdb;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space, as the validation of a real default does before its digit test.
std::string_view trim(std::string_view s) {
  auto decode = [&](std::size_t i, std::size_t& n) -> char32_t {
    auto c = static_cast<unsigned char>(s[i]);
    n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if ((c >= 0x80 && c < 0xC0) || i + n > s.size()) n = 1;
    if (n == 1) return c;
    char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
  };
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = 0;
    if (!is_space(decode(b, n))) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = 0;
    if (!is_space(decode(start, n))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string text_literal(Source engine, std::string_view text) {
  if (is_mysql(engine)) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "CONVERT(X'";
    for (unsigned char c : text) {
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    out += "' USING utf8mb4)";
    return out;
  }
  if (engine == Source::kSqlserver || engine == Source::kOracle) return "N" + single_quoted(text);
  return single_quoted(text);
}

Result<std::string> joined_names(Source engine, const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto q = quote_schema_identifier(engine, names[i]);
    if (!q) return q;
    if (i) out += ", ";
    out += *q;
  }
  return out;
}

}  // namespace

Result<std::string> quote_schema_identifier(Source engine, std::string_view name) {
  return sql::quote_identifier(query_analysis::sql_dialect_for_source(engine), name);
}

Result<std::string> qualified_name_sql(Source engine, std::string_view schema, std::string_view name) {
  auto s = quote_schema_identifier(engine, schema);
  if (!s) return s;
  auto n = quote_schema_identifier(engine, name);
  if (!n) return n;
  return *s + "." + *n;
}

std::string schema_literal_sql(Source engine, const wire::SchemaLiteral& literal) {
  using Kind = wire::SchemaLiteral::Kind;
  switch (literal.kind) {
    case Kind::kNull: return "NULL";
    case Kind::kBoolean:
      if (words_booleans(engine)) return literal.boolean ? "TRUE" : "FALSE";
      return literal.boolean ? "1" : "0";
    case Kind::kInteger: return std::to_string(literal.integer);
    case Kind::kReal: return std::string(trim(literal.text));
    case Kind::kText: return text_literal(engine, literal.text);
  }
  return "NULL";
}

Result<std::string> column_definition_sql(Source engine, const wire::SchemaColumnSpec& column) {
  auto name = quote_schema_identifier(engine, column.name);
  if (!name) return name;
  std::string out = *name + " " + std::string(column_type(engine, column.data_type));
  const bool not_null = column.primary || !column.nullable;
  std::string default_clause;
  if (column.default_value) {
    std::string literal = schema_literal_sql(engine, *column.default_value);
    default_clause = is_mysql(engine) ? " DEFAULT (" + literal + ")" : " DEFAULT " + literal;
  }
  if (engine == Source::kOracle) {
    out += default_clause;
    if (not_null) out += " NOT NULL";
    if (column.data_type == SchemaDataType::kBoolean) out += " CHECK (" + *name + " IN (0,1))";
    if (column.data_type == SchemaDataType::kJson) out += " CHECK (" + *name + " IS JSON)";
    return out;
  }
  if (not_null) out += " NOT NULL";
  out += default_clause;
  return out;
}

Result<std::string> build_schema_change_sql(const wire::SchemaChangeRequest& request) {
  const Source engine = request.source;
  if (engine == Source::kDuckdb) {
    bool json = false;
    if (const auto* create = std::get_if<wire::CreateTable>(&request.operation)) {
      for (const auto& c : create->columns) json = json || c.data_type == SchemaDataType::kJson;
    } else if (const auto* add = std::get_if<wire::AddColumn>(&request.operation)) {
      json = add->column.data_type == SchemaDataType::kJson;
    }
    if (json) return fail(std::string(kDuckDbJson));
  }
  if (!request.table) {
    return fail(std::holds_alternative<wire::CreateTable>(request.operation) ? "Choose a table name."
                                                                             : "Choose a table.");
  }
  const std::string& table = *request.table;
  auto qualified = qualified_name_sql(engine, request.schema, table);
  if (!qualified) return qualified;

  return std::visit(
      [&](const auto& op) -> Result<std::string> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, wire::CreateTable>) {
          std::string items;
          std::vector<std::string> keys;
          for (const auto& c : op.columns) {
            auto def = column_definition_sql(engine, c);
            if (!def) return def;
            if (!items.empty()) items += ", ";
            items += *def;
            if (c.primary) keys.push_back(c.name);
          }
          if (!keys.empty()) {
            auto names = joined_names(engine, keys);
            if (!names) return names;
            items += ", PRIMARY KEY (" + *names + ")";
          }
          return "CREATE TABLE " + *qualified + " (" + items + ");";
        } else if constexpr (std::is_same_v<T, wire::AddColumn>) {
          auto def = column_definition_sql(engine, op.column);
          if (!def) return def;
          if (engine == Source::kSqlserver) return "ALTER TABLE " + *qualified + " ADD " + *def + ";";
          if (engine == Source::kOracle) return "ALTER TABLE " + *qualified + " ADD (" + *def + ");";
          return "ALTER TABLE " + *qualified + " ADD COLUMN " + *def + ";";
        } else if constexpr (std::is_same_v<T, wire::RenameColumn>) {
          if (engine == Source::kSqlserver) {
            auto from = quote_schema_identifier(engine, op.from);
            if (!from) return from;
            return "EXEC sys.sp_rename @objname=" + text_literal(engine, *qualified + "." + *from) +
                   ", @newname=" + text_literal(engine, op.to) + ", @objtype=N'COLUMN';";
          }
          auto from = quote_schema_identifier(engine, op.from);
          if (!from) return from;
          auto to = quote_schema_identifier(engine, op.to);
          if (!to) return to;
          return "ALTER TABLE " + *qualified + " RENAME COLUMN " + *from + " TO " + *to + ";";
        } else {
          Result<std::string> index_name = engine == Source::kOracle
                                               ? qualified_name_sql(engine, request.schema, op.name)
                                               : quote_schema_identifier(engine, op.name);
          if (!index_name) return index_name;
          Result<std::string> index_table =
              engine == Source::kSqlite ? quote_schema_identifier(engine, table) : qualified;
          if (!index_table) return index_table;
          auto columns = joined_names(engine, op.columns);
          if (!columns) return columns;
          return std::string("CREATE ") + (op.unique ? "UNIQUE " : "") + "INDEX " + *index_name +
                 " ON " + *index_table + " (" + *columns + ");";
        }
      },
      request.operation);
}

std::string schema_change_warning(Source engine) {
  switch (engine) {
    case Source::kPostgres:
      return "PostgreSQL runs this DDL inside one transaction; a lost connection during commit has "
             "an unknown outcome.";
    case Source::kSqlite:
      return "SQLite runs this DDL inside one transaction; a lost connection during commit has an "
             "unknown outcome.";
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kOracle:
      return "This engine commits DDL implicitly. The reviewed change runs once on a separate "
             "connection and cannot be rolled back.";
    case Source::kSqlserver:
      return "SQL Server runs this DDL inside one transaction; a lost connection during commit has "
             "an unknown outcome.";
    case Source::kDuckdb:
      return "DuckDB runs this DDL inside one transaction; a failed commit requires schema "
             "verification before retrying.";
    case Source::kLibsql:
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDynamodb:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kElasticsearch:
    case Source::kOpensearch: return {};
  }
  return {};
}

}  // namespace tessary::schema_changes
