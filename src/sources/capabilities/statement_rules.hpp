// The per-kind parts of the read-only gate and of the manual-query checks.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the gate. The gate ranks below the sources, so the interface is declared at its rank
// (query_analysis/statement_rules.hpp) and named here; start-up hands the gate a reader of this
// slot. An empty slot: every check on the kind answers its placeholder sentence.
#pragma once

#include "query_analysis/statement_rules.hpp"

namespace tessary::sources {

using StatementRules = query_analysis::StatementRules;

}  // namespace tessary::sources
