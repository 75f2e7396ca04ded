// The gate reads each kind's rules from the kind's descriptor: rules registered from a test take
// effect at once, and a kind without rules is refused everywhere with its placeholder.
#include <gtest/gtest.h>

#include "lib/connectors.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/capabilities/statement_rules.hpp"
#include "sources/connector.hpp"
#include "support/registrar_test_access.hpp"
#include "wire/source.hpp"

using namespace tessary::query_analysis;
using tessary::wire::Source;
using tessary::wire::StatementMode;
namespace sources = tessary::sources;

namespace {

std::string verdict(const tessary::Result<void>& r) { return r ? std::string() : r.error(); }

// Plain SQL over the generic dialect that also allows one function of its own.
class OwnFunctionRules final : public sources::StatementRules {
 public:
  tessary::sql::Dialect dialect() const override { return tessary::sql::Dialect::Generic; }
  bool function_allowed(std::string_view name) const override { return name == "own_fn"; }
};

class StatementRulesSlot : public ::testing::Test {
 protected:
  void TearDown() override { tessary::lib::register_connectors(); }
};

TEST_F(StatementRulesSlot, RulesOfATestEngineDecide) {
  EXPECT_EQ(verdict(check_read_query("SELECT own_fn(x) FROM t", Source::kDuckdb)),
            "Function own_fn is not supported in AI read queries. Review the generated SQL.");
  sources::Connector c;
  c.statement_rules = std::make_shared<const OwnFunctionRules>();
  sources::RegistrarTestAccess::register_connector(Source::kDuckdb, std::move(c));
  EXPECT_EQ(verdict(check_read_query("SELECT own_fn(x) FROM t", Source::kDuckdb)), "");
  EXPECT_EQ(verdict(check_read_query("DELETE FROM t", Source::kDuckdb)),
            "Writes, DDL, administration and unknown statements are blocked.");
  EXPECT_EQ(verdict(check_manual_statement("UPDATE t SET a = 1", StatementMode::kRollback, Source::kDuckdb)), "");
  EXPECT_EQ(inspect_manual_query("UPDATE t SET a = 1", Source::kDuckdb).value(), ManualReview::kReview);
  EXPECT_TRUE(sql_is_single_dml("DELETE FROM t WHERE a = 1", Source::kDuckdb));
}

TEST_F(StatementRulesSlot, AKindWithoutRulesIsRefusedEverywhere) {
  sources::RegistrarTestAccess::register_connector(Source::kDuckdb, sources::Connector{});
  const std::string placeholder = "DuckDB connections are not available yet.";
  EXPECT_EQ(verdict(check_read_query("SELECT 1", Source::kDuckdb)), placeholder);
  EXPECT_EQ(verdict(check_manual_statement("SELECT 1", StatementMode::kRead, Source::kDuckdb)), placeholder);
  EXPECT_EQ(verdict(check_manual_statement("SELECT 1", StatementMode::kCommit, Source::kDuckdb)), placeholder);
  EXPECT_EQ(review_manual_statement("SELECT 1", Source::kDuckdb).error(), placeholder);
  EXPECT_EQ(inspect_manual_query("SELECT 1", Source::kDuckdb).error(), placeholder);
  EXPECT_EQ(classify_write_statement("SELECT 1", Source::kDuckdb), "destructive");
  EXPECT_FALSE(sql_is_single_dml("DELETE FROM t", Source::kDuckdb));
  EXPECT_FALSE(sql_has_implicit_commit_ddl("DROP TABLE t", Source::kDuckdb));
  // Stored queries of unknown kind still pass on the kinds that keep their rules.
  EXPECT_TRUE(is_read_query_for_any_source("SELECT 1"));
}

}  // namespace
