#include "connections/catalog_objects.hpp"

#include <chrono>
#include <memory>

#include "connections/registry.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "runtime/interrupt.hpp"
#include "sources/connector.hpp"

namespace tessary::connections {
namespace {

constexpr auto kCatalogDeadline = std::chrono::seconds(15);
constexpr std::string_view kCatalogObjectsTimedOut = "Catalog objects query timed out.";
constexpr std::string_view kCatalogObjectsInterrupted = "Catalog objects task interrupted.";

}  // namespace

Result<wire::CatalogObjects> catalog_objects_for(ConnectionRegistry& registry,
                                                      std::string_view connection_id) {
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(std::move(live.error()));
  LiveConnectionHandle connection = std::move(*live);
  const sources::ConnectorHandle connector = sources::connector_for(connection->input.source);
  if (!connector->catalog_objects) return wire::CatalogObjects{};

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
