// The ClickHouse connector: every statement is one HTTP POST to the server's HTTP interface (the
// SQL as the body, the server settings in the URL, Basic credentials, the database in
// X-ClickHouse-Database), prepared afresh per operation; nothing is kept between operations.
//
// Owns: the statement checks (a read must be one statement that starts with no writing word and
// carries no FORMAT or SETTINGS, since the connector appends its own; a reviewed write is one of a
// short list of kinds), the endpoint of one operation, the read and write requests, the decoding
// of JSONCompact answers and of failed answers, and the kill of a query that may still run.
// Guarantees: a read or write whose answer the connector stopped waiting for (cancellation, a
// broken or oversized body, a lost connection after sending) is killed on the server by its
// query id, once, within 5 seconds, and the answer says whether the server confirmed it; an
// operation abandoned before that sends the kill in the background. A write is never retried
// and never reported as harmless after a failure.
// Values reach SQL only as literals of escape_clickhouse_string; 18.16-era servers have no query
// parameters over HTTP.
// Takes no locks of other modules; the SSH tunnel of an endpoint lives as long as its last clone.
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
#include "sources/clickhouse/clickhouse_sql.hpp"
#include "sources/connector.hpp"
#include "sources/stop_kind.hpp"
#include "wire/connection.hpp"
#include "wire/query_result.hpp"

namespace tessary::connection_transport {
class SshTunnel;
}

namespace tessary::platform {
struct HttpClientOptions;
struct HttpHead;
struct HttpError;
}  // namespace tessary::platform

