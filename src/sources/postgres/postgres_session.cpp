// The PostgreSQL session engine: one client per session, statements through the extended
// protocol (one statement per call, parameters with declared types), rows read through a text
// projection, and the transaction steps as fixed simple-query batches.
#include "sources/postgres/postgres_session.hpp"

#include <fmt/format.h>

#include "query_analysis/query_analysis.hpp"
#include "runtime/race.hpp"
#include "runtime/uuid.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/postgres/transactions.hpp"
#include "sources/session_support.hpp"
#include "sql/quote.hpp"
#include "sql/sql.hpp"

namespace tessary::engines::postgres {

using namespace tessary::sources;
namespace pg = tessary::postgres;

namespace {

using StatementOutcome = SessionStatementOutcome;
using StatementSuccess = SessionStatementSuccess;
using StatementCall = SessionStatementCall;
using TransactionAction = SessionTransactionAction;
using TransactionStepFailure = SessionStepFailure;
using TransactionStepOutcome = SessionStepOutcome;

constexpr std::string_view kConnectionInterrupted =
    "PostgreSQL connection interrupted or statement could not complete.";
constexpr std::string_view kCommitRolledBack =
    "The transaction had failed, so it was rolled back; nothing was committed.";

// The PostgreSQL type OIDs declared when a statement is prepared, for example 20 (int8) for an
// integer. 0 leaves the type to the server's inference, which suits a NULL since it carries no
// type of its own.
uint32_t declared_type(BoundValue::Kind kind) {
  using K = BoundValue::Kind;
  switch (kind) {
    case K::kNull: return 0;
    case K::kText: return 25;
    case K::kInteger: return 20;
    case K::kNumeric: return 1700;
    case K::kFloat: return 701;
    case K::kBool: return 16;
    case K::kBytes: return 17;
  }
  return 0;
}

// The text form that goes with declared_type; nullopt is sent as NULL. Numbers travel as the text
// they already have, so no precision is lost in a conversion here.
std::optional<std::string> parameter_text(const BoundValue& v) {
  using K = BoundValue::Kind;
  switch (v.kind) {
    case K::kNull: return std::nullopt;
    case K::kBool: return std::string(v.boolean ? "true" : "false");
    case K::kBytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      // The hex input form of bytea: the two bytes 01 and ff become \x01ff, two characters for the
      // prefix and two for each byte, which is the size reserved.
      std::string out = "\\x";
      out.reserve(2 + v.text.size() * 2);
      // The unsigned type matters: with a signed char, byte ff would shift to a negative index
      // into kHex.
      for (unsigned char c : v.text) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      return out;
    }
    case K::kText:
    case K::kInteger:
    case K::kNumeric:
    case K::kFloat:
      return v.text;
  }
  return std::nullopt;
}

uint64_t elapsed_ms(runtime::SteadyTime start) { return wire::duration_ms_since(start); }

// One client serves the whole session, so settings and an open transaction carry over from one
// statement to the next. The closures given to the races hold their own handle to it, and the
// connection input is kept because a cancel request has to reach the same server separately.
class PostgresNativeSession final : public NativeSession {
 public:
  PostgresNativeSession(pg::PostgresClientPtr client, wire::ConnectionInput input)
      : client_(std::move(client)), input_(std::move(input)) {}

  StatementOutcome run_statement(const StatementCall& call) override {
    auto client = client_;
    // The budget is applied twice: as the server's statement_timeout and as the deadline of the
    // race on this side, which still ends the wait when the server does not answer.
    const uint64_t m = budget_millis(call.budget);
    const auto deadline = runtime::steady_now() + call.budget;
    // The values are captured instead of a reference to the call, so the work does not depend on
    // the caller's frame. A SET made inside a transaction is undone by its rollback, one more
    // reason to send the settings each time.
    auto out = runtime::race(
        [client, m, text = call.statement.text, values = call.statement.values,
         rows = call.row_limit, idle = call.idle, read_only = call.input.read_only]() -> StatementOutcome {
          // Session-level settings, renewed before every statement: the time-out with what is
          // left, and the string rules the read-only gate reads the statement by (an earlier
          // statement may have turned standard_conforming_strings off through set_config).
          if (auto set = client->execute_batch(
                  fmt::format("SET statement_timeout = {}; SET standard_conforming_strings = on", m));
              !set) {
            return std::unexpected(session_error_from_postgres(set.error()));
          }
          return run_postgres_session_statement(*client, text, values, rows, idle, read_only);
        },
        &call.watcher, deadline, abandon());
    // A statement's own error comes back inside a finished race. A throw or a missing value counts
    // as a lost session, because the state of the connection is then unknown.
    switch (out.end) {
      case runtime::RaceEnd::kFinished:
        if (out.threw || !out.value) return std::unexpected(session_error(std::string(kConnectionInterrupted), SessionErrorKind::kLost));
        return std::move(*out.value);
      case runtime::RaceEnd::kCancelled:
        return std::unexpected(session_error(std::string(kSessionCancelledSentence), SessionErrorKind::kCancelled));
      case runtime::RaceEnd::kTimedOut:
        return std::unexpected(session_error(std::string(kSessionTimedOutSentence), SessionErrorKind::kTimeout));
    }
    return std::unexpected(session_error(std::string(kConnectionInterrupted), SessionErrorKind::kLost));
  }

