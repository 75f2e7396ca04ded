#include "sources/dynamodb/dynamodb_connector.hpp"

#include <string>
#include <string_view>

#include "sources/capabilities/exporter.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/dynamodb/dynamodb_statement_rules.hpp"
#include "wire/value.hpp"

namespace tessary::sources {

namespace {

// The tables named in the settings record, joined by ", ".
std::string label_base(std::string_view database) {
  auto v = wire::parse_json(database);
  if (v && v->is_object()) {
    if (const wire::Value* tables = v->find("tables"); tables && tables->is_array()) {
      std::string out;
      for (const auto& t : tables->items()) {
        if (!t.is_string()) continue;
        if (!out.empty()) out += ", ";
        out += t.as_string();
      }
      return out;
    }
  }
  return "Amazon DynamoDB";
}

}  // namespace

Connector dynamodb_connector() {
  Connector c;
  c.saved_test_fills_first = true;
  c.probe_read = {"SELECT 1", true};
  c.label_base = label_base;
  return c;
}

}  // namespace tessary::sources

namespace tessary::engines::dynamodb {

void register_engine() {
  auto c = sources::dynamodb_connector();
  c.statement_rules = statement_rules();
  c.import_target = sources::not_writable_import_target();
  c.exporter = sources::without_native_export();
  sources::register_connector(wire::Source::kDynamodb, std::move(c));
}

}  // namespace tessary::engines::dynamodb