namespace tessary::sources {

// ---- Answers ---------------------------------------------------------------------------------

// The exception code of a failed answer's X-ClickHouse-Exception-Code value: visible ASCII (or
// tab), an unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> parse_clickhouse_exception_code(std::string_view value);
// The sentence of a failed answer from its status and code (the body is not read).
EngineFailure clickhouse_http_error(long status, std::optional<uint32_t> code);
// Whether the body of a failed answer with `code` is read for its excerpt.
bool is_clickhouse_statement_error(uint32_t code);
// The cleaned excerpt of a server exception text, ending in ".", or nothing.
std::optional<std::string> clickhouse_exception_detail(std::string_view body);

struct ClickHouseDecodeLimits {
  uint64_t rows = 1000;
  uint64_t bytes = 2097152;
  bool canonical_text = false;  // DateTime64 zero fractions are dropped
  bool packed = false;          // the rows stay in the table they were written into (`cells`)
};
// `cut`: the body is the first part of a longer answer, cut at its bound; the rows that arrived
// whole are decoded and the result is truncated.
Result<wire::QueryResult> decode_clickhouse_result(std::string_view body, runtime::SteadyTime start,
                                                   const ClickHouseDecodeLimits& limits,
                                                   bool cut = false);
std::string trim_datetime64_zero_fraction(std::string_view text);

// Whether a kill answer (JSONCompact) reports kill_status "finished" in every one of its rows.
bool clickhouse_kill_finished(std::string_view body);

// ---- Endpoint --------------------------------------------------------------------------------

// Host and database characters, after the settings gate of every connection.
Result<void> clickhouse_request_target(const wire::ConnectionInput& input);
// "http(s)://host:port/" (an IPv6 literal bracketed) or the refusal.
Result<std::string> parse_clickhouse_endpoint(std::string_view host, uint16_t port, bool tls);

struct ClickHouseClientSettings;  // the HTTP client options of one endpoint

// The target of one operation. Clones share the client settings and the SSH tunnel; the tunnel
// closes when the last clone is dropped. Both ids are fresh per endpoint.
struct ClickHouseEndpoint {
  std::string base_url;
  std::string user;
  std::string password;
  std::string database;
  std::string query_id;
  std::string kill_query_id;
  std::shared_ptr<const ClickHouseClientSettings> client;
  std::shared_ptr<connection_transport::SshTunnel> tunnel;
};
// A tunnel that could not be started sets `failure` (when given) to kTunnel.
Result<ClickHouseEndpoint> prepare_clickhouse_endpoint(const wire::ConnectionInput& input,
                                                       ConnectionFailureKind* failure = nullptr);

// The server is asked one row beyond the kept rows (so that a result of exactly `rows` is not
// taken for a cut one), in blocks of that size, and stops after them ("break"). Its byte limit
// lies beyond the answer's body bound, so that the body bound, which the connector sees, is what
// cuts a result by its bytes: a read whose body reaches its bound keeps the rows that arrived.
struct ClickHouseReadLimits {
  uint64_t rows = 1000;
  uint64_t bytes = 2097152;
  uint64_t server_rows = 1001;
  uint64_t server_bytes = 16777216;
  uint64_t body_bound = 2097152;
  bool canonical_text = false;
  bool packed = false;  // as ClickHouseDecodeLimits::packed
  // The query time limit in seconds, counted from `since` (the request's start when unset): the
  // server is given it as its execution limit, and the request itself ends a second after it, so
  // that a server which keeps answering slowly cannot hold a read past the limit.
  uint64_t timeout_secs = 60;
  std::optional<runtime::SteadyTime> since;
};
// A second for the server's own time-limit answer to arrive before the request gives up.
inline constexpr runtime::Duration kClickHouseReadGrace = std::chrono::seconds(1);
// What a read stopped at its time limit may add to it in all, the kill of its statement included.
inline constexpr runtime::Duration kClickHouseReadOverrun = std::chrono::seconds(3);
ClickHouseReadLimits clickhouse_read_limits(bool canonical_text);
ClickHouseReadLimits clickhouse_schema_capture_limits();

// The base URL with the request's settings; `timeout_secs` is the query time-out.
std::string clickhouse_request_url(const ClickHouseEndpoint& endpoint, std::string_view query_id,
                                   const ClickHouseReadLimits* limits, uint64_t timeout_secs);
std::string clickhouse_write_url(const ClickHouseEndpoint& endpoint, uint64_t timeout_secs);

// What the port of a TLS handshake that failed before the request (libcurl's
// CURLE_SSL_CONNECT_ERROR) answered a TLS hello of our own: plain HTTP (it is an HTTP port), or
// anything else (a TLS server that broke the handshake off, or silence). kNotAsked for every
// other failure.
enum class ClickHouseTlsPort : std::uint8_t { kNotAsked, kPlainHttp, kNotPlainHttp };

// The sentence of a request that failed before an answer arrived: a certificate that did not
// verify names what is wrong with it where the TLS library said; the plain-HTTP advice is only
// for a port that answered plain HTTP; a handshake broken off otherwise was interrupted.
std::string clickhouse_transport_error(const platform::HttpError& error, std::string_view url,
                                       ClickHouseTlsPort port = ClickHouseTlsPort::kNotAsked);
// Why a request could not reach the server, by libcurl's code and the connect's errno; kOther
// for a failure after the connection opened. Through an SSH tunnel every such failure is the
// tunnel's.
ConnectionFailureKind clickhouse_transport_failure_kind(const platform::HttpError& error, bool through_tunnel,
                                                        ClickHouseTlsPort port = ClickHouseTlsPort::kNotAsked);
// The connection failure a failed answer tells by the server's exception code, or by its HTTP
// status where a server sends no code: a refused login or a database that does not exist.
ConnectionFailureKind clickhouse_answer_failure_kind(long status, std::optional<uint32_t> code);

// ---- Operations ------------------------------------------------------------------------------

struct ClickHouseReadFailure {
  std::string sentence;
  bool server_may_run = false;
  std::optional<uint32_t> code;  // the server's exception code of a failed answer
  bool timed_out = false;        // the client's time limit ended the request
  ConnectionFailureKind connection_failure = ConnectionFailureKind::kOther;
  // The kind's code of a failed answer (EngineFailure::code), where the sentence names one.
  std::optional<std::string> failure_code = std::nullopt;
};
using ClickHouseReadOutcome = std::expected<wire::QueryResult, ClickHouseReadFailure>;

// One read, raced against `cancel` (nullptr: none). A cancellation answers kCancelled through
// `cancelled`; a result whose body was cut at its bound sets `cut` (the server may still be
// running the statement).
ClickHouseReadOutcome send_clickhouse_read(const ClickHouseEndpoint& endpoint, std::string_view sql,
                                           const ClickHouseReadLimits& limits,
                                           const runtime::CancelWatcher* cancel, bool* cancelled,
                                           bool* cut = nullptr);

// The kill of the endpoint's query: nothing when the server reported it finished, else why not.
Result<void> cancel_clickhouse_query(const ClickHouseEndpoint& endpoint,
                                     const runtime::CancelWatcher* cancel = nullptr);

struct ClickHouseOperationRequest {
  const wire::ConnectionInput& connection;
  runtime::CancelWatcher cancel;
  std::string_view sql;
  wire::StatementMode mode = wire::StatementMode::kRead;
  bool capture_schema = false;     // the column catalogue of the connection's database
  bool canonical_text = false;     // decimals keep trailing zeros; DateTime64 zero fractions go
  // Rows kept and asked of the server instead of the read profile's 1,000 (browsing asks one
  // row beyond its page, so that a full page of 1,000 can still tell whether more follow).
  std::optional<uint64_t> max_rows;
  // A read's rows may stay in `cells` (the caller takes them packed; see StatementRun::packed).
  bool packed = false;
};

// Runs one statement: a read, or a reviewed write in commit mode on a writable connection.
RunOutcome run_clickhouse_operation(const ClickHouseOperationRequest& request);

// Which failure an operation ended with, for the engine's own callers that must tell failures
// apart (the table metadata shows a section as unavailable when the account lacks its grant).
enum class ClickHouseFailure : std::uint8_t {
  kOther,
  kPermissionDenied,  // the server refused the account (code kClickHousePermissionDeniedCode)
};
struct ClickHouseStop {
  Stop stop;
  ClickHouseFailure failure = ClickHouseFailure::kOther;
  // The server's exception code, when the server itself answered with an error.
  std::optional<uint32_t> code;
};
using ClickHouseOutcome = std::expected<wire::QueryResult, ClickHouseStop>;

// run_clickhouse_operation with the failure's kind beside its Stop.
ClickHouseOutcome run_clickhouse_operation_classified(const ClickHouseOperationRequest& request);

// The EXPLAIN PLAN of a read.
Result<wire::QueryResult> explain_clickhouse_query(const PlanRequest& request);

// The server's code for a setting it does not know: every setting we send is known to the
// versions this connection supports.
inline constexpr uint32_t kClickHouseUnknownSetting = 115;

// The server's code for an account that lacks a grant, and its sentence.
inline constexpr uint32_t kClickHousePermissionDeniedCode = 497;
inline constexpr std::string_view kClickHousePermissionDenied =
    "ClickHouse permission denied (code 497). Check the account's grants.";

}  // namespace tessary::sources
