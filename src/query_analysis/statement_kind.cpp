#include "query_analysis/statement_kind.hpp"

namespace tessary::query_analysis {

StatementFacts statement_facts(const sql::Statement& s) {
  StatementFacts f;
  f.kind = s.kind();
  if (const auto* u = s.as<sql::Update>()) f.has_where = u->has_where();
  if (const auto* d = s.as<sql::Delete>()) f.has_where = d->has_where();
  if (const auto* a = s.as<sql::AlterTable>()) {
    for (const auto& op : a->operations) f.alter_drops = f.alter_drops || op.drops();
  }
  return f;
}

std::optional<std::vector<sql::Statement>> parse_or_nothing(std::string_view text,
                                                            sql::Dialect dialect) {
  auto r = sql::parse_statements(text, dialect);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace tessary::query_analysis
