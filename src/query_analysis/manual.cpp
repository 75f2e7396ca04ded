#include "query_analysis/query_analysis.hpp"
#include "wire/source_placeholder.hpp"
#include "query_analysis/stack_guard.hpp"
#include "query_analysis/statement_kind.hpp"
#include "sources/clickhouse/clickhouse_sql.hpp"
#include "sources/redis/redis_rules.hpp"
#include "sql/sql.hpp"
#include "wire/source.hpp"

namespace tessary::query_analysis {
namespace {

constexpr std::string_view kImplicitCommit =
    "This DDL commits implicitly and cannot be rolled back. Review it using Run and commit.";
constexpr std::string_view kUnknownMode = "Unknown transaction mode.";
constexpr std::string_view kNotSupported =
    "This manual client supports queries, INSERT, UPDATE, DELETE and transactional table/index "
    "DDL. Session commands, COPY and transaction SQL are not supported.";

std::string display(Source k) { return std::string(wire::source_display_name(k)); }

Result<void> not_available_yet(Source k) {
  return fail(wire::not_available_yet_sentence(k));
}

// One statement the manual client admits on the SQL engines, parsed once so that a review can
// judge the same tree.
struct AdmittedStatement {
  std::vector<sql::Statement> statements;
  StatementKind kind;
};

// The manual client's own admission for the SQL engines: size bound, one parsable statement,
// and only the statement kinds it knows how to run.
Result<AdmittedStatement> admit_general_statement(std::string_view sql, Source kind) {
  if (sql.size() > kMaxSqlBytes) return fail("SQL exceeds the 64 KiB limit.");
  auto statements = parse_or_nothing(sql, sql_dialect_for_source(kind));
  if (!statements) return fail(unsupported_statement_error({}));
  if (statements->size() != 1) return fail("Run one statement at a time.");
  const StatementKind statement = statement_facts((*statements)[0]).kind;
  switch (statement) {
    case StatementKind::Query:
    case StatementKind::Insert:
    case StatementKind::Update:
    case StatementKind::Delete:
    case StatementKind::Truncate:
    case StatementKind::CreateTable:
    case StatementKind::CreateIndex:
    case StatementKind::AlterTable:
    case StatementKind::Drop:
      return AdmittedStatement{std::move(*statements), statement};
    default:
      return fail(std::string(kNotSupported));
  }
}

Result<void> general_statement_check(std::string_view sql, Source kind) {
  auto admitted = admit_general_statement(sql, kind);
  if (!admitted) return fail(std::move(admitted.error()));
  return {};
}

bool is_mode(std::string_view m) { return m == "read" || m == "commit" || m == "rollback"; }

// The kinds whose manual statements go through general_statement_check when committed.
bool has_general_review(Source kind) {
  if (wire::is_always_read_only(kind)) return false;
  switch (kind) {
    case Source::kPostgres:
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kSqlite:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kDuckdb:
    case Source::kSnowflake:
    case Source::kBigquery:
      return true;
    case Source::kLibsql:
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kClickhouse:
    case Source::kRedshift:
    case Source::kDynamodb:
    case Source::kDatabricks:
    case Source::kTrino:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      return false;
  }
  return false;
}

struct GeneralReview {
  std::string verdict;  // "read" or "review"
  bool implicit_commit_ddl = false;
};

// review_manual_statement on the kinds of has_general_review, from one parse of the text: the
// admission of admit_general_statement, the gate's verdict on the same tree, and whether
// the statement is DDL that the engine commits implicitly.
Result<GeneralReview> review_general_on_this_stack(std::string_view sql, Source kind) {
  auto admitted = admit_general_statement(sql, kind);
  if (!admitted) return fail(std::move(admitted.error()));
  const StatementKind statement = admitted->kind;
  GeneralReview out;
  out.verdict = check_read_statements(admitted->statements, kind) ? "read" : "review";
  out.implicit_commit_ddl =
      (kind == Source::kMysql || kind == Source::kMariadb || kind == Source::kOracle) &&
      statement != StatementKind::Query && statement != StatementKind::Insert &&
      statement != StatementKind::Update && statement != StatementKind::Delete;
  return out;
}

Result<GeneralReview> review_general(std::string_view sql, Source kind) {
  return on_enough_stack([&] { return review_general_on_this_stack(sql, kind); });
}

}  // namespace

static Result<void> check_manual_statement_on_this_stack(std::string_view sql,
                                                         std::string_view mode, Source kind) {
  if (wire::is_always_read_only(kind)) {
    if (mode == "read") return check_read_query(sql, kind);
    return fail(display(kind) + " connections are read-only.");
  }
  if (mode == "rollback" && sql_has_implicit_commit_ddl(sql, kind)) {
    return fail(std::string(kImplicitCommit));
  }
  if (kind == Source::kMongodb || kind == Source::kRedis) {
    if (mode == "read") return check_read_query(sql, kind);
    if (!is_mode(mode)) return fail(std::string(kUnknownMode));
    // A bounded read may run in any mode.
    if (check_read_query(sql, kind)) return {};
    if (mode == "rollback") {
      return fail(kind == Source::kMongodb
                      ? "MongoDB writes cannot be rolled back in preview. Review and run the "
                        "operation explicitly."
                      : "Redis edits apply directly and cannot be rolled back in preview.");
    }
    if (kind == Source::kRedis) return sources::redis::admit_redis_operation(sql, false);
    // The guided MongoDB write reviews arrive with its connector.
    return not_available_yet(kind);
  }
  if (mode == "read") return check_read_query(sql, kind);
  if (!is_mode(mode)) return fail(std::string(kUnknownMode));
  if (kind == Source::kClickhouse) {
    if (check_read_query(sql, kind)) return {};
    if (mode == "rollback") {
      return fail("ClickHouse operations apply directly; rollback preview is unavailable.");
    }
    auto checked = sources::validate_clickhouse_manual_operation(sql);
    if (!checked) return fail(std::move(checked.error()));
    return {};
  }
  if ((kind == Source::kSnowflake || kind == Source::kBigquery) && mode == "rollback" &&
      !check_read_query(sql, kind)) {
    return fail(display(kind) +
                " statements apply directly; rollback preview is unavailable. Review and run "
                "with commit.");
  }
  return general_statement_check(sql, kind);
}

Result<std::string> review_manual_statement(std::string_view sql, Source kind) {
  if (has_general_review(kind)) {
    auto review = review_general(sql, kind);
    if (!review) return fail(std::move(review.error()));
    return std::move(review->verdict);
  }
  if (wire::is_always_read_only(kind)) {
    if (auto r = check_read_query(sql, kind); !r) return fail(std::move(r.error()));
    return "read";
  }
  if (auto r = check_manual_statement(sql, "commit", kind); !r) return fail(std::move(r.error()));
  return check_read_query(sql, kind) ? "read" : "review";
}

Result<std::string> inspect_manual_query(std::string_view sql, std::optional<Source> source) {
  Source kind = source.value_or(Source::kPostgres);
  if (has_general_review(kind)) {
    auto general = review_general(sql, kind);
    if (!general) return fail(std::move(general.error()));
    if (kind == Source::kSnowflake || kind == Source::kBigquery) {
      return general->verdict == "read" ? general->verdict : std::string("review_nontransactional");
    }
    if (general->implicit_commit_ddl) return std::string("review_ddl");
    return std::move(general->verdict);
  }
  auto review = review_manual_statement(sql, kind);
  if (!review) return review;
  switch (kind) {
    case Source::kRedis:
    case Source::kMongodb:
    case Source::kClickhouse:
    case Source::kSnowflake:
    case Source::kBigquery:
    case Source::kRedshift:
    case Source::kDatabricks:
    case Source::kTrino:
      return *review == "read" ? *review : std::string("review_nontransactional");
    case Source::kPostgres:
    case Source::kMysql:
    case Source::kMariadb:
    case Source::kSqlite:
    case Source::kLibsql:
    case Source::kOracle:
    case Source::kSqlserver:
    case Source::kDuckdb:
    case Source::kDynamodb:
    case Source::kElasticsearch:
    case Source::kOpensearch:
      break;
  }
  if (sql_has_implicit_commit_ddl(sql, kind)) return std::string("review_ddl");
  return review;
}

Result<void> check_manual_statement(std::string_view sql, std::string_view mode, Source kind) {
  return on_enough_stack([&] { return check_manual_statement_on_this_stack(sql, mode, kind); });
}

void prepare_on_this_thread() {
  // Clauses, joins, CASE, calls, IN lists, a subquery and a cast: most of what a read uses.
  static constexpr std::string_view kRead =
      "SELECT o.id, CASE WHEN o.amount > 1 THEN coalesce(sum(o.qty), 0) * 1.5 "
      "ELSE round(abs(max(o.v)), 2) END AS total, o.note::text FROM sales.orders AS o "
      "JOIN sales.customers c ON c.id = o.customer_id LEFT JOIN sales.regions r ON r.id = "
      "c.region_id WHERE o.status IN ('open', 'paid') AND o.id > (SELECT min(id) FROM "
      "sales.archive) GROUP BY o.id, o.note ORDER BY 1 DESC LIMIT 10";
  (void)inspect_manual_query(kRead, Source::kPostgres);
}

}  // namespace tessary::query_analysis
