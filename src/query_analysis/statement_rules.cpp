#include "query_analysis/statement_rules.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "wire/source.hpp"

namespace tessary::query_analysis {

namespace {

struct ReaderSlot {
  std::mutex mutex;
  StatementRulesReader reader;
};

ReaderSlot& reader_slot() {
  static ReaderSlot slot;
  return slot;
}

}  // namespace

void set_statement_rules_reader(StatementRulesReader reader) {
  ReaderSlot& slot = reader_slot();
  std::lock_guard lock(slot.mutex);
  slot.reader = std::move(reader);
}

StatementRulesHandle statement_rules_for(wire::Source kind) {
  StatementRulesReader reader;
  {
    ReaderSlot& slot = reader_slot();
    std::lock_guard lock(slot.mutex);
    reader = slot.reader;
  }
  return reader ? reader(kind) : nullptr;
}

std::vector<std::string> builtin_function_schemas() {
  std::vector<std::string> schemas;
  for (const wire::Source kind : wire::every_source()) {
    const StatementRulesHandle rules = statement_rules_for(kind);
    if (!rules || rules->builtin_function_schema().empty()) continue;
    std::string schema(rules->builtin_function_schema());
    std::ranges::transform(schema, schema.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    });
    if (std::ranges::find(schemas, schema) == schemas.end()) schemas.push_back(std::move(schema));
  }
  return schemas;
}

std::string without_builtin_schema(std::string lowered, const std::vector<std::string>& schemas) {
  for (const std::string& schema : schemas) {
    if (lowered.size() > schema.size() && lowered.starts_with(schema) &&
        lowered[schema.size()] == '.') {
      lowered.erase(0, schema.size() + 1);
      break;
    }
  }
  return lowered;
}

}  // namespace tessary::query_analysis
