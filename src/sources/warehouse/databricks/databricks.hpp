// Databricks SQL warehouses through the statement execution interface (2.0) over HTTPS with a
// personal access token; read-only previews and the catalog's column listing.
//
// One read: the settings checked again, the statement submitted once ("0s", "CONTINUE"), its
// status polled with a back-off, its inline JSON_ARRAY chunks read in order into the bounded
// result. A read stopped after the submission started (cancel, time-out, failure) asks Databricks
// to cancel the statement and says what is known of its end, with the statement ID; a statement
// Databricks already reported ended gets no cancel request. No request is ever repeated and the
// SQL is never resubmitted. The token travels only in the Authorization header; no sentence, log
// or request record names it. External result links are refused, never fetched.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

namespace tessary::engines::databricks {

inline constexpr std::string_view kAwsSuffix = ".cloud.databricks.com";
inline constexpr std::string_view kAzureSuffix = ".azuredatabricks.net";
inline constexpr std::string_view kGcpSuffix = ".gcp.databricks.com";

// The guidance on this engine's query language that model instructions carry, sent verbatim
// (the user sees it in the payload preview before anything is sent).
inline constexpr std::string_view kDatabricksPromptGuidance =
    "Use Databricks SQL through the SQL Statement Execution API with backtick-quoted "
    "identifiers. Use only the selected catalog and schema: unqualified table, "
    "schema.table, or selected_catalog.selected_schema.table names. Use LIMIT, "
    "date_trunc('month', col), date_format(col, 'yyyy-MM'), dateadd, datediff, "
    "current_date and current_timestamp. Select needed columns and filter early because "
    "warehouse reads can incur compute charges. Preserve exact DECIMAL arithmetic and "
    "timestamp semantics; TIMESTAMP_NTZ does not identify a timezone. Currency, units, "
    "date interpretation and business metric definitions require trusted context. This "
    "preview supports one reviewed read query. Writes, COPY, UNLOAD, sessions, table "
    "functions, UDFs, external data access and query plans are unavailable.";

// ---- Settings (pure) ----
struct DatabricksTarget {
  std::string warehouse_id;
  std::string catalog;
  std::string schema;
};
// The {warehouseId, catalog, schema} record of the `database` setting.
Result<DatabricksTarget> read_databricks_target(const wire::ConnectionInput& input);
// "https://<host>/" for a per-workspace host of the AWS, Azure or GCP shape.
Result<std::string> databricks_workspace_url(const wire::ConnectionInput& input);
// Target, host, transport rules, token, in that order; the first failure's sentence.
Result<void> validate_databricks_settings(const wire::ConnectionInput& input);

// ---- Requests ----
struct DatabricksConnection {
  std::string base;  // "https://<host>/"
  DatabricksTarget target;
  std::string token;
  std::shared_ptr<platform::HttpClient> client;
};

struct DatabricksRequestError {
  std::string message;
  bool acceptance_unknown = false;  // Databricks may have acted on the request
};
using DatabricksAnswer = std::expected<wire::Value, DatabricksRequestError>;

// One JSON object, strictly: UTF-8, one value nested at most as deep as the reader allows, no
// repeated member name anywhere.
DatabricksAnswer check_databricks_json(std::string_view body);
std::string databricks_http_error_message(uint16_t status);
// The statement request: members in the order the interface documents.
std::string build_databricks_statement_request(const DatabricksConnection& connection, std::string_view sql,
                                               bool full);
// One exchange, never retried; `abort` (may be null) ends it.
DatabricksAnswer send_databricks_request(const DatabricksConnection& connection, std::string_view method,
                                         std::string_view path, std::optional<std::string> body,
                                         const runtime::CancelWatcher* abort);

// ---- Statement answers ----
Result<std::string> databricks_statement_id(const wire::Value& answer);
Result<std::string> databricks_statement_state(const wire::Value& answer, std::string_view id);
bool databricks_state_is_terminal(std::string_view state);
// One result column (name, type) of the manifest's column at `index`.
Result<std::pair<std::string, std::string>> databricks_result_column(const wire::Value& meta, size_t index);

// Follows the statement from its submission answer to a final state and reads its inline result.
// `ended` is set as soon as Databricks reports a final state.
Result<wire::QueryResult> read_databricks_statement(const DatabricksConnection& connection, const std::string& id,
                                                    wire::Value answer, bool full, runtime::SteadyTime started,
                                                    std::atomic<bool>& ended, const runtime::CancelWatcher& abort);

// The remote cancellation (10 seconds at most, on a client of its own): "<prefix> <outcome>
// Statement ID: <id>." when a final state was seen, else the did-not-confirm sentence.
struct CancelOutcome {
  std::string sentence;
  bool confirmed = false;
};
CancelOutcome cancel_databricks_statement(const DatabricksConnection& connection, const std::string& id,
                                          std::string_view prefix);

// The descriptor's runner: one read (or, with `describe`, the catalog's column listing).
sources::RunOutcome run_databricks_read(const sources::StatementRun& run);

}  // namespace tessary::engines::databricks
