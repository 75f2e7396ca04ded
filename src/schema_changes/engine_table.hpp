// Private to schema_changes: the per-engine live check and write path, one entry per Source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "schema_changes/schema_changes.hpp"
#include "wire/descriptions.hpp"

namespace tessary::schema_changes {

struct SchemaChangeEngine {
  // The read-only live check of a preview (and of an apply before its write path), on a session
  // or thread of its own, with its own deadlines.
  Result<void> (*recheck)(connections::ConnectionRegistry& registry,
                          const PreparedSchemaChange& prepared);
  // The write path after the common steps; every ending is an outcome.
  wire::SchemaChangeOutcome (*apply)(connections::ConnectionRegistry& registry,
                                     const PreparedSchemaChange& prepared);
};

// The entry of `source`, or null when the kind's engine has not landed.
const SchemaChangeEngine* schema_change_engine(wire::Source source);

extern const SchemaChangeEngine kPostgresSchemaChange;
extern const SchemaChangeEngine kSqliteSchemaChange;
extern const SchemaChangeEngine kDuckdbSchemaChange;
extern const SchemaChangeEngine kMysqlSchemaChange;  // mysql and mariadb

// Shared sentences.
inline constexpr std::string_view kSettingsChanging =
    "Connection settings are changing. Wait, then retry the operation.";
inline constexpr std::string_view kConnectionChanged =
    "The database connection changed. Refresh and retry.";
inline constexpr std::string_view kCommittedConnectionChanged =
    "The schema change committed, but the connection changed while it was finishing. Refresh the "
    "schema before continuing.";
inline constexpr std::string_view kTableGone =
    "The table no longer exists. Refresh the schema before retrying.";
inline constexpr std::string_view kNotOrdinaryTable =
    "Schema changes are limited to ordinary tables; this object is not a table.";
inline constexpr std::string_view kTableNameTaken =
    "An object with that table name already exists. Refresh and choose another name.";
inline constexpr std::string_view kIndexNameTaken =
    "An object with that index name already exists. Refresh and choose another name.";
inline constexpr std::string_view kColumnTaken =
    "A column with that name already exists. Refresh the table before retrying.";
inline constexpr std::string_view kCurrentColumnGone =
    "The current column no longer exists. Refresh the table before retrying.";
inline constexpr std::string_view kNewColumnTaken =
    "The new column name is already in use. Refresh the table before retrying.";
// "The index column <quoted name> no longer exists. Refresh the table before retrying."
std::string index_column_gone(std::string_view column);

// Name tests of the live checks. has_column_named and any_column_missing compare ASCII letters
// without regard to case and every other byte exactly (a name matches only a name of the same
// byte length); an empty column list has no names, so every name is missing from it.
// has_index_named_exactly compares byte for byte.
bool has_column_named(const std::vector<wire::MetadataColumn>& columns, std::string_view name);
bool any_column_missing(const std::vector<std::string>& names,
                        const std::vector<wire::MetadataColumn>& columns);
bool has_index_named_exactly(const std::vector<wire::MetadataIndex>& indexes, std::string_view name);
// has_index_named compares index names like column names (ASCII letters without regard to case).
bool has_index_named(const std::vector<wire::MetadataIndex>& indexes, std::string_view name);

// The part of a live check that compares a column or index request with the table's current
// metadata: the added column is new, the renamed column still exists and its new name is free,
// every index column exists and the index name is free (by `index_named`, since engines compare
// index names differently). The engines word two of the failures their own way, so those
// sentences come from the caller. Not for a table creation.
using IndexNameTest = bool (*)(const std::vector<wire::MetadataIndex>&, std::string_view);
Result<void> check_request_against_metadata(const wire::SchemaChangeRequest& request,
                                            const wire::TableMetadata& metadata,
                                            std::string_view columns_unavailable,
                                            std::string_view names_changed,
                                            IndexNameTest index_named);

wire::SchemaChangeOutcome failed(std::string message);
wire::SchemaChangeOutcome unknown(std::string message);

// Tells the test observer the DDL text a write path is about to send.
void notify_ddl_sent(std::string_view ddl);
// Runs the test hook before a PostgreSQL COMMIT.
void before_postgres_commit(int backend_pid);

}  // namespace tessary::schema_changes
