#pragma once
// The parser's own class, shared by its files (private to the sql module). One recursive-descent
// parser reads every statement family; each family's member functions live in a file of their
// own:
//   parser.cpp             entry points, token access, errors, names, the statement dispatcher
//                          and statements kept as tokens (OtherStatement)
//   parse_queries.cpp      WITH, set operations, SELECT, FROM, joins and the clauses after them
//   parse_expressions.cpp  operators (precedence climbing), literals, calls and windows
//   parse_types.cpp        type names
//   parse_dml.cpp          INSERT, UPDATE, DELETE and MERGE
//   parse_ddl.cpp          TRUNCATE, CREATE TABLE, CREATE INDEX, ALTER TABLE and DROP
// Errors are thrown as a Failure inside the parser and become a ParseError at the entry points;
// nothing is thrown out of the module.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql.hpp"
#include "sql/parser_tokens.hpp"
#include "sql/text_util.hpp"

namespace tessary::sql::detail {

struct Failure {
  std::string message;
  Position position;
};

using Words = std::initializer_list<std::string_view>;

inline bool in_words(std::string_view upper_word, Words words) {
  for (std::string_view w : words) {
    if (w == upper_word) return true;
  }
  return false;
}

// Words that cannot start an expression as a plain column name.
inline constexpr std::string_view kReservedExprWords[] = {
    "SELECT", "FROM",  "WHERE", "GROUP",  "HAVING", "ORDER",  "LIMIT",  "UNION",   "EXCEPT",
    "INTERSECT", "INTO", "AS",  "ON",     "JOIN",   "AND",    "OR",     "IS",      "IN",
    "BETWEEN", "LIKE", "THEN",  "ELSE",   "END",    "WHEN",   "BY",     "USING",   "WINDOW",
    "QUALIFY", "FETCH", "OFFSET", "FOR",  "WITH",   "DISTINCT", "ILIKE", "ESCAPE",
    "INNER", "CROSS", "NATURAL", "FULL",  "OUTER",  "ASC",    "DESC",   "UNIQUE",  "TABLE"};

inline constexpr KeywordSet kReservedExprSet{kReservedExprWords};

inline bool is_reserved_expr_word(const Lexeme& t) { return kReservedExprSet.contains(t.keyword); }

// The upper-case text of a keyword number (not 0).
inline std::string_view keyword_text(KeywordId id) { return kKeywords[id - 1]; }

// Binding strength of operators, weakest first.
inline constexpr int kPrecAssign = 2, kPrecOr = 5, kPrecXor = 6, kPrecAnd = 10, kPrecNot = 15, kPrecIs = 17,
                     kPrecCmp = 20, kPrecLike = 22, kPrecOther = 25, kPrecAdd = 30,
                     kPrecMul = 40, kPrecPow = 45, kPrecAtTz = 47, kPrecCollate = 48,
                     kPrecUnary = 50, kPrecCast = 55, kPrecPostfix = 60;

inline Expr make_expr(ExprKind kind) {
  Expr e;
  e.kind = kind;
  return e;
}

class Parser {
 public:
  Parser(std::string_view text, Dialect dialect, const ParseOptions& options)
      : text_(text), dialect_(dialect), rules_(rules(dialect)), options_(options) {}

  // Tokenizes the text; fails on a text that does not tokenize or holds an executable comment.
  void load();
  std::vector<Statement> statements();
  Expr single_expression();

 private:
  std::string_view text_;
  Dialect dialect_;
  const DialectRules& rules_;
  ParseOptions options_;
  ParserTokens lexed_;                    // the tokens, without white space and comments
  const std::vector<Lexeme>& tokens_ = lexed_.tokens;
  Lexeme end_token_;                      // what peek() gives past the last token
  std::size_t cursor_ = 0;                // index into tokens_ of the current token
  std::size_t depth_ = 0;                 // parser levels entered, against options_.max_depth
  bool lambdas_allowed_ = false;          // inside call arguments, where x -> expr is a lambda
  int array_depth_ = 0;                   // inside ARRAY[...], where [...] nests an array

