// The per-kind parts of the read-only gate and of the manual-query checks.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module; an empty slot means the kind does not have the feature.
#pragma once

namespace tessary::sources {

class StatementRules {
 public:
  virtual ~StatementRules() = default;
};

}  // namespace tessary::sources
