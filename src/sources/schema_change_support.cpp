#include <algorithm>

#include "schema_changes/engine_table.hpp"

namespace tessary::schema_changes {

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

bool has_column_named(const std::vector<wire::MetadataColumn>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const wire::MetadataColumn& c) { return same_name_ascii_ci(c.name, name); });
}

bool any_column_missing(const std::vector<std::string>& names,
                        const std::vector<wire::MetadataColumn>& columns) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return !has_column_named(columns, n); });
}

bool has_index_named_exactly(const std::vector<wire::MetadataIndex>& indexes, std::string_view name) {
  return std::any_of(indexes.begin(), indexes.end(),
                     [&](const wire::MetadataIndex& i) { return i.name == name; });
}

bool has_index_named(const std::vector<wire::MetadataIndex>& indexes, std::string_view name) {
  return std::any_of(indexes.begin(), indexes.end(),
                     [&](const wire::MetadataIndex& i) { return same_name_ascii_ci(i.name, name); });
}

Result<void> check_request_against_metadata(const wire::SchemaChangeRequest& request,
                                            const wire::TableMetadata& metadata,
                                            std::string_view columns_unavailable,
                                            std::string_view names_changed,
                                            IndexNameTest index_named) {
  if (!metadata.columns.is_available()) return fail(std::string(columns_unavailable));
  const auto& columns = std::get<0>(metadata.columns.content);
  if (const auto* add = std::get_if<wire::AddColumn>(&request.operation)) {
    if (has_column_named(columns, add->column.name)) return fail("That column already exists.");
    return {};
  }
  if (const auto* rename = std::get_if<wire::RenameColumn>(&request.operation)) {
    if (!has_column_named(columns, rename->from) || has_column_named(columns, rename->to)) {
      return fail(std::string(names_changed));
    }
    return {};
  }
  const auto& index = std::get<wire::CreateIndex>(request.operation);
  if (any_column_missing(index.columns, columns)) return fail("An index column no longer exists.");
  if (metadata.indexes.is_available() &&
      index_named(std::get<0>(metadata.indexes.content), index.name)) {
    return fail("That index already exists.");
  }
  return {};
}

}  // namespace tessary::schema_changes
