// The inside of the libsql connector: the pipeline records, the exchange with the server, the
// checks every response passes and the conversion of rows. Private to the connector (its tests
// include it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "wire/connection.hpp"
#include "wire/query_result.hpp"

namespace tessary::sources {

// Largest response body accepted from the pipeline endpoint.
inline constexpr uint64_t kLibsqlMaxBody = 33554432;
inline constexpr std::string_view kLibsqlUserAgent = "Tessary/1.0.9";
inline constexpr std::string_view kLibsqlInvalidResponse =
    "libSQL returned an invalid or incomplete protocol response.";
inline constexpr std::string_view kLibsqlCancelledLocally =
    "libSQL request cancelled locally. Server execution may continue; no automatic retry was made.";

// The column listing of schema discovery: every column of every table and view of the main
// schema except SQLite's own objects and the hidden columns of virtual tables. A row-id alias (an
// INTEGER primary key without an index of its own) is not nullable.
inline constexpr std::string_view kLibsqlDiscoverySql =
    "SELECT 'main' AS table_schema, m.name AS table_name, p.name AS column_name, p.type AS "
    "data_type, CASE WHEN p.\"notnull\" = 1 OR (p.pk > 0 AND upper(p.type) = 'INTEGER' AND NOT "
    "EXISTS (SELECT 1 FROM pragma_index_list(m.name) ix WHERE ix.origin = 'pk')) THEN 'NO' ELSE "
    "'YES' END AS is_nullable FROM sqlite_schema m JOIN pragma_table_xinfo(m.name) p WHERE "
    "p.hidden <> 1 AND m.type IN ('table','view') AND m.name NOT LIKE 'sqlite_%' ORDER BY "
    "m.name, p.cid";

// ---- Response records ----------------------------------------------------------------------

struct LibsqlValue {
  enum class Kind : std::uint8_t { kNull, kInteger, kFloat, kText, kBlob };
  Kind kind = Kind::kNull;
  std::string text;  // integer digits, float number text, text, or blob Base64
};

struct LibsqlColumn {
  std::optional<std::string> name;
  std::optional<std::string> decltype_;
};

struct LibsqlStatementResult {
  std::vector<LibsqlColumn> cols;
  std::vector<std::vector<LibsqlValue>> rows;
};

struct LibsqlDescription {
  bool is_readonly = false;
  size_t params = 0;
};

struct LibsqlStreamResponse {
  enum class Type : std::uint8_t { kDescribe, kExecute, kClose };
  Type type = Type::kClose;
  LibsqlDescription description;
  LibsqlStatementResult result;
};

struct LibsqlStreamResult {
  bool ok = false;
  std::optional<std::string> error_code;  // of an error result
  LibsqlStreamResponse response;          // of an ok result
};

struct LibsqlPipeline {
  std::string baton_json;
  std::vector<LibsqlStreamResult> results;
};

// Reads a whole body as a pipeline; any departure from the records is kLibsqlInvalidResponse.
Result<LibsqlPipeline> read_libsql_pipeline(std::string_view body);

// The sentence for the "code" of a failing stream result; the server's message is never shown.
std::string libsql_error_message(const std::optional<std::string>& code);

// The pipeline response check: the caller's response, or a sentence.
Result<LibsqlStreamResponse> check_libsql_pipeline(std::string_view body);

// The describe gate: nothing when the statement may be executed.
Result<void> check_libsql_describe(std::string_view body);

// The execute exchange's statement result.
Result<LibsqlStatementResult> read_libsql_execute_result(std::string_view body);

// The rows as the read's result under the caps chosen by `discovery`.
Result<wire::QueryResult> decode_libsql_result(LibsqlStatementResult result, bool discovery,
                                               runtime::SteadyTime start);

// The time-out sentence of a read under a query time limit of `timeout_secs`.
std::string libsql_cancel_message(uint64_t timeout_secs);

// ---- Requests -------------------------------------------------------------------------------

// {"type":"describe","sql":…} and {"type":"execute","stmt":{"sql":…,"want_rows":true}}.
std::string libsql_describe_request(std::string_view sql);
std::string libsql_execute_request(std::string_view sql);
// {"baton":null,"requests":[<request>,{"type":"close"}]}
std::string libsql_pipeline_body(std::string_view request_json);

// The HTTPS client of one read; its request time-out is `timeout_secs`.
class LibsqlClient;
struct LibsqlClientDeleter {
  void operator()(LibsqlClient* c) const;
};
using LibsqlClientPtr = std::unique_ptr<LibsqlClient, LibsqlClientDeleter>;
Result<LibsqlClientPtr> build_libsql_client(const wire::ConnectionInput& input, uint64_t timeout_secs);

// One exchange: the response body, or a sentence. `abort` fired ends the exchange at once (its
// connection is closed, nothing more is sent).
Result<std::string> libsql_pipeline_request(LibsqlClient& client, const wire::ConnectionInput& input,
                                            std::string_view request_json,
                                            const runtime::CancelWatcher* abort);

// Describe, execute, decode; the first failing step's sentence.
Result<wire::QueryResult> libsql_read(LibsqlClient& client, const wire::ConnectionInput& input,
                                      std::string_view sql, bool discovery, runtime::SteadyTime start,
                                      const runtime::CancelWatcher* abort);

// Whether `caCertificate` is present and not blank.
bool has_libsql_ca(const wire::ConnectionInput& input);

}  // namespace tessary::sources
