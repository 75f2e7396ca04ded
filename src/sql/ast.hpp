#pragma once
// Syntax tree of SQL statements. Every node is a plain value: copyable (deep), comparable with
// == (deep; positions and comments are not part of the tree) and changeable in place. The
// printer turns any tree back into SQL that parses to an equal tree.
//
// Layout in short:
//   Statement   = Query | Insert | Update | Delete | Merge | Truncate | CreateTable |
//                 CreateIndex | AlterTable | Drop | DropOther | OtherStatement (a statement
//                 recognised by its leading keywords); `Statement::kind()` tells which

//   Query       = [WITH ctes] body:SetExpr [ORDER BY] [LIMIT/OFFSET/FETCH] [locking] [INTO]
//                 [FOR XML/JSON] [SETTINGS] [FORMAT] [|> pipe operators]
//   SetExpr     = Select | parenthesised Query | set operation | VALUES | TABLE t | a statement
//                 used as a query body (WITH ... INSERT ...)
//   Select      = projection, INTO, FROM (TableWithJoins: TableFactor + Joins), WHERE, ...
//   Expr        = one node type with a kind; ExprKind says which fields each kind uses.
//
// Raw token lists (`RawTokens`) of queries hold only names, keywords, literals and
// punctuation, never an expression: every expression of a query is an Expr node that a walk
// reaches. DDL keeps the parts it does not model (table options, unknown column options and
// ALTER operations, the tokens of an OtherStatement) as tokens, which may hold expressions.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/node_memory.hpp"

