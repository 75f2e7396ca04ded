// The warehouse answer readers on arbitrary bytes: failure sentences, Snowflake cell decoding and
// BigQuery cells give an answer, never a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "sources/warehouse/bigquery.hpp"
#include "sources/warehouse/snowflake.hpp"
#include "sources/warehouse/warehouse_frame.hpp"

namespace wh = tessary::engines::warehouse;

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(R"({"code":"390422","message":"x\ny"})");
  out.push_back(R"({"error":{"code":403,"message":"No","errors":[{"reason":"accessDenied"}]}})");
  out.push_back(R"({"f":[{"v":"1"},{"v":[{"v":{"f":[{"v":null}]}}]}]})");
  out.push_back("-1.5 1770");
  out.push_back("+19723");
  out.push_back("1704067200000000");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"\"code\"", "\"message\"", "\"error\"", "\"errors\"", "\"reason\"", "\"f\"", "\"v\"",
                        "{", "}", "[", "]", ":", ",", ".", " ", "-", "+", "1440", "999999999999"}) {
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
  tessary::wire::Value s = tessary::wire::Value::string(text);
  (void)wh::bigquery_cell_text(&s, "TIMESTAMP");
  return 0;
}
