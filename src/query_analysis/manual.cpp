/*
 * Decides whether a user's own statement may run and which kind of confirmation it needs. Kinds
 * with a general review parse the text once and take admission, read verdict and implicit-commit
 * flag from that tree. Other kinds go through check_manual_statement or the read gate, which may
 * parse the text again for each question. inspect_manual_query sits on top and refines a plain
 * review into the DDL or nontransactional answer. A kind without statement rules is refused before
 * anything else.
 */
#include "query_analysis/query_analysis.hpp"
#include "query_analysis/stack_guard.hpp"
#include "query_analysis/statement_kind.hpp"
#include "query_analysis/statement_rules.hpp"
#include "sql/sql.hpp"
#include "wire/source.hpp"
#include "wire/source_placeholder.hpp"

namespace tessary::query_analysis {
namespace {

constexpr std::string_view kImplicitCommit =
    "This DDL commits implicitly and cannot be rolled back. Review it using Run and commit.";
constexpr std::string_view kNotSupported =
    "This manual client supports queries, INSERT, UPDATE, DELETE and transactional table/index "
    "DDL. Session commands, COPY and transaction SQL are not supported.";

std::string display(Source k) { return std::string(wire::source_display_name(k)); }

Result<void> not_available_yet(Source k) { return fail(wire::not_available_yet_sentence(k)); }

// One statement the manual client admits on the SQL engines, parsed once so that a review can
// judge the same tree.
struct AdmittedStatement {
  // Holds exactly one statement once admission succeeds. It stays a vector because
  // check_read_statements takes one.
  std::vector<sql::Statement> statements;
  StatementKind kind;
};

// The manual client's own admission for the SQL engines: size bound, one parsable statement,
// and only the statement kinds it knows how to run.
Result<AdmittedStatement> admit_general_statement(std::string_view sql,
                                                 const StatementRules& rules) {
  if (sql.size() > kMaxSqlBytes) return fail("SQL exceeds the 64 KiB limit.");
  auto statements = sql::parse_statements(sql, rules.dialect());
  if (!statements) return fail(unsupported_statement_error(statements.error()));
  if (statements->size() != 1) return fail("Run one statement at a time.");
  // Copied out before the vector is moved into the result below, so the kind stays valid.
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
    // A new StatementKind is refused until it is listed above. Before listing one, look at
    // review_general_on_this_stack, which counts every admitted kind except queries and the three
    // DML kinds as DDL.
    default:
      return fail(std::string(kNotSupported));
  }
}

Result<void> general_statement_check(std::string_view sql, const StatementRules& rules) {
  auto admitted = admit_general_statement(sql, rules);
  if (!admitted) return fail(std::move(admitted.error()));
  return {};
}

// The kinds whose manual statements go through the general review.
bool has_general_review(Source kind, const StatementRules& rules) {
  // Always read-only kinds are left out even if their rules offer a general review, since
  // admission here would let writes through.
  return !wire::is_always_read_only(kind) && rules.general_review();
}

struct GeneralReview {
  ManualReview verdict = ManualReview::kReview;  // kRead or kReview
  bool implicit_commit_ddl = false;
};

// review_manual_statement on the kinds of has_general_review, from one parse of the text: the
// admission of admit_general_statement, the gate's verdict on the same tree, and whether
// the statement is DDL that the engine commits implicitly.
Result<GeneralReview> review_general_on_this_stack(std::string_view sql,
                                                   const StatementRules& rules) {
  auto admitted = admit_general_statement(sql, rules);
  if (!admitted) return fail(std::move(admitted.error()));
  const StatementKind statement = admitted->kind;
  GeneralReview out;
  // Only success or failure matters, and the gate's sentence is dropped: an admitted statement
  // that fails the gate, such as a SELECT calling an unlisted function, becomes kReview and not a
  // refusal.
  out.verdict = check_read_statements(admitted->statements, rules) ? ManualReview::kRead : ManualReview::kReview;
  // Works by exclusion: after admission the kinds left are TRUNCATE, CREATE TABLE, CREATE INDEX,
  // ALTER TABLE and DROP, the same set sql_has_implicit_commit_ddl looks for. The two must stay in
  // step.
  out.implicit_commit_ddl =
      rules.implicit_commit_ddl() && statement != StatementKind::Query &&
      statement != StatementKind::Insert && statement != StatementKind::Update &&
      statement != StatementKind::Delete;
  return out;
}

Result<GeneralReview> review_general(std::string_view sql, const StatementRules& rules) {
  return on_enough_stack([&] { return review_general_on_this_stack(sql, rules); });
}

}  // namespace

