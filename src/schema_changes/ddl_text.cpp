// The DDL statement of a guided schema change and the engine's transaction note, both from the
// kind's SchemaChangeEngine slot. Pure text: the engine quotes every name through sql/quote.hpp
// and writes defaults as its own literals.
#include "schema_changes/schema_changes.hpp"
#include "sources/connector.hpp"

namespace tessary::schema_changes {

Result<std::string> build_schema_change_sql(const wire::SchemaChangeRequest& request) {
  const sources::ConnectorHandle connector = sources::connector_for(request.source);
  if (!connector->schema_change) return fail(std::string(kSchemaChangesUnsupported));
  return connector->schema_change->ddl(request);
}

std::string schema_change_warning(wire::Source engine) {
  const sources::ConnectorHandle connector = sources::connector_for(engine);
  if (!connector->schema_change) return {};
  return std::string(connector->schema_change->warning());
}

}  // namespace tessary::schema_changes
