// The DDL statements in their standard forms, the name tests and metadata comparison of the
// live checks, and the outcomes, shared by the engines' schema changes.
#include "sources/schema_change_support.hpp"

#include <algorithm>
#include <type_traits>

#include "sql/quote.hpp"
#include "wire/names.hpp"

namespace tessary::sources {

namespace {

// ASCII letters match without regard to case; every other byte, and the length, exactly.
bool same_name_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// An empty column list answers false. "ID" matches a column "id", but "É" does not match "é",
// since only A to Z are folded.
bool has_column_named(const std::vector<wire::MetadataColumn>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const wire::MetadataColumn& c) { return same_name_ascii_ci(c.name, name); });
}

bool any_column_missing(const std::vector<std::string>& names,
                        const std::vector<wire::MetadataColumn>& columns) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return !has_column_named(columns, n); });
}

// "Idx" and "idx" are two names here and one name to has_index_named. Either test fits the
// `index_named` parameter of check_request_against_metadata, so the caller picks the rule that
// index names follow.
bool has_index_named_exactly(const std::vector<wire::MetadataIndex>& indexes, std::string_view name) {
  return std::any_of(indexes.begin(), indexes.end(),
                     [&](const wire::MetadataIndex& i) { return i.name == name; });
}

bool has_index_named(const std::vector<wire::MetadataIndex>& indexes, std::string_view name) {
  return std::any_of(indexes.begin(), indexes.end(),
                     [&](const wire::MetadataIndex& i) { return same_name_ascii_ci(i.name, name); });
}

// Tests a request against the table's current metadata and stops at the first conflict. It handles
// AddColumn, RenameColumn and CreateIndex; a CreateTable must not be passed, because the std::get
// of the index operation would throw std::bad_variant_access.
Result<void> check_request_against_metadata(const wire::SchemaChangeRequest& request,
                                            const wire::TableMetadata& metadata,
                                            std::string_view columns_unavailable,
                                            std::string_view names_changed,
                                            IndexNameTest index_named) {
  // This has to come before std::get<0>, which throws when the content holds another alternative.
  // Without columns no operation can be judged, so the request is refused.
  if (!metadata.columns.is_available()) return fail(std::string(columns_unavailable));
  const auto& columns = std::get<0>(metadata.columns.content);
  if (const auto* add = std::get_if<wire::AddColumn>(&request.operation)) {
    if (has_column_named(columns, add->column.name)) return fail("That column already exists.");
    return {};
  }
  if (const auto* rename = std::get_if<wire::RenameColumn>(&request.operation)) {
    // The old name must still be there and the new one must be free. Because letter case is
    // ignored, a rename from "id" to "ID" finds "id" as the taken name and is refused.
    if (!has_column_named(columns, rename->from) || has_column_named(columns, rename->to)) {
      return fail(std::string(names_changed));
    }
    return {};
  }
  const auto& index = std::get<wire::CreateIndex>(request.operation);
  if (any_column_missing(index.columns, columns)) return fail("An index column no longer exists.");
  // Unlike missing columns, missing index metadata is no refusal: the duplicate test is skipped
  // and the request passes.
  if (metadata.indexes.is_available() &&
      index_named(std::get<0>(metadata.indexes.content), index.name)) {
    return fail("That index already exists.");
  }
  return {};
}

std::string index_column_gone(std::string_view column) {
  return "The index column " + wire::quoted_name(column) +
         " no longer exists. Refresh the table before retrying.";
}

// Keeps two failures apart: when same_connection() cannot answer, its own error is passed on; when
// it answers false, the sentence is kConnectionChanged.
Result<void> connection_unchanged(const SchemaChangeWork& work) {
  auto same = work.same_connection();
  if (!same) return fail(same.error());
  if (!*same) return fail(std::string(kConnectionChanged));
  return {};
}

