/*
 * Turns the table list in a model's answer into the final list of table IDs, or refuses it with a
 * sentence for the user. read_selection judges only the shape of the answer;
 * validate_schema_selection then applies the limits, checks each ID against the captured rows and
 * adds the required tables.
 */
#include <algorithm>
#include <unordered_set>

#include "ai_context/ai_context.hpp"

namespace tessary::ai_context {

namespace {

// Limits the model's own choice, before required tables are added.
constexpr std::size_t kMaxChosenTables = 8;
// Limits the merged list: 32 tables pass, 33 fail.
constexpr std::size_t kMaxSelectedTables = 32;

// {"tables": [text...]} with no other key, or [[text...]]: the model's table list.
std::optional<std::vector<std::string>> read_selection(const wire::Value& answer) {
  const wire::Value* list = nullptr;
  if (answer.is_object()) {
    // An extra key next to "tables" rejects the whole answer, so unexpected content is not
    // silently dropped.
    if (answer.members().size() != 1 || answer.members()[0].key != "tables") return std::nullopt;
    list = &answer.members()[0].value;
  } else if (answer.is_array()) {
    // The outer array must hold just the list: [["a","b"]] is accepted, while ["a","b"] fails here
    // and ["a"] fails at the array test below.
    if (answer.items().size() != 1) return std::nullopt;
    list = &answer.items()[0];
  } else {
    return std::nullopt;
  }
  if (!list->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->items().size());
  for (const auto& item : list->items()) {
    // One entry that is not text voids the list; nothing is skipped or converted.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

// The result holds the model's tables in their order, followed by required ones not yet present:
// chosen a, b with required b, c gives a, b, c.
Result<std::vector<std::string>> validate_schema_selection(const wire::Value& answer,
                                                           const std::vector<CatalogRow>& rows,
                                                           const std::vector<std::string>& required) {
  auto chosen = read_selection(answer);
  if (!chosen) return fail("Schema selection did not return the required table list.");
  if (chosen->empty() || chosen->size() > kMaxChosenTables) {
    return fail(
        "Schema selection must choose between one and eight tables. Mention the relevant tables to narrow this "
        "request.");
  }
  const std::vector<std::string> catalog = distinct_table_ids(rows);
  // A repeat within the model's answer is an error, whereas an overlap with the required tables is
  // merged by take.
  if (std::unordered_set<std::string>(chosen->begin(), chosen->end()).size() < chosen->size()) {
    return fail("Schema selection contains duplicate table IDs.");
  }
  std::vector<std::string> out;
  auto take = [&](const std::string& id) -> Result<void> {
    // IDs are compared exactly, including case. Required IDs pass through the same test, so one
    // that is absent from the captured rows fails the whole selection.
    if (std::find(catalog.begin(), catalog.end(), id) == catalog.end()) {
      return fail("Schema selection referenced a table outside the captured catalog. Refresh or clarify the tables.");
    }
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    return {};
  };
  for (const auto& id : *chosen) {
    if (auto r = take(id); !r) return fail(r.error());
  }
  for (const auto& id : required) {
    if (auto r = take(id); !r) return fail(r.error());
  }
  if (out.size() > kMaxSelectedTables) return fail("Selected tables exceed the focused context limit. Mention fewer tables.");
  return out;
}

}  // namespace tessary::ai_context
