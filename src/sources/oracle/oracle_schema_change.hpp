// Oracle schema changes (the SchemaChangeEngine slot): the DDL text and its note. Oracle commits
// DDL implicitly; column definitions put the default before NOT NULL and guard booleans and JSON
// with CHECK constraints; a new index is named in the table's schema. The live check and the
// apply run as Oracle worker jobs; the apply sends its DDL once, after the registry confirmed the
// connection, and reports an error outside the definite refusals as an unknown outcome.
#pragma once

#include "sources/schema_change_support.hpp"

namespace tessary::engines::oracle {

class OracleSchemaChange final : public sources::StandardSchemaChange {
 public:
  OracleSchemaChange();
  Result<void> recheck(const sources::SchemaChangeWork& work) const override;
  wire::SchemaChangeOutcome apply(const sources::SchemaChangeWork& work) const override;

 protected:
  Result<std::string> text_literal(std::string_view text) const override;
  Result<std::string> column_definition(const wire::SchemaColumnSpec& column) const override;
  std::string add_column(const std::string& table, const std::string& definition) const override;
  Result<std::string> index_name(const wire::SchemaChangeRequest& request,
                                 const wire::CreateIndex& index) const override;
};

}  // namespace tessary::engines::oracle
