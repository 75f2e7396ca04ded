// The Databricks descriptor: an always read-only kind whose settings check and runner are in
// databricks.hpp; the application's one list of engines calls register_engine() once.
#pragma once

#include "sources/engine_registrar.hpp"

namespace tessary::engines::databricks {

void register_engine(sources::EngineRegistrar& registrar);

}  // namespace tessary::engines::databricks
