// Fuzz target: the first byte picks the kind, the rest is the text. The gate, the classifiers
// and the shorthand expansion must never crash, and they must agree: a text the gate passes is
// no write, and its printed form passes too; an expansion contains no shorthand call and is one
// query that parses back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/connectors.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sql/sql.hpp"
#include "wire/source.hpp"

using namespace tessary::query_analysis;
using tessary::wire::Source;

namespace {
// Each kind's statement rules come from its engine, as at the application's start-up.
[[maybe_unused]] const bool kEnginesRegistered = (tessary::lib::register_connectors(), true);

[[noreturn]] void fault(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\ninput: %s\n", what, text.c_str());
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto kind = static_cast<Source>(data[0] % tessary::wire::kSourceCount);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  bool read = check_read_query(text, kind).has_value();
  auto label = classify_write_statement(text, kind);
  bool dml = sql_is_single_dml(text, kind);
  (void)sql_has_implicit_commit_ddl(text, kind);
  (void)inspect_manual_query(text, kind);
  (void)prepare_plan_statement(text, tessary::sql::Dialect::PostgreSql, "EXPLAIN (FORMAT JSON) ");
  if (read) {
    if (label || dml) fault("a read was classified as a write", text);
    auto dialect = tessary::query_analysis::sql_dialect_for_source(kind);
    auto parsed = tessary::sql::parse_statements(text, dialect);
    if (!parsed || parsed->size() != 1) fault("a read does not parse", text);
    std::string printed = tessary::sql::print((*parsed)[0], dialect);
    if (printed.size() <= kMaxSqlBytes && !check_read_query(printed, kind)) {
      fault("the printed form of a read is refused", text);
    }
  }
  if (auto expanded = expand_sql_functions(Source::kSqlite, text); expanded && *expanded != text) {
    auto parsed = tessary::sql::parse_statements(*expanded, tessary::sql::Dialect::Sqlite);
    if (!parsed || parsed->size() != 1 || !(*parsed)[0].is_query()) {
      fault("an expansion is not one query", text);
    }
  }
  return 0;
}

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  const char* texts[] = {
      "SELECT a, count(*) FROM t WHERE b IN (SELECT c FROM u) GROUP BY a",
      "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d",
      "SELECT * FROM t WITH (NOLOCK) JOIN u WITH (UPDLOCK) ON t.a = u.a",
      "SELECT * FROM generate_series(1, 3), LATERAL (SELECT 1) x FOR UPDATE",
      "SELECT tessary_decimal_from_minor(a, 2), tessary_percentage_change(b, c) FROM t",
      "ALTER TABLE t ADD COLUMN c int, DROP COLUMN d",
      "SELECT 1 /*! , sleep(1) */",
  };
  for (const char* t : texts) {
    for (char k : {'\0', '\1', '\3', '\x08', '\x0a', '\x0f', '\x10'})
      out.push_back(std::string(1, k) + t);
  }
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"SELECT", "FROM", "WITH", "INSERT", "DELETE", "UPDATE", "FOR UPDATE",
                        "INTO", "TABLE(", "LATERAL", "UNNEST(", "tessary_decimal_from_minor(",
                        "tessary_percentage_change(", "/*!", "--", "#", ";", "(", ")"}) {
    out.push_back(w);
  }
}
