// The registrar through which each engine's register_engine() declares the descriptors of the kinds
// it serves. An engine declares a kind through typed calls on a `KindDeclaration`, one call a
// member (or one call for members that only go together, such as a plan prefix and its route),
// then `declare()`. A declared descriptor is checked whole before it is registered: the members
// every kind needs, and the members that only make sense together. A descriptor that fails the
// check is not registered; the failure names the kind and the member, and start-up stops on it.
// Optional members keep the one default the Connector declares for them. A declaration is made
// only by the registrar and starts from the empty descriptor, so everything a kind is declared
// with passes through one declaration: a shared helper adds its members to that declaration
// (warehouse::warehouse_declaration), and a member it sets is seen by the check of the rest.
// Never: a kind declared twice in one registrar, a member declared twice in one declaration, file
// snapshots offered by two kinds, a kind left without a declaration, a descriptor registered whole
// outside tests.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sources/connector.hpp"
#include "sources/connector_fills.hpp"
#include "wire/source.hpp"

namespace tessary::sources {

// Nothing, or the first problem of `descriptor` as the descriptor of `kind`, as a sentence naming
// the kind and the member.
std::optional<std::string> descriptor_problem(wire::Source kind, const Connector& descriptor);

// The yes-or-no traits of a kind, each the `Connector` member of the same name; a trait left out
// keeps its default, no.
enum class KindTrait : std::uint8_t {
  kSsh,
  kClientIdentity,
  kManagedProfiles,
  kSingleEngineManagedProfiles,
  kDatabaseOptional,
  kUserOptional,
  kAuthModeCredentials,
  kSavedTestFillsFirst,
  kSavedTestWholeTarget,
  kTimeLimited,
  kReportsTermination,
  kImplicitCommitDdl,
  kAnalyzePlans,
  kLocalFile,
  kJsonQueries,
  kCatalogScoped,
  kThreePartTableNames,
};

// One kind of failure a corrected query may fix (a short phrase) and the failure codes of it.
struct CorrectableGroup {
  std::string_view kind;
  std::initializer_list<std::string_view> codes;
};

class EngineRegistrar;
struct RegistrarTestAccess;

// The declaration of one kind's descriptor: typed calls that each set one member, or the members
// that go together, and note the member by name. Made by EngineRegistrar::kind() only, then
// `declare()`.
class KindDeclaration {
 public:
  // ---- Capability slots ----
  // Browse, metadata, schema changes and export by the engine's own classes, and its edits,
  // sessions, statement rules and import target as its functions give them.
  template <class Browse, class Metadata, class SchemaChange, class Export>
  KindDeclaration& tables(std::shared_ptr<const EditEngine> edits, std::shared_ptr<const SessionEngine> sessions,
                          std::shared_ptr<const StatementRules> rules,
                          std::shared_ptr<const ImportTarget> import_target) {
    browse(std::make_shared<const Browse>());
    metadata(std::make_shared<const Metadata>());
    schema_change(std::make_shared<const SchemaChange>());
    exporter(std::make_shared<const Export>());
    this->edits(std::move(edits));
    this->sessions(std::move(sessions));
    statement_rules(std::move(rules));
    return this->import_target(std::move(import_target));
  }
  KindDeclaration& browse(std::shared_ptr<const BrowseEngine> slot) { return set("browse", &Connector::browse, std::move(slot)); }
  KindDeclaration& metadata(std::shared_ptr<const MetadataReader> slot) { return set("metadata", &Connector::metadata, std::move(slot)); }
  KindDeclaration& schema_change(std::shared_ptr<const SchemaChangeEngine> slot) {
    return set("schema_change", &Connector::schema_change, std::move(slot));
  }
  KindDeclaration& edits(std::shared_ptr<const EditEngine> slot) { return set("edits", &Connector::edits, std::move(slot)); }
  KindDeclaration& sessions(std::shared_ptr<const SessionEngine> slot) { return set("sessions", &Connector::sessions, std::move(slot)); }
  KindDeclaration& statement_rules(std::shared_ptr<const StatementRules> slot) {
    return set("statement_rules", &Connector::statement_rules, std::move(slot));
  }
  KindDeclaration& import_target(std::shared_ptr<const ImportTarget> slot) {
    return set("import_target", &Connector::import_target, std::move(slot));
  }
  KindDeclaration& exporter(std::shared_ptr<const Exporter> slot) { return set("exporter", &Connector::exporter, std::move(slot)); }
  KindDeclaration& import_batch(std::shared_ptr<const ImportBatchEngine> slot) {
    return set("import_batch", &Connector::import_batch, std::move(slot));
  }
  // Files of the kind may be imported snapshots, staged by `staging`.
  KindDeclaration& file_snapshots(std::shared_ptr<const FileStagingEngine> staging);
  // An imported snapshot's file kept open for the life of a live connection of it.
  KindDeclaration& keep_snapshot_open(decltype(Connector::keep_snapshot_open) keep) {
    return set("keep_snapshot_open", &Connector::keep_snapshot_open, std::move(keep));
  }

