// The MongoDB runners behind the connector: the bounded read (one admitted find or aggregation
// turned into rows and columns) and the description of a database by sampling its collections.
// Each call opens its own client with connect_mongodb and releases it when it returns; calls
// block, so the connector runs them on the blocking pool and fires `interrupt` when it stops
// waiting, which fails every wait of the client at once.
// Never: sends a text that validate_mongo_read_query has not admitted as a read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/interrupt.hpp"
#include "runtime/result.hpp"
#include "sources/stop_kind.hpp"
#include "wire/query_result.hpp"
#include "wire/statement_mode.hpp"

typedef struct _mongoc_collection_t mongoc_collection_t;
typedef struct _bson_t bson_t;
typedef struct _bson_error_t bson_error_t;

namespace tessary::wire {
struct ConnectionInput;
class Value;
}

namespace tessary::sources::mongodb {

// One read: with `describe` the database is described; otherwise `text` is a MongoQuery.
// `timeout_secs` is the server's time limit of the find or aggregation.
Result<wire::QueryResult> run_mongodb_read(std::string_view text, const wire::ConnectionInput& input,
                                           bool describe, uint64_t timeout_secs,
                                           std::shared_ptr<runtime::Interrupt> interrupt);
// run_mongodb_read, a connection that could not be opened failing with its kind.
RunOutcome run_mongodb_read_outcome(std::string_view text, const wire::ConnectionInput& input, bool describe,
                                    uint64_t timeout_secs, std::shared_ptr<runtime::Interrupt> interrupt);

// The server's query-planner explain of an admitted read, as one "QUERY PLAN" cell of canonical
// Extended JSON. Nothing is read from the collection.
Result<wire::QueryResult> explain_mongo_query(std::string_view text, const wire::ConnectionInput& input,
                                              std::shared_ptr<runtime::Interrupt> interrupt);

// One guided operation: reads in any mode; the mutations only in commit mode on a writable
// connection. Whole-document edits apply through their snapshot's exact-match filter only.
Result<wire::QueryResult> run_mongo_edit(std::string_view text, wire::StatementMode mode,
                                         const wire::ConnectionInput& input,
                                         std::shared_ptr<runtime::Interrupt> interrupt);

// A number that BSON would hold as another value: a Decimal128 text of more digits than its 34
// (libbson stores NaN for it) and a double text, bare or $numberDouble, that is not zero but reads
// as 0. The first found in `v`, as "field <path>: <why>" with its path below `path`, or nullopt.
// Imports and guided writes refuse such a value before anything is sent.
std::optional<std::string> value_changed_in_bson(const wire::Value& v, const std::string& path);

// The insert of one document with default options (also the import's batch writer); false with
// `error` set on a driver failure.
bool mongo_insert_one(mongoc_collection_t* collection, const bson_t& document, bson_error_t& error);

}  // namespace tessary::sources::mongodb
