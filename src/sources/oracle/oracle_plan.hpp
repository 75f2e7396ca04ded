// Oracle plan explanation (the connector's plan reader), on the worker bridge.
#pragma once

#include <atomic>
#include <string_view>

#include "sources/connector.hpp"
#include "sources/oracle/oracle_access.hpp"

namespace tessary::engines::oracle {

Result<wire::QueryResult> explain_oracle_plan(OracleConnection& connection, std::string_view sql,
                                              const std::atomic<bool>& cancelled);

Result<wire::QueryResult> oracle_plan_reader(const sources::PlanRequest& request);

}  // namespace tessary::engines::oracle
