#include "connections/catalog_objects.hpp"

#include <chrono>
#include <memory>

#include "connections/registry.hpp"
#include "runtime/clock.hpp"
#include "runtime/race.hpp"
#include "sources/postgres/catalog_objects.hpp"
#include "sources/postgres/postgres_client.hpp"

namespace tessary::connections {
namespace {

constexpr auto kCatalogDeadline = std::chrono::seconds(15);

}  // namespace

Result<wire::CatalogObjects> postgres_catalog_objects(ConnectionRegistry& registry,
                                                      std::string_view connection_id) {
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(std::move(live.error()));
  LiveConnectionHandle connection = std::move(*live);
  if (connection->input.source != wire::Source::kPostgres) return wire::CatalogObjects{};

  auto deadline = runtime::deadline_after(kCatalogDeadline);
  // Abandoning the listing at the deadline fires the interrupt, which ends its session (a
  // connect in progress included) and with it the server's transaction.
  auto interrupt = std::make_shared<postgres::Interrupt>();
  auto outcome = runtime::race(
      [connection, interrupt] {
        return postgres::list_postgres_catalog_objects(connection->input, interrupt);
      },
      nullptr, deadline, [interrupt] { interrupt->fire(); });
  if (outcome.end == runtime::RaceEnd::kTimedOut) {
    return fail(std::string(postgres::kCatalogObjectsTimedOut));
  }
  if (outcome.threw || !outcome.value) return fail(std::string(postgres::kCatalogObjectsInterrupted));
  if (!*outcome.value) return fail(std::move(outcome.value->error()));
  return wire::CatalogObjects{std::move(**outcome.value)};
}

}  // namespace tessary::connections
