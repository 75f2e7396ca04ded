// Catalog objects of an open PostgreSQL connection that are neither tables nor columns: views,
// materialized views, functions and procedures, triggers, enum/domain/composite types, sequences
// and extensions, each with a short detail and, where the catalog has one, its definition.
//
// Every call opens its own session, starts a verified read-only transaction and runs seven fixed
// listing queries, each inside a savepoint of its own so that a listing the server refuses is
// skipped without aborting the ones after it. The whole call (connect included) is bounded by
// 15 seconds; nothing is cached, tracked or written to the registry. Takes the registry's lock
// only for the lookup of the connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "postgres/postgres_client.hpp"
#include "runtime/result.hpp"
#include "wire/connection.hpp"
#include "wire/descriptions.hpp"

namespace tessary::postgres {

class ConnectionRegistry;

inline constexpr std::string_view kCatalogObjectsTimedOut = "Catalog objects query timed out.";
// The listing's worker failed by an exception.
inline constexpr std::string_view kCatalogObjectsInterrupted = "Catalog objects task interrupted.";

// The listing on a fresh session for `input` (no deadline of its own): the entries in category
// order, or the sentence of the connect or of the read-only transaction start. Firing
// `interrupt` ends the session (and the listing) from another thread.
Result<std::vector<wire::CatalogObject>> list_postgres_catalog_objects(
    const wire::ConnectionInput& input, std::shared_ptr<Interrupt> interrupt = nullptr);

// The command body: the registry lookup, an empty list for a kind other than PostgreSQL, else
// the listing under its 15-second deadline.
Result<wire::CatalogObjects> postgres_catalog_objects(ConnectionRegistry& registry,
                                                      std::string_view connection_id);

// `"` + the identifier with every `"` doubled + `"`.
std::string quote_postgres_identifier(std::string_view identifier);

}  // namespace tessary::postgres