  // One parser level for the nesting limit, held for the scope of a recursive rule.
  class DepthGuard {
   public:
    explicit DepthGuard(Parser& parser) : parser_(parser) {
      if (++parser_.depth_ > parser_.options_.max_depth) {
        --parser_.depth_;
        parser_.error_here("The SQL is nested too deeply");
      }
    }
    ~DepthGuard() { --parser_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Parser& parser_;
  };

  // The token tests run on nearly every token, from hundreds of places; inlined, the constant
  // word or operator each place asks about folds into the comparison.
  [[gnu::always_inline]] const Lexeme& peek(std::size_t k = 0) const {
    return cursor_ + k < tokens_.size() ? tokens_[cursor_ + k] : end_token_;
  }
  bool at_end() const { return cursor_ >= tokens_.size(); }
  const Lexeme& take() {
    const Lexeme& t = peek();
    if (!at_end()) ++cursor_;
    return t;
  }
  [[gnu::always_inline]] bool kw(std::string_view w, std::size_t k = 0) const {
    return peek(k).is_word(w);
  }
  [[gnu::always_inline]] bool op(std::string_view o, std::size_t k = 0) const {
    return peek(k).is_op(o);
  }
  [[gnu::always_inline]] bool accept_kw(std::string_view w) {
    if (!kw(w)) return false;
    ++cursor_;
    return true;
  }
  bool accept_kws(Words ws) {
    std::size_t k = 0;
    for (std::string_view w : ws) {
      if (!kw(w, k)) return false;
      ++k;
    }
    cursor_ += k;
    return true;
  }
  [[gnu::always_inline]] bool accept_op(std::string_view o) {
    if (!op(o)) return false;
    ++cursor_;
    return true;
  }
  void expect_kw(std::string_view w) {
    if (!accept_kw(w)) error("Expected " + std::string(w));
  }
  void expect_op(std::string_view o) {
    if (!accept_op(o)) error("Expected \"" + std::string(o) + "\"");
  }
  std::string upper_word(std::size_t k = 0) const {
    const Lexeme& t = peek(k);
    return t.kind == TokenKind::Word ? upper(t.text) : std::string();
  }
  Position position_of(const Lexeme& t) const;  // for error messages
  [[noreturn]] void error_here(const std::string& what);
  [[noreturn]] void error(const std::string& expected);
  std::vector<std::string> hints_before_current();
  // The comments between the previous token and the current one.
  std::pair<std::size_t, std::size_t> comments_before_current() const;
  bool is_ident_token(const Lexeme& t) const {
    return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedIdentifier;
  }
  Ident ident();
  bool dynamic_names() const;
  NamePart name_part();
  ObjectName object_name();
  NodeList<Ident> paren_ident_list();
  RawTokens raw_until_close();
  bool starts_query() const;
  Statement statement();
  OtherStatement other_statement(bool in_parens);
  std::optional<Statement> typed_statement();
  Expr name_expr(ObjectName n);

  // ---- Queries: WITH, set operations, SELECT, FROM and the clauses after them
  // (parse_queries.cpp) ----
  bool starts_dml_body() const;
  Query query();
  With with_clause();
  void search_and_cycle(Cte& c);
  int set_op_prec() const;
  SetExpr set_expr(int min_prec);
  SetExpr set_primary();
  Values values();
  void query_tail(Query& q);
  ForClause for_clause();
  PipeOperator pipe_operator();
  SelectInto into_clause();
  NodeList<OrderByExpr> order_by_list();
  OrderByExpr order_by_item();
  Top top_clause();
  Select select();
  void select_rest(Select& s);
  Expr grouping_item();
  bool qualified_wildcard_ahead() const;
  WildcardOptions wildcard_options();
  bool can_be_alias(const Lexeme& t) const;
  NodeList<SelectItem> select_items();
  bool select_list_ends() const;
  SelectItem select_item();
  TableWithJoins table_with_joins();
  bool join_needs_constraint(const std::string& op) const;
  bool derived_ahead() const;
  std::size_t matching_close(std::size_t k) const;
  std::optional<TableAlias> table_alias();
  bool column_definitions_ahead(std::size_t k) const;
  void column_definition_list(TableAlias& a);
  bool is_table_modifier() const;
  void table_sample(TableFactor& t);
  bool sample_ahead() const;
  void time_travel(TableFactor& t);
  bool time_travel_ahead() const;
  TableFactor table_factor();
  ExprWithAlias expr_with_alias();
  void pivot(TableFactor& t);
  void unpivot(TableFactor& t);
  MatchRecognize match_recognize();
  Query continue_query(Query q);

