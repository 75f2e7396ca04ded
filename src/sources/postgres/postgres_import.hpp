// The PostgreSQL import target (the ImportTarget slot): the table described from the catalogue,
// and the import written in one transaction on a session of the job's own. Every value is an
// untyped text parameter of one prepared INSERT, so the server types it from its column by that
// type's own input rules (and refuses what does not fit, as an INSERT would); no catalogue text
// ever enters the statement. INSERTs travel pipelined within a bounded window: each record stays
// one statement with its own reply, progress counts the rows the server acknowledged, and a
// failing reply names its own record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/postgres/postgres_client.hpp"

namespace tessary::engines::postgres {

using tessary::postgres::PostgresClient;

// How many INSERTs may await their replies at once, and how many travel before the server is
// asked to send their replies (asking after every record makes the server write, and this side
// wake, once per row).
inline constexpr std::size_t kImportPipelineWindow = 64;
inline constexpr std::size_t kRepliesPerFlush = 16;

// describe_postgres_import_target: two catalogue queries on `client`, inside a transaction that
// the caller opened and ends; only `read_only` of the settings is read.
Result<sources::ImportTargetDescription> describe_postgres_import_target(PostgresClient& client, bool read_only,
                                                                         std::string_view schema,
                                                                         std::string_view table);

std::shared_ptr<const sources::ImportTarget> import_target();

}  // namespace tessary::engines::postgres
