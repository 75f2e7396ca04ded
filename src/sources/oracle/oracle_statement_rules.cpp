#include "sources/oracle/oracle_statement_rules.hpp"

#include <memory>
#include <string_view>

#include "query_analysis/function_list.hpp"

namespace tessary::engines::oracle {

namespace {

namespace lists = query_analysis::lists;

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

class OracleStatementRules final : public sources::StatementRules {
 public:
  sql::Dialect dialect() const override { return sql::Dialect::Oracle; }
  bool function_allowed(std::string_view name) const override {
    return lists::contains<kFunctions>(name);
  }
  // Oracle commits DDL implicitly.
  bool implicit_commit_ddl() const override { return true; }
  // `seq.NEXTVAL` advances the sequence; `seq.CURRVAL` is read the same way.
  bool sequence_pseudo_columns() const override { return true; }
};

}  // namespace

std::shared_ptr<const sources::StatementRules> statement_rules() {
  static const auto rules = std::make_shared<const OracleStatementRules>();
  return rules;
}

}  // namespace tessary::engines::oracle
