#include "sources/oracle/oracle_statements.hpp"

#include <array>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "sources/bounded_rows.hpp"
#include "sources/column_type_names.hpp"
#include "sources/failure_codes.hpp"
#include "sources/text_helpers.hpp"
#include "wire/utf8_text.hpp"

namespace tessary::engines::oracle {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The leading words of `sql` in upper case, comments and white space skipped (at most `count`).
std::vector<std::string> leading_words(std::string_view sql, std::size_t count) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < sql.size() && words.size() < count) {
    char c = sql[i];
    if (is_space(c)) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.substr(i, 2) == "/*") {
      std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      std::string w;
      while (i < sql.size() && ((sql[i] >= 'A' && sql[i] <= 'Z') || (sql[i] >= 'a' && sql[i] <= 'z') || sql[i] == '_')) {
        w.push_back(upper(sql[i++]));
      }
      words.push_back(std::move(w));
    } else {
      break;
    }
  }
  return words;
}

bool is_plsql_block(std::string_view sql) {
  auto w = leading_words(sql, 4);
  if (w.empty()) return false;
  if (w[0] == "BEGIN" || w[0] == "DECLARE") return true;
  if (w[0] != "CREATE") return false;
  std::size_t k = 1;
  if (w.size() > 2 && w[1] == "OR" && w[2] == "REPLACE") k = 3;
  if (k >= w.size()) return false;
  static constexpr std::array<std::string_view, 5> kUnits = {"PROCEDURE", "FUNCTION", "PACKAGE", "TRIGGER", "TYPE"};
  for (auto u : kUnits) {
    if (w[k] == u) return true;
  }
  return false;
}

// ORA codes answered with Oracle's own detail.
bool detail_code(int32_t code) {
  static constexpr std::array<int32_t, 18> kCodes = {904, 905, 906, 907, 911, 917, 918, 920, 921,
                                                     923, 932, 933, 934, 936, 937, 942, 960, 979};
  for (int32_t c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

bool one_of(int32_t code, std::initializer_list<int32_t> codes) {
  for (int32_t c : codes) {
    if (c == code) return true;
  }
  return false;
}

// The DPI code of a text "DPI-<digits>:"; 0 when there is none.
int32_t dpi_code_of(std::string_view text) {
  if (!text.starts_with("DPI-")) return 0;
  int32_t code = 0;
  auto [end, ec] = std::from_chars(text.data() + 4, text.data() + text.size(), code);
  if (ec != std::errc() || end == text.data() + 4 || end == text.data() + text.size() || *end != ':') return 0;
  return code;
}

std::string detail_of(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with("ORA-")) {
    if (auto colon = line.find(": "); colon != std::string_view::npos) line.remove_prefix(colon + 2);
  }
  std::string joined;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(line.substr(start, i - start));
    }
  }
  while (!joined.empty() && joined.back() == '.') joined.pop_back();
  if (joined.empty() || joined.size() > 300) return {};
  if (static_cast<unsigned char>(joined[0]) < 0x80) joined[0] = upper(joined[0]);
  return joined;
}

