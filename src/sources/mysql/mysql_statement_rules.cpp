#include "sources/mysql/mysql_statement_rules.hpp"

#include <memory>
#include <string_view>

#include "sources/statement_rules_support.hpp"

namespace tessary::engines::mysql {

namespace {

// clang-format off

constexpr std::string_view kFunctions[] = {
    "if", "concat_ws", "left", "right", "substring", "substr", "substring_index", "replace",
    "trim", "ltrim", "rtrim", "lpad", "rpad", "locate", "instr", "char_length", "datediff",
    "timestampdiff", "timestampadd", "date_add", "date_sub", "str_to_date", "unix_timestamp",
    "from_unixtime", "last_day", "dayofweek", "weekday", "week", "quarter", "day", "hour",
    "minute", "extract", "makedate", "json_extract", "json_unquote", "json_object",
    "json_array", "json_length", "json_contains", "json_arrayagg", "json_objectagg", "std",
    "stddev", "stddev_samp", "stddev_pop", "variance", "var_samp", "var_pop", "bit_and",
    "bit_or", "ntile", "percent_rank", "cume_dist", "nth_value", "truncate", "mod", "power",
    "sqrt", "sign", "cast", "convert"};

// clang-format on

}  // namespace

// MySQL and MariaDB commit DDL implicitly. A MariaDB server whose SQL mode is ORACLE steps a
// sequence through `seq.nextval` (and reads `seq.currval`); the connection's mode is the
// server's, so the form is refused on both kinds.
std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const sources::ListedFunctionRules<kFunctions>>(sql::Dialect::MySql);
  return rules;
}

}  // namespace tessary::engines::mysql
