#include "memory_connector/memory_tables.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "sources/browse_support.hpp"
#include "sources/metadata_support.hpp"
#include "sources/schema_change_support.hpp"

namespace tessary::testing {

namespace {

constexpr std::string_view kSchema = "main";
constexpr std::string_view kTable = "people";

struct MemoryColumn {
  std::string_view name;
  std::string_view type;
  bool nullable;
};
constexpr MemoryColumn kColumns[] = {{"id", "integer", false}, {"name", "text", true}};
const std::vector<wire::Row>& rows() {
  static const std::vector<wire::Row> kRows = {{"1", "Ada"}, {"2", "Grace"}};
  return kRows;
}

bool is_people(std::string_view schema, std::string_view table) {
  return schema == kSchema && table == kTable;
}

std::optional<std::size_t> column_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    if (kColumns[i].name == name) return i;
  }
  return std::nullopt;
}

bool matches(const wire::Cell& cell, const sources::PlanFilter& f) {
  using Op = wire::BrowseOperator;
  if (f.op == Op::kIsNull) return !cell;
  if (f.op == Op::kIsNotNull) return cell.has_value();
  if (!cell || !f.value) return false;
  const std::string& a = *cell;
  const std::string& b = *f.value;
  switch (f.op) {
    case Op::kEq: return a == b;
    case Op::kNe: return a != b;
    case Op::kLt: return a < b;
    case Op::kLte: return a <= b;
    case Op::kGt: return a > b;
    case Op::kGte: return a >= b;
    case Op::kContains: return a.find(b) != std::string::npos;
    case Op::kIsNull:
    case Op::kIsNotNull: break;
  }
  return false;
}

class MemoryBrowse final : public sources::BrowseEngine {
 public:
  Result<sources::BrowseResponse> browse(const sources::BrowseRead& read) const override {
    const sources::BrowsePlan& plan = read.plan;
    const runtime::SteadyTime start = runtime::steady_now();
    if (!is_people(plan.schema, plan.table)) return fail("The memory connector has no such table.");
    std::vector<wire::Row> kept;
    for (const auto& row : rows()) {
      bool keep = true;
      for (const auto& f : plan.filters) {
        auto i = column_index(f.column);
        keep = keep && i && matches(row[*i], f);
      }
      if (keep) kept.push_back(row);
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const wire::Row& a, const wire::Row& b) {
      for (const auto& s : plan.order) {
        const std::size_t i = column_index(s.column).value_or(0);
        if (a[i] == b[i]) continue;
        const bool less = a[i] < b[i];
        return s.direction == wire::BrowseDirection::kAsc ? less : !less;
      }
      return false;
    });
    sources::BrowsePage page = sources::start_browse_page(plan, start);
    bool more = false;
    bool bounded = false;
    for (std::size_t r = plan.offset; r < kept.size(); ++r) {
      if (page.result.rows.size() >= plan.limit) {
        more = true;
        break;
      }
      wire::Row cells;
      for (const auto& c : plan.columns) cells.push_back(kept[r][column_index(c.name).value_or(0)]);
      auto pushed = sources::push_browse_row(page, std::move(cells));
      if (!pushed) return fail(pushed.error());
      if (*pushed == sources::PushOutcome::kStop) {
        bounded = true;
        break;
      }
    }
    std::optional<std::string> total;
    if (plan.count) total = std::to_string(kept.size());
    sources::finish_browse_page(plan, page, more, bounded, std::move(total), "memory: main.people",
                                start);
    return sources::browse_response(plan, std::move(page));
  }
};

class MemoryMetadata final : public sources::MetadataReader {
 public:
  Result<wire::TableMetadata> read(const sources::MetadataRead& read) const override {
    if (!is_people(read.schema, read.table)) return fail(std::string(sources::kMetadataStale));
    wire::TableMetadata m;
    m.source = read.input.source;
    m.schema = read.schema;
    m.table = read.table;
    m.object_kind = wire::Section<std::string>::available("table");
    std::vector<wire::MetadataColumn> columns;
    for (const auto& c : kColumns) {
      wire::MetadataColumn column;
      column.name = std::string(c.name);
      column.data_type = std::string(c.type);
      column.nullable = c.nullable;
      columns.push_back(std::move(column));
    }
    m.columns = wire::Section<std::vector<wire::MetadataColumn>>::available(std::move(columns));
    m.constraints = wire::Section<std::vector<wire::MetadataConstraint>>::available(
        {wire::MetadataConstraint{"people_pkey", wire::ConstraintKind::kPrimary, {"id"},
                                  std::nullopt}});
    m.indexes = wire::Section<std::vector<wire::MetadataIndex>>::available({});
    m.relationships = wire::Section<std::vector<wire::MetadataRelationship>>::available({});
    m.ddl = wire::Section<std::string>::unavailable("The memory connector keeps no DDL.");
    return m;
  }
};

class MemorySchemaChange final : public sources::StandardSchemaChange {
 public:
  // The standard names; no schema compare, since no DDL ever runs here.
  MemorySchemaChange()
      : StandardSchemaChange(sql::Dialect::Generic,
                             {.ddl_types = {"TEXT", "INTEGER", "REAL", "BOOLEAN", "DATE", "TIMESTAMP", "BLOB", "JSON"},
                              .type_labels = sources::kStandardTypeLabels,
                              .warning = "The memory connector previews this DDL but never runs it."}) {}
  Result<void> recheck(const sources::SchemaChangeWork& work) const override {
    const wire::SchemaChangeRequest& r = work.request;
    const bool people = r.table && is_people(r.schema, *r.table);
    if (std::holds_alternative<wire::CreateTable>(r.operation)) {
      if (people) return fail(std::string(sources::kTableNameTaken));
      return {};
    }
    if (!people) return fail(std::string(sources::kTableGone));
    wire::TableMetadata metadata;
    std::vector<wire::MetadataColumn> columns;
    for (const auto& c : kColumns) {
      wire::MetadataColumn column;
      column.name = std::string(c.name);
      columns.push_back(std::move(column));
    }
    metadata.columns =
        wire::Section<std::vector<wire::MetadataColumn>>::available(std::move(columns));
    metadata.indexes = wire::Section<std::vector<wire::MetadataIndex>>::available({});
    return sources::check_request_against_metadata(r, metadata, "Column metadata is unavailable.",
                                                   "The column names changed.",
                                                   sources::has_index_named_exactly);
  }
  wire::SchemaChangeOutcome apply(const sources::SchemaChangeWork&) const override {
    return sources::schema_change_failed("The memory connector only reads.");
  }
};

}  // namespace

std::shared_ptr<const sources::BrowseEngine> memory_browse() {
  return std::make_shared<const MemoryBrowse>();
}
std::shared_ptr<const sources::MetadataReader> memory_metadata() {
  return std::make_shared<const MemoryMetadata>();
}
std::shared_ptr<const sources::SchemaChangeEngine> memory_schema_change() {
  return std::make_shared<const MemorySchemaChange>();
}

}  // namespace tessary::testing
