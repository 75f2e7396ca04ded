#pragma once
// The kinds of statement that the classifiers and the manual-client checks tell apart
// (internal to the module).
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sql/sql.hpp"

namespace tessary::query_analysis {

enum class StatementKind : std::uint8_t {
  Query,  // SELECT and everything built on it
  Insert,
  Update,
  Delete,
  Merge,
  Truncate,
  CreateTable,
  CreateIndex,
  AlterTable,
  Drop,  // the general DROP of tables, views, indexes, schemas and similar objects
  Other,
};

// What the classifiers need to know of one statement. A statement other than a query is read
// from its printed form, so that the answer does not depend on how the parser shapes the node.
struct StatementFacts {
  StatementKind kind = StatementKind::Other;
  bool has_where = false;    // UPDATE or DELETE with a WHERE clause of its own
  bool alter_drops = false;  // ALTER TABLE with an operation that begins with DROP
  bool known = true;         // false when the printed form could not be read back
};

StatementFacts statement_facts(const sql::Statement& s, sql::Dialect dialect);

// Parses a text into statements; nullopt when it does not parse.
std::optional<std::vector<sql::Statement>> parse_or_nothing(std::string_view text,
                                                            sql::Dialect dialect);

}  // namespace tessary::query_analysis
