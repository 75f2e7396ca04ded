// The Databricks descriptor: an always read-only kind whose settings check and runner are in
// databricks.hpp; the application's one list of engines calls register_engine() once.
#pragma once

namespace tessary::engines::databricks {

void register_engine();

}  // namespace tessary::engines::databricks
