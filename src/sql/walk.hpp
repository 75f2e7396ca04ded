#pragma once
// Depth-first walk over a syntax tree in source order. Each node is offered to the visitor
// before its children; a callback that returns false ends the whole walk (walk() then returns
// false). Nodes may be changed in place from the callbacks; a changed node's children are the
// ones walked.
#include "sql/ast.hpp"

namespace tessary::sql {

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual bool statement(Statement&) { return true; }  // every statement, nested ones too
  virtual bool query(Query&) { return true; }          // every query: top, CTE, subquery, ...
  virtual bool select(Select&) { return true; }
  virtual bool table_factor(TableFactor&) { return true; }
  virtual bool expr(Expr&) { return true; }            // every expression node
  virtual void leave_expr(Expr&) {}                    // after an expression's children
};

bool walk(Statement& statement, Visitor& visitor);
bool walk(Query& query, Visitor& visitor);
bool walk(Expr& expr, Visitor& visitor);

}  // namespace tessary::sql
