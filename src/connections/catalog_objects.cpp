#include "connections/catalog_objects.hpp"

#include <chrono>
#include <memory>

#include "connections/registry.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/cancel_signal.hpp"
#include "sources/connector.hpp"
#include "sources/dispatch/dispatch.hpp"

namespace tessary::connections {
namespace {

constexpr auto kCatalogDeadline = std::chrono::seconds(15);
constexpr std::string_view kCatalogObjectsTimedOut = "Catalog objects query timed out.";
constexpr std::string_view kCatalogObjectsInterrupted = "Catalog objects task interrupted.";

// The views of a kind that lists them by a read of its own (Connector::views_sql), each row
// (schema, name, definition or NULL) one view; a row of another shape is passed over.
Result<wire::CatalogObjects> listed_views(const LiveConnectionHandle& connection, std::string_view sql) {
  auto signal = runtime::make_cancel_signal();
  auto trigger = std::make_shared<runtime::CancelTrigger>(std::move(signal.trigger));
  auto outcome = runtime::race(
      [connection, watcher = std::move(signal.watcher), sql = std::string(sql)] {
        return sources::run_source_query(sql, wire::StatementMode::kRead, watcher, connection->input, false);
      },
      nullptr, runtime::deadline_after(kCatalogDeadline), [trigger] { trigger->fire(); });
  if (outcome.end == runtime::RaceEnd::kTimedOut) return fail(std::string(kCatalogObjectsTimedOut));
  if (outcome.threw || !outcome.value) return fail(std::string(kCatalogObjectsInterrupted));
  if (!*outcome.value) return fail(std::move(outcome.value->error()));
  wire::CatalogObjects out;
  for (const auto& row : (*outcome.value)->rows) {
    if (row.size() != 3 || !row[0] || !row[1]) continue;
    out.objects.push_back(wire::CatalogObject{*row[0], *row[1], "view", std::nullopt, row[2]});
  }
  return out;
}

}  // namespace

Result<wire::CatalogObjects> catalog_objects_for(ConnectionRegistry& registry,
                                                      std::string_view connection_id) {
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(std::move(live.error()));
  LiveConnectionHandle connection = std::move(*live);
  const sources::ConnectorHandle connector = sources::connector_for(connection->input.source);
  if (!connector->catalog_objects) {
    if (connector->views_sql.empty()) return wire::CatalogObjects{};
    return listed_views(connection, connector->views_sql);
  }

  auto deadline = runtime::deadline_after(kCatalogDeadline);
  // Abandoning the listing at the deadline fires the interrupt, which ends its session (a
  // connect in progress included) and with it the server's transaction.
  auto interrupt = std::make_shared<runtime::Interrupt>();
  auto outcome = runtime::race(
      [connector, connection, interrupt] {
        return connector->catalog_objects(connection->input, interrupt);
      },
      nullptr, deadline, [interrupt] { interrupt->fire(); });
  if (outcome.end == runtime::RaceEnd::kTimedOut) {
    return fail(std::string(kCatalogObjectsTimedOut));
  }
  if (outcome.threw || !outcome.value) return fail(std::string(kCatalogObjectsInterrupted));
  if (!*outcome.value) return fail(std::move(outcome.value->error()));
  return wire::CatalogObjects{std::move(**outcome.value)};
}

}  // namespace tessary::connections
