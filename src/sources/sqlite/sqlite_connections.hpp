// Opening a SQLite database file for a query session or for staged editing: one family of two
// openers that share the settings check, the open flags (never creating a file) and the 2-second
// busy time-out, and differ in their pragmas and in the sentences of their failures; and the
// session engine of this kind (the SessionEngine slot of kSqlite).
#pragma once

#include <memory>
#include <string>

#include "runtime/result.hpp"
#include "sources/capabilities/session_engine.hpp"
#include "sqlite/sqlite.hpp"
#include "wire/connection.hpp"
#include "wire/query_session.hpp"

namespace tessary::engines::sqlite {

inline constexpr int kSqliteBusyTimeoutMs = 2000;

// Read-only or read-write as asked; foreign keys on for a writable connection only. Failures are
// sqlite_edit_error_message sentences (or the settings check's own).
Result<tessary::sqlite::Database> open_sqlite_edit_connection(const wire::ConnectionInput& input, bool read_only);

// Read-only when the connection is, foreign keys on, and query_only on for a read-only one.
// Failures are sqlite_query_error_message sentences (or the settings check's own). The
// connection's interrupt() may be called from another thread while a statement runs.
Result<tessary::sqlite::Database> open_sqlite_session_connection(const wire::ConnectionInput& input);

// The statement error record of a SQLite failure (never with a kind).
wire::SessionStatementError session_error_from_sqlite(const tessary::sqlite::Error& error);

// "SQLite rejected the statement (<code>). Check syntax, permissions or locks." for a failure of
// the engine, else "SQLite could not complete the statement. Check SQL syntax and database
// format.".
std::string sqlite_query_error_message(int code, bool engine_failure);
// "SQLite rejected the edit operation (<code>). Check permissions, constraints or locks." or
// "SQLite could not complete the edit operation.".
std::string sqlite_edit_error_message(int code, bool engine_failure);

// The slot of this engine's descriptor.
std::shared_ptr<const sources::SessionEngine> session_engine();

}  // namespace tessary::engines::sqlite
