// Catalog objects of an open PostgreSQL connection that are neither tables nor columns: views,
// materialized views, functions and procedures, triggers, enum/domain/composite types, sequences
// and extensions, each with a short detail and, where the catalog has one, its definition.
//
// Every call opens its own session, starts a verified read-only transaction and runs seven fixed
// listing queries, each inside a savepoint of its own so that a listing the server refuses is
// skipped without aborting the ones after it. Nothing is cached or tracked; the command body in
// connections/catalog_objects.hpp bounds the whole call (connect included) by 15 seconds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sources/postgres/postgres_client.hpp"
#include "runtime/result.hpp"
#include "wire/connection.hpp"
#include "wire/descriptions.hpp"

namespace tessary::postgres {

inline constexpr std::string_view kCatalogObjectsTimedOut = "Catalog objects query timed out.";
// The listing's worker failed by an exception.
inline constexpr std::string_view kCatalogObjectsInterrupted = "Catalog objects task interrupted.";

// The listing on a fresh session for `input` (no deadline of its own): the entries in category
// order, or the sentence of the connect or of the read-only transaction start. Firing
// `interrupt` ends the session (and the listing) from another thread.
Result<std::vector<wire::CatalogObject>> list_postgres_catalog_objects(
    const wire::ConnectionInput& input, std::shared_ptr<Interrupt> interrupt = nullptr);

// `"` + the identifier with every `"` doubled + `"` (sql/quote's PostgreSQL name, of any bytes).
std::string quote_postgres_identifier(std::string_view identifier);

}  // namespace tessary::postgres
