// The authoritative structure of one table or view, read live from its database: object kind,
// columns, primary/unique/check constraints, indexes, foreign keys both ways and, where the
// engine offers it, the DDL. Each of the six parts is available or carries the reason why not.
//
// A read is validated, registered as a tracked, cancellable query of the connection (holding a
// shared settings permit), checked against the connection's captured schema, handed to the
// reader of the connection's kind, and checked afterwards: neither the live connection nor the
// captured schema may have moved meanwhile. The whole read ends within 15 seconds; a read that
// loses that race is cancelled through its tracked query, which stops its engine work.
// Engines: the MetadataReader slot of the kind's Connector descriptor
// (sources/capabilities/metadata_reader.hpp); a kind without the slot answers every part
// unavailable, or, while its connector has not landed, "<display name> connections are not
// available yet.".
// Bounds: every list is capped by its reader and the whole record stays within 256 KiB.
// Never: writes to the database or the workspace; caches a record; splices a name into SQL text
// other than quoted by the engine's rules (catalogue statements bind names where they can).
// Blocks: the calling thread waits for the read (run from a worker thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connections/registry.hpp"
#include "runtime/result.hpp"
#include "sources/capabilities/held_session.hpp"
#include "sources/metadata_support.hpp"
#include "wire/descriptions.hpp"
#include "wire/requests.hpp"

namespace tessary::table_metadata {

using sources::kMetadataBudgetBytes;

// The first failing rule of a request, or success.
Result<void> validate_table_metadata_request(const wire::TableMetadataRequest& request);

// table_metadata: validation, then read_table_metadata under one 15-second deadline.
Result<wire::TableMetadata> race_table_metadata(connections::ConnectionRegistry& registry,
                                                const wire::TableMetadataRequest& request);

// The read itself: registration, captured-schema test, the engine's reader, the final checks.
Result<wire::TableMetadata> read_table_metadata(connections::ConnectionRegistry& registry,
                                                const wire::TableMetadataRequest& request);

// The same two for a caller that already holds the tracked query of `request.query_id` (a browse
// reading its table's metadata): nothing is registered again; a lost race cancels that query.
// With `handoff`, the engine's reader may leave its read-only session there for the caller's
// next read (sources/capabilities/held_session.hpp).
Result<wire::TableMetadata> race_table_metadata_under(
    connections::ConnectionRegistry& registry, const wire::TableMetadataRequest& request,
    std::shared_ptr<const connections::TrackedQuery> query,
    std::shared_ptr<sources::SessionHandoff> handoff = nullptr);
Result<wire::TableMetadata> read_table_metadata_under(connections::ConnectionRegistry& registry,
                                                      const wire::TableMetadataRequest& request,
                                                      const connections::TrackedQuery& query,
                                                      std::shared_ptr<sources::SessionHandoff> handoff = nullptr);

// The JSON text of a record.
Result<std::string> table_metadata_json(const wire::TableMetadata& metadata);

// Adds the byte length of `text` (nothing when absent) to `budget`; "Table metadata exceeded its
// bound." when the sum overflows or exceeds 262,144. The engines' readers share it
// (sources/metadata_support.hpp).
using sources::charge_metadata_budget;

namespace test_hooks {
// Runs after a reader answered and before the final checks (null to remove).
void set_after_reader(std::function<void()> hook);
}  // namespace test_hooks

}  // namespace tessary::table_metadata
