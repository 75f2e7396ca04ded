#pragma once
// Syntax tree of SQL statements. Every node is a plain value: copyable (deep), comparable with
// == (deep; positions and comments are not part of the tree) and changeable in place. The
// printer turns any tree back into SQL that parses to an equal tree.
//
// Layout in short:
//   Statement   = Query | OtherStatement (a statement recognised by its leading keywords)
//   Query       = [WITH ctes] body:SetExpr [ORDER BY] [LIMIT/OFFSET/FETCH] [locking] [INTO]
//                 [FOR XML/JSON] [SETTINGS] [FORMAT] [|> pipe operators]
//   SetExpr     = Select | parenthesised Query | set operation | VALUES | TABLE t | a statement
//                 used as a query body (WITH ... INSERT ...)
//   Select      = projection, INTO, FROM (TableWithJoins: TableFactor + Joins), WHERE, ...
//   Expr        = one node type with a kind; ExprKind says which fields each kind uses.
//
// Raw token lists (`RawTokens`) hold only names, keywords, literals and punctuation, never an
// expression: every expression of a statement is an Expr node that a walk reaches.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessary::sql {

// An owning pointer with deep copy and deep equality; empty means "absent".
template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  void reset() { p_.reset(); }
  bool operator==(const Box& o) const {
    if (!p_ || !o.p_) return !p_ && !o.p_;
    return *p_ == *o.p_;
  }

 private:
  std::unique_ptr<T> p_;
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
  std::vector<NamePart> parts;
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
  String,             // text = decoded value; style (StringStyle) and tag = the written form
  Boolean,            // text "TRUE" / "FALSE"
  Null,               // NULL
  Placeholder,        // text as written: ? ?1 $1 :name @name @@x $name
  TypedString,        // type 'literal' (DATE '2020-01-01'): type, args[0] (a String)
  Interval,           // INTERVAL args[0] [text = qualifier, e.g. "DAY", "YEAR TO MONTH"]
  BinaryOp,           // args[0] text args[1]; keyword operators upper-cased (AND, OR, XOR,
                      // DIV, MOD); PostgreSQL's form is text "OPERATOR(s.op)"
  UnaryOp,            // text args[0]: "-", "+", "~", "NOT", PRIOR, PostgreSQL prefix
                      // operators; Oracle's outer-join mark args[0] (+) has text "(+)"
  Nested,             // ( args[0] )
  Tuple,              // ( args... ) with two or more items; ROW(...) when text == "ROW"
  IsCheck,            // args[0] IS [NOT] text: "NULL", "TRUE", "FALSE", "UNKNOWN";
                      // text "ISNULL" / "NOTNULL" for those postfix forms
  IsDistinctFrom,     // args[0] IS [NOT] DISTINCT FROM args[1]
  Between,            // args[0] [NOT] BETWEEN args[1] AND args[2]
  InList,             // args[0] [NOT] IN (args[1..])
  InSubquery,         // args[0] [NOT] IN (query)
  InUnnest,           // args[0] [NOT] IN UNNEST(args[1])
  Like,               // args[0] [NOT] text args[1] [ESCAPE args[2]]; text: LIKE, ILIKE,
                      // SIMILAR TO, REGEXP, RLIKE, GLOB, MATCH
  AnyAll,             // args[0] text ANY|ALL|SOME (args[1] or query); text2 = ANY/ALL/SOME
  Cast,               // text: CAST, TRY_CAST, SAFE_CAST or "::"; args[0] AS type;
                      // args[1] = FORMAT value when written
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
  FieldAccess,        // (args[0]).idents
  JsonPath,           // args[0]:path (semi-structured access); text = the path as printed
  Default,            // DEFAULT in expression position
};

struct OrderByExpr;

struct Expr {
  ExprKind kind = ExprKind::Null;
  std::string text;
  std::string text2;
  bool negated = false;        // NOT IN, NOT LIKE, NOT BETWEEN, IS NOT, NOT EXISTS
  bool has_operand = false;    // Case
  bool has_else = false;       // Case
  std::uint8_t style = 0;      // String: a StringStyle value
  std::string tag;             // String: dollar tag / q-quote delimiter
  std::vector<Ident> idents;
  std::vector<Expr> args;
  std::vector<Ident> names;    // Struct field aliases / keys (empty value where none)
  std::optional<DataType> type;
  ObjectName name;             // Collate: the collation
  Box<Query> query;
  Box<Function> func;

  bool operator==(const Expr&) const;
};

enum class NullsOrder : std::uint8_t { Default, First, Last };

struct OrderByExpr {
  Expr expr;
  std::string direction;  // "", "ASC", "DESC"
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
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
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
  bool operator==(const FunctionArg&) const = default;
};