namespace tessary::sql {

// An owning pointer with deep copy and deep equality; empty means "absent". The value lives in
// node memory (node_memory.hpp).
template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}
  explicit Box(T value) : p_(create(std::move(value))) {}
  // A box holding a default T, built in place.
  static Box make() {
    Box b;
    b.p_ = create();
    return b;
  }
  Box(const Box& o) : p_(o.p_ ? create(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Box& operator=(const Box& o) {
    if (this != &o) {
      T* copy = o.p_ ? create(*o.p_) : nullptr;
      destroy(std::exchange(p_, copy));
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) destroy(std::exchange(p_, std::exchange(o.p_, nullptr)));
    return *this;
  }
  ~Box() { destroy(p_); }

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  void reset() { destroy(std::exchange(p_, nullptr)); }
  bool operator==(const Box& o) const {
    if (!p_ || !o.p_) return !p_ && !o.p_;
    return *p_ == *o.p_;
  }

 private:
  // A box's value is built and released as a one-node list's would be.
  template <class... A>
  static T* create(A&&... a) {
    NodeAllocator<T> nodes;
    T* p = nodes.allocate(1);
    try {
      nodes.construct(p, std::forward<A>(a)...);
    } catch (...) {
      nodes.deallocate(p, 1);
      throw;
    }
    return p;
  }
  static void destroy(T* p) noexcept {
    if (!p) return;
    p->~T();
    NodeAllocator<T>().deallocate(p, 1);
  }
  T* p_ = nullptr;
};

struct Expr;
struct Query;
struct Statement;
struct TableFactor;
struct TableWithJoins;
struct Function;
struct MatchRecognize;

// An identifier: its value (quotes removed, doubled quotes undone) and the quote it was written
// with: 0 for a plain identifier, '"', '`' or '['.
struct Ident {
  std::string value;
  char quote = 0;
  bool operator==(const Ident&) const = default;
};

// One part of a qualified name: an identifier, or a dynamic form such as IDENTIFIER('t')
// (`dynamic` holds the argument expression and `ident` the form's keyword as written).
struct NamePart {
  Ident ident;
  Box<Expr> dynamic;
  bool is_plain() const { return !dynamic; }
  bool operator==(const NamePart&) const;
};

struct ObjectName {
  NodeList<NamePart> parts;
  bool operator==(const ObjectName&) const = default;
};

// Source texts of tokens kept as written (printed joined by single spaces).
using RawTokens = std::vector<std::string>;

// A type name as printed by the parser, e.g. "VARCHAR(10)", "TIMESTAMP WITH TIME ZONE",
// "INT[]", "ARRAY<STRUCT<a INT64>>", "pg_catalog.int4". Keywords are upper-cased, names kept.
struct DataType {
  std::string text;
  bool operator==(const DataType&) const = default;
};

enum class ExprKind : std::uint8_t {
  Identifier,         // idents[0]
  CompoundIdentifier, // idents (a.b.c)
  Wildcard,           // *  (function arguments: count(*))
  QualifiedWildcard,  // name.*  (idents = the qualifier)
  Number,             // text as written
  String,             // text = decoded value; style (StringStyle) and tag = the written form;
                      // text2 = a U&'...' literal's UESCAPE character
  Boolean,            // text "TRUE" / "FALSE"
  Null,               // NULL
  Placeholder,        // text as written: ? ?1 $1 :name @name @@x $name
  TypedString,        // type 'literal' (DATE '2020-01-01'): type, args[0] (a String)
  Interval,           // INTERVAL args[0] [text = qualifier, e.g. "DAY", "YEAR TO MONTH"]
  BinaryOp,           // args[0] text args[1] [text args[2] ...]: a run of one operator is
                      // one node, read as a left fold; keyword operators upper-cased (AND,
                      // OR, XOR, DIV, MOD); PostgreSQL's form is text "OPERATOR(s.op)"
  UnaryOp,            // text args[0]: "-", "+", "~", "NOT", PRIOR, PostgreSQL prefix
                      // operators; Oracle's outer-join mark args[0] (+) has text "(+)"
  Nested,             // ( args[0] )
  Tuple,              // ( args... ) with two or more items; ROW(...) when text == "ROW"
  IsCheck,            // args[0] IS [NOT] text: "NULL", "TRUE", "FALSE", "UNKNOWN";
                      // text "ISNULL" / "NOTNULL" / "NOT NULL" for those postfix forms
  IsDistinctFrom,     // args[0] IS [NOT] DISTINCT FROM args[1]
  Between,            // args[0] [NOT] BETWEEN args[1] AND args[2]
  InList,             // args[0] [NOT] IN (args[1..]); text "BARE": ClickHouse's IN {param}
  InSubquery,         // args[0] [NOT] IN (query); text "TABLE": SQLite's and ClickHouse's IN t
                      // / IN f(args), whose query is SELECT * FROM that table; text2
                      // "GLOBAL" for ClickHouse's GLOBAL IN (InList too)
  InUnnest,           // args[0] [NOT] IN UNNEST(args[1])
  Like,               // args[0] [NOT] text args[1] [ESCAPE args[2]]; text: LIKE, ILIKE,
                      // SIMILAR TO, REGEXP, RLIKE, GLOB, MATCH
  AnyAll,             // args[0] text ANY|ALL|SOME (args[1] or query); text2 = ANY/ALL/SOME
  Cast,               // text: CAST, TRY_CAST, SAFE_CAST or "::"; args[0] AS type;
                      // args[1] = FORMAT value when written; text "()": PostgreSQL's
                      // function-style cast of a built-in type, type(args[0])
  Convert,            // text2 "TYPE_FIRST": CONVERT(type, args[0] [, args[1]]) (SQL Server);
                      // "USING": CONVERT(args[0] USING text); else CONVERT(args[0], type)
  Extract,            // EXTRACT(text FROM args[0])
  Substring,          // SUBSTRING(args[0] FROM args[1] [FOR args[2]]) (the FROM form only;
                      // text "FOR" when only FOR is written: args[1] is then the length)
  Trim,               // TRIM([text] [args[1]] FROM args[0]); text BOTH/LEADING/TRAILING or ""
  Position,           // POSITION(args[0] IN args[1])
  Overlay,            // OVERLAY(args[0] PLACING args[1] FROM args[2] [FOR args[3]])
  AtTimeZone,         // args[0] AT TIME ZONE args[1]
  Collate,            // args[0] COLLATE name
  Case,               // CASE [operand] WHEN a THEN b ... [ELSE e] END: args = [operand],
                      // a1, b1, a2, b2, ..., [e]; see has_operand / has_else
  Exists,             // [NOT] EXISTS (query)
  Subquery,           // (query)
  Function,           // func
  Array,              // ARRAY[args] (text "ARRAY") or [args]; ARRAY(query) uses query
  Struct,             // STRUCT(args) / STRUCT<...>(args) (type) with field aliases in names;
                      // {'k': v} literals when text == "{}" (names hold the keys)
  Map,                // MAP {k: v, ...}: args alternate key, value
  Lambda,             // idents -> args[0]  (text "()" when the parameters were parenthesised)
  Subscript,          // args[0][args[1]]; slice args[0][args[1]:args[2]] when text == ":"
                      // (a missing bound is an Expr of kind Null with text2 "EMPTY")
  FieldAccess,        // (args[0]).idents; text "*" for PostgreSQL's (args[0]).*, the element's
                      // number for ClickHouse's tuple access x.1
  JsonPath,           // args[0]:path (semi-structured access); text = the path as printed
  Default,            // DEFAULT in expression position
  Grouping,           // GROUPING(args...): which grouping columns a row of ROLLUP, CUBE or
                      // GROUPING SETS leaves out (PostgreSQL and DuckDB reserve the word)
  Columns,            // DuckDB's star expression: COLUMNS(*) (text "*", EXCLUDE names in
                      // extra().names, the keyword in text2) or COLUMNS(args[0]) (a pattern
                      // or a lambda)
};

struct OrderByExpr;

// The fields of an Expr that few kinds use, kept out of line so that the node, which the parser
// moves through every precedence level, stays small.
struct ExprExtra {
  std::string text2;
  std::string tag;             // String: dollar tag / q-quote delimiter
  NodeList<Ident> names;       // Struct field aliases / keys (empty value where none)
  std::optional<DataType> type;
  ObjectName name;             // Collate: the collation
  bool operator==(const ExprExtra&) const = default;
};

struct Expr {
  ExprKind kind = ExprKind::Null;
  bool negated = false;        // NOT IN, NOT LIKE, NOT BETWEEN, IS NOT, NOT EXISTS
  bool has_operand = false;    // Case
  bool has_else = false;       // Case
  std::uint8_t style = 0;      // String: a StringStyle value
  std::string text;
  NodeList<Ident> idents;
  NodeList<Expr> args;
  Box<Query> query;
  Box<Function> func;

  // text2, tag, names, type and name (see ExprExtra). The changeable form makes the part on
  // first use; the read-only form gives an empty part where none was made, so a node with an
  // empty part and one without are equal.
  ExprExtra& extra() {
    if (!extra_) extra_ = Box<ExprExtra>(ExprExtra{});
    return *extra_;
  }
  const ExprExtra& extra() const { return extra_ ? *extra_ : empty_extra(); }
  bool has_extra() const { return static_cast<bool>(extra_); }

  bool operator==(const Expr&) const;

 private:
  static const ExprExtra& empty_extra() {
    static const ExprExtra empty;
    return empty;
  }
  Box<ExprExtra> extra_;
};

enum class NullsOrder : std::uint8_t { Default, First, Last };

struct OrderByExpr {
  Expr expr;
  std::string direction;  // "", "ASC", "DESC"
  std::string using_op;   // PostgreSQL ORDER BY x USING op: the operator as written
  std::string opclass;    // PostgreSQL index key's operator class, as written
  NullsOrder nulls = NullsOrder::Default;
  bool operator==(const OrderByExpr&) const = default;
};

struct WindowFrameBound {
  std::string kind;  // "UNBOUNDED PRECEDING", "PRECEDING", "CURRENT ROW", "FOLLOWING",
                     // "UNBOUNDED FOLLOWING"
  Box<Expr> offset;  // for PRECEDING / FOLLOWING
  bool operator==(const WindowFrameBound&) const = default;
};

struct WindowFrame {
  std::string units;  // ROWS, RANGE, GROUPS
  WindowFrameBound start;
  std::optional<WindowFrameBound> end;  // BETWEEN start AND end
  std::string exclude;                  // "", "CURRENT ROW", "GROUP", "TIES", "NO OTHERS"
  bool operator==(const WindowFrame&) const = default;
};

struct WindowSpec {
  std::optional<Ident> base;  // OVER (w ORDER BY ...)
  NodeList<Expr> partition_by;
  NodeList<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
  bool operator==(const WindowSpec&) const = default;
};

// OVER name, or OVER (spec).
struct WindowType {
  std::optional<Ident> named;
  WindowSpec spec;
  bool operator==(const WindowType&) const = default;
};

struct FunctionArg {
  std::optional<Ident> name;  // a named argument
  std::string name_op;        // "=>", ":=", "=" as written
  Expr value;                 // Wildcard / QualifiedWildcard for * and t.*
  bool variadic = false;      // PostgreSQL VARIADIC array argument
  bool operator==(const FunctionArg&) const = default;
};

// Clauses written inside a call's parentheses after its arguments.
struct FunctionArgClause {
  std::string kind;  // "ORDER BY", "LIMIT", "SEPARATOR", "IGNORE NULLS", "RESPECT NULLS"
  NodeList<OrderByExpr> order_by;
  Box<Expr> value;   // LIMIT n, SEPARATOR 'x'
  bool operator==(const FunctionArgClause&) const = default;
};

enum class ArgsForm : std::uint8_t {
  None,      // CURRENT_DATE (no parentheses)
  List,      // f(args)
  Subquery,  // f(SELECT ...)
};

struct Function {
  ObjectName name;
  bool odbc = false;                     // {fn name(...)}
  bool has_parameters = false;           // ClickHouse name(params)(args)
  NodeList<FunctionArg> parameters;
  ArgsForm form = ArgsForm::List;
  std::string quantifier;                // "", "DISTINCT", "ALL"
  NodeList<FunctionArg> args;
  NodeList<FunctionArgClause> clauses;
  Box<Query> subquery;                   // form == Subquery
  bool method = false;                   // DuckDB args[0].name(args[1..]): a method call
  bool has_within_group = false;
  NodeList<OrderByExpr> within_group;
  Box<Expr> filter;
  std::string null_treatment;            // "", "IGNORE NULLS", "RESPECT NULLS" (after ")")
  Box<WindowType> over;                  // boxed: most calls have no window
  bool operator==(const Function&) const = default;

  // The arguments are a plain list: parentheses, no DISTINCT/ALL and no inside clauses.
  bool plain_args() const {
    return form == ArgsForm::List && quantifier.empty() && clauses.empty();
  }
};

struct TableAlias {
  Ident name;                        // empty for PostgreSQL's AS (a int, ...)
  NodeList<Ident> columns;
  std::vector<DataType> column_types;  // PostgreSQL column definitions, one per column
  bool operator==(const TableAlias&) const = default;
};

// Time travel written after a table name.
struct TimeTravel {
  std::string kind;  // "FOR SYSTEM_TIME AS OF", "FOR TIMESTAMP AS OF", "FOR VERSION AS OF",
                     // "TIMESTAMP AS OF", "VERSION AS OF", "AS OF TIMESTAMP", "AS OF SCN",
                     // "AT", "BEFORE", "CHANGES"
  Box<Expr> expr;                  // the AS OF value
  NodeList<FunctionArg> args;      // AT(...), BEFORE(...), CHANGES(...)
  bool operator==(const TimeTravel&) const = default;
};

struct TableSample {
  std::string keyword;     // "TABLESAMPLE", "SAMPLE", "USING SAMPLE"
  std::string method;      // BERNOULLI, SYSTEM, ROW, BLOCK, RESERVOIR, ... or ""
  NodeList<Expr> args;     // in parentheses, or the bare quantity
  bool parenthesised = false;
  std::string unit;        // "", "PERCENT", "ROWS", "%"
  std::string seed_keyword;  // "", "REPEATABLE", "SEED"
  Box<Expr> seed;
  Box<Expr> offset;        // ClickHouse SAMPLE n OFFSET m
  bool operator==(const TableSample&) const = default;
};

struct ExprWithAlias {
  Expr expr;
  std::optional<Ident> alias;
  bool operator==(const ExprWithAlias&) const = default;
};

enum class TableFactorKind : std::uint8_t {
  Table,          // name [(args)] [modifiers]
  Derived,        // [LATERAL] (query)
  TableFunction,  // TABLE(expr): the expression in `expr`
  Unnest,         // UNNEST(exprs) [WITH ORDINALITY] [WITH OFFSET]
  NestedJoin,     // ( table with joins )
  Pivot,          // source PIVOT (...)
  Unpivot,        // source UNPIVOT (...)
  MatchRecognize, // source MATCH_RECOGNIZE (...)
  RowsFrom,       // PostgreSQL ROWS FROM (calls) [WITH ORDINALITY]
};

struct TableFactor {
  TableFactorKind kind = TableFactorKind::Table;
  // Table
  bool only = false;                // PostgreSQL ONLY t (no inheritance children)
  bool star = false;                // PostgreSQL t * (the table and its children, as written)
  ObjectName name;
  bool has_args = false;            // written with arguments: f(...)
  NodeList<FunctionArg> args;
  std::optional<TimeTravel> time_travel;
  bool with_ordinality = false;
  NodeList<Ident> partitions;          // MySQL PARTITION (p1, ...)
  NodeList<Expr> hints;                // SQL Server WITH (NOLOCK, INDEX(i))
  std::vector<RawTokens> index_hints;  // MySQL USE/FORCE/IGNORE INDEX ...
  bool final = false;               // ClickHouse FINAL
  std::optional<TableSample> sample;
  bool sample_before_alias = false;
  // Derived / TableFunction
  bool lateral = false;
  Box<Query> subquery;
  Box<Expr> expr;
  // Unnest; RowsFrom: the calls
  NodeList<Expr> unnest_args;
  bool with_offset = false;
  std::optional<Ident> offset_alias;
  // NestedJoin
  Box<TableWithJoins> nested;
  // Pivot / Unpivot / MatchRecognize: the table they apply to
  Box<TableFactor> source;
  NodeList<ExprWithAlias> pivot_aggregates;
  NodeList<Expr> pivot_for;                  // the FOR column(s)
  NodeList<ExprWithAlias> pivot_values;      // IN (...)
  bool pivot_any = false;                    // IN (ANY)
  Box<Query> pivot_subquery;                 // IN (SELECT ...)
  std::string unpivot_nulls;                 // "", "INCLUDE NULLS", "EXCLUDE NULLS"
  NodeList<Ident> unpivot_value;             // value column(s)
  Ident unpivot_name;
  NodeList<ExprWithAlias> unpivot_columns;
  Box<MatchRecognize> match;

  std::optional<TableAlias> alias;
  bool operator==(const TableFactor&) const = default;
};

struct MeasureDef {
  Expr expr;
  Ident alias;
  bool operator==(const MeasureDef&) const = default;
};

struct MatchRecognize {
  NodeList<Expr> partition_by;
  NodeList<OrderByExpr> order_by;
  NodeList<MeasureDef> measures;
  RawTokens rows_per_match;   // ONE ROW PER MATCH / ALL ROWS PER MATCH ...
  RawTokens after_match;      // AFTER MATCH SKIP ...
  RawTokens pattern;          // inside PATTERN ( ... )
  NodeList<MeasureDef> define;  // DEFINE alias AS condition
  bool operator==(const MatchRecognize&) const = default;
};

struct JoinConstraint {
  enum Kind : std::uint8_t { None, On, Using } kind = None;
  Box<Expr> on;
  NodeList<Ident> using_columns;
  bool operator==(const JoinConstraint&) const = default;
};

struct Join {
  std::string op;  // upper-cased keywords as written: "JOIN", "LEFT JOIN", "LEFT OUTER JOIN",
                   // "CROSS JOIN", "CROSS APPLY", "OUTER APPLY", "NATURAL LEFT JOIN", ...
  TableFactor relation;                 // none for ClickHouse's [LEFT] ARRAY JOIN
  NodeList<ExprWithAlias> array_items;  // ClickHouse [LEFT] ARRAY JOIN: the arrays, aliased
  JoinConstraint constraint;
  bool operator==(const Join&) const = default;
};

struct TableWithJoins {
  TableFactor relation;
  NodeList<Join> joins;
  bool operator==(const TableWithJoins&) const = default;
};

// SELECT ... INTO target: a table, or MySQL variables / OUTFILE / DUMPFILE.
struct SelectInto {
  std::string modifier;        // "", "TEMPORARY", "TEMP", "UNLOGGED"
  bool table_keyword = false;  // INTO TABLE t
  NodeList<Expr> targets;      // the table name (Identifier/CompoundIdentifier) or variables
  std::string file_kind;       // "OUTFILE" / "DUMPFILE"
  Expr file;                   // the file name literal
  RawTokens file_options;      // CHARACTER SET ..., FIELDS TERMINATED BY ... as written
  bool operator==(const SelectInto&) const = default;
};

struct WildcardOptions {
  std::string exclude_keyword;         // "", "EXCLUDE", "EXCEPT"
  NodeList<Ident> exclude;
  NodeList<ExprWithAlias> replace;           // REPLACE (expr AS col, ...)
  NodeList<std::pair<Ident, Ident>> rename;  // RENAME (a AS b)
  bool operator==(const WildcardOptions&) const = default;
};

// The parts of a select item that only wildcards use.
struct SelectWildcard {
  ObjectName qualifier;  // QualifiedWildcard
  WildcardOptions options;
  bool operator==(const SelectWildcard&) const = default;
};

struct SelectItem {
  enum Kind : std::uint8_t { Expression, Wildcard, QualifiedWildcard } kind = Expression;
  Expr expr;                      // Expression
  std::optional<Ident> alias;
  NodeList<Ident> aliases;  // AS (a, b)

  // The qualifier and options of a wildcard, kept out of line: most items are expressions, and
  // a long select list is moved as it grows. As with Expr::extra(), the changeable form makes
  // the part on first use and an absent part equals an empty one. (The two are written out
  // apart: one template for both made a whole parse measurably slower.)
  SelectWildcard& wildcard() {
    if (!wildcard_) wildcard_ = Box<SelectWildcard>::make();
    return *wildcard_;
  }
  const SelectWildcard& wildcard() const { return wildcard_ ? *wildcard_ : empty_wildcard(); }
  bool has_wildcard() const { return static_cast<bool>(wildcard_); }

  bool operator==(const SelectItem& o) const {
    return kind == o.kind && expr == o.expr && alias == o.alias && aliases == o.aliases &&
           wildcard() == o.wildcard();
  }

 private:
  static const SelectWildcard& empty_wildcard() {
    static const SelectWildcard empty;
    return empty;
  }
  Box<SelectWildcard> wildcard_;
};

struct Top {
  Expr quantity;
  bool parenthesised = false;
  bool percent = false;
  bool with_ties = false;
  bool operator==(const Top&) const = default;
};

struct LateralView {
  bool outer = false;
  Expr expr;                     // the generator call
  ObjectName name;               // table alias
  NodeList<Ident> columns;       // AS c1, c2
  bool operator==(const LateralView&) const = default;
};

struct NamedWindow {
  Ident name;
  WindowSpec spec;
  bool operator==(const NamedWindow&) const = default;
};

struct GroupBy {
  bool present = false;
  bool all = false;                    // GROUP BY ALL
  std::string quantifier;              // PostgreSQL GROUP BY DISTINCT | ALL grouping sets
  NodeList<Expr> exprs;                // ROLLUP(...)/CUBE(...)/GROUPING SETS are Functions
  std::vector<std::string> modifiers;  // "WITH ROLLUP", "WITH CUBE", "WITH TOTALS"
  bool operator==(const GroupBy&) const = default;
};

struct Select {
  bool from_first = false;          // DuckDB: FROM t [SELECT ...] (an empty projection means *)
  std::vector<std::string> hints;   // optimizer hints /*+ ... */ right after SELECT, as written
  std::optional<Top> top;
  std::string quantifier;           // "", "ALL", "DISTINCT", "DISTINCTROW"
  std::vector<std::string> modifiers;  // MySQL HIGH_PRIORITY, SQL_NO_CACHE, ... (upper-cased)
  bool distinct_on_present = false;
  NodeList<Expr> distinct_on;
  NodeList<SelectItem> projection;
  Box<SelectInto> into;             // SELECT ... INTO x FROM ...
  NodeList<TableWithJoins> from;
  NodeList<LateralView> lateral_views;
  Box<Expr> prewhere;
  Box<Expr> where;
  Box<Expr> start_with;             // Oracle hierarchical queries
  Box<Expr> connect_by;
  bool connect_nocycle = false;
  GroupBy group_by;
  Box<Expr> having;
  NodeList<NamedWindow> windows;
  Box<Expr> qualify;
  bool operator==(const Select&) const = default;
};

struct Values {
  bool row_keyword = false;  // VALUES ROW(...)
  NodeList<NodeList<Expr>> rows;
  bool operator==(const Values&) const = default;
};

struct SetExpr;

struct SetOperation {
  std::string op;          // UNION, EXCEPT, INTERSECT, MINUS
  std::string quantifier;  // "", "ALL", "DISTINCT", "BY NAME", "ALL BY NAME"
  Box<SetExpr> left;
  Box<SetExpr> right;
  bool operator==(const SetOperation&) const = default;
};

enum class SetExprKind : std::uint8_t {
  Select,        // select
  Query,         // ( query )
  SetOperation,  // set_operation
  Values,        // values
  Table,         // TABLE name
  Statement,     // a statement as the body (WITH ... INSERT/UPDATE/DELETE/MERGE)
};

struct SetExpr {
  SetExprKind kind = SetExprKind::Select;
  Box<Select> select;
  Box<Query> query;
  SetOperation set_operation;
  Values values;
  ObjectName table;
  Box<Statement> statement;
  bool operator==(const SetExpr&) const = default;
};

struct Cte {
  TableAlias alias;
  std::string materialized;  // "", "MATERIALIZED", "NOT MATERIALIZED"
  Box<Query> query;          // a statement body is a Query whose body has kind Statement
  Box<Expr> expr;            // ClickHouse WITH expr AS name (then `query` is empty)
  RawTokens search_cycle;    // PostgreSQL SEARCH ... SET c and CYCLE ... USING p, as written
  bool operator==(const Cte&) const = default;
};

struct With {
  bool recursive = false;
  NodeList<Cte> ctes;
  bool operator==(const With&) const = default;
};

struct LockClause {
  std::string strength;  // "UPDATE", "SHARE", "NO KEY UPDATE", "KEY SHARE",
                         // "LOCK IN SHARE MODE"
  NodeList<ObjectName> of;
  std::string wait;      // "", "NOWAIT", "SKIP LOCKED", "WAIT"
  Box<Expr> wait_time;
  bool operator==(const LockClause&) const = default;
};

struct Fetch {
  std::string first;       // FIRST / NEXT
  Box<Expr> quantity;
  bool percent = false;
  std::string rows;        // ROW / ROWS
  bool with_ties = false;  // WITH TIES instead of ONLY
  bool operator==(const Fetch&) const = default;
};

// SQL Server FOR XML / FOR JSON / FOR BROWSE: the mode and options as written.
struct ForClause {
  std::string kind;  // XML, JSON, BROWSE
  RawTokens options;
  bool operator==(const ForClause&) const = default;
};

struct Setting {
  Ident name;
  Expr value;
  bool operator==(const Setting&) const = default;
};

// BigQuery pipe operator: |> kind ...
struct PipeOperator {
  std::string kind;                    // WHERE, SELECT, EXTEND, AGGREGATE, ORDER BY, LIMIT,
                                       // AS, DROP
  NodeList<SelectItem> items;          // SELECT, EXTEND, AGGREGATE
  NodeList<Expr> group_by;             // AGGREGATE ... GROUP BY
  NodeList<OrderByExpr> order_by;      // ORDER BY
  Box<Expr> expr;                      // WHERE, LIMIT
  Box<Expr> offset;                    // LIMIT ... OFFSET
  NodeList<Ident> names;               // AS, DROP
  bool operator==(const PipeOperator&) const = default;
};

struct Query {
  std::optional<With> with;
  SetExpr body;
  NodeList<OrderByExpr> order_by;
  bool order_by_all = false;       // ORDER BY ALL
  Box<Expr> limit;
  bool limit_all = false;
  bool limit_comma = false;        // LIMIT offset, count (the offset is in `offset`)
  NodeList<Expr> limit_by;         // ClickHouse LIMIT n [OFFSET m] BY exprs
  Box<Expr> limit_by_count;        // its n
  Box<Expr> limit_by_offset;       // its m
  Box<Expr> offset;
  std::string offset_rows;         // "", "ROW", "ROWS"
  std::optional<Fetch> fetch;
  NodeList<LockClause> locks;
  Box<SelectInto> into;            // INTO written after the query's clauses (MySQL)
  bool into_after_locks = false;
  std::optional<ForClause> for_clause;
  NodeList<Setting> settings;      // ClickHouse SETTINGS
  std::optional<Ident> format;     // ClickHouse FORMAT
  NodeList<PipeOperator> pipes;
  bool operator==(const Query&) const = default;
};

// A statement recognised by its leading keywords but not parsed into a tree here (EXPLAIN,
// SHOW, SET, PRAGMA, transaction control, COPY, GRANT, CREATE VIEW, CALL and the rest).
struct OtherStatement {
  std::string keyword;  // the leading keyword, upper-cased: "EXPLAIN", "SHOW", "CREATE", ...
  RawTokens tokens;     // every token of the statement as written (comments dropped)
  bool operator==(const OtherStatement&) const = default;
};

// ---- data-changing statements ----

// col = value, or (a, b) = value.
struct Assignment {
  NodeList<ObjectName> columns;
  bool parenthesised = false;
  Expr value;
  bool operator==(const Assignment&) const = default;
};

// ON CONFLICT [(cols) [WHERE ...] | ON CONSTRAINT c] DO NOTHING | DO UPDATE SET ... [WHERE],
// or MySQL's ON DUPLICATE KEY UPDATE ... (kind "ON DUPLICATE KEY UPDATE").
struct OnConflict {
  std::string kind;                     // "ON CONFLICT" / "ON DUPLICATE KEY UPDATE"
  NodeList<OrderByExpr> target;         // ON CONFLICT (a, lower(b))
  Box<Expr> target_where;
  std::optional<ObjectName> constraint; // ON CONFLICT ON CONSTRAINT c
  bool do_nothing = false;
  NodeList<Assignment> assignments;
  Box<Expr> where;
  bool operator==(const OnConflict&) const = default;
};

struct Insert {
  std::string verb = "INSERT";  // "INSERT" or "REPLACE"
  std::vector<std::string> modifiers;  // "OR REPLACE", "IGNORE", "LOW_PRIORITY", "OVERWRITE"...
  bool into = true;             // INTO written
  bool table_keyword = false;   // INTO TABLE t
  ObjectName table;
  std::optional<Ident> alias;   // INSERT INTO t AS x
  NodeList<Ident> columns;
  std::string overriding;       // "OVERRIDING SYSTEM VALUE" / "OVERRIDING USER VALUE"
  std::string column_matching;  // DuckDB "BY NAME" / "BY POSITION"
  bool default_values = false;  // DEFAULT VALUES
  Box<Query> source;            // VALUES ... / SELECT ... (absent with DEFAULT VALUES or SET)
  NodeList<Assignment> set;     // MySQL INSERT ... SET a = 1
  std::optional<OnConflict> on_conflict;
  NodeList<SelectItem> returning;  // empty: no RETURNING clause
  bool operator==(const Insert&) const = default;
};

struct Update {
  std::vector<std::string> modifiers;  // "OR REPLACE", "LOW_PRIORITY", "IGNORE"
  std::optional<Top> top;              // SQL Server UPDATE TOP (n)
  NodeList<TableWithJoins> tables;     // the target (MySQL: several, with joins)
  NodeList<Assignment> assignments;
  NodeList<TableWithJoins> from;  // UPDATE ... FROM
  Box<Expr> where;
  NodeList<OrderByExpr> order_by;  // MySQL / SQLite
  Box<Expr> limit;
  NodeList<SelectItem> returning;
  bool has_where() const { return static_cast<bool>(where); }
  bool operator==(const Update&) const = default;
};

struct Delete {
  std::vector<std::string> modifiers;  // "LOW_PRIORITY", "QUICK", "IGNORE"
  std::optional<Top> top;
  NodeList<ObjectName> targets;        // MySQL DELETE t1, t2 FROM ...
  bool from_keyword = true;            // FROM written (Oracle and SQL Server may leave it out)
  NodeList<TableWithJoins> from;
  NodeList<TableWithJoins> using_tables;  // DELETE ... USING
  Box<Expr> where;
  NodeList<OrderByExpr> order_by;
  Box<Expr> limit;
  NodeList<SelectItem> returning;
  bool has_where() const { return static_cast<bool>(where); }
  bool operator==(const Delete&) const = default;
};

struct MergeClause {
  std::string match;       // "MATCHED", "NOT MATCHED", "NOT MATCHED BY SOURCE",
                           // "NOT MATCHED BY TARGET"
  Box<Expr> condition;     // WHEN ... AND condition
  std::string action;      // "UPDATE", "DELETE", "INSERT", "DO NOTHING"
  NodeList<Assignment> assignments;     // UPDATE SET
  Box<Expr> update_where;               // Oracle UPDATE SET ... WHERE
  NodeList<Ident> columns;              // INSERT (cols)
  std::string insert_form;              // "VALUES", "ROW", "DEFAULT VALUES"
  NodeList<Expr> values;                // INSERT ... VALUES (values)
  bool operator==(const MergeClause&) const = default;
};

struct Merge {
  bool into = true;
  TableFactor target;
  TableFactor source;
  Expr on;
  NodeList<MergeClause> clauses;
  NodeList<SelectItem> returning;
  bool operator==(const Merge&) const = default;
};

struct Truncate {
  bool table_keyword = false;
  bool if_exists = false;
  bool only = false;
  NodeList<ObjectName> tables;
  RawTokens options;  // RESTART IDENTITY, CASCADE, ON CLUSTER c, ... as written
  bool operator==(const Truncate&) const = default;
};

// ---- DDL ----

enum class ConstraintKind : std::uint8_t {
  PrimaryKey,  // PRIMARY KEY [(columns)]
  Unique,      // UNIQUE [(columns)]
  Check,       // CHECK (expr)
  ForeignKey,  // FOREIGN KEY (columns) REFERENCES ... / column REFERENCES ...
  NotNull,     // NOT NULL
  Null,        // NULL
  Default,     // DEFAULT expr
  Generated,   // GENERATED ... AS (expr) / AS (expr) / GENERATED ... AS IDENTITY
  Collate,     // COLLATE name
  Other,       // anything else, kept as tokens (AUTO_INCREMENT, COMMENT 'x', INDEX i (a), ...)
};

// A constraint of a column or of a table, or another column option.
struct Constraint {
  std::optional<Ident> name;         // CONSTRAINT name
  ConstraintKind kind = ConstraintKind::Other;
  RawTokens head;                    // words after the kind's keywords and before its columns:
                                     // UNIQUE KEY name, PRIMARY KEY CLUSTERED, GENERATED
                                     // ALWAYS, ... (Other: every token of the option)
  NodeList<OrderByExpr> columns;     // PRIMARY KEY / UNIQUE columns of a table constraint
  NodeList<Ident> fk_columns;        // FOREIGN KEY (columns)
  Box<Expr> expr;                    // CHECK, DEFAULT, GENERATED expression
  bool identity = false;             // GENERATED ... AS IDENTITY
  ObjectName ref_table;              // REFERENCES table
  NodeList<Ident> ref_columns;       // REFERENCES table (columns)
  ObjectName collation;              // COLLATE
  RawTokens tail;                    // ON DELETE CASCADE, DEFERRABLE, STORED, ASC, conflict
                                     // clauses, identity options, ... as written
  std::string enforced;              // "", "ENFORCED", "NOT ENFORCED"
  bool operator==(const Constraint&) const = default;
};

struct ColumnDef {
  Ident name;
  std::optional<DataType> type;  // SQLite columns may have none
  NodeList<Constraint> options;
  bool operator==(const ColumnDef&) const = default;
};

struct CreateTable {
  bool or_replace = false;
  std::string modifier;          // "TEMPORARY", "TEMP", "GLOBAL TEMPORARY", "UNLOGGED", ...
  bool if_not_exists = false;
  ObjectName name;
  bool has_elements = false;     // a parenthesised element list was written
  NodeList<ColumnDef> columns;
  NodeList<Constraint> constraints;  // table constraints, in order
  RawTokens options;             // table options after the elements, kept as written
  Box<Query> as_query;           // CREATE TABLE ... AS query
  bool operator==(const CreateTable&) const = default;
};

struct CreateIndex {
  bool unique = false;
  std::string modifier;          // "CLUSTERED", "NONCLUSTERED", "FULLTEXT", "SPATIAL", ...
  bool concurrently = false;
  bool if_not_exists = false;
  std::optional<ObjectName> name;
  bool only = false;             // ON ONLY t
  ObjectName table;
  std::string using_method;      // USING btree
  NodeList<OrderByExpr> columns;  // key columns and expressions
  NodeList<Ident> include;        // INCLUDE (cols)
  Box<Expr> where;               // partial index
  RawTokens options;             // WITH (...), TABLESPACE x, ... as written
  bool operator==(const CreateIndex&) const = default;
};

enum class AlterKind : std::uint8_t {
  AddColumn,         // ADD [COLUMN] [IF NOT EXISTS] column
  AddConstraint,     // ADD constraint
  DropColumn,        // DROP [COLUMN] [IF EXISTS] name [CASCADE|RESTRICT]
  DropConstraint,    // DROP CONSTRAINT [IF EXISTS] name [CASCADE|RESTRICT]
  Drop,              // any other DROP ...: PRIMARY KEY, PARTITION p, INDEX i, FOREIGN KEY f
  RenameColumn,      // RENAME [COLUMN] a TO b
  RenameConstraint,  // RENAME CONSTRAINT a TO b
  RenameTable,       // RENAME TO t
  AlterColumn,       // ALTER [COLUMN] c action
  Other,             // anything else, kept as tokens (MODIFY, CHANGE, OWNER TO, SET ...)
};

struct AlterTableOperation {
  AlterKind kind = AlterKind::Other;
  bool column_keyword = false;     // COLUMN written
  bool if_exists = false;          // IF EXISTS / IF NOT EXISTS
  std::optional<ColumnDef> column; // AddColumn
  std::optional<Constraint> constraint;  // AddConstraint
  Ident name;                      // the column / constraint named
  Ident new_name;                  // RENAME ... TO
  ObjectName new_table;            // RENAME TO
  std::string action;              // AlterColumn: "SET DATA TYPE", "TYPE", "SET DEFAULT",
                                   // "DROP DEFAULT", "SET NOT NULL", "DROP NOT NULL", or ""
                                   // (then `tokens` holds the action as written)
  std::optional<DataType> type;    // SET DATA TYPE / TYPE
  Box<Expr> expr;                  // SET DEFAULT value, TYPE ... USING value
  RawTokens tokens;                // Drop: the words after DROP; Other: every token;
                                   // DropColumn / DropConstraint: CASCADE / RESTRICT
  // The operation removes something from the table (it prints with a leading DROP).
  bool drops() const {
    return kind == AlterKind::DropColumn || kind == AlterKind::DropConstraint ||
           kind == AlterKind::Drop;
  }
  bool operator==(const AlterTableOperation&) const = default;
};

struct AlterTable {
  bool if_exists = false;
  bool only = false;
  ObjectName name;
  std::optional<Ident> on_cluster;  // ClickHouse ON CLUSTER c
  NodeList<AlterTableOperation> operations;
  bool operator==(const AlterTable&) const = default;
};

// DROP of tables, views, indexes, schemas and similar objects: DROP object-type [IF EXISTS]
// names [CASCADE | RESTRICT | ...].
struct Drop {
  std::string object_type;  // "TABLE", "VIEW", "MATERIALIZED VIEW", "INDEX", "SCHEMA",
                            // "DATABASE", "SEQUENCE", "TYPE", "ROLE", "USER", ...
  bool temporary = false;   // MySQL DROP TEMPORARY TABLE
  bool if_exists = false;
  NodeList<ObjectName> names;
  RawTokens options;        // CASCADE, RESTRICT, PURGE, ON t, ON CLUSTER c, ... as written
  bool operator==(const Drop&) const = default;
};

// The DROP forms that are statements of their own: DROP FUNCTION, DROP PROCEDURE, DROP
// EXTENSION, DROP TRIGGER and every other object type that is not a `Drop`.
struct DropOther {
  std::string object_type;  // the words naming the object type, upper-cased
  RawTokens tokens;         // the rest of the statement as written
  bool operator==(const DropOther&) const = default;
};

// The kind of a statement, in the order of the alternatives of `Statement::node`.
enum class StatementKind : std::uint8_t {
  Query,
  Other,
  Insert,
  Update,
  Delete,
  Merge,
  Truncate,
  CreateTable,
  CreateIndex,
  AlterTable,
  Drop,       // the generic DROP (tables, views, indexes, schemas, ...)
  DropOther,  // DROP FUNCTION, DROP PROCEDURE, DROP EXTENSION, ...
};

struct Statement {
  std::variant<Query, OtherStatement, Insert, Update, Delete, Merge, Truncate, CreateTable,
               CreateIndex, AlterTable, Drop, DropOther>
      node;
  StatementKind kind() const { return static_cast<StatementKind>(node.index()); }
  bool is_query() const { return node.index() == 0; }
  Query* query() { return std::get_if<Query>(&node); }
  const Query* query() const { return std::get_if<Query>(&node); }
  const OtherStatement* other() const { return std::get_if<OtherStatement>(&node); }
  // The node when it is a T, else null: `s.as<Update>()`.
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  bool operator==(const Statement&) const = default;
};

// `Statement::kind()` is the index of the node's alternative.
template <StatementKind K, class T>
inline constexpr bool kStatementKindIs = std::is_same_v<
    std::variant_alternative_t<static_cast<std::size_t>(K), decltype(Statement::node)>, T>;
static_assert(kStatementKindIs<StatementKind::Query, Query> &&
              kStatementKindIs<StatementKind::Other, OtherStatement> &&
              kStatementKindIs<StatementKind::Insert, Insert> &&
              kStatementKindIs<StatementKind::Update, Update> &&
              kStatementKindIs<StatementKind::Delete, Delete> &&
              kStatementKindIs<StatementKind::Merge, Merge> &&
              kStatementKindIs<StatementKind::Truncate, Truncate> &&
              kStatementKindIs<StatementKind::CreateTable, CreateTable> &&
              kStatementKindIs<StatementKind::CreateIndex, CreateIndex> &&
              kStatementKindIs<StatementKind::AlterTable, AlterTable> &&
              kStatementKindIs<StatementKind::Drop, Drop> &&
              kStatementKindIs<StatementKind::DropOther, DropOther> &&
              std::variant_size_v<decltype(Statement::node)> == 12);

inline bool NamePart::operator==(const NamePart& o) const {
  return ident == o.ident && dynamic == o.dynamic;
}

inline bool Expr::operator==(const Expr& o) const {
  return kind == o.kind && text == o.text && negated == o.negated && has_operand == o.has_operand &&
         has_else == o.has_else && style == o.style && idents == o.idents && args == o.args &&
         extra() == o.extra() && query == o.query && func == o.func;
}

}  // namespace tessary::sql
