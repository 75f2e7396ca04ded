// Schema changes: the live check of a previewed change and its write path.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module; an empty slot means the kind does not have the feature.
#pragma once

namespace tessary::sources {

class SchemaChangeEngine {
 public:
  virtual ~SchemaChangeEngine() = default;
};

}  // namespace tessary::sources
