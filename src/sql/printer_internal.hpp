#pragma once
// The printer's own class, shared by its files (private to the sql module). One printer writes
// every statement family back to SQL; each family's member functions live in a file of their own,
// as the parser's do:
//   printer.cpp            entry points, names and quoting, the statement dispatcher
//   print_expressions.cpp  literals, operators, calls and windows
//   print_queries.cpp      WITH, set operations, SELECT, FROM, joins and table factors
//   print_dml.cpp          INSERT, UPDATE, DELETE and MERGE
//   print_ddl.cpp          TRUNCATE, CREATE TABLE, CREATE INDEX, ALTER TABLE and DROP
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "sql/sql.hpp"

namespace tessary::sql::detail {

class Printer {
 public:
  explicit Printer(Dialect d) : dialect_(d), rules_(rules(d)) {}

  std::string out;

  // ---- Names, quoting and the statement dispatcher (printer.cpp) ----
  void statement(const Statement& s);
  void raw(const RawTokens& toks);
  void ident(const Ident& id);
  void quoted(const std::string& v, char open, char close);
  void name(const ObjectName& n);
  void idents(const NodeList<Ident>& ids, const char* sep = ", ");
  bool backslash_quote() const;
  // Body of a quoted literal with backslash escapes (quote char `q`).
  void backslash_body(const std::string& v, char q);
  void string_single(const std::string& v, char q = '\'');
  void words(const std::vector<std::string>& ws);
  void raw_after(const RawTokens& toks);
  void typed_statement(const Statement& s);

  // ---- Expressions: literals, operators, calls and windows (print_expressions.cpp) ----
  void string_lit(const Expr& e);
  void exprs(const NodeList<Expr>& es, std::size_t from = 0);
  static bool starts_with_op_char(const std::string& s);
  void expr(const Expr& e);
  void function_arg(const FunctionArg& a);
  void function_args(const NodeList<FunctionArg>& args);
  void call_name_and_args(const Function& f);
  void call_suffix(const Function& f);
  void function(const Function& f);
  void window_spec(const WindowSpec& s);
  void bound(const WindowFrameBound& b);
  void order_by(const NodeList<OrderByExpr>& items);

  // ---- Queries: WITH, set operations, SELECT, FROM, joins and table factors
  // (print_queries.cpp) ----
  void query(const Query& q);
  void pipe(const PipeOperator& p);
  void into(const SelectInto& in);
  void set_expr(const SetExpr& s);
  void wildcard_options(const WildcardOptions& o);
  void select_items(const NodeList<SelectItem>& items);
  std::size_t print_ident_size(const Ident& id);
  void from_list(const Select& s);
  void select(const Select& s);
  void select_head(const Select& s);
  void select_tail(const Select& s);
  void table_with_joins(const TableWithJoins& t);
  void alias(const std::optional<TableAlias>& a);
  void sample(const TableSample& s);
  void expr_aliases(const NodeList<ExprWithAlias>& items);
  void table_factor(const TableFactor& t);

  // ---- INSERT, UPDATE, DELETE and MERGE (print_dml.cpp) ----
  void returning(const NodeList<SelectItem>& items);
  void assignments(const NodeList<Assignment>& as);
  void tables(const NodeList<TableWithJoins>& ts);
  void top_clause(const std::optional<Top>& t);
  void order_and_limit(const NodeList<OrderByExpr>& order, const Box<Expr>& limit);
  void node_statement(const Insert& s);
  void node_statement(const Update& s);
  void node_statement(const Delete& s);
  void node_statement(const Merge& s);

  // ---- TRUNCATE, CREATE TABLE, CREATE INDEX, ALTER TABLE and DROP (print_ddl.cpp) ----
  void node_statement(const Truncate& s);
  void key_columns(const NodeList<OrderByExpr>& cols);
  void constraint(const Constraint& c);
  void column_def(const ColumnDef& c);
  void node_statement(const CreateTable& s);
  void node_statement(const CreateIndex& s);
  void alter_operation(const AlterTableOperation& o);
  void node_statement(const AlterTable& s);
  void node_statement(const Drop& s);
  void node_statement(const DropOther& s);

 private:
  Dialect dialect_;
  const DialectRules& rules_;
};

}  // namespace tessary::sql::detail
