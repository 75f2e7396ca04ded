/*
 * Builds the description of an import target from its table's metadata; a table that takes no
 * import still gets a description, with the reason in it, and only the metadata bound makes the
 * call fail.
 */
#include "sources/import_support.hpp"

#include "sources/edit_support.hpp"
#include "wire/descriptions.hpp"

namespace tessary::sources {

Result<ImportTargetDescription> describe_import_target(wire::Source source, const std::string& schema,
                                                       const std::string& table, const wire::TableMetadata& metadata,
                                                       bool read_only, bool engine_allows, std::string_view not_table,
                                                       const std::function<bool(const std::string&)>& supported) {
  ImportTargetDescription d;
  d.source = source;
  d.schema = schema;
  d.table = table;
  d.object_kind = metadata_object_kind(metadata);
  bool all_supported = true;
  for (const auto& c : std::get<0>(metadata.columns.content)) {
    d.columns.push_back(ImportTargetColumn{c.name, c.data_type, c.nullable, c.generated, c.identity,
                                           c.default_expression});
    // After the first refused type, && stops calling `supported`, while the remaining columns are
    // still copied.
    all_supported = all_supported && supported(c.data_type);
  }
  if (read_only) d.reason = std::string(kImportImmutable);
  else if (!engine_allows || d.object_kind != "table") d.reason = std::string(not_table);
  else if (!all_supported) d.reason = std::string(kImportUnsupportedTypes);
  // Derived from the reason, so a target is eligible exactly when no reason was set.
  d.eligible = !d.reason;
  if (auto bound = check_import_metadata_bound(d); !bound) return fail(bound.error());
  return d;
}

}  // namespace tessary::sources
