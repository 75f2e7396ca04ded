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

StatementKind statement_kind(const sql::Statement& s);

// UPDATE or DELETE with a WHERE clause of its own (one in a subquery does not count).
bool has_where_clause(const sql::Statement& s);

// ALTER TABLE with an operation that begins with DROP (column, constraint, partition, ...).
bool alter_table_drops(const sql::Statement& s);

// Parses a text into statements; nullopt when it does not parse.
std::optional<std::vector<sql::Statement>> parse_or_nothing(std::string_view text,
                                                            sql::Dialect dialect);

}  // namespace tessary::query_analysis
