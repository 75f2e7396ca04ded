// Saved queries: named SQL texts kept in the workspace database, at most 100.
//
// Owns: the rows of `saved_queries`; their checks (name, SQL, label, version) and the limit.
// Locks: the workspace store's connection lock, held for each whole operation, so the count
// against the limit and the insert of one save cannot interleave with another save.
// Never: updates or deletes a row whose version moved since the caller read it (optimistic
// concurrency: the caller sends the version back and a stale one is refused).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "wire/requests.hpp"
#include "workspace/workspace.hpp"

namespace tessary::saved_queries {

inline constexpr std::string_view kStorageUnavailable = "Saved query storage is unavailable.";

// The input of a save: no id for a new query; id and the version last read for an update.
using SaveQuery = wire::SaveQuery;

// One stored query.
struct SavedQuery {
  std::string id;
  std::string name;
  std::string sql;
  std::optional<std::string> connection_label;
  std::optional<wire::Source> source;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t version = 0;
  friend bool operator==(const SavedQuery&, const SavedQuery&) = default;
};

// Most recently saved first, ties by id.
Result<std::vector<SavedQuery>> read_saved_queries(workspace::WorkspaceStore& store);
Result<SavedQuery> get_saved_query(workspace::WorkspaceStore& store, std::string_view id);
Result<SavedQuery> save_saved_query(workspace::WorkspaceStore& store, const SaveQuery& input);
Result<void> delete_saved_query(workspace::WorkspaceStore& store, std::string_view id,
                                int64_t expected_version);
Result<int64_t> count_saved_queries(workspace::WorkspaceStore& store);
bool is_invalid_connection_label(std::string_view label);
// A look at a save's exact JSON text before it is decoded: a name or SQL whose text alone is far
// beyond what its rule allows gets that rule's sentence, without a copy of it being made.
std::optional<std::string> check_save_query_text(std::string_view raw_input);

// Command bodies: the operation on the blocking pool ("Saved query task interrupted." when the
// work is lost).
Result<std::vector<SavedQuery>> saved_queries_list(const workspace::StoreRef& store);
Result<SavedQuery> saved_query_save(const workspace::StoreRef& store, const SaveQuery& input);
Result<void> saved_query_delete(const workspace::StoreRef& store, const std::string& id,
                                int64_t expected_version);

}  // namespace tessary::saved_queries

namespace tessary::wire {
// Written as the reply object of the saved-query commands, every key present.
TESSARY_WIRE_RECORD(saved_queries::SavedQuery);
}  // namespace tessary::wire
