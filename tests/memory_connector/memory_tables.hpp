// The table capabilities of the memory test connector, over its one table main.people (id
// integer not null, the primary key; name text): browsing with the feature's page rules,
// metadata, and schema changes whose DDL is previewed and checked against the table but never
// applied (the connector only reads).
#pragma once

#include <memory>

#include "sources/capabilities/browse_engine.hpp"
#include "sources/capabilities/metadata_reader.hpp"
#include "sources/capabilities/schema_change_engine.hpp"

namespace tessary::testing {

std::shared_ptr<const sources::BrowseEngine> memory_browse();
std::shared_ptr<const sources::MetadataReader> memory_metadata();
std::shared_ptr<const sources::SchemaChangeEngine> memory_schema_change();

}  // namespace tessary::testing
