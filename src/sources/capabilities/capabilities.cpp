// The slot interfaces are abstract; this file gives the module its one translation unit.
#include "sources/capabilities/browse_engine.hpp"
#include "sources/capabilities/edit_engine.hpp"
#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/capabilities/metadata_reader.hpp"
#include "sources/capabilities/schema_change_engine.hpp"
#include "sources/capabilities/session_engine.hpp"
#include "sources/capabilities/statement_rules.hpp"