  // The SET LOCAL values end with the transaction. Its 15 seconds hold until run_statement sets a
  // statement_timeout of its own, which then replaces them for the rest of the transaction.
  TransactionStepOutcome transaction_step(TransactionAction action, bool read_only,
                                          runtime::SteadyTime deadline) override {
    std::string_view text;
    switch (action) {
      case TransactionAction::kBegin:
        text = read_only ? "BEGIN READ ONLY; SET LOCAL statement_timeout = '15s'; SET LOCAL "
                           "lock_timeout = '2s'; SET LOCAL search_path = pg_catalog, public;"
                         : "BEGIN; SET LOCAL statement_timeout = '15s'; SET LOCAL lock_timeout = "
                           "'2s'; SET LOCAL search_path = pg_catalog, public;";
        break;
      case TransactionAction::kCommit:
        text = "COMMIT";
        break;
      case TransactionAction::kRollback:
        text = "ROLLBACK";
        break;
    }
    auto client = client_;
    // The text views a string literal, so the closure can outlive this call. No watcher is passed:
    // a user's cancellation does not end a transaction step, only the deadline does. The last
    // result of the batch is the one wanted, as its command tag tells how a COMMIT really ended.
    auto out = runtime::race([client, text]() { return client->execute_batch_last(text); }, nullptr,
                             deadline, abandon());
    // The flag set to true marks a time-out, and the error beside it is left empty. The failures
    // below pass false and fill the error in.
    if (out.end == runtime::RaceEnd::kTimedOut) return std::unexpected(TransactionStepFailure{true, {}});
    if (out.end != runtime::RaceEnd::kFinished || out.threw || !out.value) {
      return std::unexpected(
          TransactionStepFailure{false, session_error(std::string(kConnectionInterrupted), SessionErrorKind::kLost)});
    }
    if (*out.value) {
      // PostgreSQL answers the COMMIT of a transaction that an error aborted with ROLLBACK, not
      // with an error: nothing was committed, and the session's state said otherwise.
      if (action == TransactionAction::kCommit && (*out.value)->command_tag() != "COMMIT") {
        return std::unexpected(TransactionStepFailure{false, session_error(std::string(kCommitRolledBack))});
      }
      return {};
    }
    // A failed COMMIT is split by whether the server answered; a failed BEGIN or ROLLBACK goes
    // through the general conversion below.
    if (action == TransactionAction::kCommit) {
      const pg::PgError& error = out.value->error();
      // The server's own answer to COMMIT (a deferred constraint, a serialization failure) ends
      // the transaction without its changes; only a commit whose answer never came is uncertain.
      if (error.server) {
        return std::unexpected(TransactionStepFailure{
            false, session_error("Commit failed and the transaction was rolled back: " + postgres_error_text(error))});
      }
      return std::unexpected(TransactionStepFailure{
          false, session_error("Commit outcome is uncertain: " + postgres_error_text(error),
                               SessionErrorKind::kCommitUncertain)});
    }
    return std::unexpected(TransactionStepFailure{false, session_error_from_postgres(out.value->error())});
  }

  // A text value with a NUL would reach the server cut short: refused before the script runs.
  Result<void> check_values(const PreparedSessionStatement& statement,
                            std::string_view subject_suffix) const override {
    for (size_t i = 0; i < statement.values.size(); ++i) {
      const BoundValue& v = statement.values[i];
      // A NULL has no text, and bytes travel as hex digits, so a zero byte among them is sent as
      // the characters 00.
      if (v.kind == BoundValue::Kind::kNull || v.kind == BoundValue::Kind::kBytes) continue;
      // Parameters are counted from 1 as in $1, so the value at index 2 is reported as Parameter
      // 3.
      if (auto ok = pg::check_postgres_text(
              v.text, "Parameter " + std::to_string(i + 1) + std::string(subject_suffix));
          !ok) {
        return ok;
      }
    }
    return {};
  }

