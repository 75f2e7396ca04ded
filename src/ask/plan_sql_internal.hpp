// The reading of a plan's SELECT that the analytics and coverage checks share: output names, the
// FROM relations with their reference names, and the classification of a result column as a
// record count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/ast.hpp"
#include "wire/query_result.hpp"
#include "wire/source.hpp"

namespace tessary::ask {

// The body of a query statement when it is a plain SELECT.
const sql::Select* plain_select(const sql::Statement& statement);

// Alias, else a bare column's name, else a qualified column's last part; none otherwise.
std::optional<std::string> output_name(const sql::SelectItem& item);

// Output names in projection order with their expressions (items without a name left out).
std::vector<std::pair<std::string, const sql::Expr*>> output_names(const sql::Select& select);
const sql::Expr* find_output(const std::vector<std::pair<std::string, const sql::Expr*>>& map, std::string_view name);

// One plain named table of the FROM clause.
struct FromRelation {
  std::vector<std::string> parts;                  // as written, case kept
  std::vector<std::vector<std::string>> references;  // the alias, or the name (and its last part)
  bool left_joined = false;                        // brought in by LEFT [OUTER] JOIN
};
void add_from_relation(std::vector<FromRelation>& out, const sql::TableFactor& factor, bool left_joined);
std::vector<FromRelation> collect_sql_items(const sql::NodeList<sql::TableWithJoins>& from);
bool is_left_join(std::string_view op);

// The one relation a qualified column (t.col, s.t.col) names, by its qualifier.
std::optional<std::size_t> resolve_column_relation(const std::vector<std::string>& parts,
                                                   const std::vector<FromRelation>& relations);

// A result column as a record count: invalid, unbound (no relation), or bound to a relation.
struct CountClass {
  enum Kind { kInvalid, kUnbound, kBound } kind = kInvalid;
  std::size_t relation = 0;
};
CountClass lookup_result_column(const std::vector<std::pair<std::string, const sql::Expr*>>& map, bool left_join,
                                const std::vector<FromRelation>& relations, std::string_view name, bool star_allowed);

// Whether the discovered rows show `column` of the relation as NOT NULL (exact names; a
// three-part name only on a kind whose table names may carry a catalog).
bool is_known_not_null_field(const std::vector<wire::Row>& rows,
                             const FromRelation& relation, wire::Source kind, std::string_view column);

// The identifier values of a column reference (one for a bare column).
std::vector<std::string> column_parts(const sql::Expr& e);

}  // namespace tessary::ask
