// Trino coordinators through the client protocol (v1) over verified HTTPS with basic
// authentication; read-only previews and the catalog's column listing.
//
// One read: the settings checked again, the statement normalised (its separators removed) and
// posted once, its pages followed through continuation URIs that must stay on the coordinator's
// origin and the query's own route, its cells checked against their column types and collected
// into the bounded result. A read stopped after the statement may have reached the coordinator
// (cancel, time-out, failure, a limit) asks the coordinator to stop the query through its cursor
// and says what is known of its end, with the query ID. Redirects are never followed, no request
// is repeated and the SQL is never resubmitted; answers that set session state are refused. The
// password travels only in the Authorization header; no sentence, log or record names it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "sources/connector.hpp"
#include "wire/query_result.hpp"
#include "wire/value.hpp"

namespace tessary::platform {
class HttpClient;
}
namespace tessary::wire {
struct ConnectionInput;
}

namespace tessary::engines::trino {

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
inline constexpr std::string_view kTrinoPromptGuidance =
    "Use Trino SQL through its HTTPS coordinator statement protocol, with double-quoted "
    "identifiers. Use only the selected catalog and schema: table, schema.table, or "
    "selected_catalog.selected_schema.table. Use LIMIT, date_trunc('month', col), "
    "date_add('month', n, col), date_diff('day', start, end), date_format(col, '%Y-%m'), "
    "current_date and current_timestamp. Select needed columns and filter early because "
    "federated reads can incur source and compute charges. Preserve DECIMAL precision. "
    "TIMESTAMP without time zone does not establish an instant; TIMESTAMP WITH TIME ZONE "
    "includes zone semantics. Currency, units and business metric definitions require "
    "trusted context. This preview supports one reviewed read query. Writes, sessions, "
    "CALL, procedures, table functions, UDFs, external data access, query hints and query "
    "plans are unavailable.";

// ---- Settings (pure, local) ----
struct TrinoTarget {
  std::string catalog;
  std::string schema;
};
Result<TrinoTarget> parse_trino_target(const wire::ConnectionInput& input);
// "https://<host>[:<port>]/" (IPv6 in brackets, 443 left out).
Result<std::string> trino_endpoint_url(const wire::ConnectionInput& input);
// The number of certificates of the private CA bundle (0 without one).
Result<size_t> load_trino_ca_bundle(const wire::ConnectionInput& input);
Result<void> validate_trino_settings(const wire::ConnectionInput& input);
// The statement without its separators, after the gate and the catalog/schema scope.
Result<std::string> normalize_trino_sql(std::string_view sql, const TrinoTarget& target);
std::string quoted_catalog_columns_sql(const TrinoTarget& target);

// ---- Requests ----
struct TrinoConnection {
  std::string base;
  TrinoTarget target;
  std::string user;
  std::string password;
  std::string ca_bundle;  // PEM text trusted besides the system roots ("" for none)
  std::shared_ptr<platform::HttpClient> client;
};
// A new client for the coordinator: no redirects, a fresh connection per request (never a
// request sent twice), 15 s to connect, 120 s per request, the CA bundle trusted.
Result<std::shared_ptr<platform::HttpClient>> build_trino_client(std::string_view ca_bundle);

struct TrinoCallError {
  std::string message;
  bool acceptance_unknown = false;
};
std::string trino_http_error_message(uint16_t status);

// One answer of the statement protocol; `body` keeps the exact text the cells are taken from.
struct Page {
  std::string body;
  wire::Value doc;
  std::string id;
};
using PageAnswer = std::expected<Page, TrinoCallError>;
PageAnswer submit_trino_statement(const TrinoConnection& connection, std::string_view sql,
                                  const runtime::CancelWatcher* abort);
PageAnswer fetch_trino_page(const TrinoConnection& connection, const std::string& url,
                            const runtime::CancelWatcher* abort);
// The cancel request on a continuation URL; its answer is not looked at.
void send_trino_delete(const TrinoConnection& connection, const std::string& url, const runtime::CancelWatcher* abort);

// ---- The query's cursor ----
struct TrinoCursor {
  std::mutex mu;
  std::string query_id;
  std::optional<std::string> next_uri;
  bool finished = false;
  bool stopped = false;
};
Result<std::string> validate_trino_next_uri(std::string_view base, std::string_view text, std::string_view query_id);
Result<void> accept_trino_page(const Page& page, std::string_view base, TrinoCursor& cursor);

// ---- Values ----
bool is_json_number_text(std::string_view text);
Result<std::optional<std::string>> decode_trino_value(std::string_view raw, std::string_view type);

// ---- Stopping and reading ----
struct TrinoCancelOutcome {
  std::string sentence;
  bool confirmed = false;
};
TrinoCancelOutcome cancel_trino_query(std::string_view prefix, const TrinoConnection& connection, TrinoCursor& cursor);
Result<wire::QueryResult> read_trino_pages(Page first, const TrinoConnection& connection, TrinoCursor& cursor,
                                           bool full, runtime::SteadyTime started, const runtime::CancelWatcher& abort);

// The descriptor's runner.
sources::RunOutcome run_trino_query(const sources::StatementRun& run);

}  // namespace tessary::engines::trino