static Result<void> check_manual_statement_on_this_stack(std::string_view sql,
                                                         wire::StatementMode mode, Source kind,
                                                         const StatementRules& rules) {
  using wire::StatementMode;
  // Comes first so that a read-only kind never reaches the write admission below. In read mode the
  // gate alone decides.
  if (wire::is_always_read_only(kind)) {
    if (mode == StatementMode::kRead) return check_read_query(sql, kind);
    return fail(display(kind) + " connections are read-only.");
  }
  // Only rollback mode is stopped, because its promise to undo the statement could not be kept.
  // The same DDL in commit mode goes on to admission.
  if (mode == StatementMode::kRollback && sql_has_implicit_commit_ddl(sql, kind)) {
    return fail(std::string(kImplicitCommit));
  }
  if (mode == StatementMode::kRead) return check_read_query(sql, kind);
  // An engine's own answer is final, whether success or refusal. Only an empty optional falls
  // through to the general admission.
  if (auto own = rules.manual_statement(sql, mode)) return std::move(*own);
  return general_statement_check(sql, rules);
}

Result<ManualReview> review_manual_statement(std::string_view sql, Source kind) {
  auto rules = statement_rules_for(kind);
  if (!rules) return fail(wire::not_available_yet_sentence(kind));
  if (has_general_review(kind, *rules)) {
    auto review = review_general(sql, *rules);
    if (!review) return fail(std::move(review.error()));
    return review->verdict;
  }
  if (wire::is_always_read_only(kind)) {
    if (auto r = check_read_query(sql, kind); !r) return fail(std::move(r.error()));
    return ManualReview::kRead;
  }
  // Commit mode asks for admission without the rollback-only refusal of implicitly committing DDL,
  // so such a statement can still be reviewed. The gate then separates reads from the rest.
  if (auto r = check_manual_statement(sql, wire::StatementMode::kCommit, kind); !r) {
    return fail(std::move(r.error()));
  }
  return check_read_query(sql, kind) ? ManualReview::kRead : ManualReview::kReview;
}

Result<ManualReview> inspect_manual_query(std::string_view sql, std::optional<Source> source) {
  Source kind = wire::source_or_assumed(source);
  auto rules = statement_rules_for(kind);
  if (!rules) return fail(wire::not_available_yet_sentence(kind));
  if (has_general_review(kind, *rules)) {
    auto general = review_general(sql, *rules);
    if (!general) return fail(std::move(general.error()));
    // Tested before the DDL flag, so on a kind with both traits a TRUNCATE is answered
    // kReviewNontransactional, not kReviewDdl.
    if (rules->nontransactional_writes()) {
      return general->verdict == ManualReview::kRead ? ManualReview::kRead : ManualReview::kReviewNontransactional;
    }
    // Cannot hide a kRead, because the gate refuses every statement that is not a query.
    if (general->implicit_commit_ddl) return ManualReview::kReviewDdl;
    return general->verdict;
  }
  // Kinds without a general review get the same order of answers, but the DDL question below works
  // from the text again, as no tree is handed back.
  auto review = review_manual_statement(sql, kind);
  if (!review) return review;
  if (rules->nontransactional_writes()) {
    return *review == ManualReview::kRead ? ManualReview::kRead : ManualReview::kReviewNontransactional;
  }
  if (sql_has_implicit_commit_ddl(sql, kind)) return ManualReview::kReviewDdl;
  return review;
}

Result<void> check_manual_statement(std::string_view sql, wire::StatementMode mode, Source kind) {
  auto rules = statement_rules_for(kind);
  if (!rules) return not_available_yet(kind);
  // The lambda borrows `rules` and the arguments by reference, which holds because the call
  // returns its result before they go out of scope.
  return on_enough_stack(
      [&] { return check_manual_statement_on_this_stack(sql, mode, kind, *rules); });
}

// The verdict is discarded, since only the work done on the way counts. With no source given, the
// sample is inspected as the assumed kind, and a refusal would go unnoticed.
void prepare_on_this_thread() {
  // Clauses, joins, CASE, calls, IN lists, a subquery and a cast: most of what a read uses.
  static constexpr std::string_view kRead =
      "SELECT o.id, CASE WHEN o.amount > 1 THEN coalesce(sum(o.qty), 0) * 1.5 "
      "ELSE round(abs(max(o.v)), 2) END AS total, o.note::text FROM sales.orders AS o "
      "JOIN sales.customers c ON c.id = o.customer_id LEFT JOIN sales.regions r ON r.id = "
      "c.region_id WHERE o.status IN ('open', 'paid') AND o.id > (SELECT min(id) FROM "
      "sales.archive) GROUP BY o.id, o.note ORDER BY 1 DESC LIMIT 10";
  (void)inspect_manual_query(kRead, std::nullopt);
}

}  // namespace tessary::query_analysis
