// DuckDB table browsing (the BrowseEngine slot): a blocking worker takes one lease of the file,
// reads an optional count and one page of limit + 1 rows in a read-only transaction, built from
// the same SQL pieces as the SQLite reader; a watchdog interrupts a statement once the
// supervisor gave up or the read passed 14 whole seconds.
#pragma once

#include "sources/capabilities/browse_engine.hpp"

namespace tessary::engines::duckdb {

class DuckdbBrowse final : public sources::BrowseEngine {
 public:
  Result<sources::BrowseResponse> browse(const sources::BrowseRead& read) const override;
};

}  // namespace tessary::engines::duckdb
