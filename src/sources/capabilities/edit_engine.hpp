// Staged table edits: the edit context of a table, the live re-check of a batch and its apply.
// A slot of the Connector descriptor (sources/connector.hpp): implemented in an engine's folder,
// called by the feature module; an empty slot means the kind does not have the feature.
#pragma once

namespace tessary::sources {

class EditEngine {
 public:
  virtual ~EditEngine() = default;
};

}  // namespace tessary::sources
