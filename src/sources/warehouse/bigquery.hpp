// BigQuery through its REST interface (v2) with an OAuth access token obtained from the
// connection's Google credential (a service-account key signing an RS256 assertion, or a
// signed-in user's refresh token). One query job per read, under a job ID of our own: inserted
// once, its results polled until complete and paged into the bounded result. A cancellation or
// the 120-second deadline of the result read asks BigQuery to cancel the job once and says
// whether it accepted. Tokens, keys, secrets and assertions never reach a sentence or a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "sources/connector.hpp"
#include "sources/text_helpers.hpp"
#include "wire/value.hpp"

namespace tessary::platform {
class HttpClient;
}

namespace tessary::engines::warehouse {

struct BigQueryEndpoints {
  std::string api_base;   // ends in "/bigquery/v2"
  std::string token_url;  // Google's OAuth 2.0 token endpoint
};
BigQueryEndpoints bigquery_default_endpoints();

Result<std::string> validate_bigquery_project_id(std::string_view project);

// The RS256 assertion of a service account for `audience`, issued at `issued` (seconds).
Result<std::string> sign_bigquery_jwt(std::string_view client_email, std::string_view private_key,
                                      std::string_view audience, uint64_t issued);

// The access token for `credential` (the connection's password text), from the process-wide
// cache or the token endpoint.
Result<std::string> fetch_bigquery_access_token(platform::HttpClient& client, const BigQueryEndpoints& endpoints,
                                                const std::string& credential,
                                                const runtime::CancelWatcher* abort = nullptr);

// One sentence for a failed answer.
std::string bigquery_error_message(uint16_t status, std::string_view body);

// The column listing of schema discovery (the default dataset, else the location's region).
std::string bigquery_columns_sql(std::string_view project, const sources::KeyValueSettings& settings);

// A cell with its column's schema type: text, or NULL.
std::optional<std::string> bigquery_cell_text(const wire::Value* v, std::string_view type);

sources::RunOutcome run_bigquery(const sources::StatementRun& run);

}  // namespace tessary::engines::warehouse
