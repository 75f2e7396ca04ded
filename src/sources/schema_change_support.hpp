// What the engines' schema changes share (the SchemaChangeEngine slot,
// sources/capabilities/schema_change_engine.hpp): the DDL statements in their standard forms,
// the sentences of the live checks, the name tests and the comparison of a request with a
// table's metadata, and the outcomes.
// Safety: every name goes through sql::quote_identifier and every text through the engine's
// literal; nothing of a request is spliced into SQL text otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/capabilities/schema_change_engine.hpp"
#include "sql/dialect.hpp"
#include "wire/descriptions.hpp"

namespace tessary::sources {

// ---- DDL text -----------------------------------------------------------------------------------

// A schema-change engine whose DDL takes the standard statement forms:
//   CREATE TABLE <schema>.<table> (<column definitions>[, PRIMARY KEY (<names>)]);
//   ALTER TABLE <schema>.<table> ADD COLUMN <column definition>;
//   ALTER TABLE <schema>.<table> RENAME COLUMN <from> TO <to>;
//   CREATE [UNIQUE ]INDEX <index> ON <schema>.<table> (<names>);
// with a column definition "<name> <type>[ NOT NULL][ DEFAULT <literal>]", names quoted by the
// dialect, texts as the dialect's literal and booleans as the engine's texts say. An engine
// overrides the parts it writes its own way.
// How a boolean default is written.
enum class BooleanLiterals : std::uint8_t { kDigits /* 1 and 0 */, kWords /* TRUE and FALSE */ };
// What an engine's schema changes tell of themselves: the DDL type table, the dialog's names of
// those types and the transaction note (SchemaChangeEngine's members of the same names), how its
// booleans are written, and whether its schema compare is offered (runs_added_column_drafts: the
// engine adds a column in the standard form, so a drafted `ADD COLUMN` runs as written).
struct SchemaChangeTexts {
  SchemaChangeEngine::DdlTypes ddl_types;
  SchemaChangeEngine::TypeLabels type_labels;
  std::string_view warning;
  BooleanLiterals booleans = BooleanLiterals::kDigits;
  bool runs_added_column_drafts = false;
};

class StandardSchemaChange : public SchemaChangeEngine {
 public:
  Result<std::string> ddl(const wire::SchemaChangeRequest& request) const final;
  const DdlTypes& ddl_types() const final { return texts_.ddl_types; }
  const TypeLabels& type_labels() const final { return texts_.type_labels; }
  std::string_view warning() const final { return texts_.warning; }
  bool runs_added_column_drafts() const final { return texts_.runs_added_column_drafts; }

 protected:
  StandardSchemaChange(sql::Dialect dialect, const SchemaChangeTexts& texts) : dialect_(dialect), texts_(texts) {}

  sql::Dialect dialect() const { return dialect_; }
  Result<std::string> quoted(std::string_view name) const;
  Result<std::string> qualified(std::string_view schema, std::string_view name) const;
  // The type of `type` in the DDL type table.
  std::string_view column_type(wire::SchemaDataType type) const;

  // A refusal of the engine's own before any text is written (a type it cannot create).
  virtual Result<void> check_request(const wire::SchemaChangeRequest& request) const;
  virtual Result<std::string> text_literal(std::string_view text) const;
  std::string boolean_literal(bool value) const;
  // A default value as the engine's literal: NULL, the boolean, the integer, the trimmed decimal
  // text or the text literal.
  Result<std::string> literal(const wire::SchemaLiteral& literal) const;
  // " DEFAULT " and the literal.
  virtual std::string default_clause(const std::string& literal) const;
  virtual Result<std::string> column_definition(const wire::SchemaColumnSpec& column) const;
  // The whole statements of the operations whose form differs between engines; `table` is the
  // qualified table name.
  virtual std::string add_column(const std::string& table, const std::string& definition) const;
  virtual Result<std::string> rename_column(const std::string& table,
                                            const wire::RenameColumn& rename) const;
  // The name of a new index, and the table it is created on.
  virtual Result<std::string> index_name(const wire::SchemaChangeRequest& request,
                                         const wire::CreateIndex& index) const;
  virtual Result<std::string> index_table(const wire::SchemaChangeRequest& request,
                                          const std::string& table) const;

 private:
  Result<std::string> joined_names(const std::vector<std::string>& names) const;

  sql::Dialect dialect_;
  SchemaChangeTexts texts_;
};

// The note of the engines that commit DDL implicitly.
inline constexpr std::string_view kImplicitCommitWarning =
    "This engine commits DDL implicitly. The reviewed change runs once on a separate connection "
    "and cannot be rolled back.";

// ---- Live checks --------------------------------------------------------------------------------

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

// The registry still holds the prepared live connection: else the registry's sentence, or
// kConnectionChanged when it was replaced.
Result<void> connection_unchanged(const SchemaChangeWork& work);

// Name tests of the live checks. has_column_named and any_column_missing compare ASCII letters
// without regard to case and every other byte exactly (a name matches only a name of the same
// byte length); an empty column list has no names, so every name is missing from it.
// has_index_named_exactly compares byte for byte.
bool has_column_named(const std::vector<wire::MetadataColumn>& columns, std::string_view name);
bool any_column_missing(const std::vector<std::string>& names,
                        const std::vector<wire::MetadataColumn>& columns);
bool has_index_named_exactly(const std::vector<wire::MetadataIndex>& indexes,
                             std::string_view name);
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

// ---- Outcomes -----------------------------------------------------------------------------------

wire::SchemaChangeOutcome schema_change_failed(std::string message);
wire::SchemaChangeOutcome schema_change_unknown(std::string message);
wire::SchemaChangeOutcome schema_change_applied(std::optional<std::string> message = std::nullopt);

}  // namespace tessary::sources
