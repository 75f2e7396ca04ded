// The PostgreSQL import target (the ImportTarget slot): the table described from the catalogue,
// and the import written in one transaction on a session of the job's own. Every value is an
// untyped text parameter of one prepared INSERT, so the server types it from its column by that
// type's own input rules (and refuses what does not fit, as an INSERT would); no catalogue text
// ever enters the statement. Rows travel as multi-row INSERTs, each batch behind a savepoint and
// sent while the file is read on; a batch that fails is sent again row by row, so progress counts
// the rows the server acknowledged and a failure names its own record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/postgres/postgres_client.hpp"

namespace tessary::engines::postgres {

using tessary::postgres::PostgresClient;

// describe_postgres_import_target: two catalogue queries on `client`, inside a transaction that
// the caller opened and ends; only `read_only` of the settings is read.
Result<sources::ImportTargetDescription> describe_postgres_import_target(PostgresClient& client, bool read_only,
                                                                         std::string_view schema,
                                                                         std::string_view table);

std::shared_ptr<const sources::ImportTarget> import_target();

}  // namespace tessary::engines::postgres
