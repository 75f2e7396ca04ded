/*
 * Collects one descriptor per kind, checks it and passes it to ConnectorTable, keeping a sentence
 * for each refusal instead of throwing. Calls on a KindDeclaration fill its descriptor and note
 * member names, and declare() hands both to the registrar, which tests for repeats, then the whole
 * descriptor, then the single claim on file snapshots. The first problem ends the work on that
 * kind, while other kinds go on. require_every_kind() belongs after the last declaration, since it
 * reads the same marks that declaring sets.
 */
#include "sources/engine_registrar.hpp"

#include <fmt/format.h>

namespace tessary::sources {

namespace {

// `what` is a verb phrase without a full stop, because the sentence around it supplies the subject
// and the end.
std::string problem(wire::Source kind, std::string_view what) {
  return fmt::format("The descriptor of kind {} {}.", wire::source_name(kind), what);
}

}  // namespace

// Checks run in order and the first problem returns, so a descriptor with several problems shows
// them one at a time.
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
  // Comparing the two as booleans catches either one set alone; the side that is set then picks
  // the sentence.
  if (c.file_snapshots != static_cast<bool>(c.file_staging)) {
    return problem(kind, c.file_snapshots ? "has `file_snapshots` without `file_staging`"
                                          : "has `file_staging` without `file_snapshots`");
  }
  if (c.keep_snapshot_open && !c.file_snapshots) {
    return problem(kind, "has `keep_snapshot_open` without `file_snapshots`");
  }
  if ((c.mcp_tools.sample == McpSample::kRequest) != static_cast<bool>(c.mcp_tools.sample_request)) {
    return problem(kind, c.mcp_tools.sample_request
                             ? "has `mcp_tools.sample_request` without `mcp_tools.sample` McpSample::kRequest"
                             : "has `mcp_tools.sample` McpSample::kRequest without `mcp_tools.sample_request`");
  }
  return std::nullopt;
}

namespace {

// The member a trait sets, and its name.
std::pair<bool Connector::*, std::string_view> trait_member(KindTrait trait) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a trait added without a case here.
  switch (trait) {
    case KindTrait::kSsh: return {&Connector::ssh, "ssh"};
    case KindTrait::kClientIdentity: return {&Connector::client_identity, "client_identity"};
    case KindTrait::kManagedProfiles: return {&Connector::managed_profiles, "managed_profiles"};
    case KindTrait::kSingleEngineManagedProfiles:
      return {&Connector::single_engine_managed_profiles, "single_engine_managed_profiles"};
    case KindTrait::kDatabaseOptional: return {&Connector::database_optional, "database_optional"};
    case KindTrait::kUserOptional: return {&Connector::user_optional, "user_optional"};
    case KindTrait::kAuthModeCredentials: return {&Connector::auth_mode_credentials, "auth_mode_credentials"};
    case KindTrait::kSavedTestFillsFirst: return {&Connector::saved_test_fills_first, "saved_test_fills_first"};
    case KindTrait::kSavedTestWholeTarget: return {&Connector::saved_test_whole_target, "saved_test_whole_target"};
    case KindTrait::kTimeLimited: return {&Connector::time_limited, "time_limited"};
    case KindTrait::kReportsTermination: return {&Connector::reports_termination, "reports_termination"};
    case KindTrait::kImplicitCommitDdl: return {&Connector::implicit_commit_ddl, "implicit_commit_ddl"};
    case KindTrait::kAnalyzePlans: return {&Connector::analyze_plans, "analyze_plans"};
    case KindTrait::kLocalFile: return {&Connector::local_file, "local_file"};
    case KindTrait::kJsonQueries: return {&Connector::json_queries, "json_queries"};
    case KindTrait::kCatalogScoped: return {&Connector::catalog_scoped, "catalog_scoped"};
    case KindTrait::kThreePartTableNames: return {&Connector::three_part_table_names, "three_part_table_names"};
  }
  // Reached only by a value outside the cases above; traits() skips a null member instead of
  // writing through it.
  return {nullptr, ""};
}

}  // namespace

// Only the first repeat is kept as the problem, and set() still assigns the later value, so a
// repeat surfaces at declare() and not here. The list holds views, so the names must outlive the
// declaration, as string literals do.
void KindDeclaration::note(std::string_view member) {
  for (auto declared : declared_) {
    if (declared == member) {
      if (!problem_) problem_ = problem(kind_, fmt::format("declares `{}` twice", member));
      return;
    }
  }
  declared_.push_back(member);
}

// A null `staging` still sets the flag, and descriptor_problem then refuses the kind for
// `file_snapshots` without `file_staging`.
KindDeclaration& KindDeclaration::file_snapshots(std::shared_ptr<const FileStagingEngine> staging) {
  note("file_snapshots");
  descriptor_.file_snapshots = true;
  return set("file_staging", &Connector::file_staging, std::move(staging));
}

