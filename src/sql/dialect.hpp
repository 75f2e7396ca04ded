#pragma once
// SQL dialects of the parser. Each dialect is a set of lexical and grammar rules; `Generic` is
// the parser's plain rules and `Trino` is those rules with Unicode-aware identifiers.
#include <cstdint>
#include <string_view>

namespace tessary::sql {

enum class Dialect : std::uint8_t {
  Generic,
  PostgreSql,
  MySql,
  Sqlite,
  Oracle,
  SqlServer,
  DuckDb,
  ClickHouse,
  Snowflake,
  BigQuery,
  Redshift,
  Databricks,
  Trino,
};

inline constexpr Dialect kAllDialects[] = {
    Dialect::Generic,   Dialect::PostgreSql, Dialect::MySql,     Dialect::Sqlite,
    Dialect::Oracle,    Dialect::SqlServer,  Dialect::DuckDb,    Dialect::ClickHouse,
    Dialect::Snowflake, Dialect::BigQuery,   Dialect::Redshift,  Dialect::Databricks,
    Dialect::Trino};

// A short lower-case name ("postgresql", "mysql", ...), for logs and test names.
std::string_view dialect_name(Dialect d);

// The lexical and grammar switches of a dialect.
struct DialectRules {
  bool backslash_escapes = false;       // '\n' and '\'' inside '...' strings
  bool nested_block_comments = false;   // /* /* */ */
  bool nested_comment_refused = false;  // "/*" inside a block comment fails (servers disagree)
  bool line_comment_ends_at_cr = false; // a carriage return ends "--" as a line feed does
  bool hash_comments = false;           // # to end of line
  bool hash_space_comments = false;     // "# " and "#!" to end of line; any other # is refused
  bool double_slash_comments = false;   // // to end of line
  bool dash_dash_needs_space = false;   // -- starts a comment only before white space/control
  bool executable_comments = false;     // /*! ... */ and /*M! ... */ are tokens of their own
  bool double_quoted_strings = false;   // "..." is a string, not an identifier
  bool backtick_identifiers = false;    // `name`
  bool backslash_in_names = false;      // backslash escapes inside quoted identifiers
  bool bracket_identifiers = false;     // [name]
  bool dollar_quoted_strings = false;   // $tag$...$tag$
  bool dollar_dollar_only = false;      // only $$...$$ (no tag)
  bool escape_strings = false;          // E'...'
  bool unicode_strings = false;         // U&'...'
  bool raw_strings = false;             // r'...' and triple-quoted strings
  bool q_quoted_strings = false;        // q'[...]'
  bool free_operators = false;          // operators are any run of + - * / < > = ~ ! @ # % ^ & | ` ?
  bool question_placeholder = true;     // ? and ?N
  bool colon_placeholder = false;       // :name and :1
  bool at_variables = false;            // @name (and @@name)
  bool dollar_placeholder = false;      // $1 and $name
  bool dollar_in_identifiers = false;   // a$b
  bool hash_in_identifiers = false;     // a#b (and #temp for SQL Server)
  bool unicode_identifiers = true;      // letters beyond ASCII
  bool colon_path = false;              // col:a.b[0] semi-structured access
  bool lambdas = false;                 // x -> expr
  bool square_arrays = false;           // [1, 2] array literals
  bool brace_structs = false;           // {'a': 1} literals
  bool limit_comma = false;             // LIMIT offset, count
  bool top = false;                     // SELECT TOP n
  bool pipe_syntax = false;             // |> operators
};

const DialectRules& rules(Dialect d);

}  // namespace tessary::sql
