/*
 * Registers Snowflake and BigQuery with the engine registrar. warehouse_declaration fills in the
 * slots the warehouses share and hands back a declaration that is still open; register_engine then
 * adds the engine's run function and table-name trait and closes the chain with declare().
 */
#include "sources/warehouse/warehouse_connector.hpp"

#include <string>
#include <string_view>

#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/warehouse/bigquery.hpp"
#include "sources/warehouse/snowflake.hpp"
#include "sources/warehouse/warehouse_statement_rules.hpp"

namespace tessary::sources {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
inline constexpr std::string_view kSnowflakePromptGuidance =
    "Use Snowflake SQL: unquoted identifiers resolve to upper case, so use names exactly "
    "as discovered and double-quote mixed-case names. Use LIMIT, DATE_TRUNC('month', col), "
    "DATEADD, DATEDIFF, IFF and NVL. Prefer explicit columns over SELECT * because "
    "warehouse time and scanned data cost money. Statements autocommit; writes have no "
    "rollback preview.";
// The argument order differs from the Snowflake text: DATE_TRUNC(col, MONTH) here,
// DATE_TRUNC('month', col) there. Keep the two paragraphs apart when editing either.
inline constexpr std::string_view kBigqueryPromptGuidance =
    "Use BigQuery GoogleSQL: backtick-quoted `project.dataset.table` names, LIMIT, "
    "DATE_TRUNC(col, MONTH), TIMESTAMP_TRUNC, DATE_SUB(CURRENT_DATE(), INTERVAL n DAY), "
    "SAFE_DIVIDE and COUNTIF. Queries are billed by bytes scanned: select only needed "
    "columns and filter partition columns when present. No legacy SQL. Statements "
    "autocommit; writes have no rollback preview.";
}  // namespace tessary::sources

namespace tessary::engines::warehouse {

// Does not call declare() itself, so that a caller can still add slots; each caller has to finish
// the declaration.
sources::KindDeclaration warehouse_declaration(sources::EngineRegistrar& registrar, wire::Source source,
                                               sql::Dialect dialect, std::string_view prompt_guidance,
                                               bool writes) {
  sources::KindDeclaration declaration = registrar.kind(source);
  // The chained calls act on the local `declaration`, which is why their result is not assigned
  // before the return. The rules are chosen by `source` but the quoting by `dialect`, so a caller
  // must pass a matching pair.
  declaration.statement_rules(statement_rules(source))
      .import_target(sources::not_writable_import_target())
      .exporter(sources::without_native_export())
      .mcp_tools({.quoting = dialect, .sample = sources::McpSample::kLimit, .counts = true, .writes = writes})
      .prompt_guidance(prompt_guidance);
  return declaration;
}

// Both engines pass `writes` as true, against the default of false, so their MCP tools are
// declared with writes. Their prompt guidance tells the model that such statements autocommit.
void register_engine(sources::EngineRegistrar& registrar) {
  warehouse_declaration(registrar, wire::Source::kSnowflake, sql::Dialect::Snowflake, sources::kSnowflakePromptGuidance,
                        true)
      .run(run_snowflake)
      .traits({sources::KindTrait::kThreePartTableNames})
      .declare();
  warehouse_declaration(registrar, wire::Source::kBigquery, sql::Dialect::BigQuery, sources::kBigqueryPromptGuidance,
                        true)
      .run(run_bigquery)
      .traits({sources::KindTrait::kThreePartTableNames})
      .declare();
}

}  // namespace tessary::engines::warehouse
