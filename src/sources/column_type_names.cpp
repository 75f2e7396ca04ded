#include "sources/column_type_names.hpp"

namespace tessary::sources {

std::string normalize_column_type_name(std::string_view type_name) {
  std::string t;
  t.reserve(type_name.size());
  for (char c : type_name) t.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (t.starts_with("number") || t.starts_with("decimal") || t.starts_with("numeric") ||
      t.starts_with("money")) {
    return "numeric";
  }
  static constexpr std::string_view kBigint[] = {
      "int",     "int1",    "int2",     "int4",     "int8",     "intn",     "uint",     "int16",
      "int32",   "int64",   "uint8",    "bigint",   "uint16",   "uint32",   "uint64",   "tinyint",
      "hugeint", "ubigint", "smallint", "uhugeint", "utinyint", "usmallint"};
  for (auto n : kBigint) {
    if (t == n) return "bigint";
  }
  if (t == "utf8" || t == "utf8view" || t == "largeutf8") return "text";
  static constexpr std::string_view kDouble[] = {"float",  "double",  "float4",  "float8",
                                                 "floatn", "float16", "float32", "float64"};
  for (auto n : kDouble) {
    if (t == n) return "double precision";
  }
  if (t == "date32" || t == "date64") return "date";
  if (t == "binary" || t == "binaryview" || t == "largebinary") return "blob";
  if (t.starts_with("timestamp(")) {
    return t.find("some(") != std::string::npos ? "timestamp with time zone" : "timestamp";
  }
  if (t.starts_with("time32(") || t.starts_with("time64(")) return "time";
  if (t.starts_with("interval(")) return "interval";
  if (t.starts_with("list(") || t.starts_with("largelist(") || t.starts_with("fixedsizelist(")) {
    return "list";
  }
  if (t.starts_with("struct(")) return "struct";
  if (t.starts_with("map(")) return "map";
  return t;
}

}  // namespace tessary::sources
