// Query plans: the engine's estimated plan of one query, without running it, as a QueryResult.
//
// A plan is a tracked query (one running-query slot, cancellable by its query id) that writes no
// history and keeps no result. The kind's Connector descriptor chooses the route: its own plan
// reader (which bounds its session itself), or its plan prefix and the checked statement
// through the read dispatcher after the read-only gate. A kind whose plan reader is still to
// come answers "Query plan cancelled." once cancelled, else the placeholder; a kind without
// plans answers "Query plans are not yet supported for <display name>.". Takes registry locks
// only through the registration.
#pragma once

#include <string_view>

#include "connections/registry.hpp"
#include "runtime/result.hpp"
#include "sources/connector.hpp"
#include "wire/query_result.hpp"

namespace tessary::connections {

using sources::kPlanCancelled;
using sources::kPlanCancelledDuringConnection;
using sources::kPlanConnectionTimedOut;
using sources::kPlanInterrupted;
using sources::kPlanMaxBytes;
using sources::kPlanMaxRows;
using sources::kPlanTimedOut;

// The plan of `sql` on the open connection `connection_id`, registered under `query_id`.
Result<wire::QueryResult> explain_query(ConnectionRegistry& registry,
                                        std::string_view connection_id,
                                        std::string_view query_id, std::string_view sql);

}  // namespace tessary::connections
