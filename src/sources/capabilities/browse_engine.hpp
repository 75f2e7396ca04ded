// Table browsing: one page of a table's rows, filtered and sorted, within the feature's bounds.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module; an empty slot means the kind does not have the feature.
#pragma once

namespace tessary::sources {

class BrowseEngine {
 public:
  virtual ~BrowseEngine() = default;
};

}  // namespace tessary::sources
