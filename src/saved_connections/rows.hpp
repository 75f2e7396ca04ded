// Row helpers shared by the saved connection operations; callers hold the connection lock.
#pragma once

#include "saved_connections/saved_connections.hpp"
#include "sqlite/sqlite.hpp"

namespace tessary::saved_connections::detail {

inline std::unexpected<std::string> error(std::string_view s) { return fail(std::string(s)); }
inline std::unexpected<std::string> storage_error() { return error(workspace::kStorageUnavailable); }

// "SELECT config FROM connections WHERE id=?1"; `invalid` is the sentence for a record that does
// not read.
Result<SavedConnection> read_row(sqlite::Database& db, std::string_view id,
                                 std::string_view invalid = kMetadataInvalid);
// "UPDATE connections SET config=?2 WHERE id=?1".
Result<void> write_row(sqlite::Database& db, const SavedConnection& record);
// Whether the canonical path is a registered file snapshot.
Result<bool> is_snapshot(sqlite::Database& db, std::string_view canonical_path);
// Non-blank after trimming, at most 100 characters before it.
Result<void> check_name(std::string_view name);
std::string trimmed_name(std::string_view name);
// The store's vault, or the storage sentence when it was opened without one.
Result<CredentialVault*> vault_of(WorkspaceStore& store);

}  // namespace tessary::saved_connections::detail
