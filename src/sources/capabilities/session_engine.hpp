// Query sessions: how a kind's native session opens and what it runs.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module; an empty slot means the kind does not have the feature.
#pragma once

namespace tessary::sources {

class SessionEngine {
 public:
  virtual ~SessionEngine() = default;
};

}  // namespace tessary::sources
