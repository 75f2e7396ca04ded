// The warehouse answer readers on arbitrary bytes: failure sentences, Snowflake cell decoding,
// BigQuery cells and Redshift result pages, columns and fields give an answer, never a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "sources/warehouse/bigquery.hpp"
#include "sources/warehouse/redshift/redshift_read.hpp"
#include "sources/warehouse/snowflake.hpp"
#include "sources/warehouse/warehouse_frame.hpp"

namespace wh = tessary::engines::warehouse;
namespace rs = tessary::engines::warehouse::redshift;

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(R"({"code":"390422","message":"x\ny"})");
  out.push_back(R"({"error":{"code":403,"message":"No","errors":[{"reason":"accessDenied"}]}})");
  out.push_back(R"({"f":[{"v":"1"},{"v":[{"v":{"f":[{"v":null}]}}]}]})");
  out.push_back("-1.5 1770");
  out.push_back("+19723");
  out.push_back("1704067200000000");
  out.push_back(R"({"ColumnMetadata":[{"name":"n","typeName":"numeric","precision":10,"scale":2}],)"
                R"("Records":[[{"stringValue":"1.50"}],[{"isNull":true}]],"TotalNumRows":2})");
  out.push_back(R"({"blobValue":"AAE="})");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"\"code\"", "\"message\"", "\"error\"", "\"errors\"", "\"reason\"", "\"f\"", "\"v\"",
                        "{", "}", "[", "]", ":", ",", ".", " ", "-", "+", "1440", "999999999999",
                        "\"ColumnMetadata\"", "\"Records\"", "\"NextToken\"", "\"TotalNumRows\"",
                        "\"longValue\"", "\"doubleValue\"", "\"blobValue\"", "\"isNull\"", "\"typeName\""}) {
    out.push_back(w);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (uint16_t status : {401, 403, 404, 422, 500}) {
    (void)wh::snowflake_error_message(status, text);
    (void)wh::bigquery_error_message(status, text);
  }
  (void)wh::http_status_error("Snowflake", 500, text);
  for (const char* type : {"date", "time", "timestamp_ntz", "timestamp_ltz", "timestamp_tz", "fixed"}) {
    (void)wh::decode_snowflake_value(type, text);
  }
  if (auto v = tessary::wire::parse_json(text)) {
    (void)wh::bigquery_cell_text(&*v, "TIMESTAMP");
    (void)wh::bigquery_cell_text(&*v, "RECORD");
    if (v->is_array()) (void)wh::read_snowflake_row_types(*v);
  }
  for (long status : {200, 400, 403, 500}) (void)rs::redshift_error_message(status, text);
  if (auto v = tessary::wire::parse_json(text)) {
    (void)rs::read_column_metadata(*v);
    for (const char* type : {"int8", "numeric(10,2)", "float8", "varbyte"}) {
      rs::ColumnMetadata column;
      column.type_name = type;
      (void)rs::decode_redshift_field(*v, column);
    }
    // The text as the one page of a finished statement.
    int calls = 0;
    rs::DataApi api;
    api.call = [&](std::string_view, const std::string&) -> rs::CallResult {
      if (calls++ == 0) {
        return tessary::wire::parse_json(R"({"Id":"5b3c1a8e-2f4d-4c6a-9e1b-7d8f0a2b3c4d","Status":"FINISHED","HasResultSet":true})").value();
      }
      if (calls > 3) return std::unexpected(rs::RedshiftCallError{"done", false});
      return *v;
    };
    api.pause = [](std::chrono::milliseconds) { return true; };
    std::atomic<bool> ended{false};
    (void)rs::read_redshift_statement(api, "5b3c1a8e-2f4d-4c6a-9e1b-7d8f0a2b3c4d", false, tessary::runtime::steady_now(), ended);
  }
  tessary::wire::Value s = tessary::wire::Value::string(text);
  (void)wh::bigquery_cell_text(&s, "TIMESTAMP");
  return 0;
}
