// The rules of a browse request, checked in a fixed order before anything is touched.
#include <limits>

#include "runtime/uuid.hpp"
#include "table_browse/table_browse.hpp"
#include "wire/names.hpp"

namespace tessary::table_browse {

namespace {

constexpr std::size_t kMaxColumns = 256;
constexpr std::size_t kMaxFilters = 128;
constexpr std::size_t kMaxSorts = 64;
// Both byte bounds are inclusive: four values of 65536 bytes add up to exactly 262144 and pass,
// while one further byte in another filter is refused.
constexpr std::uint64_t kMaxValueBytes = 65536;
constexpr std::uint64_t kMaxValueTotal = 262144;

// The display names that the value sentences print.
constexpr std::string_view kOperatorDisplay[] = {"Eq",       "Ne",     "Lt",       "Lte", "Gt", "Gte",
                                                 "Contains", "IsNull", "IsNotNull"};

// Depends on the enum's declaration order: operators before kIsNull need a value, and kIsNull and
// those after it refuse one.
bool takes_value(wire::BrowseOperator op) { return op < wire::BrowseOperator::kIsNull; }

}  // namespace

// Stops at the first failure, going through columns, filters and then sorts. Duplicates and names
// absent from the table pass here, since only build_browse_plan knows the table.
Result<void> validate_browse_lists(const std::vector<std::string>& columns,
                                   const std::vector<wire::BrowseFilter>& filters,
                                   const std::vector<wire::BrowseSort>& sort) {
  if (columns.size() > kMaxColumns) return fail("Too many browse columns.");
  for (const auto& c : columns) {
    if (auto v = wire::validate_identifier(c, "column"); !v) return fail(v.error());
  }
  if (filters.size() > kMaxFilters) return fail("Too many browse filters.");
  std::uint64_t total = 0;
  bool overflow = false;
  for (const auto& f : filters) {
    if (auto v = wire::validate_identifier(f.column, "filter column"); !v) return fail(v.error());
    // The enum value is the index, so the display names must stay in the enum's order, with one
    // entry per operator.
    const std::string_view display = kOperatorDisplay[static_cast<std::size_t>(f.op)];
    // Presence decides, not length: a present but empty value satisfies Eq and is refused for
    // IsNull.
    if (f.value) {
      // The size is judged before the operator, so an oversized value is named as such.
      if (f.value->size() > kMaxValueBytes) return fail("A browse filter value exceeds its 64 KiB bound.");
      if (!takes_value(f.op)) return fail("The " + std::string(display) + " filter does not accept a value.");
      if (f.value->size() > std::numeric_limits<std::uint64_t>::max() - total) overflow = true;
      else total += f.value->size();
    } else if (takes_value(f.op)) {
      return fail("The " + std::string(display) + " filter requires a value.");
    }
  }
  // The sum is judged after the loop, so a fault in any single filter is reported ahead of the
  // aggregate bound.
  if (overflow) return fail("Browse filter values exceed their aggregate bound.");
  if (total > kMaxValueTotal) return fail("Browse filter values exceed their aggregate 256 KiB bound.");
  if (sort.size() > kMaxSorts) return fail("Too many browse sort columns.");
  for (const auto& s : sort) {
    if (auto v = wire::validate_identifier(s.column, "sort column"); !v) return fail(v.error());
  }
  return {};
}

// Must pass before planning, because build_browse_plan copies limit and offset into the plan
// unchecked. Looks only at the request itself, so a refusal costs no registration or query.
Result<void> validate_browse_request(const wire::BrowseRequest& r) {
  if (r.connection_id.empty() || r.connection_id.size() > 128) return fail("Invalid connection ID.");
  if (!runtime::is_uuid_text(r.query_id)) return fail("Invalid browse query ID.");
  if (auto v = wire::validate_identifier(r.schema, "schema"); !v) return fail(v.error());
  if (auto v = wire::validate_identifier(r.table, "table"); !v) return fail(v.error());
  if (auto v = validate_browse_lists(r.columns, r.filters, r.sort); !v) return v;
  // A limit of 0 is refused, while 1 and 1000 both pass.
  if (r.limit < 1 || r.limit > kMaxLimit) return fail("Browse limit must be between 1 and 1000.");
  // The bound itself is still accepted; only a larger offset fails.
  if (r.offset > kMaxOffset) return fail("Browse offset exceeds the bound of 1000000.");
  return {};
}

}  // namespace tessary::table_browse
