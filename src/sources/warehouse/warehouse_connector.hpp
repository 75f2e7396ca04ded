// The Connector descriptors of Snowflake and BigQuery, which run their reads (snowflake.hpp,
// bigquery.hpp). Amazon Redshift, Databricks and Trino register from their own folders.
#pragma once

#include <string_view>

#include "sources/connector.hpp"
#include "sources/engine_registrar.hpp"
#include "wire/source.hpp"

namespace tessary::engines::warehouse {

// Fills the descriptors and capability slots of kSnowflake and kBigquery; the application's one
// list of engines (lib/connectors.cpp) calls it once at start-up.
void register_engine(sources::EngineRegistrar& registrar);

// The declaration of what every cloud warehouse shares: the kind's statement rules, no import
// target and no native export, MCP samples by LIMIT with counts in `dialect`'s quoting (and
// writes when `writes`), and the model guidance paragraph. Each engine adds its run, settings
// check and labels, then declares it.
sources::KindDeclaration warehouse_declaration(sources::EngineRegistrar& registrar, wire::Source source,
                                               sql::Dialect dialect, std::string_view prompt_guidance,
                                               bool writes = false);

// The declaration of a warehouse whose `database` setting selects a catalog and schema: the
// shared one with `run` and `validate`, the saved secret filled before a test, the described
// probe read "SELECT 1", and the history label "<catalog>.<schema>" of the target `read_target`
// finds, else the kind's display name.
template <class ReadTarget>
sources::KindDeclaration catalog_warehouse_declaration(sources::EngineRegistrar& registrar, wire::Source source,
                                                       sql::Dialect dialect, std::string_view prompt_guidance,
                                                       decltype(sources::Connector::run) run,
                                                       decltype(sources::Connector::validate) validate,
                                                       ReadTarget read_target) {
  sources::KindDeclaration declaration = warehouse_declaration(registrar, source, dialect, prompt_guidance);
  declaration.run(std::move(run))
      .validate(std::move(validate))
      .traits({sources::KindTrait::kSavedTestFillsFirst, sources::KindTrait::kCatalogScoped})
      .probe_read({"SELECT 1", true})
      .label_base(sources::catalog_schema_label(read_target, wire::source_display_name(source)));
  return declaration;
}

}  // namespace tessary::engines::warehouse