  // The running statement reacts to the fired cancellation itself (cancel request, then the
  // client is dropped with the session).
  void discard() override {}

  // SHOW takes no bound parameter, so the name goes into the text itself; lowercase letters and
  // underscores are let through and anything else is refused.
  Result<std::string> read_setting_for_test(std::string_view name) override {
    for (char c : name) {
      if (!(c == '_' || (c >= 'a' && c <= 'z'))) return fail("setting name refused");
    }
    auto r = client_->query_one(fmt::format("SHOW {}", name));
    if (!r) return fail(r.error().text);
    return std::string(r->text(0, 0));
  }

 private:
  // A lost race sends the backend a cancel request (bounded at 2 seconds) and ends the client.
  std::function<void()> abandon() const {
    // The cancel request goes first and the local client is ended after it. Without a cancel key
    // that step is skipped and the client is still interrupted. The cloned input lets the function
    // run without touching the session object.
    return [client = client_, input = wire::clone_connection_input(input_)] {
      if (const auto& key = client->cancel_key()) pg::cancel_postgres_backend(input, *key);
      client->interrupt();
    };
  }

  pg::PostgresClientPtr client_;
  wire::ConnectionInput input_;
};

// A script statement with a data-modifying CTE: its projection would run the write twice.
class NestedWriteFinder final : public sql::Visitor {
 public:
  bool statement(sql::Statement& s) override {
    // depth_ counts the statements visited and is not lowered again. The first is the script's own
    // statement, which may be a write; any later one is nested. In WITH x AS (DELETE ... RETURNING
    // *) SELECT ... the outer query passes and the DELETE is found. The count is not reset, so
    // each statement needs a new finder.
    if (depth_++ == 0) return true;
    auto k = s.kind();
    if (k == sql::StatementKind::Insert || k == sql::StatementKind::Update ||
        k == sql::StatementKind::Delete) {
      found = true;
      return false;
    }
    return true;
  }
  bool found = false;

 private:
  int depth_ = 0;
};

// On a read-only connection the default is set before the session is handed out, and a failure
// there refuses the session, so none opens with the setting missing. The default also covers
// statements run outside an explicit transaction.
Result<std::unique_ptr<NativeSession>> open_postgres_session(const wire::ConnectionInput& input) {
  auto client = pg::connect_postgres_client(input);
  if (!client) return fail(client.error());
  if (input.read_only) {
    if (auto set = (*client)->execute_batch("SET default_transaction_read_only = on"); !set) {
      return fail(postgres_error_text(set.error()));
    }
  }
  return std::unique_ptr<NativeSession>(
      std::make_unique<PostgresNativeSession>(std::move(*client), wire::clone_connection_input(input)));
}

class PostgresSessionEngine final : public SessionEngine {
 public:
  Result<std::unique_ptr<NativeSession>> open(const wire::ConnectionInput& input) const override {
    return open_postgres_session(input);
  }
  Result<void> check_statement(sql::Statement& statement) const override {
    NestedWriteFinder finder;
    sql::walk(statement, finder);
    if (finder.found) {
      return fail(
          "Data-modifying CTEs are not supported in persistent sessions yet. Use separate "
          "statements instead.");
    }
    return {};
  }
  const QueryAnalyzer* query_analyzer() const override { return &postgres::query_analyzer(); }
};

}  // namespace

std::shared_ptr<const SessionEngine> session_engine() {
  // Created on the first call and shared from then on. The engine has no fields, so sharing it
  // between sessions mixes nothing.
  static const auto engine = std::make_shared<const PostgresSessionEngine>();
  return engine;
}

// The tests go in this order: a refusal brings its own sentence and does not mark the session as
// lost, an error without a server answer does, and a server error keeps its code, detail and hint.
wire::SessionStatementError session_error_from_postgres(const pg::PgError& error) {
  if (error.refused) return session_error(*error.refused);
  if (!error.server) return session_error(std::string(kConnectionInterrupted), SessionErrorKind::kLost);
  wire::SessionStatementError e;
  e.message = error.server->message;
  e.code = error.server->sqlstate;
  e.detail = error.server->detail;
  e.hint = error.server->hint;
  return e;
}

