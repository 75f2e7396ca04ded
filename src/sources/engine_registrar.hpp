// The registrar through which each engine's register_engine() declares the descriptors of the kinds
// it serves. A declared descriptor is checked whole before it is registered: the members every
// kind needs, and the members that only make sense together. A descriptor that fails the check is
// not registered; the failure names the kind and the member, and start-up stops on it. Optional
// members keep the one default the Connector declares for them.
// Never: a kind declared twice in one registrar, file snapshots offered by two kinds.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sources/connector.hpp"
#include "wire/source.hpp"

namespace tessary::sources {

// Nothing, or the first problem of `descriptor` as the descriptor of `kind`, as a sentence naming
// the kind and the member.
std::optional<std::string> descriptor_problem(wire::Source kind, const Connector& descriptor);

class EngineRegistrar {
 public:
  // Checks `descriptor` and registers it as `kind`'s; a refused one is left out and noted.
  void declare(wire::Source kind, Connector descriptor);
  // The sentences of every refusal, in the order of the declarations.
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::array<bool, wire::kSourceCount> declared_{};
  std::optional<wire::Source> file_snapshot_kind_;
  std::vector<std::string> failures_;
};

}  // namespace tessary::sources
