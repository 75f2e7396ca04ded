/*
 * Keeps one shared, immutable descriptor per source and hands out copies of its pointer.
 * Registration replaces an entry under the same mutex that lookups take.
 */
#include "sources/connector.hpp"

#include <array>
#include <mutex>

#include "runtime/invariant.hpp"
#include "wire/source_placeholder.hpp"

namespace tessary::sources {

namespace {

struct Table {
  std::mutex mutex;
  std::array<ConnectorHandle, wire::kSourceCount> entries;
};

Table& table() {
  // Built on the first call, so the table exists however early a caller reaches it.
  static Table t;
  return t;
}

const ConnectorHandle& empty_connector() {
  // One shared instance stands in for unregistered kinds, so connector_for does not return a null
  // handle.
  static const ConnectorHandle empty = std::make_shared<const Connector>();
  return empty;
}

}  // namespace

ConnectorHandle connector_for(wire::Source source) {
  const auto index = static_cast<size_t>(source);
  // A kind read from outside is checked where it is read; here it always names an entry.
  if (NEVER(index >= wire::kSourceCount)) return empty_connector();
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const ConnectorHandle& entry = t.entries[index];
  // The returned handle is copied before the lock is released.
  return entry ? entry : empty_connector();
}

void ConnectorTable::register_connector(wire::Source source, Connector connector) {
  const auto index = static_cast<size_t>(source);
  if (NEVER(index >= wire::kSourceCount)) return;
  // Allocated before locking, which keeps this work outside the mutex.
  auto handle = std::make_shared<const Connector>(std::move(connector));
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.entries[index] = std::move(handle);
}

Stop not_available_yet(wire::Source source) {
  return stop(StopKind::kRefused, wire::not_available_yet_sentence(source));
}

}  // namespace tessary::sources