wire::SchemaChangeOutcome schema_change_failed(std::string message) {
  return {wire::SchemaChangeStatus::kFailed, std::move(message)};
}
wire::SchemaChangeOutcome schema_change_unknown(std::string message) {
  return {wire::SchemaChangeStatus::kUnknown, std::move(message)};
}
wire::SchemaChangeOutcome schema_change_applied(std::optional<std::string> message) {
  return {wire::SchemaChangeStatus::kApplied, std::move(message)};
}

// ---- DDL text -----------------------------------------------------------------------------------

namespace {

// The code points with the Unicode White_Space property. Zero-width characters such as U+200B and
// U+FEFF are not among them, so trim leaves them in place.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space, as the validation of a real default does before its digit test.
std::string_view trim(std::string_view s) {
  // Reads the code point at `i` and sets `n` to its length in bytes. The bytes E2 80 83 give 2,
  // then 0x80, then 0x2003, an em space. A sequence cut off by the end of the text counts as one
  // byte, so no read passes the end.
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
  // Going backwards, the start of the last character must be found before it can be decoded. In
  // "1.5" followed by C2 A0, `start` moves from 4 to 3, the pair decodes to U+00A0 and `e` becomes
  // 3. The bound `b` keeps the loop out of what the front loop removed; a text of white space
  // alone ends empty.
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t n = 0;
    if (!is_space(decode(start, n))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace

Result<std::string> StandardSchemaChange::quoted(std::string_view name) const {
  return sql::quote_identifier(dialect_, name);
}

// Quotes each part separately and joins them with a bare dot, so a dot inside a name stays within
// its quotes. The first part that cannot be quoted ends the call with its error.
Result<std::string> StandardSchemaChange::qualified(std::string_view schema,
                                                    std::string_view name) const {
  auto s = quoted(schema);
  if (!s) return s;
  auto n = quoted(name);
  if (!n) return n;
  return *s + "." + *n;
}

// The enumerator's numeric value is the index, with no bounds check: ddl_types() must have an
// entry for each SchemaDataType, in the same order.
std::string_view StandardSchemaChange::column_type(wire::SchemaDataType type) const {
  return ddl_types()[static_cast<std::size_t>(type)];
}

// Keeps the order of `names`, which is the column order of the key or index. An empty list gives
// an empty string, so ddl leaves out the PRIMARY KEY clause itself when there are no keys.
Result<std::string> StandardSchemaChange::joined_names(
    const std::vector<std::string>& names) const {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto q = quoted(names[i]);
    if (!q) return q;
    if (i) out += ", ";
    out += *q;
  }
  return out;
}

// Accepts every request. ddl asks this first, so a refusal here comes before the test for a table
// name and before any text is built.
Result<void> StandardSchemaChange::check_request(const wire::SchemaChangeRequest&) const {
  return {};
}

Result<std::string> StandardSchemaChange::text_literal(std::string_view text) const {
  return sql::quote_literal(dialect_, text);
}

std::string StandardSchemaChange::boolean_literal(bool value) const {
  if (texts_.booleans == BooleanLiterals::kWords) return value ? "TRUE" : "FALSE";
  return value ? "1" : "0";
}

Result<std::string> StandardSchemaChange::literal(const wire::SchemaLiteral& literal) const {
  using Kind = wire::SchemaLiteral::Kind;
  switch (literal.kind) {
    case Kind::kNull: return std::string("NULL");
    case Kind::kBoolean: return boolean_literal(literal.boolean);
    case Kind::kInteger: return std::to_string(literal.integer);
    // The number goes into the statement as written, without quotes and without passing through a
    // double, so no digits are lost. Nothing here tests that it is a number; that must have
    // happened before.
    case Kind::kReal: return std::string(trim(literal.text));
    case Kind::kText: return text_literal(literal.text);
  }
  return std::string("NULL");
}

// Starts with a space because column_definition appends it directly after the type or NOT NULL.
// `literal` is already SQL text and is not quoted again.
std::string StandardSchemaChange::default_clause(const std::string& literal) const {
  return " DEFAULT " + literal;
}

Result<std::string> StandardSchemaChange::column_definition(
    const wire::SchemaColumnSpec& column) const {
  auto name = quoted(column.name);
  if (!name) return name;
  std::string out = *name + " " + std::string(column_type(column.data_type));
  // A primary column gets NOT NULL even when its spec says nullable. The clauses follow in a fixed
  // order: a primary column with default 0 ends in " NOT NULL DEFAULT 0".
  if (column.primary || !column.nullable) out += " NOT NULL";
  if (column.default_value) {
    auto value = literal(*column.default_value);
    if (!value) return value;
    out += default_clause(*value);
  }
  return out;
}

// `table` and `definition` arrive as finished SQL from qualified and column_definition; quoting
// them again here would break them.
std::string StandardSchemaChange::add_column(const std::string& table,
                                             const std::string& definition) const {
  return "ALTER TABLE " + table + " ADD COLUMN " + definition + ";";
}

Result<std::string> StandardSchemaChange::rename_column(const std::string& table,
                                                        const wire::RenameColumn& rename) const {
  auto from = quoted(rename.from);
  if (!from) return from;
  auto to = quoted(rename.to);
  if (!to) return to;
  return "ALTER TABLE " + table + " RENAME COLUMN " + *from + " TO " + *to + ";";
}

Result<std::string> StandardSchemaChange::index_name(const wire::SchemaChangeRequest&,
                                                     const wire::CreateIndex& index) const {
  return quoted(index.name);
}

// Answers the qualified table name that ddl built, which then follows ON in CREATE INDEX.
Result<std::string> StandardSchemaChange::index_table(const wire::SchemaChangeRequest&,
                                                      const std::string& table) const {
  return table;
}

// Builds one statement, ending in a semicolon, or returns the first error met on the way. Names
// and literals pass through the quoting helpers before they are joined, so a failed quote never
// leaves a partial statement.
Result<std::string> StandardSchemaChange::ddl(const wire::SchemaChangeRequest& request) const {
  if (auto refused = check_request(request); !refused) return fail(refused.error());
  if (!request.table) {
    const bool create = std::holds_alternative<wire::CreateTable>(request.operation);
    return fail(create ? "Choose a table name." : "Choose a table.");
  }
  auto table = qualified(request.schema, *request.table);
  if (!table) return table;

  return std::visit(
      [&](const auto& op) -> Result<std::string> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, wire::CreateTable>) {
          std::string items;
          std::vector<std::string> keys;
          for (const auto& c : op.columns) {
            auto def = column_definition(c);
            if (!def) return def;
            if (!items.empty()) items += ", ";
            items += *def;
            if (c.primary) keys.push_back(c.name);
          }
          // The key is one clause at table level, so several primary columns form a single
          // composite key. With a and b both primary, the list ends in ", PRIMARY KEY (a, b)",
          // each name in its quoted form.
          if (!keys.empty()) {
            auto names = joined_names(keys);
            if (!names) return names;
            items += ", PRIMARY KEY (" + *names + ")";
          }
          return "CREATE TABLE " + *table + " (" + items + ");";
        } else if constexpr (std::is_same_v<T, wire::AddColumn>) {
          auto def = column_definition(op.column);
          if (!def) return def;
          return add_column(*table, *def);
        } else if constexpr (std::is_same_v<T, wire::RenameColumn>) {
          return rename_column(*table, op);
        } else {
          // This branch takes whatever the tests above left, which has to be CreateIndex: another
          // operation type added to the variant would fail to compile at index_name until it gets
          // a branch of its own.
          auto name = index_name(request, op);
          if (!name) return name;
          auto on = index_table(request, *table);
          if (!on) return on;
          auto columns = joined_names(op.columns);
          if (!columns) return columns;
          return std::string("CREATE ") + (op.unique ? "UNIQUE " : "") + "INDEX " + *name + " ON " +
                 *on + " (" + *columns + ");";
        }
      },
      request.operation);
}

}  // namespace tessary::sources
