// The schema steps of the workspace database and the repairs made on every open (private).
#pragma once

#include <cstdint>

#include "sqlite/sqlite.hpp"

namespace tessary::workspace::detail {

// Runs every step above `from` up to `to`, with the AI record repair between the steps to
// versions 10 and 11 when `to` reaches 11 or more. Each step commits with its own version, so
// a failure leaves the database at the last step that succeeded.
sqlite::Status migrate(sqlite::Database& db, int64_t from, int64_t to);

// Closes AI runs that an earlier process left approved or executing.
sqlite::Status repair_interrupted_ai_runs(sqlite::Database& db);

sqlite::Expected<int64_t> read_user_version(sqlite::Database& db);

}  // namespace tessary::workspace::detail
