// Actual query analysis: the command's frame around the analyzer of the connection's session
// engine (confirmation, lookup, the engine's checks, the tracked query and its 15 seconds).
#include "connections/connection_info.hpp"
#include "query_sessions/internal.hpp"
#include "sources/connector.hpp"

namespace tessary::query_sessions {

namespace {

constexpr auto kAnalysisLimit = std::chrono::seconds(15);

// The analyzer of `kind`'s session engine, with the descriptor that keeps it alive.
struct Analyzer {
  sources::ConnectorHandle connector;
  const sources::QueryAnalyzer* analyzer = nullptr;
};

Analyzer analyzer_of(wire::Source kind) {
  Analyzer out{sources::connector_for(kind), nullptr};
  if (out.connector->sessions) out.analyzer = out.connector->sessions->query_analyzer();
  return out;
}

}  // namespace

Result<void> check_analyze_query(std::string_view sql_text) {
  for (const wire::Source kind : wire::every_source()) {
    const Analyzer a = analyzer_of(kind);
    if (a.analyzer) return a.analyzer->check(sql_text);
  }
  return fail(connections::actual_plans_unavailable_sentence());
}

bool inspect_analyze_query(std::string_view sql_text) { return check_analyze_query(sql_text).has_value(); }

Result<wire::QueryResult> analyze_query(connections::ConnectionRegistry& connections,
                                        std::string_view connection_id, std::string_view query_id,
                                        std::string_view sql_text, bool confirmed) {
  if (!confirmed) return fail("Actual query analysis requires explicit confirmation.");
  auto live = connections.get_live_connection(connection_id);
  if (!live) return fail(live.error());
  const Analyzer first = analyzer_of((*live)->input.source);
  if (!first.analyzer) return fail(connections::actual_plans_unavailable_sentence());
  if (auto checked = first.analyzer->check(sql_text); !checked) return fail(checked.error());

  auto tracked = connections.begin_tracked_query(connection_id, query_id);
  if (!tracked) return fail(tracked.error());
  const wire::ConnectionInput& input = tracked->connection->input;
  // The connection may have been replaced by one of another kind since the lookup.
  const Analyzer a = analyzer_of(input.source);
  if (a.analyzer != first.analyzer) return fail(connections::actual_plans_unavailable_sentence());
  const runtime::CancelWatcher& watcher = tracked->watcher;
  if (watcher.is_cancelled()) return fail("Query analysis cancelled.");
  return a.analyzer->analyze({input, sql_text, watcher, runtime::steady_now() + kAnalysisLimit});
}

}  // namespace tessary::query_sessions
