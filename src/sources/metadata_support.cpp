#include "sources/metadata_support.hpp"

#include <limits>
#include <map>

#include "runtime/race.hpp"
#include "sources/capabilities/metadata_reader.hpp"

namespace tessary::sources {

Result<void> charge_metadata_budget(std::uint64_t& budget, std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint64_t>::max() - budget ||
      budget + text.size() > kMetadataBudgetBytes) {
    return fail("Table metadata exceeded its bound.");
  }
  budget += text.size();
  return {};
}

Result<void> charge_metadata_budget(std::uint64_t& budget, const std::optional<std::string>& text) {
  if (!text) return {};
  return charge_metadata_budget(budget, std::string_view(*text));
}

Result<std::vector<wire::MetadataRelationship>> relationships_from_rows(const std::vector<wire::Row>& rows,
                                                                        const std::string& schema,
                                                                        const std::string& table,
                                                                        std::string_view columns_over,
                                                                        std::string_view keys_over) {
  static const wire::Cell kNone;
  auto cell = [](const wire::Row& row, size_t i) -> const wire::Cell& { return i < row.size() ? row[i] : kNone; };
  auto text = [&](const wire::Row& row, size_t i) { return cell(row, i).value_or(""); };
  std::map<std::string, wire::MetadataRelationship> relationships;
  for (const auto& row : rows) {
    const std::string key = text(row, 0);
    auto [it, fresh] = relationships.try_emplace(key);
    if (fresh) {
      it->second.name = key;
      it->second.from = {schema, table};
      it->second.to = {text(row, 1), text(row, 2)};
      it->second.on_update = cell(row, 5);
      it->second.on_delete = cell(row, 6);
    }
    if (it->second.columns.size() >= 128) return fail(std::string(columns_over));
    it->second.columns.push_back({text(row, 3), text(row, 4)});
  }
  if (relationships.size() > 256) return fail(std::string(keys_over));
  std::vector<wire::MetadataRelationship> list;
  list.reserve(relationships.size());
  for (auto& [name, r] : relationships) list.push_back(std::move(r));
  return list;
}

Result<wire::TableMetadata> race_metadata_read(const runtime::CancelWatcher& watcher,
                                               std::function<Result<wire::TableMetadata>()> read,
                                               std::function<void()> abandon) {
  auto out = runtime::race(std::move(read), &watcher, runtime::SteadyTime::max(), std::move(abandon));
  switch (out.end) {
    case runtime::RaceEnd::kFinished:
      if (out.threw || !out.value) return fail("Table metadata task interrupted.");
      return std::move(*out.value);
    case runtime::RaceEnd::kCancelled:
    case runtime::RaceEnd::kTimedOut:
      return fail(std::string(kMetadataCancelled));
  }
  return fail(std::string(kMetadataCancelled));
}

}  // namespace tessary::sources
