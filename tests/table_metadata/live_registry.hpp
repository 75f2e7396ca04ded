// A connection registry in the test process with live connections registered directly and a
// captured schema set by hand, for the table-metadata and schema-change paths.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connections/registry.hpp"
#include "connections/schema_discovery.hpp"
#include "runtime/uuid.hpp"

namespace tessary::testing {

class LiveRegistry {
 public:
  std::shared_ptr<connections::ConnectionRegistry> registry = connections::ConnectionRegistry::create(nullptr);

  std::string add(const wire::ConnectionInput& input, const std::vector<wire::Row>& captured) {
    std::string id = runtime::new_uuid_v4();
    replace(id, input);
    capture(id, captured);
    return id;
  }
  // A new live handle under the same id: a reconnect.
  void replace(const std::string& id, const wire::ConnectionInput& input) {
    auto r = registry->insert_live_connection(
        id, std::make_shared<const connections::LiveConnection>(connections::LiveConnection{input}));
    if (!r) throw std::runtime_error(r.error());
  }
  void capture(const std::string& id, const std::vector<wire::Row>& rows) {
    wire::QueryResult result;
    result.rows = rows;
    auto fingerprint = connections::schema_fingerprint(rows);
    if (!fingerprint) throw std::runtime_error(fingerprint.error());
    auto r = registry->set_captured_schema(id, connections::CapturedSchema{*fingerprint, 0, false, result});
    if (!r) throw std::runtime_error(r.error());
  }
};

inline std::vector<wire::Row> pairs(const std::string& schema, const std::vector<std::string>& tables) {
  std::vector<wire::Row> rows;
  for (const auto& t : tables) rows.push_back({schema, t, "c", "text", "YES"});
  return rows;
}

}  // namespace tessary::testing