// Clauses written inside a call's parentheses after its arguments.
struct FunctionArgClause {
  std::string kind;  // "ORDER BY", "LIMIT", "SEPARATOR", "IGNORE NULLS", "RESPECT NULLS"
  std::vector<OrderByExpr> order_by;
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
  std::vector<FunctionArg> parameters;
  ArgsForm form = ArgsForm::List;
  std::string quantifier;                // "", "DISTINCT", "ALL"
  std::vector<FunctionArg> args;
  std::vector<FunctionArgClause> clauses;
  Box<Query> subquery;                   // form == Subquery
  bool has_within_group = false;
  std::vector<OrderByExpr> within_group;
  Box<Expr> filter;
  std::string null_treatment;            // "", "IGNORE NULLS", "RESPECT NULLS" (after ")")
  std::optional<WindowType> over;
  bool operator==(const Function&) const = default;

  // The arguments are a plain list: parentheses, no DISTINCT/ALL and no inside clauses.
  bool plain_args() const {
    return form == ArgsForm::List && quantifier.empty() && clauses.empty();
  }
};

struct TableAlias {
  Ident name;
  std::vector<Ident> columns;
  bool operator==(const TableAlias&) const = default;
};

// Time travel written after a table name.
struct TimeTravel {
  std::string kind;  // "FOR SYSTEM_TIME AS OF", "FOR TIMESTAMP AS OF", "FOR VERSION AS OF",
                     // "TIMESTAMP AS OF", "VERSION AS OF", "AS OF TIMESTAMP", "AS OF SCN",
                     // "AT", "BEFORE", "CHANGES"
  Box<Expr> expr;                  // the AS OF value
  std::vector<FunctionArg> args;   // AT(...), BEFORE(...), CHANGES(...)
  bool operator==(const TimeTravel&) const = default;
};

struct TableSample {
  std::string keyword;     // "TABLESAMPLE", "SAMPLE", "USING SAMPLE"
  std::string method;      // BERNOULLI, SYSTEM, ROW, BLOCK, RESERVOIR, ... or ""
  std::vector<Expr> args;  // in parentheses, or the bare quantity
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
};

struct TableFactor {
  TableFactorKind kind = TableFactorKind::Table;
  // Table
  bool only = false;                // PostgreSQL ONLY t (no inheritance children)
  ObjectName name;
  bool has_args = false;            // written with arguments: f(...)
  std::vector<FunctionArg> args;
  std::optional<TimeTravel> time_travel;
  bool with_ordinality = false;
  std::vector<Ident> partitions;    // MySQL PARTITION (p1, ...)
  std::vector<Expr> hints;          // SQL Server WITH (NOLOCK, INDEX(i))
  std::vector<RawTokens> index_hints;  // MySQL USE/FORCE/IGNORE INDEX ...
  bool final = false;               // ClickHouse FINAL
  std::optional<TableSample> sample;
  bool sample_before_alias = false;
  // Derived / TableFunction
  bool lateral = false;
  Box<Query> subquery;
  Box<Expr> expr;
  // Unnest
  std::vector<Expr> unnest_args;
  bool with_offset = false;
  std::optional<Ident> offset_alias;
  // NestedJoin
  Box<TableWithJoins> nested;
  // Pivot / Unpivot / MatchRecognize: the table they apply to
  Box<TableFactor> source;
  std::vector<ExprWithAlias> pivot_aggregates;
  std::vector<Expr> pivot_for;               // the FOR column(s)
  std::vector<ExprWithAlias> pivot_values;   // IN (...)
  bool pivot_any = false;                    // IN (ANY)
  Box<Query> pivot_subquery;                 // IN (SELECT ...)
  std::string unpivot_nulls;                 // "", "INCLUDE NULLS", "EXCLUDE NULLS"
  std::vector<Ident> unpivot_value;          // value column(s)
  Ident unpivot_name;
  std::vector<ExprWithAlias> unpivot_columns;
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
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::vector<MeasureDef> measures;
  RawTokens rows_per_match;   // ONE ROW PER MATCH / ALL ROWS PER MATCH ...
  RawTokens after_match;      // AFTER MATCH SKIP ...
  RawTokens pattern;          // inside PATTERN ( ... )
  std::vector<MeasureDef> define;  // DEFINE alias AS condition
  bool operator==(const MatchRecognize&) const = default;
};

struct JoinConstraint {
  enum Kind : std::uint8_t { None, On, Using } kind = None;
  Box<Expr> on;
  std::vector<Ident> using_columns;
  bool operator==(const JoinConstraint&) const = default;
};

struct Join {
  std::string op;  // upper-cased keywords as written: "JOIN", "LEFT JOIN", "LEFT OUTER JOIN",
                   // "CROSS JOIN", "CROSS APPLY", "OUTER APPLY", "NATURAL LEFT JOIN", ...
  TableFactor relation;
  JoinConstraint constraint;
  bool operator==(const Join&) const = default;
};

struct TableWithJoins {
  TableFactor relation;
  std::vector<Join> joins;
  bool operator==(const TableWithJoins&) const = default;
};

// SELECT ... INTO target: a table, or MySQL variables / OUTFILE / DUMPFILE.
struct SelectInto {
  std::string modifier;        // "", "TEMPORARY", "TEMP", "UNLOGGED"
  bool table_keyword = false;  // INTO TABLE t
  std::vector<Expr> targets;   // the table name (Identifier/CompoundIdentifier) or variables
  std::string file_kind;       // "OUTFILE" / "DUMPFILE"
  Expr file;                   // the file name literal
  RawTokens file_options;      // CHARACTER SET ..., FIELDS TERMINATED BY ... as written
  bool operator==(const SelectInto&) const = default;
};

