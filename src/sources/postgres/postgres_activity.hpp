// The activity reader of PostgreSQL connections (the descriptor's `activity`).
#pragma once

#include <string>

#include "runtime/result.hpp"
#include "sources/connection_activity_support.hpp"

namespace tessary::engines::postgres {

Result<std::string> read_postgres_activity(const sources::ActivityRequest& request);

}  // namespace tessary::engines::postgres
