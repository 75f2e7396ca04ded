#pragma once
// The fixed vocabularies of the read-only gate (internal to the module): lower-case names of
// the functions a read may call on each kind.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessary::query_analysis::lists {

// clang-format off

inline constexpr std::string_view kCommon[] = {
    "coalesce", "nullif", "greatest", "least", "current_date", "current_timestamp",
    "localtimestamp", "count", "sum", "avg", "min", "max", "abs", "round", "ceil", "floor",
    "lower", "upper", "length", "generate_series", "date_trunc", "date_part", "now",
    "current_database", "current_schema", "row_number", "rank", "dense_rank", "lag", "lead",
    "first_value", "last_value", "concat", "string_agg", "array_agg", "json_agg", "jsonb_agg",
    "to_char", "strftime", "date", "datetime", "julianday", "unixepoch", "ifnull",
    "group_concat", "date_format", "year", "month", "curdate"};

// Names of the common list that PostgreSQL does not have.
inline constexpr std::string_view kPostgresRefused[] = {
    "date", "year", "month", "curdate", "ifnull", "strftime", "datetime", "julianday",
    "unixepoch", "date_format", "group_concat"};

inline constexpr std::string_view kPostgres[] = {
    "split_part", "replace", "left", "right", "btrim", "ltrim", "rtrim", "initcap", "lpad",
    "rpad", "strpos", "char_length", "concat_ws", "regexp_replace", "to_date", "to_timestamp",
    "to_number", "age", "make_date", "date_bin", "stddev", "stddev_samp", "stddev_pop",
    "variance", "var_samp", "var_pop", "percentile_cont", "percentile_disc", "mode", "bool_and",
    "bool_or", "corr", "ntile", "percent_rank", "cume_dist", "nth_value", "json_build_object",
    "jsonb_build_object", "json_build_array", "jsonb_build_array", "jsonb_extract_path_text",
    "json_extract_path_text", "jsonb_array_length", "json_array_length", "jsonb_typeof",
    "to_jsonb", "to_json", "array_length", "cardinality", "array_to_string", "sign", "sqrt",
    "power", "trunc", "mod"};

inline constexpr std::string_view kMysql[] = {
    "if", "concat_ws", "left", "right", "substring", "substr", "substring_index", "replace",
    "trim", "ltrim", "rtrim", "lpad", "rpad", "locate", "instr", "char_length", "datediff",
    "timestampdiff", "timestampadd", "date_add", "date_sub", "str_to_date", "unix_timestamp",
    "from_unixtime", "last_day", "dayofweek", "weekday", "week", "quarter", "day", "hour",
    "minute", "extract", "makedate", "json_extract", "json_unquote", "json_object",
    "json_array", "json_length", "json_contains", "json_arrayagg", "json_objectagg", "std",
    "stddev", "stddev_samp", "stddev_pop", "variance", "var_samp", "var_pop", "bit_and",
    "bit_or", "ntile", "percent_rank", "cume_dist", "nth_value", "truncate", "mod", "power",
    "sqrt", "sign", "cast", "convert"};

inline constexpr std::string_view kSqlite[] = {"typeof"};

inline constexpr std::string_view kOracle[] = {
    "nvl", "nvl2", "trunc", "add_months", "months_between", "last_day", "sysdate",
    "systimestamp", "to_date", "to_number", "listagg", "substr", "decode", "instr", "initcap",
    "lpad", "rpad", "ltrim", "rtrim", "replace", "translate", "regexp_substr", "regexp_replace",
    "regexp_instr", "regexp_count", "regexp_like", "json_value", "json_query", "to_timestamp",
    "to_timestamp_tz", "numtodsinterval", "numtoyminterval", "sys_extract_utc", "from_tz",
    "current_date", "localtimestamp", "greatest", "least", "nullif", "coalesce", "mod", "power",
    "sqrt", "sign", "median", "percentile_cont", "percentile_disc", "stddev", "variance",
    "ntile", "ratio_to_report", "cume_dist", "percent_rank"};

inline constexpr std::string_view kSqlServer[] = {
    "dateadd", "datediff", "datediff_big", "datetrunc", "eomonth", "getdate", "sysdatetime",
    "count_big", "isnull", "len", "substring", "format", "datepart", "datename",
    "datefromparts", "datetimefromparts", "sysdatetimeoffset", "sysutcdatetime", "getutcdate",
    "iif", "choose", "charindex", "patindex", "left", "right", "replace", "ltrim", "rtrim",
    "trim", "concat_ws", "json_value", "isjson", "stdev", "stdevp", "var", "varp",
    "percentile_cont", "percentile_disc", "ntile", "percent_rank", "cume_dist", "square",
    "sqrt", "power", "sign"};

inline constexpr std::string_view kClickHouse[] = {
    "cast", "if", "multiif", "countif", "sumif", "avgif", "sumornull", "avgornull", "minornull",
    "maxornull", "uniq", "uniqexact", "todate", "todatetime", "todatetime64", "toyyyymm",
    "totimezone", "isnotnull", "tostartofday", "tostartofweek", "tostartofmonth",
    "tostartofyear", "toyear", "tomonth", "today", "yesterday", "tostring", "toint64",
    "touint64", "tofloat64", "todecimal128", "startswith", "endswith", "substring", "argmax",
    "argmin", "quantile"};

inline constexpr std::string_view kSnowflake[] = {
    "iff", "nvl", "nvl2", "zeroifnull", "div0", "dateadd", "datediff", "convert_timezone",
    "to_date", "to_timestamp", "to_number", "to_varchar", "try_to_number", "try_to_date",
    "last_day", "dayname", "monthname", "listagg", "approx_count_distinct", "median",
    "split_part", "substr", "len", "ratio_to_report", "sysdate", "current_warehouse"};