std::string postgres_error_text(const pg::PgError& error) {
  if (!error.server) return std::string(kConnectionInterrupted);
  return fmt::format("PostgreSQL rejected the statement ({}): {}", error.server->sqlstate,
                     error.server->message);
}

// Answers whether the text can stand inside WITH ... AS (...). SHOW and EXPLAIN return rows too
// but cannot stand there, so they give false, as do text that does not parse and a text of two
// statements.
bool is_single_query_or_dml(std::string_view text) {
  auto parsed = sql::parse_statements(text, sql::Dialect::PostgreSql);
  if (!parsed || parsed->size() != 1) return false;
  switch ((*parsed)[0].kind()) {
    case sql::StatementKind::Query:
    case sql::StatementKind::Insert:
    case sql::StatementKind::Update:
    case sql::StatementKind::Delete:
      return true;
    default:
      return false;
  }
}

// Wraps the statement in a CTE and selects each column cast to text. Columns are renamed by
// position, so SELECT 1, 1, whose two columns share a name, still projects cleanly. The uuid keeps
// the CTE's name from hiding a table that the statement reads.
std::string build_session_projection(std::string_view text, size_t columns, std::string_view uuid) {
  // The generated names are plain ASCII, so quoting them cannot fail.
  auto quoted = [](const std::string& name) {
    return sql::quote_identifier(sql::Dialect::PostgreSql, name).value_or(std::string());
  };
  // PostgreSQL cuts identifiers at 63 bytes. With a uuid of 36 characters this name takes 54, so
  // its end survives; a longer prefix would have to stay within that.
  const std::string name = quoted(fmt::format("__tessary_session_{}", uuid));
  auto alias = [&](size_t i) { return quoted(fmt::format("__tessary_c{}_{}", uuid, i)); };
  std::string out = "WITH " + name + " (";
  for (size_t i = 0; i < columns; ++i) out += (i ? ", " : "") + alias(i);
  out += ") AS (";
  out += text;
  // The line break matters: a statement ending in a -- comment would otherwise swallow the closing
  // parenthesis.
  out += "\n) SELECT ";
  for (size_t i = 0; i < columns; ++i) out += (i ? ", " : "") + alias(i) + "::text AS " + alias(i);
  out += " FROM " + name;
  return out;
}

