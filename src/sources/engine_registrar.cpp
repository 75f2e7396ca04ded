#include "sources/engine_registrar.hpp"

#include <fmt/format.h>

namespace tessary::sources {

namespace {

std::string problem(wire::Source kind, std::string_view what) {
  return fmt::format("The descriptor of kind {} {}.", wire::source_name(kind), what);
}

}  // namespace

std::optional<std::string> descriptor_problem(wire::Source kind, const Connector& c) {
  // Every declared kind runs its statements somewhere: through the runner, or for a kind whose
  // statements never go through the dispatcher, a runner that refuses them.
  if (!c.run) return problem(kind, "is missing `run`");
  if (!c.statement_rules) return problem(kind, "is missing `statement_rules`");
  if (!c.plan_prefix.empty() && c.plan != PlanRoute::kPrefix) {
    return problem(kind, "has `plan_prefix` without `plan` PlanRoute::kPrefix");
  }
  if (c.plan == PlanRoute::kPrefix && c.plan_prefix.empty()) {
    return problem(kind, "has `plan` PlanRoute::kPrefix without `plan_prefix`");
  }
  if (c.plan_reader && c.plan != PlanRoute::kReader) {
    return problem(kind, "has `plan_reader` without `plan` PlanRoute::kReader");
  }
  if (c.discovery == DiscoveryRoute::kReader && !c.discovery_reader) {
    return problem(kind, "has `discovery` DiscoveryRoute::kReader without `discovery_reader`");
  }
  if (c.discovery_reader && c.discovery != DiscoveryRoute::kReader) {
    return problem(kind, "has `discovery_reader` without `discovery` DiscoveryRoute::kReader");
  }
  if (c.file_snapshots != static_cast<bool>(c.file_staging)) {
    return problem(kind, c.file_snapshots ? "has `file_snapshots` without `file_staging`"
                                          : "has `file_staging` without `file_snapshots`");
  }
  return std::nullopt;
}

void EngineRegistrar::declare(wire::Source kind, Connector descriptor) {
  const auto index = static_cast<std::size_t>(kind);
  if (declared_[index]) {
    failures_.push_back(problem(kind, "is declared twice"));
    return;
  }
  declared_[index] = true;
  if (auto found = descriptor_problem(kind, descriptor)) {
    failures_.push_back(std::move(*found));
    return;
  }
  // The workspace asks for the one kind whose files may be imported snapshots.
  if (descriptor.file_snapshots) {
    if (file_snapshot_kind_) {
      failures_.push_back(problem(kind, fmt::format("has `file_snapshots`, which kind {} has already",
                                                    wire::source_name(*file_snapshot_kind_))));
      return;
    }
    file_snapshot_kind_ = kind;
  }
  register_connector(kind, std::move(descriptor));
}

}  // namespace tessary::sources
