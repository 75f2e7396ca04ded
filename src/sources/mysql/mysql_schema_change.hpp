// MySQL and MariaDB schema changes (the SchemaChangeEngine slot): the live check on a session of
// its own, and the apply, which sends the reviewed DDL once on a fresh session after repeating
// the check there. The server commits DDL implicitly: the outcome is applied, failed when the
// server refused the statement (by the client error's kind), or unknown when it may have run.
// Default texts are written as hexadecimal bytes, so no SQL mode can change them.
#pragma once

#include "sources/schema_change_support.hpp"

namespace tessary::engines::mysql {

class MysqlSchemaChange final : public sources::StandardSchemaChange {
 public:
  MysqlSchemaChange();
  Result<void> recheck(const sources::SchemaChangeWork& work) const override;
  wire::SchemaChangeOutcome apply(const sources::SchemaChangeWork& work) const override;

 protected:
  Result<std::string> text_literal(std::string_view text) const override;
  std::string default_clause(const std::string& literal) const override;
};

}  // namespace tessary::engines::mysql
