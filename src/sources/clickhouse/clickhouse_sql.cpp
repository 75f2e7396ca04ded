// The connector's own statement checks. They are narrower than the server's grammar and need no
// parser: one pass finds the words and separators outside quoted values and comments, and the
// rules look only at those.
#include <array>

#include "sources/clickhouse/clickhouse_sql.hpp"
#include "sql/quote.hpp"

namespace tessary::sources {

namespace {

constexpr std::size_t kMaxStatementBytes = 65536;

constexpr std::string_view kUnterminatedQuote = "ClickHouse SQL contains an unterminated quoted value.";
constexpr std::string_view kUnterminatedComment = "ClickHouse SQL contains an unterminated comment.";

bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Unicode White_Space at either end: the ASCII ones, NEL, NBSP and the spaces of U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t leading_space(std::string_view t) {
  if (t.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(t[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) return 2;
  if (t.size() >= 3) {
    const std::string_view p = t.substr(0, 3);
    if (p == "\xE1\x9A\x80" || p == "\xE2\x81\x9F" || p == "\xE3\x80\x80") return 3;
    if (p[0] == '\xE2' && p[1] == '\x80') {
      const unsigned char d = static_cast<unsigned char>(p[2]);
      if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
  }
  return 0;
}

std::size_t trailing_space(std::string_view t) {
  for (std::size_t len : {1u, 2u, 3u}) {
    if (t.size() >= len && leading_space(t.substr(t.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim_space(std::string_view s) {
  for (std::size_t n; (n = leading_space(s)) > 0;) s.remove_prefix(n);
  for (std::size_t n; (n = trailing_space(s)) > 0;) s.remove_suffix(n);
  return s;
}

std::string_view trim_trailing_space(std::string_view s) { return trim_space(s); }

bool has_word(const ClickHouseScan& scan, std::string_view a, std::string_view b = {}) {
  for (std::size_t i = 0; i < scan.words.size(); ++i) {
    if (scan.words[i] != a) continue;
    if (b.empty()) return true;
    if (i + 1 < scan.words.size() && scan.words[i + 1] == b) return true;
  }
  return false;
}

bool is_table_or_view_word(std::string_view w) { return w == "table" || w == "view"; }

// The accepted kinds of a reviewed write, by their first words.
bool is_supported_operation(const std::vector<std::string>& w) {
  auto at = [&](std::size_t i) -> std::string_view { return i < w.size() ? std::string_view(w[i]) : ""; };
  const std::string_view first = at(0);
  if (first == "insert") return at(1) == "into";
  if (first == "alter") return at(1) == "table";
  if (first == "delete") return at(1) == "from";
  if (first == "create") {
    if (is_table_or_view_word(at(1))) return true;
    if (at(1) == "or" && at(2) == "replace" && is_table_or_view_word(at(3))) return true;
    return at(1) == "materialized" && at(2) == "view";
  }
  if (first == "drop" || first == "truncate") return is_table_or_view_word(at(1));
  if (first == "rename") return at(1) == "table";
  return false;
}

// The statement and whether what follows its one separator is blank.
struct OneStatement {
  std::string_view statement;
  bool single = true;
};

Result<OneStatement> one_statement(std::string_view trimmed, const ClickHouseScan& scan) {
  OneStatement out{trimmed, true};
  if (scan.separators.size() > 1) {
    out.single = false;
    return out;
  }
  if (scan.separators.size() == 1) {
    const std::size_t pos = scan.separators[0];
    auto blank = clickhouse_text_is_blank(trimmed.substr(pos + 1));
    if (!blank) return fail(std::move(blank.error()));
    if (!*blank) {
      out.single = false;
      return out;
    }
    out.statement = trim_trailing_space(trimmed.substr(0, pos));
  }
  return out;
}

}  // namespace

Result<ClickHouseScan> scan_clickhouse_sql(std::string_view sql) {
  ClickHouseScan scan;
  const std::size_t n = sql.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (c == '"' || c == '\'' || c == '`') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (sql[j] == '\\') {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          // The delimiter written twice stands for itself.
          if (j + 1 < n && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        ++j;
      }
      if (!closed) return fail(std::string(kUnterminatedQuote));
      i = j + 1;
      continue;
    }
    if (c == '#' || (c == '-' && i + 1 < n && sql[i + 1] == '-')) {
      const std::size_t lf = sql.find('\n', i);
      i = lf == std::string_view::npos ? n : lf + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) return fail(std::string(kUnterminatedComment));
      i = end + 2;
      continue;
    }
    if (c == ';') {
      scan.separators.push_back(i);
      ++i;
      continue;
    }
    if (is_word_start(c)) {
      std::size_t j = i;
      std::string word;
      while (j < n && is_word_char(sql[j])) word += lower(sql[j++]);
      scan.word_starts.push_back(i);
      scan.words.push_back(std::move(word));
      i = j;
      continue;
    }
    ++i;
  }
  return scan;
}

Result<bool> clickhouse_text_is_blank(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (is_ascii_space(c)) {
      ++i;
    } else if (c == '#' || (c == '-' && i + 1 < n && text[i + 1] == '-')) {
      const std::size_t lf = text.find('\n', i);
      i = lf == std::string_view::npos ? n : lf + 1;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t end = i + 2 <= n ? text.find("*/", i + 2) : std::string_view::npos;
      if (end == std::string_view::npos) return fail(std::string(kUnterminatedComment));
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

bool is_clickhouse_write_keyword(std::string_view word) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "set",    "drop",   "kill",   "alter",  "grant",  "insert", "update",   "delete",
      "create", "system", "revoke", "attach", "detach", "rename", "truncate", "optimize"};
  for (auto w : kWords) {
    if (w == word) return true;
  }
  return false;
}

Result<std::string> validate_clickhouse_read_query(std::string_view sql) {
  if (sql.size() > kMaxStatementBytes) return fail("ClickHouse SQL exceeds the 64 KiB limit.");
  const std::string_view trimmed = trim_space(sql);
  if (trimmed.empty()) return fail("Enter a ClickHouse read query.");
  auto scan = scan_clickhouse_sql(trimmed);
  if (!scan) return fail(std::move(scan.error()));
  auto one = one_statement(trimmed, *scan);
  if (!one) return fail(std::move(one.error()));
  if (!one->single) return fail("Run exactly one ClickHouse read query at a time.");
  if (has_word(*scan, "format") || has_word(*scan, "settings")) {
    return fail("ClickHouse SQL must not include FORMAT or SETTINGS.");
  }
  if (!scan->words.empty() && is_clickhouse_write_keyword(scan->words[0])) {
    return fail("ClickHouse only permits read queries.");
  }
  return std::string(one->statement) + std::string(kClickHouseFormatSuffix);
}

Result<std::string> validate_clickhouse_manual_operation(std::string_view sql) {
  const std::string_view trimmed = trim_space(sql);
  if (sql.size() > kMaxStatementBytes || trimmed.empty()) {
    return fail("Enter one ClickHouse statement up to 64 KiB.");
  }
  auto scan = scan_clickhouse_sql(trimmed);
  if (!scan) return fail(std::move(scan.error()));
  auto one = one_statement(trimmed, *scan);
  if (!one) return fail(std::move(one.error()));
  if (!one->single) return fail("Run one ClickHouse statement at a time.");
  if (has_word(*scan, "format") || has_word(*scan, "settings") || has_word(*scan, "on", "cluster")) {
    return fail("Manual ClickHouse operations cannot override FORMAT, SETTINGS or target ON CLUSTER.");
  }
  if (!is_supported_operation(scan->words)) {
    return fail(
        "Supported ClickHouse manual operations are INSERT INTO, ALTER TABLE (including "
        "UPDATE/DELETE), DELETE FROM, table/view DDL and RENAME TABLE.");
  }
  return std::string(one->statement);
}

std::string escape_clickhouse_string(std::string_view text) {
  return sql::quote_literal_bytes(sql::Dialect::ClickHouse, text);
}

std::string clickhouse_schema_discovery_sql(std::string_view database) {
  // One row beyond the kept 50,000 tells a larger catalogue apart (the result is then truncated).
  return "SELECT database AS table_schema, table AS table_name, name AS column_name, type AS "
         "data_type, if(startsWith(type, 'Nullable('), 'YES', 'NO') AS is_nullable FROM "
         "system.columns WHERE database = " +
         escape_clickhouse_string(database) +
         " ORDER BY database, table, position LIMIT 50001 FORMAT JSONCompact";
}

}  // namespace tessary::sources