  // ---- Expressions: operators, literals, calls and windows (parse_expressions.cpp) ----
  Expr expr();
  Expr expr_prec(int min_prec);
  void infix_loop(Expr& left, int min_prec);
  bool is_binary_symbol(const Lexeme& t) const;
  int symbol_prec(std::string_view s) const;
  int infix_prec() const;
  bool is_path_start(const Lexeme& t) const;
  Expr binary(Expr l, std::string op_text, Expr r);
  Expr infix(Expr left, int prec);
  Expr in_expr(Expr left, bool neg);
  std::string json_path();
  bool is_typed_string_word(KeywordId k) const;
  bool typed_literal_ahead() const;
  Expr typed_literal();
  // A PostgreSQL call that is a function-style cast of a built-in type becomes that cast.
  void function_style_cast(Expr& e) const;
  bool no_paren_function(KeywordId k) const;
  Expr string_literal(const Lexeme& t);
  Expr primary();
  bool continues_string(const Lexeme& first) const;
  Expr case_expr();
  Expr cast_expr(std::string kind);
  Expr interval_expr();
  bool lambda_ahead() const;
  Expr lambda();
  FunctionArg function_arg();
  void function_arg(FunctionArg& a);
  Expr call(ObjectName name, bool odbc = false);
  void method_receiver(Function& f, Expr receiver);
  Expr columns_expr();
  void call_args(Function& f);
  void call_suffix(Function& f);
  WindowSpec window_spec();
  WindowFrameBound frame_bound();
  Expr prefix();
  Expr prefix_operator();
  Expr prefix_word();
  bool at_end_of_item(std::size_t k) const;
  // DuckDB allows a comma after the last item of a list.
  bool trailing_commas() const { return dialect_ == Dialect::DuckDb; }
  std::optional<Query> parenthesised_query(Expr& e);
  Expr exists_expr();
  Expr convert_expr();
  Expr substring_expr();
  Expr call_with_first(ObjectName n, Expr first);
  Expr trim_expr();
  Expr position_expr();
  Expr overlay_expr();

  // ---- Type names (parse_types.cpp) ----
  DataType sqlite_type();
  DataType data_type();
  std::string joined_until(std::string_view close);
  std::string joined_angle();

  // ---- INSERT, UPDATE, DELETE and MERGE (parse_dml.cpp) ----
  bool replace_is_insert() const;
  Statement dml_statement();
  std::vector<std::string> dml_modifiers(Words words);
  NodeList<SelectItem> returning_clause();
  Assignment assignment();
  NodeList<Assignment> assignments();
  bool paren_query_ahead() const;
  Insert insert();
  void order_and_limit(NodeList<OrderByExpr>& order, Box<Expr>& limit);
  std::optional<Top> dml_top();
  Update update();
  Delete delete_statement();
  Merge merge();

  // ---- TRUNCATE, CREATE TABLE, CREATE INDEX, ALTER TABLE and DROP (parse_ddl.cpp) ----
  RawTokens raw_rest(Words stop = {});
  Truncate truncate_statement();
  std::string take_word();
  CreateTable create_table();
  bool constraint_start() const;
  bool index_element_start(std::size_t k = 0) const;
  void table_element(CreateTable& s);
  RawTokens raw_element();
  ColumnDef column_def();
  bool column_option_start() const;
  void key_tail(Constraint& c);
  void references(Constraint& c);
  void enforcement(Constraint& c);
  Expr paren_expr();
  Constraint column_option();
  NodeList<OrderByExpr> paren_key_columns();
  Constraint table_constraint();
  CreateIndex create_index();
  AlterTable alter_table();
  AlterTableOperation alter_operation();
  RawTokens drop_behaviour();
  RawTokens raw_op();
  Statement drop_statement();
};

}  // namespace tessary::sql::detail
