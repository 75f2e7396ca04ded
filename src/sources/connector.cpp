#include "sources/connector.hpp"

#include <array>
#include <mutex>

#include "wire/source_placeholder.hpp"

namespace tessary::sources {

namespace {

struct Table {
  std::mutex mutex;
  std::array<ConnectorHandle, wire::kSourceCount> entries;
};

Table& table() {
  static Table t;
  return t;
}

const ConnectorHandle& empty_connector() {
  static const ConnectorHandle empty = std::make_shared<const Connector>();
  return empty;
}

}  // namespace

ConnectorHandle connector_for(wire::Source source) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const ConnectorHandle& entry = t.entries[static_cast<size_t>(source)];
  return entry ? entry : empty_connector();
}

void register_connector(wire::Source source, Connector connector) {
  auto handle = std::make_shared<const Connector>(std::move(connector));
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.entries[static_cast<size_t>(source)] = std::move(handle);
}

Stop not_available_yet(wire::Source source) {
  return stop(StopKind::kRefused, wire::not_available_yet_sentence(source));
}

}  // namespace tessary::sources