std::string timestamp_parts(const OracleTimestamp& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string offset_text(const OracleTimestamp& t) {
  int total = t.tz_hour * 3600 + t.tz_minute * 60;
  int a = total < 0 ? -total : total;
  return fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// The session formats: DATE 'YYYY-MM-DD HH24:MI:SS', TIMESTAMP '... .FF9', with TZH:TZM.
std::string session_timestamp_text(const OracleTimestamp& t, OracleType type) {
  std::string out = timestamp_parts(t);
  if (type == OracleType::kDate) return out;
  out += fmt::format(".{:09}", t.nanosecond);
  if (type == OracleType::kTimestampTz) out += " " + offset_text(t);
  return out;
}

std::string manual_timestamp_text(const OracleTimestamp& t, OracleType type) {
  std::string out = timestamp_parts(t);
  if (t.nanosecond != 0) {
    std::string ns = fmt::format("{:09}", t.nanosecond);
    while (ns.back() == '0') ns.pop_back();
    out += "." + ns;
  }
  if (type == OracleType::kTimestampTz) out += offset_text(t);
  return out;
}

bool is_timestamp(OracleType t) {
  return t == OracleType::kTimestamp || t == OracleType::kTimestampTz || t == OracleType::kTimestampLtz;
}

}  // namespace

std::string trim_oracle_statement(std::string_view sql) {
  std::string_view s = trim_space(sql);
  std::string_view body = s;
  while (!body.empty() && body.back() == ';') body.remove_suffix(1);
  if (body.size() != s.size() && is_plsql_block(s)) return std::string(trim_space(body)) + ";";
  return std::string(trim_space(body));
}

sources::EngineFailure oracle_error_message(const OracleError& e, uint64_t timeout_secs) {
  const int32_t dpi = e.dpi_code != 0 ? e.dpi_code : dpi_code_of(e.text);
  const int32_t code = e.ora_code;
  if (dpi == 1067 || code == 3156) return sources::query_time_limit_text(timeout_secs);
  if (code == 1013) return "Query cancelled.";
  if (code == 1017) return "Oracle login denied (ORA-01017). Check username and password.";
  if (code == 1031) return "Oracle permission denied (ORA-01031). Check account privileges.";
  if (code == 12154 || code == 12514) return "Oracle service could not be resolved. Check host, port and service name.";
  if (code == 12541) {
    return "Nothing is listening for Oracle at this host and port (ORA-12541). Check the port and that the database "
           "is running.";
  }
  if (one_of(code, {12170, 12535, 12543, 12545, 12547})) {
    return fmt::format("Oracle server could not be reached (ORA-{:05}). Check host and port, and that the database is "
                       "running.",
                       code);
  }
  if (one_of(code, {28759, 28860, 28862, 28864, 29002, 29003, 29019, 29024, 29039})) {
    return fmt::format("Oracle TLS (TCPS) handshake failed (ORA-{:05}). A local server usually listens for plain TCP: "
                       "turn off \"Use TCPS\". For TCPS, use the listener's TCPS port and a wallet configured in the "
                       "Oracle client.",
                       code);
  }
  if (code != 0) {
    auto rejected = sources::numbered_code("oracle:ORA-", code, 5, 5);
    if (detail_code(code)) {
      if (std::string d = detail_of(e.text); !d.empty()) {
        return {fmt::format("Oracle rejected the operation (ORA-{:05}). {}.", code, d), std::move(rejected)};
      }
    }
    return {fmt::format("Oracle rejected the operation (ORA-{:05}). Check query, service and account "
                        "permissions.",
                        code),
            std::move(rejected)};
  }
  if (dpi == 1047) return std::string(kClientNotLoaded);
  return "Oracle connection or query failed. Check service, client libraries and TLS wallet configuration.";
}

sources::EngineFailure oracle_error_message(const OracleError& e) {
  return oracle_error_message(e, sources::query_timeout_secs());
}

std::expected<void, OracleFailure> execute_oracle_statement_coded(OracleConnection& connection, std::string_view sql) {
  if (auto r = connection.execute(trim_oracle_statement(sql), {}); !r) {
    return std::unexpected(OracleFailure{oracle_error_message(r.error()), r.error().ora_code});
  }
  return {};
}

Result<void> execute_oracle_statement(OracleConnection& connection, std::string_view sql) {
  if (auto r = execute_oracle_statement_coded(connection, sql); !r) return fail(std::move(r.error().sentence));
  return {};
}

std::vector<wire::Column> oracle_result_columns(const std::vector<OracleColumn>& columns) {
  std::vector<wire::Column> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    out.push_back(wire::make_column(columns[i].name, i, sources::normalize_column_type_name(columns[i].type_name)));
  }
  return out;
}

