// The ClickHouse connector's readers of outside text (server answers, exception texts, kill
// answers, exception-code headers, and the statement checks over user SQL) on arbitrary bytes:
// an answer, never a crash, and a decoded result always within its limits.
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "sources/clickhouse/clickhouse.hpp"

namespace ss = tessary::sources;

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(
      "{\"meta\":[{\"name\":\"d\",\"type\":\"Nullable(DateTime64(3))\"},{\"name\":\"x\",\"type\":\"Array(UInt8)\"}],"
      "\"data\":[[\"2024-05-01 10:00:00.000\",[1,2]],[null,[]]],\"rows\":2,\"statistics\":{\"elapsed\":0.1}}");
  out.push_back("{\"meta\":[{\"name\":\"kill_status\",\"type\":\"String\"}],\"data\":[[\"finished\"]],\"rows\":1}");
  out.push_back("Code: 62. DB::Exception: Syntax error: failed at position 8 (SYNTAX_ERROR) (version 24.1)");
  out.push_back("select 'a;b' -- c\n; /* x */");
  out.push_back("+497");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"{", "}", "[", "]", ",", ":", "\"", "\\u00e9", "\\", "null", "true", "1.50", "\"meta\"",
                        "\"data\"", "\"rows\"", "\"name\"", "\"type\"", "DateTime64(", "kill_status", "finished",
                        "DB::Exception: ", " In scope ", " (version ", "FORMAT", "settings", "on cluster", ";", "--",
                        "/*", "*/", "'", "`", "#", "insert into", "create or replace view"}) {
    out.push_back(w);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool cut : {false, true}) {
    auto r = ss::decode_clickhouse_result(text, tessary::runtime::steady_now(), {3, 64, (size & 1) != 0}, cut);
    if (r && (r->rows.size() > 3 || r->result_bytes > 64 || r->returned_rows != r->rows.size())) __builtin_trap();
    if (r && cut && !r->truncated) __builtin_trap();
  }
  (void)ss::clickhouse_kill_finished(text);
  if (auto detail = ss::clickhouse_exception_detail(text); detail && detail->back() != '.') __builtin_trap();
  (void)ss::parse_clickhouse_exception_code(text);
  if (auto read = ss::validate_clickhouse_read_query(text); read && !read->ends_with(ss::kClickHouseFormatSuffix)) {
    __builtin_trap();
  }
  (void)ss::validate_clickhouse_manual_operation(text);
  (void)ss::trim_datetime64_zero_fraction(text);
  return 0;
}