  // ---- Traits, settings and probe ----
  KindDeclaration& traits(std::initializer_list<KindTrait> traits);
  KindDeclaration& validate(decltype(Connector::validate) check) { return set("validate", &Connector::validate, std::move(check)); }
  KindDeclaration& probe(decltype(Connector::probe) probe) { return set("probe", &Connector::probe, std::move(probe)); }
  KindDeclaration& probe_read(ProbeRead read) { return set("probe_read", &Connector::probe_read, read); }
  KindDeclaration& field_check(decltype(Connector::field_check) check) {
    return set("field_check", &Connector::field_check, std::move(check));
  }
  KindDeclaration& address_check(decltype(Connector::address_check) check) {
    return set("address_check", &Connector::address_check, std::move(check));
  }

  // ---- Statements ----
  KindDeclaration& run(decltype(Connector::run) runner) { return set("run", &Connector::run, std::move(runner)); }
  KindDeclaration& tracked_read(decltype(Connector::tracked_read) read) {
    return set("tracked_read", &Connector::tracked_read, std::move(read));
  }
  KindDeclaration& reviewed_read(decltype(Connector::reviewed_read) read) {
    return set("reviewed_read", &Connector::reviewed_read, std::move(read));
  }
  KindDeclaration& session_statement(decltype(Connector::session_statement) statement) {
    return set("session_statement", &Connector::session_statement, std::move(statement));
  }
  KindDeclaration& read_only_refusal(std::string_view sentence) {
    return set("read_only_refusal", &Connector::read_only_refusal, sentence);
  }
  KindDeclaration& rollback_check(decltype(Connector::rollback_check) check) {
    return set("rollback_check", &Connector::rollback_check, std::move(check));
  }

  // ---- Plans and discovery ----
  // Plans by `prefix` followed by the checked statement (PlanRoute::kPrefix).
  KindDeclaration& plan_prefix(std::string_view prefix);
  // Plans by the kind's own reader (PlanRoute::kReader).
  KindDeclaration& plan_reader(decltype(Connector::plan_reader) reader);
  // The runner's column listing within discovery's deadline and cancellation.
  KindDeclaration& discovery_raced();
  // The kind's own discovery reader (DiscoveryRoute::kReader).
  KindDeclaration& discovery_reader(decltype(Connector::discovery_reader) reader);
  KindDeclaration& relationships(decltype(Connector::relationships_sql) sql) {
    return set("relationships_sql", &Connector::relationships_sql, std::move(sql));
  }
  // The listing `head`, the row bound in decimal, then `tail` (both of static storage).
  KindDeclaration& relationships(std::string_view head, std::string_view tail = {}) {
    return relationships(bounded_relationships_sql(head, tail));
  }
  KindDeclaration& catalog_objects(decltype(Connector::catalog_objects) reader) {
    return set("catalog_objects", &Connector::catalog_objects, std::move(reader));
  }
  // The listing of the kind's views (`sql`, of static storage; Connector::views_sql).
  KindDeclaration& views(std::string_view sql) { return set("views_sql", &Connector::views_sql, sql); }

