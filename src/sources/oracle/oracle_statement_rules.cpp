#include "sources/oracle/oracle_statement_rules.hpp"

#include <memory>
#include <string_view>

#include "sources/statement_rules_support.hpp"

namespace tessary::engines::oracle {

namespace {

// clang-format off

constexpr std::string_view kFunctions[] = {
    "nvl", "nvl2", "trunc", "add_months", "months_between", "last_day", "sysdate",
    "systimestamp", "to_date", "to_number", "listagg", "substr", "decode", "instr", "initcap",
    "lpad", "rpad", "ltrim", "rtrim", "replace", "translate", "regexp_substr", "regexp_replace",
    "regexp_instr", "regexp_count", "regexp_like", "json_value", "json_query", "to_timestamp",
    "to_timestamp_tz", "numtodsinterval", "numtoyminterval", "sys_extract_utc", "from_tz",
    "current_date", "localtimestamp", "greatest", "least", "nullif", "coalesce", "mod", "power",
    "sqrt", "sign", "median", "percentile_cont", "percentile_disc", "stddev", "variance",
    "ntile", "ratio_to_report", "cume_dist", "percent_rank"};

// clang-format on

}  // namespace

// Oracle commits DDL implicitly; `seq.NEXTVAL` advances a sequence and `seq.CURRVAL` reads it.
std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const sources::ListedFunctionRules<kFunctions>>(sql::Dialect::Oracle);
  return rules;
}

}  // namespace tessary::engines::oracle
