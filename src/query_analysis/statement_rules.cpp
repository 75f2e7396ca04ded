#include "query_analysis/statement_rules.hpp"

#include <mutex>
#include <utility>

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

}  // namespace tessary::query_analysis
