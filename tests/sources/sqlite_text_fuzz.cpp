// The SQLite connector's readers of outside text (statement text, declared types, stored values
// and table-information cells) on arbitrary bytes: an answer, never a crash.
#include <cstdint>
#include <string>
#include <vector>

#include "sources/sqlite/sqlite_source.hpp"

namespace ss = tessary::sources;

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back("UPDATE t SET a = 'x;y' -- c\n;");
  out.push_back("INSERT INTO \"t\" VALUES ([a], `b`); /* x */");
  out.push_back("NUMERIC(10,2)");
  out.push_back("-12.5");
  out.push_back("\xF0\x9F\x98\x80\xED\xA0\x80\xC3");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"INSERT", "UPDATE", "DELETE", "REPLACE", "--", "/*", "*/", ";", "'", "\"",
                        "[", "]", "`", "decimal(", "numeric(", ",", ")", "."}) {
    out.push_back(w);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)ss::statement_is_single_dml(text, tessary::wire::Source::kSqlite);
  std::string repaired = ss::utf8_lossy(text);
  if (ss::utf8_lossy(repaired) != repaired) __builtin_trap();  // repair is idempotent
  auto scale = ss::decimal_scale(text);
  std::string padded = ss::pad_decimal_scale(text, scale ? scale : std::optional<int8_t>(3));
  if (padded.compare(0, text.size(), text) != 0) __builtin_trap();  // only ever appends
  tessary::wire::Row row;
  for (size_t i = 0; i < 6 && i * 2 < text.size(); ++i) {
    row.push_back(text[i] & 1 ? std::optional<std::string>(text.substr(i)) : std::nullopt);
  }
  (void)ss::sqlite_column_from_row(row);
  return 0;
}
