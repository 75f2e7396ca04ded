// Saved table views: named browse settings per (saved connection, source, database, table), one
// row each in the workspace table `table_views`.
//
// Owns: the rows of `table_views`, their rules (name, binding, settings), their JSON and the
// decoding of a stored row, which applies every rule again: a damaged row is refused, never
// shown, repaired or rewritten.
// Limits: 100 views per table and 1,000 in all when one is created; a list answers at most 100;
// each state's JSON at most 384 KiB.
// Locks: the workspace store's connection lock, held by listing and saving from the
// saved-connection check to the read-back (so the name check, the caps and the write of one save
// never interleave with another) and by a deletion for its one statement. Checks that need no
// storage run before the lock is taken. No SQL transaction: every write is one statement.
// Versions: created at 1, raised by each update; an update or deletion names the version it last
// read and fails when it moved.
// Blocks: the store operations block; the command bodies run them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "wire/requests.hpp"
#include "workspace/workspace.hpp"

namespace tessary::table_views {

inline constexpr std::string_view kStorageUnavailable = "Saved table view storage is unavailable.";
inline constexpr std::uint64_t kMaxStateBytes = 393216;

struct SavedTableView {
  std::string id;
  std::string name;
  wire::TableViewBinding binding;
  wire::TableViewState state;
  std::int64_t version = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const SavedTableView&, const SavedTableView&) = default;
};

// ---- Rules and records ------------------------------------------------------------------------

Result<void> validate_table_view_name(std::string_view name);
Result<void> validate_table_view_binding(const wire::TableViewBinding& binding);
// `label` is "selected", "hidden" or "pinned".
Result<void> check_view_column_list(const std::vector<std::string>& names, std::string_view label);
// The state rules, then its compact JSON (at most 384 KiB).
Result<std::string> encode_table_view_state(const wire::TableViewState& state);
// The lower-case form of a name (full mappings, a capital sigma at the end of a word final).
std::string table_view_name_key(std::string_view name);

// A stored row's decoding error: the message and the index of the column it concerns.
struct RowDecodeError {
  std::string message;
  int column = 0;
};
// The ten columns of the view query: id, name, saved_connection_id, source, database_name,
// table_name, version, state, created_at, updated_at.
std::expected<SavedTableView, RowDecodeError> read_saved_table_view_row(const sqlite::Statement& row);

std::string saved_table_view_json(const SavedTableView& view);
std::string saved_table_views_json(const std::vector<SavedTableView>& views);

// ---- Store operations -------------------------------------------------------------------------

Result<std::vector<SavedTableView>> list_table_view_rows(workspace::WorkspaceStore& store,
                                                         const wire::TableViewBinding& binding);
Result<SavedTableView> save_table_view_row(workspace::WorkspaceStore& store,
                                           const wire::SaveTableView& input);
Result<void> delete_table_view_row(workspace::WorkspaceStore& store, std::string_view id,
                                   std::int64_t expected_version);

// Command bodies: the operation on the blocking pool ("Saved table view task interrupted." when
// the work is lost).
Result<std::vector<SavedTableView>> list_table_views(const workspace::StoreRef& store,
                                                     const wire::TableViewBinding& binding);
Result<SavedTableView> save_table_view(const workspace::StoreRef& store, const wire::SaveTableView& input);
Result<void> delete_table_view(const workspace::StoreRef& store, const std::string& id,
                               std::int64_t expected_version);

}  // namespace tessary::table_views
