// SQLite table browsing (the BrowseEngine slot): a blocking worker opens the file read-only with
// query_only on, reads an optional count and one page of limit + 1 rows in a deferred
// transaction that is always rolled back, and stops at a statement's next progress step once
// the supervisor gave up or the read passed 14 whole seconds.
#pragma once

#include "sources/capabilities/browse_engine.hpp"

namespace tessary::engines::sqlite {

class SqliteBrowse final : public sources::BrowseEngine {
 public:
  Result<sources::BrowseResponse> browse(const sources::BrowseRead& read) const override;
};

}  // namespace tessary::engines::sqlite