// Each trait is noted under its member's name, so listing one twice, even across two calls,
// refuses the kind.
KindDeclaration& KindDeclaration::traits(std::initializer_list<KindTrait> traits) {
  for (KindTrait trait : traits) {
    auto [field, name] = trait_member(trait);
    if (!field) continue;
    set(name, field, true);
  }
  return *this;
}

// Noting the shared name "plan" makes the two plan calls exclude each other: plan_prefix()
// followed by plan_reader() leaves the problem "declares `plan` twice".
KindDeclaration& KindDeclaration::plan_prefix(std::string_view prefix) {
  note("plan");
  descriptor_.plan = PlanRoute::kPrefix;
  return set("plan_prefix", &Connector::plan_prefix, prefix);
}

KindDeclaration& KindDeclaration::plan_reader(decltype(Connector::plan_reader) reader) {
  note("plan");
  descriptor_.plan = PlanRoute::kReader;
  return set("plan_reader", &Connector::plan_reader, std::move(reader));
}

KindDeclaration& KindDeclaration::discovery_raced() { return set("discovery", &Connector::discovery, DiscoveryRoute::kRaced); }

// Sets "discovery" just as discovery_raced() does, so declaring both is a repeat.
KindDeclaration& KindDeclaration::discovery_reader(decltype(Connector::discovery_reader) reader) {
  set("discovery", &Connector::discovery, DiscoveryRoute::kReader);
  return set("discovery_reader", &Connector::discovery_reader, std::move(reader));
}

// The fill writes to the descriptor directly and bypasses set(), so its members are noted by hand;
// a member missing from this list would escape the repeat check. Since "json_queries" is listed,
// adding KindTrait::kJsonQueries as well counts as a repeat.
KindDeclaration& KindDeclaration::json_query_ask(const JsonQueryAskTexts& texts) {
  for (std::string_view member : {"prompt_guidance", "native_query_guidance", "json_queries", "assist_template",
                                  "ask_plan_template", "assist_purpose_texts", "ask_query_table"}) {
    note(member);
  }
  fill_json_query_ask(descriptor_, texts);
  return *this;
}

// The name is noted once per call, so all groups must come in one call. Groups are flattened: one
// group with two codes adds two entries of the same kind.
KindDeclaration& KindDeclaration::correctable(std::initializer_list<CorrectableGroup> groups) {
  note("correctable_failures");
  for (const auto& group : groups) {
    for (std::string_view code : group.codes) descriptor_.correctable_failures.push_back({code, group.kind});
  }
  return *this;
}

void KindDeclaration::declare() { registrar_->declare(*this); }

// The declaration keeps a pointer to this registrar, which must outlive it.
KindDeclaration EngineRegistrar::kind(wire::Source kind) { return KindDeclaration(kind, *this); }

void EngineRegistrar::declare(const KindDeclaration& declaration) {
  // A kind declared already says so; a member declared twice refuses the kind as a failed check would.
  bool& declared = declared_[static_cast<std::size_t>(declaration.kind_)];
  // For a kind already declared, the repeated member is passed over and the overload below reports
  // "is declared twice" instead.
  if (declaration.problem_ && !declared) {
    declared = true;
    failures_.push_back(*declaration.problem_);
    return;
  }
  declare(declaration.kind_, declaration.descriptor_);
}

void EngineRegistrar::declare(wire::Source kind, Connector descriptor) {
  // The index is not range-checked, so `kind` must be below wire::kSourceCount.
  const auto index = static_cast<std::size_t>(kind);
  if (declared_[index]) {
    failures_.push_back(problem(kind, "is declared twice"));
    return;
  }
  // Marked before the check, so a refused kind is not reported again by require_every_kind().
  declared_[index] = true;
  if (auto found = descriptor_problem(kind, descriptor)) {
    failures_.push_back(std::move(*found));
    return;
  }
  // The workspace asks for the one kind whose files may be imported snapshots.
  if (descriptor.file_snapshots) {
    // The claim is made only after the check passed, so a refused kind never holds it. A second
    // claimant is left out entirely, not just its snapshots.
    if (file_snapshot_kind_) {
      failures_.push_back(problem(kind, fmt::format("has `file_snapshots`, which kind {} has already",
                                                    wire::source_name(*file_snapshot_kind_))));
      return;
    }
    file_snapshot_kind_ = kind;
  }
  ConnectorTable::register_connector(kind, std::move(descriptor));
}

void EngineRegistrar::require_every_kind() {
  for (std::size_t k = 0; k < wire::kSourceCount; ++k) {
    if (!declared_[k])
      failures_.push_back(fmt::format("No engine declares the kind {}.", wire::source_name(static_cast<wire::Source>(k))));
  }
}

}  // namespace tessary::sources