// The statement is prepared first for its description alone. Without result columns it runs as it
// stands; with columns its projection is prepared in its place and runs instead. The first
// description remains the source of column names and types.
SessionStatementOutcome run_postgres_session_statement(pg::PostgresClient& client, std::string_view text,
                                                       const std::vector<BoundValue>& values,
                                                       uint64_t row_limit, bool idle, bool read_only) {
  std::vector<uint32_t> types;
  std::vector<std::optional<std::string>> params;
  // types and params stay parallel to the values: index 0 of both belongs to $1.
  for (const auto& v : values) {
    types.push_back(declared_type(v.kind));
    params.push_back(parameter_text(v));
  }
  auto description = client.prepare_unnamed(text, types);
  if (!description) return std::unexpected(session_error_from_postgres(description.error()));
  // Checked before anything runs, so a wrong count gets this sentence and the statement has had no
  // effect.
  if (static_cast<size_t>(description->parameters()) != values.size()) {
    return std::unexpected(session_error(
        fmt::format("Statement expects {} bound parameters, but {} were supplied.",
                    description->parameters(), values.size())));
  }
  // Past this point the statement was sent: outside a transaction, an answer lost on the way
  // leaves open whether it ran.
  auto ran_failure = [idle, text](const pg::PgError& error) {
    wire::SessionStatementError e = session_error_from_postgres(error);
    // The message is extended when all of this holds: no transaction is open, neither a server
    // answer nor a refusal exists, and the text is not a plain read. A lost read changed nothing,
    // and inside a transaction the loss of the session undoes the work.
    if (idle && !error.server && !error.refused && !query_analysis::check_read_query(text, wire::Source::kPostgres)) {
      e.message = lost_outside_transaction(std::move(e.message));
    }
    return std::unexpected(std::move(e));
  };
  const auto start = runtime::steady_now();
  const bool single_dml = query_analysis::sql_is_single_dml(text, wire::Source::kPostgres);
  SessionStatementSuccess out;
  wire::QueryResult& result = out.result;
  const int n = description->columns();
  // No columns means there are no rows to project, as with an UPDATE without RETURNING. The
  // affected count then comes from the completion, and an empty one is shown as 0 for a single DML
  // statement.
  if (n == 0) {
    std::string tuples;
    auto run = client.run_unnamed_rows(
        [&](const pg::PgResult& r) {
          if (r.is_completion()) tuples = r.command_tuples();
          return true;
        },
        params);
    if (!run) return ran_failure(run.error());
    if (single_dml) result.affected_rows = tuples.empty() ? "0" : tuples;
  } else {
    // Reached when the statement returns rows. It has been prepared but not run, so a refusal here
    // leaves no effect behind.
    if (!is_single_query_or_dml(text)) {
      return std::unexpected(
          session_error("This PostgreSQL statement does not support a session result projection."));
    }
    const std::string projection =
        build_session_projection(text, static_cast<size_t>(n), runtime::new_uuid_v4());
    // This replaces the unnamed statement prepared above, so the run below executes the
    // projection. The same types apply because the wrapped text keeps its $ numbers.
    auto projected = client.prepare_unnamed(projection, types);
    if (!projected) return std::unexpected(session_error_from_postgres(projected.error()));
    // The description was taken by an earlier preparation, and a table may have changed between
    // the two.
    if (projected->columns() != n) {
      return std::unexpected(
          session_error("PostgreSQL result projection changed while binding the session statement."));
    }
    uint64_t streamed = 0;
    bool malformed = false;
    auto run = client.run_unnamed_rows(
        [&](const pg::PgResult& r) {
          // Rows narrower or wider than the statement's description cannot be shown under it.
          if (r.is_row() && r.columns() != n) {
            malformed = true;
            return false;
          }
          if (!r.is_row()) return true;
          // Counts dropped rows as well, since affected_rows is taken from it: an UPDATE ...
          // RETURNING of 500 rows under a limit of 100 shows 100 rows and reports 500. At the
          // largest value the count stays put instead of wrapping to 0.
          if (streamed != UINT64_MAX) ++streamed;
          uint64_t size = 0;
          // Each result carries one row, hence index 0. A null is counted as 4 bytes, other cells
          // by the length of their text.
          for (int c = 0; c < r.columns(); ++c) size += r.is_null(0, c) ? 4 : r.text(0, c).size();
          // Once one row is dropped all later ones are too, so the rows kept are the first ones
          // without a gap. With a limit of 2, two rows leave truncated false and a third sets it.
          if (result.truncated || result.rows.size() >= row_limit ||
              result.result_bytes + size > kSessionResultBytes) {
            result.truncated = true;
            return true;  // the statement runs to its end; the row is dropped
          }
          wire::Row row;
          row.reserve(static_cast<size_t>(r.columns()));
          for (int c = 0; c < r.columns(); ++c) row.push_back(r.cell(0, c));
          result.rows.push_back(std::move(row));
          result.result_bytes += size;
          return true;
        },
        params);
    if (!run) return ran_failure(run.error());
    // A server whose answers contradict themselves cannot be trusted with the session either.
    if (malformed) return std::unexpected(session_error(std::string(kUnexpectedRowWidth), SessionErrorKind::kLost));
    if (single_dml) result.affected_rows = std::to_string(streamed);
    std::vector<uint32_t> oids;
    // The types are read from the first description, because in the projection each column is
    // text.
    for (int i = 0; i < n; ++i) oids.push_back(description->column_type(i));
    // Uses the same client, so it has to wait until the rows above have been read to the end.
    auto names = pg::postgres_type_names(client, oids);
    for (int i = 0; i < n; ++i) {
      result.columns.push_back(wire::make_column(description->column_name(i), static_cast<size_t>(i),
                                                 names[oids[static_cast<size_t>(i)]]));
    }
    // Only a plain read outside a transaction: inside one, the rows may not be what the table
    // holds for anyone else.
    if (idle && !read_only && !result.rows.empty() && !result.truncated &&
        query_analysis::check_read_query(text, wire::Source::kPostgres)) {
      // Without a registered resolver the result has no edit target. It receives the first
      // description, since the casts of the projection hide which table a column came from.
      if (auto resolver = pg::edit_target_resolver()) {
        result.edit_target = resolver(client, *description);
      }
    }
  }
  // Measured from after the first preparation, so it includes preparing the projection, reading
  // the rows and looking up type names and the edit target.
  result.duration_ms = elapsed_ms(start);
  // The rows kept, which is fewer than the rows streamed when the result was truncated.
  result.returned_rows = result.rows.size();
  out.command_tag = session_command_tag(text);
  return out;
}

}  // namespace tessary::engines::postgres
