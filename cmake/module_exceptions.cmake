# Exceptions to the module boundaries of cmake/module_checks.cmake, while engine code moves out of
# the feature modules into the engines' folders and the switches over kinds become traits of the
# Connector descriptor. Each line goes when its include, link or name does: the check warns about
# a line that no longer matches anything, and once the line is gone it keeps the include, link or
# name from coming back. Add no line here for new code.

# Wrong-way arrows between top-level folders ("from>to").
set(TESSARY_ARROW_EXCEPTIONS)

# Includes that break the ranks or reach another folder's private header ("file>include").
set(TESSARY_INCLUDE_EXCEPTIONS
  # knowledge: reaches up to src/query_analysis
  "src/knowledge/definition.cpp>query_analysis/query_analysis.hpp"
  # table_browse: reaches the sibling table_metadata
  "src/table_browse/browse_command.cpp>table_metadata/table_metadata.hpp"
  # table_views: reaches the sibling table_browse
  "src/table_views/records.cpp>table_browse/table_browse.hpp"
  # workbench: reaches the sibling query_recovery
  "src/workbench/layout_store.cpp>query_recovery/query_recovery.hpp")

# Declared links that break the ranks ("module>module", "module>driver library").
set(TESSARY_LINK_EXCEPTIONS
  # knowledge: reaches up to src/query_analysis
  "knowledge>query_analysis"
  # table_browse: reaches the sibling table_metadata
  "table_browse>table_metadata"
  # table_views: reaches the sibling table_browse
  "table_views>table_browse"
  # workbench: reaches the sibling query_recovery
  "workbench>query_recovery")

# Files of src/ that still name kinds (`Source::k...`) outside src/wire, src/sources and
# src/lib/connectors.cpp.
set(TESSARY_KIND_NAME_EXCEPTIONS)