Result<wire::Cell> oracle_cell_text(OracleConnection& connection, const std::vector<OracleValue>& row,
                                    std::size_t position, const OracleColumn& column, uint64_t byte_limit) {
  const OracleValue& v = row[position];
  switch (v.kind) {
    case OracleValue::Kind::kNull:
      return wire::Cell{};
    case OracleValue::Kind::kText:
      return wire::Cell{v.text};
    case OracleValue::Kind::kTimestamp:
      return wire::Cell{session_timestamp_text(v.timestamp, column.type)};
    case OracleValue::Kind::kLob:
      break;
  }
  if (column.type == OracleType::kBlob) {
    auto bytes = connection.read_lob(position, byte_limit / 2 + 1);
    if (!bytes) return fail("Oracle BLOB read interrupted.");
    if (bytes->size() * 2 > byte_limit) return fail("Oracle cell exceeds the result byte limit.");
    return wire::Cell{sources::lower_hex(*bytes)};
  }
  auto text = connection.read_lob(position, byte_limit + 1);
  if (!text) return fail("Oracle LOB read interrupted.");
  if (text->size() > byte_limit) return fail("Oracle cell exceeds the result byte limit.");
  if (!wire::is_well_formed_utf8(*text)) return fail("Oracle text is not valid UTF-8.");
  return wire::Cell{std::move(*text)};
}

Result<wire::Cell> oracle_manual_cell_text(OracleConnection& connection, const std::vector<OracleValue>& row,
                                           std::size_t position, const OracleColumn& column, uint64_t byte_limit) {
  const OracleValue& v = row[position];
  if (v.kind == OracleValue::Kind::kText && column.type == OracleType::kNumber) {
    return wire::Cell{sources::pad_decimal_scale(v.text, column.scale)};
  }
  if (v.kind == OracleValue::Kind::kTimestamp && is_timestamp(column.type)) {
    return wire::Cell{manual_timestamp_text(v.timestamp, column.type)};
  }
  return oracle_cell_text(connection, row, position, column, byte_limit);
}

std::expected<wire::QueryResult, OracleFailure> oracle_query_rows_coded(
    OracleConnection& connection, std::string_view sql, const OracleBinds& binds, uint64_t row_limit,
    uint64_t byte_limit, const std::atomic<bool>& cancelled) {
  auto fail = [](std::string sentence, int32_t code = 0) {
    return std::unexpected(OracleFailure{std::move(sentence), code});
  };
  auto oracle_fail = [](const OracleError& e) {
    return std::unexpected(OracleFailure{oracle_error_message(e), e.ora_code});
  };
  if (cancelled.load()) return fail(std::string(kCancelledBeforeCommit));
  const runtime::SteadyTime start = runtime::steady_now();
  wire::QueryResult result = wire::empty_query_result(start);
  auto kind = connection.execute(trim_oracle_statement(sql), binds);
  if (!kind) return oracle_fail(kind.error());
  if (*kind != OracleStatementKind::kQuery) {
    if (*kind == OracleStatementKind::kDml) {
      auto count = connection.row_count();
      if (!count) return oracle_fail(count.error());
      result.affected_rows = std::to_string(*count);
    }
  } else {
    const std::vector<OracleColumn> columns = connection.columns();
    result.columns = oracle_result_columns(columns);
    std::vector<OracleValue> values;
    while (true) {
      auto more = connection.fetch(values);
      if (!more) return oracle_fail(more.error());
      if (!*more) break;
      if (cancelled.load()) return fail(std::string(kCancelledBeforeCommit));
      wire::Row cells;
      cells.reserve(columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        auto cell = oracle_cell_text(connection, values, i, columns[i], byte_limit);
        if (!cell) return fail(std::move(cell.error()));
        cells.push_back(std::move(*cell));
      }
      if (!sources::push_bounded_row(result, std::move(cells), row_limit, byte_limit)) break;
    }
  }
  if (cancelled.load()) return fail(std::string(kCancelledBeforeCommit));
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

Result<wire::QueryResult> oracle_query_rows(OracleConnection& connection, std::string_view sql,
                                            const OracleBinds& binds, uint64_t row_limit, uint64_t byte_limit,
                                            const std::atomic<bool>& cancelled) {
  auto r = oracle_query_rows_coded(connection, sql, binds, row_limit, byte_limit, cancelled);
  if (!r) return fail(std::move(r.error().sentence));
  return std::move(*r);
}

}  // namespace tessary::engines::oracle
