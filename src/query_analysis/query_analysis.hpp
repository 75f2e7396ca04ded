#pragma once
// The read-only gate and the statement classifiers.
//
// Contract:
// - `check_read_query` is the one place that decides whether a text is a supported read on a
//   kind of source. It parses the text with the kind's dialect and walks the tree; the first
//   node that fails gives the refusal sentence. Anything that does not parse is refused.
// - The classifiers tell callers how to run a text that is not a read (`classify_write_statement`,
//   `sql_is_single_dml`, `sql_has_implicit_commit_ddl`); the manual-client checks
//   (`check_manual_statement`, `review_manual_statement`, `inspect_manual_query`) decide whether
//   a user's statement may run in a transaction mode.
// - Every function is pure: it parses its own copy of the text, keeps nothing between calls,
//   takes no lock and touches no database. Any thread may call any of them at any time; on a
//   thread with little stack left the parse and walk run on a fresh full-size stack.
// - Every refusal is one user sentence; the parser's own messages never reach it.
// - What differs between kinds (dialect, function lists, native reads, the manual admission)
//   comes from the kind's statement rules (statement_rules.hpp), which each engine implements
//   and start-up installs; the checks themselves name no engine. A kind without rules is
//   refused with its placeholder sentence.
// - `sql_dialect_for_source` (source_dialect.hpp) names the parser dialect of each kind.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query_analysis/source_dialect.hpp"
#include "runtime/result.hpp"
#include "sql/node_memory.hpp"
#include "wire/statement_mode.hpp"

namespace tessary::wire {
enum class Source : std::uint8_t;
}
namespace tessary::query_analysis {
// The review of a manual statement: a read, a statement the user confirms, DDL the engine commits
// implicitly, or a write the engine cannot roll back. Turned into its name only where it is
// answered.
enum class ManualReview : std::uint8_t { kRead, kReview, kReviewDdl, kReviewNontransactional };
}  // namespace tessary::query_analysis
namespace tessary::wire {
template <>
struct EnumNames<query_analysis::ManualReview> {
  static constexpr std::string_view kNames[] = {"read", "review", "review_ddl", "review_nontransactional"};
};
}  // namespace tessary::wire
namespace tessary::sql {
struct NamePart;
struct ParseError;
}

namespace tessary::query_analysis {

using wire::Source;

// Texts longer than this (in bytes) are refused before any parse.
inline constexpr std::size_t kMaxSqlBytes = 65536;

// Whose read the gate judges: a refused function is named as part of the model's query, the
// user's own read or the user's export, so that a sentence never blames a model that was not
// asked.
enum class ReadAsker : std::uint8_t { kAssistant, kUser, kExport };

// Success, or the refusal sentence.
Result<void> check_read_query(std::string_view sql, Source kind, ReadAsker asker = ReadAsker::kAssistant);

// Nothing when the text passes the gate; otherwise "change" or "destructive".
std::optional<std::string> classify_write_statement(std::string_view sql, Source kind);

// One INSERT, UPDATE or DELETE statement and nothing else.
bool sql_is_single_dml(std::string_view sql, Source kind);

// A TRUNCATE, CREATE TABLE, CREATE INDEX, ALTER TABLE or DROP on a kind that commits such DDL
// implicitly.
bool sql_has_implicit_commit_ddl(std::string_view sql, Source kind);

// For stored queries whose engine is not known: success when some kind's gate accepts the text,
// else "Stored query must be a supported single read query.".
Result<void> is_read_query_for_any_source(std::string_view sql);

// Catalog-scoped source previews: the gate, then every table name must stay in the selected
// catalog and schema.
Result<void> check_catalog_schema_scope(std::string_view sql, std::string_view catalog,
                                        std::string_view schema, Source kind);

// The text of a query plan: `prefix` (the kind's plan statement, such as "EXPLAIN ") and the one
// statement of `sql` printed in `dialect`, which must be a query, INSERT, UPDATE or DELETE.
Result<std::string> prepare_plan_statement(std::string_view sql, sql::Dialect dialect, std::string_view prefix);

// The lower-cased values of the plain identifier parts of a name, in order.
std::vector<std::string> object_name_parts(const sql::NodeList<sql::NamePart>& parts);

// The sentence for a text that does not parse, with where the parser stopped: "Unsupported SQL
// statement at line N, column M." (the parser's own wording is dropped).
std::string unsupported_statement_error(const sql::ParseError& error);

// Manual statement admission for a transaction mode.
Result<void> check_manual_statement(std::string_view sql, wire::StatementMode mode, Source kind);

// kRead (passes the gate) or kReview (an accepted statement that is not a read), or the refusal
// sentence.
Result<ManualReview> review_manual_statement(std::string_view sql, Source kind);

// Any ManualReview, or the refusal sentence. An absent kind is the one assumed (postgres,
// wire::source_or_assumed).
Result<ManualReview> inspect_manual_query(std::string_view sql, std::optional<Source> kind);

// Does at start what the first check on this thread would otherwise do on its way: finds the
// thread's stack bounds (for the main thread the C library reads the process's memory map) and
// brings the tokenizer's, parser's and gate's code in, by inspecting a short fixed read.
void prepare_on_this_thread();

// Replaces the product's shorthand calls (tessary_decimal_from_minor,
// tessary_percentage_change) by plain expressions in the dialect of `kind`, whose statement
// rules must take the shorthand (expands_shorthand). A text without them comes back unchanged;
// a refusal begins "Ask decimal shorthand ".
Result<std::string> expand_sql_functions(Source kind, std::string_view sql);

}  // namespace tessary::query_analysis
