// SQL Server sessions over FreeTDS db-lib, for every caller that talks to the server (manual
// statements, probes; later query sessions, browsing, metadata, schema changes and edits).
//
// Owns: the private FreeTDS configuration file (named once, one section per open, rewritten
// atomically under a lock; the environment is never touched), the combined CA file of one open,
// the RAII wrapper of a DBPROCESS and the SSH tunnel it runs through, batches, the parameterised
// read through sp_executesql, and the shutdown of a session's socket from another thread.
// Every call blocks: callers run it on the blocking pool or a thread of their own, and stop it
// by shutting the socket down; an abandoned session is dropped, never reused.
// Never: switches TLS verification off, keeps a CA file after the open, or puts the password
// into a sentence, a file or a log.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/abandon.hpp"
#include "sources/connection_failure.hpp"
#include "runtime/result.hpp"
#include "sources/sqlserver/sqlserver_values.hpp"
#include "wire/connection.hpp"
#include "wire/query_result.hpp"

namespace tessary::sqlserver {

inline constexpr std::string_view kMultipleResultSets =
    "Multiple data result sets are not supported in one statement. Split the script into separate statements.";
inline constexpr std::string_view kUnreachable = "SQL Server host could not be reached. Check host and port.";

using Abandon = runtime::Abandon;

// One open session. Move-only; dropping it closes the connection, then stops the tunnel.
class SqlserverSession {
 public:
  SqlserverSession(SqlserverSession&&) noexcept;
  SqlserverSession& operator=(SqlserverSession&&) noexcept;
  SqlserverSession(const SqlserverSession&) = delete;
  SqlserverSession& operator=(const SqlserverSession&) = delete;
  ~SqlserverSession();

  // Shuts the socket down, from any thread (also after the session is gone), so that a blocked
  // call returns at once; the session can then only be dropped.
  std::function<void()> remote_shutdown() const;

  struct Impl;
  Impl& impl() { return *impl_; }
  explicit SqlserverSession(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Validation, the SSH tunnel, verified TLS (system roots and the private CA), the login.
Result<SqlserverSession> connect_sqlserver(const wire::ConnectionInput& input);
// connect_sqlserver with the failure's kind beside its sentence.
std::expected<SqlserverSession, sources::ConnectionFailure> connect_sqlserver_or_failure(
    const wire::ConnectionInput& input);

// connect_sqlserver, then the prologue "SET LOCK_TIMEOUT 2000; SET XACT_ABORT ON".
Result<SqlserverSession> open_sqlserver_session(const wire::ConnectionInput& input);

// Sends `sql` as one batch and discards every result; the client's failure.
std::expected<void, SqlserverError> sqlserver_batch(SqlserverSession& session, std::string_view sql);

// How a streamed batch ended when it did not succeed: the sentence, and whether the request
// never got an answer started (a send failure or a connection lost before any reply).
struct StreamFailure {
  sources::EngineFailure sentence;
  bool unanswered = false;
};

// Sends `sql` as one batch and reads its single data result set into `result` through
// push_bounded_row within the caps; a refused row ends the read with an attention (the rest is
// never drained). A second data result set fails.
// With `keep_columns`, the answer's column metadata is ignored (the caller set the columns) and
// the rows of every result set go into them.
std::expected<void, StreamFailure> sqlserver_stream_batch(SqlserverSession& session, std::string_view sql,
                                                          wire::QueryResult& result, uint64_t max_rows,
                                                          uint64_t max_bytes, bool keep_columns = false);

// Sends `sql` as one batch and hands every data result set's columns (at its start) and each of
// its rows to the callbacks, in order, holding one row at a time. A callback answering false
// ends the read at once and leaves the rest of the answer unread: the caller then drops the
// session. A database error gives its sentence.
Result<void> sqlserver_each_row(SqlserverSession& session, std::string_view sql,
                                const std::function<bool(std::vector<wire::Column>)>& on_result,
                                const std::function<bool(const wire::Row&)>& on_row);

// A typed parameter of sp_executesql.
struct SqlserverParam {
  enum class Kind : std::uint8_t { kNull, kText, kBigint, kFloat, kBit, kBinary };
  Kind kind = Kind::kNull;
  std::string text;  // kText: the text; kBinary: the bytes
  int64_t integer = 0;
  double real = 0;
  bool bit = false;
  static SqlserverParam of_text(std::string t) {
    SqlserverParam p;
    p.kind = Kind::kText;
    p.text = std::move(t);
    return p;
  }
};

// sp_executesql with typed parameters bound as @P1, @P2, … (see sqlserver_query). `client_failure`
// (may be null) is set when a failure is the client's own, not the server's refusal: the
// connection broke or an answer could not be read, so the statement may have run.
Result<wire::QueryResult> sqlserver_query_rows(SqlserverSession& session, std::string_view sql,
                                               const std::vector<SqlserverParam>& params, uint64_t max_rows,
                                               uint64_t max_bytes, bool marker, bool* client_failure = nullptr);

// sp_executesql with optional texts bound as @P1, @P2, … (absent: NULL), one data result set
// within the caps. `marker`: a set of exactly one column `__tessary_affected_rows` carries the
// affected-row count instead of data.
Result<wire::QueryResult> sqlserver_query(SqlserverSession& session, std::string_view sql,
                                          const std::vector<std::optional<std::string>>& params,
                                          uint64_t max_rows, uint64_t max_bytes, bool marker = false);

}  // namespace tessary::sqlserver
