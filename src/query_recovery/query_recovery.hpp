// Query recovery: earlier versions of Query documents kept in the workspace table
// `query_recovery`, so that SQL can be brought back after a tab was changed or closed.
//
// Owns: the retention rules of the table (`prune_query_recovery`: 30 days, 100 rows, 10 rows per
// document, 16 MiB of payload, newest kept), the one-row reads the layout save uses, and the
// listing and clearing commands.
// Locks: the commands take the workspace connection lock for their whole run; the other
// operations run on a connection whose lock (and transaction) the caller already holds.
// Never: writes rows itself outside `insert_query_recovery` (called by the layout save), keeps
// a partial list (one unreadable payload fails the listing, and its pruning is rolled back).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "sqlite/sqlite.hpp"
#include "wire/requests.hpp"
#include "workspace/workspace.hpp"

namespace tessary::query_recovery {

inline constexpr std::string_view kRecoveryUnavailable =
    "Query recovery storage is unavailable. Your saved workspace has been preserved.";

// Retention bounds.
inline constexpr int64_t kMaxAgeMs = 2'592'000'000;  // 30 days
inline constexpr std::size_t kMaxRows = 100;
inline constexpr std::size_t kMaxRowsPerDocument = 10;
inline constexpr int64_t kMaxBytes = 16'777'216;

// One listed version, newest first.
struct QueryRecoveryEntry {
  int64_t id = 0;  // seq
  int64_t saved_at = 0;
  std::string reason;  // "checkpoint" or "closed"
  wire::Document document;
  friend bool operator==(const QueryRecoveryEntry&, const QueryRecoveryEntry&) = default;
};

// The first row of a statement without parameters: column 0 as text, column 1 as an optional
// integer. None when there is no row; a statement that expects parameters is refused.
sqlite::Expected<std::optional<std::pair<std::string, std::optional<int64_t>>>> query_recovery_row(
    sqlite::Database& db, std::string_view sql);

// Column 0 of the first row of a statement with exactly one parameter, bound to `text`, read as
// a boolean. None when there is no row; another parameter count is refused.
sqlite::Expected<std::optional<bool>> query_recovery_exists(sqlite::Database& db, std::string_view sql,
                                                            std::string_view text);

// Writes one version of a document, unless it is not a Query document or its SQL is blank
// (then nothing is written and the call succeeds). Fails with kRecoveryUnavailable.
Result<void> insert_query_recovery(sqlite::Database& db, const wire::Document& document,
                                   std::string_view reason, int64_t saved_at);

// Trims the table by the retention bounds; `now` in milliseconds since the Unix epoch. Runs on
// the caller's transaction. Fails with kRecoveryUnavailable.
Result<void> prune_query_recovery(sqlite::Database& db, int64_t now);

// The command bodies. The list prunes first (inside its own transaction) and answers the
// entries newest first; the clear deletes every row.
Result<std::vector<QueryRecoveryEntry>> query_recovery_list(workspace::WorkspaceStore& store);
Result<void> query_recovery_clear(workspace::WorkspaceStore& store);

// The JSON array of entries as the listing command answers it.
std::string write_query_recovery_entries(const std::vector<QueryRecoveryEntry>& entries);

}  // namespace tessary::query_recovery
