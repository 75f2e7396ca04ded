// Oracle table browsing (the BrowseEngine slot): one page in a read-only transaction on the
// worker bridge, counted when asked, fetched with OFFSET … FETCH NEXT, then rolled back; a run
// that fails with ORA-01466 (a definition changed under the read-only transaction) is run again
// once, a second later.
#pragma once

#include "sources/capabilities/browse_engine.hpp"

namespace tessary::engines::oracle {

class OracleBrowse final : public sources::BrowseEngine {
 public:
  Result<sources::BrowseResponse> browse(const sources::BrowseRead& read) const override;
};

}  // namespace tessary::engines::oracle
