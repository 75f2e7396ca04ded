// Amazon Redshift through the Data API: the connector descriptor, and the read that runs one SQL
// text as one statement (ExecuteStatement, DescribeStatement, GetStatementResult) and cancels it
// on AWS (CancelStatement) whenever the read is abandoned. A statement is never resubmitted:
// each submission carries a fresh client token and the statement name "tessary-<token>", which
// a sentence names whenever acceptance cannot be confirmed.
#pragma once

#include "sources/connector.hpp"
#include "sources/engine_registrar.hpp"

namespace tessary::engines::warehouse::redshift {

sources::RunOutcome run_redshift_read(const sources::StatementRun& run);

// Fills the descriptor of kRedshift; the application's one list of engines calls it at start-up.
void register_engine(sources::EngineRegistrar& registrar);

}  // namespace tessary::engines::warehouse::redshift
