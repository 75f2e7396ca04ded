// Building blocks of staged-edit requests for the engine tests, and an apply's outcome as the
// text the tests compare.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "table_edits/table_edits.hpp"

namespace tessary::testing::edits {

// A row of named cells; nullopt is SQL NULL.
inline wire::RowValues row(std::initializer_list<std::pair<std::string, std::optional<std::string>>> cells) {
  wire::RowValues r;
  for (const auto& [k, v] : cells) r.entries.push_back({k, v ? wire::Value::string(*v) : wire::Value()});
  return r;
}

inline wire::TableEditChange change(wire::TableEditKind kind, std::optional<wire::RowValues> original,
                                    wire::RowValues values) {
  return {kind, std::move(original), std::move(values)};
}

// A confirmed apply of `changes` to schema.table of connection `id`.
inline wire::TableEditApplyRequest apply_request(const std::string& id, const std::string& schema,
                                                 const std::string& table,
                                                 std::vector<wire::TableEditChange> changes) {
  wire::TableEditApplyRequest r;
  r.connection_id = id;
  r.schema = schema;
  r.table = table;
  r.changes = std::move(changes);
  r.confirmed = true;
  return r;
}

// The outcome's JSON, or "error: " and the sentence.
inline std::string outcome(const Result<table_edits::EditOutcome>& o) {
  return o ? table_edits::edit_outcome_to_json(*o) : "error: " + o.error();
}

}  // namespace tessary::testing::edits
