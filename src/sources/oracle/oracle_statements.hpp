// The Oracle statement layer every Oracle job uses on its worker thread, over the access
// interface: opening a connection (the client folder, the connect string, the call time-out, the
// session formats), statements without results, statements whose rows are collected as text
// within row and byte limits (LOB cells read no further than the byte limit), cell texts, and the
// one mapping of Oracle and access-layer errors to a user sentence. It keeps no state of its own
// besides the process-wide "client loaded" mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/engine_failure.hpp"
#include "sources/oracle/oracle_access.hpp"
#include "wire/query_result.hpp"

namespace tessary::wire {
struct ConnectionInput;
}

namespace tessary::engines::oracle {

inline constexpr std::string_view kWalletOnly =
    "Oracle TCPS uses a configured Oracle wallet; inline PEM is unsupported.";
inline constexpr std::string_view kClientDirUnavailable = "Configured Oracle Instant Client directory is unavailable.";
inline constexpr std::string_view kClientNotLoaded =
    "Oracle Instant Client could not be loaded. Install the matching architecture's Oracle Instant "
    "Client Basic package and configure its library path before launching Tessary.";
inline constexpr std::string_view kCancelledBeforeCommit = "Oracle operation cancelled before commit.";
inline constexpr std::string_view kWorkerInterrupted = "Oracle worker interrupted.";

// The statement as sent: white space trimmed, a final run of ";" removed, trimmed again. A
// PL/SQL block (BEGIN, DECLARE, CREATE [OR REPLACE] PROCEDURE, FUNCTION, PACKAGE, TRIGGER or
// TYPE) keeps one final ";", which is part of its syntax.
std::string trim_oracle_statement(std::string_view sql);

// The user sentence of an Oracle or access-layer error; `timeout_secs` words a call time-out.
sources::EngineFailure oracle_error_message(const OracleError& error, uint64_t timeout_secs);
sources::EngineFailure oracle_error_message(const OracleError& error);  // the process-wide query time-out

// The client folder: TESSARY_ORACLE_CLIENT_DIR, else an existing ~/.tessary/instantclient, else
// none; canonicalised, refused when group- or world-writable. Then the access layer's once-per-
// process initialisation.
Result<void> init_oracle_client();

// tcp|tcps://host-or-[v6]:port/service?connect_timeout=5&transport_connect_timeout=5
std::string oracle_connect_string(const wire::ConnectionInput& input);

// Whether the CA field holds anything but white space (Oracle refuses inline PEM).
bool has_inline_ca(const wire::ConnectionInput& input);

using OracleConnectionHandle = std::shared_ptr<OracleConnection>;

// The connection of the worker jobs: settings check, CA refusal, client, connect, call time-out
// of the query time-out, then the four session format statements.
Result<OracleConnectionHandle> connect_oracle(const wire::ConnectionInput& input);
// Connect and call time-out only (the manual query worker's own connection; the caller has
// checked the settings and the CA field).
sources::EngineResult<OracleConnectionHandle> open_oracle_connection(const wire::ConnectionInput& input,
                                                                     uint64_t timeout_secs);

Result<void> execute_oracle_statement(OracleConnection& connection, std::string_view sql);

// A statement's rows as text within the limits; a non-query's affectedRows for DML. The flag is
// read before the statement, after each row and at the end.
Result<wire::QueryResult> oracle_query_rows(OracleConnection& connection, std::string_view sql,
                                            const OracleBinds& binds, uint64_t row_limit, uint64_t byte_limit,
                                            const std::atomic<bool>& cancelled);

// A failure with the ORA code behind its sentence (0 when none), for callers that must tell
// failures apart.
struct OracleFailure {
  std::string sentence;
  int32_t ora_code = 0;
};
std::expected<wire::QueryResult, OracleFailure> oracle_query_rows_coded(
    OracleConnection& connection, std::string_view sql, const OracleBinds& binds, uint64_t row_limit,
    uint64_t byte_limit, const std::atomic<bool>& cancelled);
std::expected<void, OracleFailure> execute_oracle_statement_coded(OracleConnection& connection, std::string_view sql);

// The result columns: the name, key "c<position>", the normalised type name.
std::vector<wire::Column> oracle_result_columns(const std::vector<OracleColumn>& columns);

// A cell in the session formats (LOBs bounded by `byte_limit`), and the manual worker's form
// (NUMBER padded to its scale, timestamps without trailing zeros and with a +HH:MM offset).
Result<wire::Cell> oracle_cell_text(OracleConnection& connection, const std::vector<OracleValue>& row,
                                    std::size_t position, const OracleColumn& column, uint64_t byte_limit);
Result<wire::Cell> oracle_manual_cell_text(OracleConnection& connection, const std::vector<OracleValue>& row,
                                           std::size_t position, const OracleColumn& column, uint64_t byte_limit);

}  // namespace tessary::engines::oracle
