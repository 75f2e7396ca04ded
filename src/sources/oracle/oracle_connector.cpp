/*
 * Declares the Oracle engine to the registrar in one chained call that ends with declare(). The
 * chain joins the SQL texts and the address check defined here with the runner, plan reader and
 * capability implementations from the other Oracle sources. The address check limits which
 * characters can reach the connect string, which is put together from the host and service name
 * without escaping.
 */
#include "sources/oracle/oracle_connector.hpp"

#include <string>
#include <string_view>

#include "sources/oracle/oracle_browse.hpp"
#include "sources/oracle/oracle_edit.hpp"
#include "sources/oracle/oracle_export.hpp"
#include "sources/oracle/oracle_import.hpp"
#include "sources/oracle/oracle_manual.hpp"
#include "sources/oracle/oracle_plan.hpp"
#include "sources/oracle/oracle_schema_change.hpp"
#include "sources/oracle/oracle_session.hpp"
#include "sources/oracle/oracle_statement_rules.hpp"
#include "sources/oracle/oracle_table_metadata.hpp"
#include "wire/connection.hpp"
#include "sources/engine_registrar.hpp"

namespace tessary::sources {

namespace {

// Gives one row for each column pair of a foreign key. Joining on position pairs the columns of a
// composite key: a two-column key gives two rows, where without it there would be four. Sorting by
// constraint name before position keeps the pairs of one key together and in key order.
constexpr std::string_view kRelationshipsHead =
    "SELECT c.owner, c.table_name, k.column_name, p.owner, p.table_name, pk.column_name FROM "
    "all_constraints c JOIN all_constraints p ON p.owner = c.r_owner AND p.constraint_name = "
    "c.r_constraint_name JOIN all_cons_columns k ON k.owner = c.owner AND k.constraint_name = "
    "c.constraint_name JOIN all_cons_columns pk ON pk.owner = p.owner AND pk.constraint_name = "
    "p.constraint_name AND pk.position = k.position WHERE c.constraint_type = 'R' AND c.owner "
    "NOT IN ('SYS', 'SYSTEM') ORDER BY c.owner, c.table_name, c.constraint_name, k.position "
    "FETCH FIRST ";
// The row limit goes between head and tail, so the head must end with a space and the tail begin
// with one: 500 gives FETCH FIRST 500 ROWS ONLY.
constexpr std::string_view kRelationshipsTail = " ROWS ONLY";

// Letters and digits, and the characters of `extra`.
bool only_chars(std::string_view text, std::string_view extra) {
  // Plain ASCII ranges keep the answer independent of the locale. Empty text passes.
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A plain host name and service name: no connection URI and no options.
Result<void> check_oracle_address(const wire::ConnectionInput& input) {
  // The colon lets IPv6 addresses through, and $ and # are legal in Oracle names. A slash,
  // question mark, ampersand or at sign is refused, because it would change the structure of the
  // connect string: a database of db?x=1 fails at the question mark.
  if (!only_chars(input.host, ".-:") || !only_chars(input.database, "._-$#")) {
    return fail("Enter an Oracle hostname and service name, without a connection URI or options.");
  }
  return {};
}

}  // namespace

}  // namespace tessary::sources

namespace tessary::sources {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
inline constexpr std::string_view kOraclePromptGuidance =
    "Use Oracle syntax: double-quoted identifiers with exact discovered case, FETCH FIRST "
    "n ROWS ONLY, NVL, and DUAL for constant SELECTs. Empty strings become NULL. Preserve "
    "NUMBER precision. DDL commits implicitly. EXPLAIN PLAN is estimated; do not assert "
    "actual timings.";

}  // namespace tessary::sources

namespace tessary::engines::oracle {

// Four capabilities are given as types and four as the results of functions; the order within each
// group decides which slot is filled. Oracle commits the open transaction on DDL, hence the
// implicit commit trait. The correctable codes are text with five digits, so the 904 that
// OracleError holds as a number must be written ORA-00904 here.
void register_engine(sources::EngineRegistrar& registrar) {
  registrar.kind(wire::Source::kOracle)
      .sql_tools(sql::Dialect::Oracle, sources::McpSample::kFetchFirst)
      .address_check(sources::check_oracle_address)
      .probe_read({"SELECT 1 FROM DUAL", false})
      .traits({sources::KindTrait::kTimeLimited, sources::KindTrait::kImplicitCommitDdl})
      .discovery_raced()
      .relationships(sources::kRelationshipsHead, sources::kRelationshipsTail)
      .run(run_oracle_route)
      .plan_reader(oracle_plan_reader)
      .tables<OracleBrowse, OracleMetadataReader, OracleSchemaChange, OracleExporter>(
          edit_engine(), session_engine(), statement_rules(), import_target())
      .prompt_guidance(sources::kOraclePromptGuidance)
      .correctable({{"undefined column", {"oracle:ORA-00904"}},
                    {"undefined table", {"oracle:ORA-00942"}},
                    {"syntax error", {"oracle:ORA-00905", "oracle:ORA-00906", "oracle:ORA-00907", "oracle:ORA-00911",
                                      "oracle:ORA-00917", "oracle:ORA-00920", "oracle:ORA-00921", "oracle:ORA-00923",
                                      "oracle:ORA-00933", "oracle:ORA-00936"}},
                    {"ambiguous column", {"oracle:ORA-00918", "oracle:ORA-00960"}},
                    {"grouping error", {"oracle:ORA-00937", "oracle:ORA-00979", "oracle:ORA-00934", "oracle:ORA-00935"}},
                    {"type mismatch", {"oracle:ORA-00932"}},
                    {"invalid column reference", {"oracle:ORA-01747"}},
                    {"window function error", {"oracle:ORA-30483", "oracle:ORA-30484"}},
                    {"wrong function arguments", {"oracle:ORA-00938", "oracle:ORA-00939"}},
                    {"duplicate column name", {"oracle:ORA-00957"}}})
      .declare();
}

}  // namespace tessary::engines::oracle