inline constexpr std::string_view kBigQuery[] = {
    "date_add", "date_sub", "date_diff", "timestamp_trunc", "timestamp_diff", "timestamp_add",
    "timestamp_sub", "format_date", "format_timestamp", "parse_date", "date", "timestamp",
    "safe_divide", "safe_cast", "countif", "logical_or", "logical_and", "approx_count_distinct",
    "string_agg", "array_agg", "ifnull", "if", "substr", "last_day", "current_timestamp"};

inline constexpr std::string_view kRedshift[] = {
    "coalesce", "nullif", "greatest", "least", "current_date", "current_timestamp", "count",
    "sum", "avg", "min", "max", "abs", "round", "ceil", "ceiling", "floor", "mod", "power",
    "sqrt", "sign", "trunc", "lower", "upper", "length", "char_length", "character_length",
    "ltrim", "rtrim", "trim", "replace", "substring", "substr", "split_part", "concat",
    "date_trunc", "date_part", "dateadd", "datediff", "getdate", "to_char", "to_date",
    "to_timestamp", "convert_timezone", "nvl", "nvl2", "row_number", "rank", "dense_rank", "lag",
    "lead", "first_value", "last_value", "ntile", "listagg", "median", "percentile_cont",
    "percentile_disc", "stddev", "stddev_pop", "stddev_samp", "variance", "var_pop",
    "var_samp"};

inline constexpr std::string_view kDatabricks[] = {
    "coalesce", "nullif", "greatest", "least", "current_date", "current_timestamp", "count",
    "count_if", "sum", "avg", "min", "max", "abs", "round", "bround", "ceil", "ceiling", "floor",
    "mod", "pmod", "power", "pow", "sqrt", "sign", "try_divide", "try_add", "try_subtract",
    "try_multiply", "lower", "upper", "length", "char_length", "character_length", "ltrim",
    "rtrim", "trim", "replace", "substring", "substr", "split_part", "concat", "concat_ws",
    "date_trunc", "date_part", "date_format", "dateadd", "date_add", "date_sub", "datediff",
    "date_diff", "timestampadd", "timestampdiff", "trunc", "date", "to_date", "to_timestamp",
    "to_timestamp_ntz", "to_timestamp_ltz", "from_utc_timestamp", "to_utc_timestamp", "year",
    "month", "day", "dayofmonth", "dayofweek", "dayofyear", "hour", "minute", "second",
    "last_day", "add_months", "months_between", "nvl", "nvl2", "ifnull", "if", "isnull", "isnan",
    "row_number", "rank", "dense_rank", "lag", "lead", "first_value", "last_value", "nth_value",
    "ntile", "percent_rank", "cume_dist", "median", "percentile", "percentile_approx", "stddev",
    "stddev_pop", "stddev_samp", "variance", "var_pop", "var_samp", "array_size", "size",
    "element_at"};

inline constexpr std::string_view kTrino[] = {
    "coalesce", "nullif", "greatest", "least", "if", "try", "current_date", "current_timestamp",
    "current_time", "localtimestamp", "localtime", "now", "count", "count_if", "sum", "avg",
    "min", "max", "min_by", "max_by", "bool_and", "bool_or", "abs", "round", "ceil", "ceiling",
    "floor", "mod", "power", "pow", "sqrt", "sign", "truncate", "lower", "upper", "length",
    "char_length", "character_length", "ltrim", "rtrim", "trim", "replace", "substring",
    "substr", "split_part", "concat", "concat_ws", "strpos", "position", "date", "date_trunc",
    "date_add", "date_diff", "date_format", "date_parse", "format_datetime", "parse_datetime",
    "from_iso8601_timestamp", "from_iso8601_date", "to_iso8601", "from_unixtime", "to_unixtime",
    "at_timezone", "with_timezone", "year", "quarter", "month", "week", "week_of_year", "day",
    "day_of_month", "day_of_week", "day_of_year", "hour", "minute", "second", "row_number",
    "rank", "dense_rank", "lag", "lead", "first_value", "last_value", "nth_value", "ntile",
    "percent_rank", "cume_dist", "stddev", "stddev_pop", "stddev_samp", "variance", "var_pop",
    "var_samp", "cardinality", "element_at"};

// clang-format on

// Each list as an open-addressing hash table of indexes into it, built at compile time: the
// gate looks up every call of a query, and a lookup is one hash of the name and, nearly
// always, one comparison.
constexpr std::uint32_t name_hash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

template <std::size_t N>
struct NameTable {
  static constexpr std::size_t kSlots = std::bit_ceil(N * 3);  // a third full at most
  std::array<std::uint16_t, kSlots> slots{};                   // index + 1; 0 is empty
};

template <std::size_t N>
constexpr NameTable<N> name_table(const std::string_view (&list)[N]) {
  static_assert(N < 0xffff);
  NameTable<N> t;
  for (std::size_t i = 0; i < N; ++i) {
    std::size_t s = name_hash(list[i]) & (NameTable<N>::kSlots - 1);
    while (t.slots[s] != 0) s = (s + 1) & (NameTable<N>::kSlots - 1);
    t.slots[s] = static_cast<std::uint16_t>(i + 1);
  }
  return t;
}

template <const auto& List>
inline constexpr auto kTable = name_table(List);

// `lists::contains<lists::kCommon>(name)`.
template <const auto& List>
constexpr bool contains(std::string_view name) {
  constexpr std::size_t mask = decltype(kTable<List>)::kSlots - 1;
  for (std::size_t s = name_hash(name) & mask;; s = (s + 1) & mask) {
    const std::uint16_t i = kTable<List>.slots[s];
    if (i == 0) return false;
    if (List[i - 1] == name) return true;
  }
}

}  // namespace tessary::query_analysis::lists
