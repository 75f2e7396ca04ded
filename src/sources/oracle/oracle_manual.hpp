// The manual query route of Oracle connections (the read dispatcher's runner): the worker on the
// blocking pool, raced against the run's cancellation and time limit.
#pragma once

#include <string_view>

#include "runtime/result.hpp"
#include "sources/connector.hpp"
#include "sources/work_handles.hpp"

namespace tessary::engines::oracle {

// One statement in `mode`, or the catalog listing; `stop` set
// by whoever gave the run up breaks the running call. A statement the server rejected fails with
// its code ("oracle:ORA-00942").
sources::EngineResult<wire::QueryResult> run_oracle_manual_query(const wire::ConnectionInput& input,
                                                                 std::string_view sql, wire::StatementMode mode,
                                                                 bool catalog, const sources::StopFlag& stop,
                                                                 uint64_t timeout_secs);

sources::RunOutcome run_oracle_route(const sources::StatementRun& run);

}  // namespace tessary::engines::oracle
