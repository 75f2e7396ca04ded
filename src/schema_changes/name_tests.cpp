// Name tests of the live checks: ASCII letters compare without regard to case, every other byte
// exactly, and only names of the same byte length can match.
#include "schema_changes/engine_table.hpp"

namespace tessary::schema_changes {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool has_column_named(const std::vector<wire::MetadataColumn>& columns, std::string_view name) {
  for (const auto& c : columns) {
    if (same_name(c.name, name)) return true;
  }
  return false;
}

bool any_column_missing(const std::vector<std::string>& names,
                        const std::vector<wire::MetadataColumn>& columns) {
  for (const auto& n : names) {
    if (!has_column_named(columns, n)) return true;
  }
  return false;
}

bool has_index_named(const std::vector<wire::MetadataIndex>& indexes, std::string_view name) {
  for (const auto& i : indexes) {
    if (same_name(i.name, name)) return true;
  }
  return false;
}

}  // namespace tessary::schema_changes
