/*
 * Builds one row of lexical and grammar switches for each dialect at program start and afterwards
 * only hands out references to those rows. make() turns a dialect into its row, kRules stores the
 * row at the enumerator's numeric value, and rules() reads it back by the same index. The table is
 * const, so lookups share it without locking.
 */
#include "sql/dialect.hpp"

#include <array>

namespace tessary::sql {

// The views point at string literals, so they stay valid for the whole run. A value outside the
// enumerators falls through to "generic".
std::string_view dialect_name(Dialect d) {
  switch (d) {
    case Dialect::Generic: return "generic";
    case Dialect::PostgreSql: return "postgresql";
    case Dialect::MySql: return "mysql";
    case Dialect::Sqlite: return "sqlite";
    case Dialect::Oracle: return "oracle";
    case Dialect::SqlServer: return "sqlserver";
    case Dialect::DuckDb: return "duckdb";
    case Dialect::ClickHouse: return "clickhouse";
    case Dialect::Snowflake: return "snowflake";
    case Dialect::BigQuery: return "bigquery";
    case Dialect::Redshift: return "redshift";
    case Dialect::Databricks: return "databricks";
    case Dialect::Trino: return "trino";
  }
  return "generic";
}

namespace {

// Starts from the defaults in DialectRules, so a case needs to write only what differs. Two
// switches default to true, question_placeholder and unicode_identifiers: MySql accepts ? without
// a line for it, while PostgreSql has to turn it off.
DialectRules make(Dialect d) {
  DialectRules r;
  switch (d) {
    case Dialect::Generic:
    case Dialect::Trino:
      // Generic shares this case, so the comparison gives it false and Trino true.
      r.lambdas = d == Dialect::Trino;
      r.square_arrays = false;
      break;
    case Dialect::PostgreSql:
      r.nested_block_comments = true;
      r.line_comment_ends_at_cr = true;
      r.dollar_quoted_strings = true;
      r.escape_strings = true;
      r.unicode_strings = true;
      r.free_operators = true;
      // With free_operators on, ? is an operator character, so it cannot also be a placeholder;
      // parameters are written $1 instead.
      r.question_placeholder = false;
      r.dollar_placeholder = true;
      r.dollar_in_identifiers = true;
      break;
    case Dialect::Redshift:
      r.dollar_quoted_strings = true;
      r.free_operators = true;
      r.question_placeholder = false;
      r.dollar_placeholder = true;
      r.dollar_in_identifiers = true;
      // Unlike PostgreSql, backslashes escape inside plain '...' strings here, and the E'...' and
      // U&'...' forms stay off.
      r.backslash_escapes = true;
      r.hash_in_identifiers = true;
      break;
    case Dialect::MySql:
      r.backslash_escapes = true;
      r.hash_comments = true;
      r.dash_dash_needs_space = true;
      r.executable_comments = true;
      r.double_quoted_strings = true;
      r.backtick_identifiers = true;
      r.at_variables = true;
      r.dollar_in_identifiers = true;
      r.limit_comma = true;
      break;
    case Dialect::Sqlite:
      r.backtick_identifiers = true;
      r.bracket_identifiers = true;
      r.colon_placeholder = true;
      r.at_variables = true;
      r.dollar_placeholder = true;
      r.limit_comma = true;
      break;
    case Dialect::Oracle:
      r.q_quoted_strings = true;
      r.colon_placeholder = true;
      r.dollar_in_identifiers = true;
      r.hash_in_identifiers = true;
      break;
    case Dialect::SqlServer:
      r.nested_block_comments = true;
      r.bracket_identifiers = true;
      r.at_variables = true;
      r.dollar_in_identifiers = true;
      r.hash_in_identifiers = true;
      r.top = true;
      r.question_placeholder = true;
      break;
    case Dialect::DuckDb:
      r.nested_block_comments = true;
      r.line_comment_ends_at_cr = true;
      r.dollar_quoted_strings = true;
      r.escape_strings = true;
      r.dollar_placeholder = true;
      r.lambdas = true;
      r.square_arrays = true;
      r.brace_structs = true;
      break;
    case Dialect::ClickHouse:
      // Older servers (Debian's 18.16 among them) end a block comment at its first "*/",
      // current ones nest them: a comment that holds "/*" would be read two ways, so it is
      // refused. Both read "//" as a line comment, current ones "# " and "#!" too.
      r.nested_comment_refused = true;
      r.double_slash_comments = true;
      r.hash_space_comments = true;
      r.backslash_escapes = true;
      r.backtick_identifiers = true;
      r.backslash_in_names = true;
      r.lambdas = true;
      r.square_arrays = true;
      r.limit_comma = true;
      r.dollar_placeholder = false;
      break;
    case Dialect::Snowflake:
      r.backslash_escapes = true;
      r.double_slash_comments = true;
      r.dollar_quoted_strings = true;
      // Narrows the switch above: $$...$$ is a string, but $tag$...$tag$ is not.
      r.dollar_dollar_only = true;
      r.colon_placeholder = false;
      r.dollar_in_identifiers = true;
      r.colon_path = true;
      r.lambdas = true;
      r.square_arrays = true;
      r.brace_structs = true;
      r.top = true;
      break;
    case Dialect::BigQuery:
      r.backslash_escapes = true;
      r.double_quoted_strings = true;
      r.backtick_identifiers = true;
      r.backslash_in_names = true;
      r.raw_strings = true;
      r.at_variables = true;
      r.square_arrays = true;
      r.pipe_syntax = true;
      r.hash_comments = true;
      break;
    case Dialect::Databricks:
      r.backslash_escapes = true;
      r.nested_block_comments = true;
      r.double_quoted_strings = true;
      r.backtick_identifiers = true;
      r.raw_strings = true;
      r.colon_path = true;
      r.lambdas = true;
      break;
  }
  return r;
}

// Thirteen is the number of enumerators, Generic at 0 to Trino at 12. A new dialect needs a larger
// array and an entry in kAllDialects, or its row is out of range or keeps the plain defaults. The
// table is filled by a run-time initializer, so static initializers in other source files must not
// call rules(): the order between files is not fixed.
const std::array<DialectRules, 13> kRules = [] {
  std::array<DialectRules, 13> a{};
  for (Dialect d : kAllDialects) a[static_cast<std::size_t>(d)] = make(d);
  return a;
}();

}  // namespace

// The index is not checked, so d must be a declared enumerator. The reference points into the
// static table, and callers may hold on to it.
const DialectRules& rules(Dialect d) { return kRules[static_cast<std::size_t>(d)]; }

}  // namespace tessary::sql
