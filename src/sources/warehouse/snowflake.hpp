// Snowflake through its SQL API over HTTPS with a programmatic access token. One statement per
// read: submitted once asynchronously, polled while the service answers 202, its further result
// partitions fetched back to back, its rows decoded into the bounded result. A cancellation or the
// 120-second deadline of the statement read sends one cancel request and says whether Snowflake
// confirmed it. A statement other than a read runs only in mode "commit" and applies directly.
// The token travels only in the Authorization header; no sentence names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "sources/connector.hpp"
#include "sources/text_helpers.hpp"
#include "wire/value.hpp"

namespace tessary::engines::warehouse {

inline constexpr std::string_view kSnowflakeDomain = "snowflakecomputing.com";
inline constexpr std::string_view kSnowflakeChinaDomain = "snowflakecomputing.cn";

// "https://<account host>/" from the `host` setting, or the sentence of the first rule broken.
Result<std::string> snowflake_account_url(std::string_view host);

// The submission body: statement, timeout 120, database, parameters, then schema, warehouse and
// role when given.
std::string warehouse_statement_params(const sources::KeyValueSettings& settings, std::string_view sql);

// The column listing of schema discovery, limited to the named schema when the name holds one.
std::string schema_filter_from_dotted_name(const sources::KeyValueSettings& settings);

// One sentence for a failed answer (status and body).
std::string snowflake_error_message(uint16_t status, std::string_view body);

// Column types and cell texts.
struct SnowflakeColumnType {
  std::string type = "text";  // lower case
  int64_t scale = 0;
};
std::vector<SnowflakeColumnType> read_snowflake_row_types(const wire::Value& row_type);
std::string snowflake_type_name(std::string_view type, int64_t scale);
std::string decode_snowflake_value(std::string_view type, std::string_view text);

// The descriptor's runner.
sources::RunOutcome run_snowflake(const sources::StatementRun& run);

}  // namespace tessary::engines::warehouse