struct WildcardOptions {
  std::string exclude_keyword;         // "", "EXCLUDE", "EXCEPT"
  std::vector<Ident> exclude;
  std::vector<ExprWithAlias> replace;  // REPLACE (expr AS col, ...)
  std::vector<std::pair<Ident, Ident>> rename;  // RENAME (a AS b)
  bool operator==(const WildcardOptions&) const = default;
};

struct SelectItem {
  enum Kind : std::uint8_t { Expression, Wildcard, QualifiedWildcard } kind = Expression;
  Expr expr;                      // Expression
  std::optional<Ident> alias;
  std::vector<Ident> aliases;     // AS (a, b)
  ObjectName qualifier;           // QualifiedWildcard
  WildcardOptions options;
  bool operator==(const SelectItem&) const = default;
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
  std::vector<Ident> columns;    // AS c1, c2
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
  std::vector<Expr> exprs;             // ROLLUP(...)/CUBE(...)/GROUPING SETS are Functions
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
  std::vector<Expr> distinct_on;
  std::vector<SelectItem> projection;
  Box<SelectInto> into;             // SELECT ... INTO x FROM ...
  std::vector<TableWithJoins> from;
  std::vector<LateralView> lateral_views;
  Box<Expr> prewhere;
  Box<Expr> where;
  Box<Expr> start_with;             // Oracle hierarchical queries
  Box<Expr> connect_by;
  bool connect_nocycle = false;
  GroupBy group_by;
  Box<Expr> having;
  std::vector<NamedWindow> windows;
  Box<Expr> qualify;
  bool operator==(const Select&) const = default;
};

struct Values {
  bool row_keyword = false;  // VALUES ROW(...)
  std::vector<std::vector<Expr>> rows;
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
  bool operator==(const Cte&) const = default;
};

struct With {
  bool recursive = false;
  std::vector<Cte> ctes;
  bool operator==(const With&) const = default;
};

struct LockClause {
  std::string strength;  // "UPDATE", "SHARE", "NO KEY UPDATE", "KEY SHARE",
                         // "LOCK IN SHARE MODE"
  std::vector<ObjectName> of;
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
  std::vector<SelectItem> items;       // SELECT, EXTEND, AGGREGATE
  std::vector<Expr> group_by;          // AGGREGATE ... GROUP BY
  std::vector<OrderByExpr> order_by;   // ORDER BY
  Box<Expr> expr;                      // WHERE, LIMIT
  Box<Expr> offset;                    // LIMIT ... OFFSET
  std::vector<Ident> names;            // AS, DROP
  bool operator==(const PipeOperator&) const = default;
};

struct Query {
  std::optional<With> with;
  SetExpr body;
  std::vector<OrderByExpr> order_by;
  bool order_by_all = false;       // ORDER BY ALL
  Box<Expr> limit;
  bool limit_all = false;
  bool limit_comma = false;        // LIMIT offset, count (the offset is in `offset`)
  std::vector<Expr> limit_by;      // ClickHouse LIMIT n BY exprs
  Box<Expr> offset;
  std::string offset_rows;         // "", "ROW", "ROWS"
  std::optional<Fetch> fetch;
  std::vector<LockClause> locks;
  Box<SelectInto> into;            // INTO written after the query's clauses (MySQL)
  bool into_after_locks = false;
  std::optional<ForClause> for_clause;
  std::vector<Setting> settings;   // ClickHouse SETTINGS
  std::optional<Ident> format;     // ClickHouse FORMAT
  std::vector<PipeOperator> pipes;
  bool operator==(const Query&) const = default;
};

// A statement recognised by its leading keyword but not parsed into a tree here (writes, DDL,
// EXPLAIN, SHOW, SET, PRAGMA, transaction control and the rest).
struct OtherStatement {
  std::string keyword;  // the leading keyword, upper-cased: "INSERT", "DELETE", "EXPLAIN", ...
  RawTokens tokens;     // every token of the statement as written (comments dropped)
  bool operator==(const OtherStatement&) const = default;
};

struct Statement {
  std::variant<Query, OtherStatement> node;
  bool is_query() const { return node.index() == 0; }
  Query* query() { return std::get_if<Query>(&node); }
  const Query* query() const { return std::get_if<Query>(&node); }
  const OtherStatement* other() const { return std::get_if<OtherStatement>(&node); }
  bool operator==(const Statement&) const = default;
};

inline bool NamePart::operator==(const NamePart& o) const {
  return ident == o.ident && dynamic == o.dynamic;
}

inline bool Expr::operator==(const Expr& o) const {
  return kind == o.kind && text == o.text && text2 == o.text2 && negated == o.negated &&
         has_operand == o.has_operand && has_else == o.has_else && style == o.style &&
         tag == o.tag && idents == o.idents && args == o.args && names == o.names &&
         type == o.type && name == o.name && query == o.query && func == o.func;
}

}  // namespace tessary::sql