  // ---- MCP tools, activity, labels ----
  // The tools of a SQL kind (sql_tool_row).
  KindDeclaration& sql_tools(sql::Dialect quoting, McpSample sample) { return mcp_tools(sql_tool_row(quoting, sample)); }
  KindDeclaration& mcp_tools(McpToolRow row) { return set("mcp_tools", &Connector::mcp_tools, std::move(row)); }
  KindDeclaration& activity(decltype(Connector::activity) reader) { return set("activity", &Connector::activity, std::move(reader)); }
  KindDeclaration& label_base(decltype(Connector::label_base) label) {
    return set("label_base", &Connector::label_base, std::move(label));
  }
  KindDeclaration& connection_error_guidance(decltype(Connector::connection_error_guidance) guidance) {
    return set("connection_error_guidance", &Connector::connection_error_guidance, std::move(guidance));
  }

  // ---- AI assistance ----
  KindDeclaration& prompt_guidance(std::string_view text) { return set("prompt_guidance", &Connector::prompt_guidance, text); }
  KindDeclaration& native_query_guidance(std::string_view text) {
    return set("native_query_guidance", &Connector::native_query_guidance, text);
  }
  // The ask and assist traits of a kind queried by JSON documents (fill_json_query_ask).
  KindDeclaration& json_query_ask(const JsonQueryAskTexts& texts);
  KindDeclaration& proposal_names(decltype(Connector::proposal_names) check) {
    return set("proposal_names", &Connector::proposal_names, std::move(check));
  }
  KindDeclaration& ask_query_form(std::string_view text) { return set("ask_query_form", &Connector::ask_query_form, text); }
  KindDeclaration& ask_dialect_guidance(std::string_view text) {
    return set("ask_dialect_guidance", &Connector::ask_dialect_guidance, text);
  }
  KindDeclaration& plan_analytics(decltype(Connector::plan_analytics) check) {
    return set("plan_analytics", &Connector::plan_analytics, std::move(check));
  }
  KindDeclaration& plan_field_types(decltype(Connector::plan_field_types) check) {
    return set("plan_field_types", &Connector::plan_field_types, std::move(check));
  }
  KindDeclaration& plan_chart(decltype(Connector::plan_chart) check) {
    return set("plan_chart", &Connector::plan_chart, std::move(check));
  }
  KindDeclaration& plan_count_columns(decltype(Connector::plan_count_columns) columns) {
    return set("plan_count_columns", &Connector::plan_count_columns, std::move(columns));
  }
  KindDeclaration& plan_presentation_refusal(std::string_view sentence) {
    return set("plan_presentation_refusal", &Connector::plan_presentation_refusal, sentence);
  }
  // The failure codes a corrected query may fix, grouped by their kind.
  KindDeclaration& correctable(std::initializer_list<CorrectableGroup> groups);

  wire::Source kind() const { return kind_; }
  // Hands the declaration to the registrar that made it (EngineRegistrar::kind()).
  void declare();

 private:
  friend class EngineRegistrar;

  KindDeclaration(wire::Source kind, EngineRegistrar& registrar) : kind_(kind), registrar_(&registrar) {}

  // Notes `member` as declared; a second declaration of it is the declaration's problem.
  void note(std::string_view member);
  template <class T, class V>
  KindDeclaration& set(std::string_view member, T Connector::*field, V&& value) {
    note(member);
    descriptor_.*field = std::forward<V>(value);
    return *this;
  }

  wire::Source kind_;
  Connector descriptor_;
  EngineRegistrar* registrar_;
  std::vector<std::string_view> declared_;
  std::optional<std::string> problem_;
};

class EngineRegistrar {
 public:
  // A declaration of `kind`, from the empty descriptor, that `declare()` hands back to this
  // registrar.
  KindDeclaration kind(wire::Source kind);
  // Checks the declared descriptor and registers it as its kind's; one that declares a member
  // twice or fails the check is left out and noted.
  void declare(const KindDeclaration& declaration);
  // Notes each kind that no declaration named, refused or not: start-up needs a descriptor for
  // every kind, and stops naming the one without.
  void require_every_kind();
  // The sentences of every refusal, in the order of the declarations.
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  // Tests plant a descriptor given whole (tests/support/registrar_test_access.hpp); engines
  // declare theirs through kind().
  friend struct RegistrarTestAccess;

  // Checks `descriptor` and registers it as `kind`'s; a refused one is left out and noted.
  void declare(wire::Source kind, Connector descriptor);

  std::array<bool, wire::kSourceCount> declared_{};
  std::optional<wire::Source> file_snapshot_kind_;
  std::vector<std::string> failures_;
};

}  // namespace tessary::sources
