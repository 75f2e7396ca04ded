#include <type_traits>

#include "schema_changes/schema_changes.hpp"
#include "sources/connector.hpp"

namespace tessary::schema_changes {

namespace {

// Unicode White_Space, for the "only spaces" test of connectionId.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c >= 0x80 && c < 0xC0) n = 1;
    if (i + n > s.size()) return false;
    char32_t cp = n == 1 ? c : c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

Result<void> check_operation(const wire::SchemaChangeRequest& r) {
  return std::visit(
      [&](const auto& op) -> Result<void> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, wire::CreateTable>) {
          if (!r.table) return fail("Choose a table name for the new table.");
          if (auto s = wire::validate_schema_identifier(*r.table, "table"); !s) return s;
          return wire::validate_create_table_columns(op.columns);
        } else if constexpr (std::is_same_v<T, wire::AddColumn>) {
          if (!r.table) return fail(wire::missing_table_for_add_column_message());
          if (auto s = wire::validate_schema_identifier(*r.table, "table"); !s) return s;
          return wire::validate_add_column_spec(op.column, false);
        } else if constexpr (std::is_same_v<T, wire::RenameColumn>) {
          if (!r.table) return fail("Choose an existing table before renaming a column.");
          if (auto s = wire::validate_schema_identifier(*r.table, "table"); !s) return s;
          if (auto s = wire::validate_schema_identifier(op.from, "current column"); !s) return s;
          if (auto s = wire::validate_schema_identifier(op.to, "new column"); !s) return s;
          if (op.from == op.to) return fail("Choose a different name for the renamed column.");
          return {};
        } else {
          if (!r.table) return fail("Choose an existing table before creating an index.");
          if (auto s = wire::validate_schema_identifier(*r.table, "table"); !s) return s;
          if (auto s = wire::validate_schema_identifier(op.name, "index"); !s) return s;
          if (op.columns.empty() || op.columns.size() > 16) {
            return fail("Choose between 1 and 16 index columns.");
          }
          for (std::size_t i = 0; i < op.columns.size(); ++i) {
            if (auto s = wire::validate_schema_identifier(op.columns[i], "index column"); !s) return s;
            for (std::size_t j = 0; j < i; ++j) {
              if (op.columns[j] == op.columns[i]) return fail("Index columns must be unique.");
            }
          }
          return {};
        }
      },
      r.operation);
}

}  // namespace

Result<void> validate_schema_change_request(const wire::SchemaChangeRequest& request) {
  if (is_blank(request.connection_id)) {
    return fail("Connect a database before changing its schema.");
  }
  if (auto s = wire::validate_schema_identifier(request.schema, "schema"); !s) return s;
  if (const sources::ConnectorHandle connector = sources::connector_for(request.source);
      connector->schema_change) {
    if (auto s = connector->schema_change->validate_schema(request.schema); !s) return s;
  }
  return check_operation(request);
}

}  // namespace tessary::schema_changes
