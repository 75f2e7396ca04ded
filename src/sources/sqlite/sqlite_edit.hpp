// The SQLite edit engine (the EditEngine slot of kSqlite) and the pieces of it that tests use
// directly: the type class rule and the apply worker.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "sources/capabilities/edit_engine.hpp"
#include "wire/connection.hpp"
#include "wire/requests.hpp"

namespace tessary::engines::sqlite {

// Plain double-quoted names and "?" markers; keys and rows compared with IS.
inline constexpr sources::EditStatementForm kEditForm{sql::Dialect::Generic, sources::EditMatch::kIs,
                                                      sources::EditEmptyInsert::kDefaultValues, false};

// The slot of this engine's descriptor.
std::shared_ptr<const sources::EditEngine> edit_engine();

// The class a declared column type gives its values, by SQLite's own affinity rule; kNone for a
// blob, an empty type or one the rule leaves without a class.
sources::TypeAffinity sqlite_type_class(std::string_view declared_type);

// The apply worker: opens its own writable connection, takes the write lock, reads the context,
// validates the batch and then asks `proceed` (when given) before it touches a row; a false
// answer rolls back. Stops at its next check once `cancel` is set or its 15 seconds are spent.
// A sentence only when no transaction began.
Result<sources::EditOutcome> apply_sqlite_table_edits(const wire::ConnectionInput& input,
                                                      const wire::TableEditApplyRequest& request,
                                                      const std::function<bool()>& proceed,
                                                      const std::shared_ptr<std::atomic<bool>>& cancel);

namespace test_hooks {
// Runs on the apply worker after its last expiry check and before "COMMIT"; `cancelled` tells
// whether the command has given up on the worker.
void set_before_sqlite_commit(std::function<void(const std::function<bool()>& cancelled)> hook);
}  // namespace test_hooks

}  // namespace tessary::engines::sqlite
