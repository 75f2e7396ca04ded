// Table metadata: a table's columns, keys, indexes, relationships and definition.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module; an empty slot means the kind does not have the feature.
#pragma once

namespace tessary::sources {

class MetadataReader {
 public:
  virtual ~MetadataReader() = default;
};

}  // namespace tessary::sources
