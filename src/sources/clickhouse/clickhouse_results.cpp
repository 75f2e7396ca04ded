// What a ClickHouse server answers, turned into what the user sees: one sentence for a failed
// answer, a bounded QueryResult for a JSONCompact answer. Cells keep the server's own text
// (a decimal keeps "1.50"), so the answer is scanned here rather than through a JSON tree.
#include <charconv>
#include <limits>

#include "sources/clickhouse/clickhouse.hpp"
#include "sources/failure_codes.hpp"
#include "sources/text_helpers.hpp"
#include "wire/utf8.hpp"
#include "runtime/utf8.hpp"

namespace tessary::sources {

namespace {

constexpr std::size_t kMaxColumns = 256;
constexpr std::size_t kMaxExcerptChars = 300;
constexpr int kMaxNesting = 128;

constexpr std::string_view kMalformed = "ClickHouse returned malformed JSONCompact data.";
constexpr std::string_view kInvalidString = "ClickHouse returned an invalid string cell.";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A forward scanner over one JSON text that hands out the raw span of each value.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : t_(text) {}

  void skip_space() {
    while (i_ < t_.size() && is_json_space(t_[i_])) ++i_;
  }
  bool at_end() const { return i_ >= t_.size(); }
  std::string_view rest() const { return t_.substr(i_); }
  bool peek(char c) {
    skip_space();
    return i_ < t_.size() && t_[i_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // The raw text of the next value, or nothing when it is not well formed.
  std::optional<std::string_view> value(int depth = 0) {
    skip_space();
    if (i_ >= t_.size() || depth > kMaxNesting) return std::nullopt;
    const std::size_t start = i_;
    const char c = t_[i_];
    if (c == '"') {
      if (!skip_string()) return std::nullopt;
    } else if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++i_;
      if (!take(close)) {
        while (true) {
          if (c == '{') {
            skip_space();
            if (i_ >= t_.size() || t_[i_] != '"' || !skip_string() || !take(':')) return std::nullopt;
          }
          if (!value(depth + 1)) return std::nullopt;
          if (take(',')) continue;
          if (take(close)) break;
          return std::nullopt;
        }
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!skip_number()) return std::nullopt;
    } else if (t_.substr(i_).starts_with("true")) {
      i_ += 4;
    } else if (t_.substr(i_).starts_with("false")) {
      i_ += 5;
    } else if (t_.substr(i_).starts_with("null")) {
      i_ += 4;
    } else {
      return std::nullopt;
    }
    return t_.substr(start, i_ - start);
  }

 private:
  bool skip_string() {
    ++i_;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == '"') return true;
    }
    return false;
  }
  bool skip_number() {
    const std::size_t start = i_;
    if (t_[i_] == '-') ++i_;
    while (i_ < t_.size() && ((t_[i_] >= '0' && t_[i_] <= '9') || t_[i_] == '.' || t_[i_] == 'e' ||
                              t_[i_] == 'E' || t_[i_] == '+' || t_[i_] == '-')) {
      ++i_;
    }
    return i_ > start + (t_[start] == '-' ? 1 : 0);
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using runtime::append_utf8;

// The value of a raw JSON string (quotes included); nothing when an escape is broken or the
// text is not UTF-8 (a cell must survive the bridge's JSON writer).
std::optional<std::string> decode_json_string(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  raw = raw.substr(1, raw.size() - 2);
  std::string out;
  out.reserve(raw.size());
  auto read_hex4 = [&](std::size_t at) -> std::optional<char32_t> {
    if (at + 4 > raw.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hex_value(raw[at + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  };
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      if (i + 1 >= raw.size()) return std::nullopt;
      const char e = raw[i + 1];
      i += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = read_hex4(i);
          if (!hi) return std::nullopt;
          i += 4;
          char32_t cp = *hi;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return std::nullopt;
            auto lo = read_hex4(i + 2);
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::nullopt;
      }
      continue;
    }
    if (c < 0x20) return std::nullopt;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = wire::detail::utf8_sequence_length(raw.data() + i, raw.data() + raw.size());
    if (len == 0) return std::nullopt;
    out.append(raw.substr(i, len));
    i += len;
  }
  return out;
}

bool parse_u64(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= 0x09 && s.front() <= 0x0D))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= 0x09 && s.back() <= 0x0D))) s.remove_suffix(1);
  return s;
}

bool is_space_byte(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Invalid UTF-8 sequences become U+FFFD, so the excerpt is always text.
std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = wire::detail::utf8_sequence_length(s.data() + i, s.data() + s.size());
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

std::optional<uint32_t> parse_clickhouse_exception_code(std::string_view value) {
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7F))) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  uint64_t v = 0;
  if (!parse_u64(value, v) || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

EngineFailure clickhouse_http_error(long status, std::optional<uint32_t> code) {
  const std::string s = std::to_string(status);
  if (!code) {
    if (status == 404) {
      return "ClickHouse returned HTTP 404. Check the HTTP endpoint and published Docker port; "
             "use the HTTP port, not the native port.";
    }
    return "ClickHouse returned HTTP " + s + ".";
  }
  const std::string c = std::to_string(*code);
  switch (*code) {
    case 81:
      return "ClickHouse database does not exist (HTTP " + s +
             ", code 81). Check the Database field; a fresh Docker server uses 'default'.";
    case 159:
      return query_time_limit_text();
    case 194:
    case 516:
      return "ClickHouse login denied (code " + c + "). Check user and password.";
    case 241:
      return "ClickHouse ran out of memory for this query (code 241). Add filters or a LIMIT, or "
             "raise the server's memory limit.";
    case kClickHouseUnknownSetting:
      return "This ClickHouse server version is too old for this connection: it rejects a setting "
             "that Tessary needs as unknown (code 115).";
    case 394:
      return "Query cancelled.";
    case kClickHousePermissionDeniedCode:
      return std::string(kClickHousePermissionDenied);
    default: {
      std::optional<std::string> failure_code;
      if (s.size() == 3) failure_code = numbered_code("clickhouse:", *code, 1, 5);
      return {"ClickHouse returned HTTP " + s + " (code " + c + ").", std::move(failure_code)};
    }
  }
}

bool is_clickhouse_statement_error(uint32_t code) {
  switch (code) {
    case 10: case 16: case 36: case 46: case 47: case 60: case 62: case 179: case 184: case 215:
    case 352:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> clickhouse_exception_detail(std::string_view body) {
  std::string text(trim_ascii(body));
  if (auto at = text.find("DB::Exception: "); at != std::string::npos) {
    text = text.substr(at + 15);
  }
  std::size_t cut = std::string::npos;
  for (std::string_view marker : {" In scope ", ". In scope", ". Expected one of:", " (version "}) {
    cut = std::min(cut, text.find(marker));
  }
  if (cut != std::string::npos) text.resize(cut);
  text = std::string(trim_ascii(text));
  // The format clause is the connector's own, not the user's; it follows the statement on a
  // line of its own, so the line feed before it goes too.
  for (std::string_view clause : {" FORMAT JSONCompact", "\nFORMAT JSONCompact"}) {
    for (std::size_t at; (at = text.find(clause)) != std::string::npos;) text.erase(at, clause.size());
  }
  // A trailing error name such as "(SYNTAX_ERROR)" says nothing the sentence does not.
  if (text.ends_with(')')) {
    const std::size_t open = text.rfind(" (");
    if (open != std::string::npos && open + 2 < text.size() - 1) {
      bool name_only = true;
      for (std::size_t k = open + 2; k + 1 < text.size(); ++k) {
        const char c = text[k];
        if (!((c >= 'A' && c <= 'Z') || c == '_')) name_only = false;
      }
      if (name_only) text.resize(open);
    }
  }
  std::string collapsed;
  bool in_space = false;
  for (char c : text) {
    if (is_space_byte(static_cast<unsigned char>(c))) {
      in_space = true;
      continue;
    }
    if (in_space && !collapsed.empty()) collapsed += ' ';
    in_space = false;
    collapsed += c;
  }
  while (!collapsed.empty() && collapsed.back() == '.') collapsed.pop_back();
  if (collapsed.empty()) return std::nullopt;
  collapsed = replace_invalid_utf8(collapsed);
  if (count_chars(collapsed) > kMaxExcerptChars) return std::nullopt;
  return collapsed + ".";
}

std::string trim_datetime64_zero_fraction(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= text.size()) return std::string(text);
  for (std::size_t k = dot + 1; k < text.size(); ++k) {
    if (text[k] != '0') return std::string(text);
  }
  if (text.substr(0, dot).find(':') == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, dot));
}

Result<wire::QueryResult> decode_clickhouse_result(std::string_view body, runtime::SteadyTime start,
                                                   const ClickHouseDecodeLimits& limits, bool cut) {
  if (body.empty()) return fail("ClickHouse returned an empty result.");
  JsonScanner scan(body);
  if (!scan.take('{')) return fail(std::string(kMalformed));
  std::optional<std::string_view> meta_raw, data_raw, rows_raw;
  if (!scan.take('}')) {
    while (true) {
      auto key = scan.value();
      if (!key || !key->starts_with('"') || !scan.take(':')) return fail(std::string(kMalformed));
      // A body cut at its bound ends inside "data" (the server writes "meta" first): the rows
      // are read from what arrived.
      if (cut && decode_json_string(*key) == std::optional<std::string>("data")) {
        scan.skip_space();
        data_raw = scan.rest();
        break;
      }
      auto val = scan.value();
      if (!val) return fail(std::string(kMalformed));
      auto name = decode_json_string(*key);
      if (!name) return fail(std::string(kMalformed));
      if (*name == "meta" && !meta_raw) meta_raw = val;
      else if (*name == "data" && !data_raw) data_raw = val;
      else if (*name == "rows" && !rows_raw) rows_raw = val;
      if (scan.take(',')) continue;
      if (scan.take('}')) break;
      return fail(std::string(kMalformed));
    }
  }
  uint64_t declared_rows = 0;
  if (cut) {
    if (!meta_raw || !data_raw) return fail(std::string(kMalformed));
  } else {
    scan.skip_space();
    if (!scan.at_end() || !meta_raw || !data_raw || !rows_raw) return fail(std::string(kMalformed));
    if (!parse_u64(*rows_raw, declared_rows)) return fail(std::string(kMalformed));
  }

  // meta: [{"name": "...", "type": "..."}, ...]
  struct MetaColumn {
    std::string name;
    std::string type;
  };
  std::vector<MetaColumn> meta;
  JsonScanner m(*meta_raw);
  if (!m.take('[')) return fail(std::string(kMalformed));
  if (!m.take(']')) {
    while (true) {
      if (!m.take('{')) return fail(std::string(kMalformed));
      MetaColumn col;
      bool has_name = false, has_type = false;
      if (!m.take('}')) {
        while (true) {
          auto key = m.value();
          if (!key || !key->starts_with('"') || !m.take(':')) return fail(std::string(kMalformed));
          auto val = m.value();
          if (!val) return fail(std::string(kMalformed));
          auto k = decode_json_string(*key);
          if (!k) return fail(std::string(kMalformed));
          if ((*k == "name" && !has_name) || (*k == "type" && !has_type)) {
            auto v = val->starts_with('"') ? decode_json_string(*val) : std::nullopt;
            if (!v) return fail(std::string(kMalformed));
            (*k == "name" ? col.name : col.type) = std::move(*v);
            (*k == "name" ? has_name : has_type) = true;
          }
          if (m.take(',')) continue;
          if (m.take('}')) break;
          return fail(std::string(kMalformed));
        }
      }
      if (!has_name || !has_type) return fail(std::string(kMalformed));
      meta.push_back(std::move(col));
      if (meta.size() > kMaxColumns) return fail("ClickHouse result has too many columns.");
      if (m.take(',')) continue;
      if (m.take(']')) break;
      return fail(std::string(kMalformed));
    }
  }

  // data: split into rows of raw cells first, so the row count is known before any row is kept.
  // Of a cut body only the rows that arrived whole count; the first broken one ends the data.
  std::vector<std::vector<std::string_view>> data;
  JsonScanner d(*data_raw);
  if (!d.take('[')) return fail(std::string(kMalformed));
  if (!d.take(']')) {
    while (true) {
      std::vector<std::string_view> row;
      bool whole = d.take('[');
      if (whole && !d.take(']')) {
        while (true) {
          auto cell = d.value(1);
          if (!cell) {
            whole = false;
            break;
          }
          row.push_back(*cell);
          if (d.take(',')) continue;
          if (d.take(']')) break;
          whole = false;
          break;
        }
      }
      if (!whole) {
        if (cut) break;
        return fail(std::string(kMalformed));
      }
      data.push_back(std::move(row));
      if (d.take(',')) continue;
      if (!cut && d.take(']')) break;
      if (cut) continue;
      return fail(std::string(kMalformed));
    }
  }
  if (cut) declared_rows = data.size();
  if (declared_rows != data.size()) return fail("ClickHouse result row count does not match its data.");

  wire::QueryResult result;
  std::vector<bool> datetime64(meta.size(), false);
  for (std::size_t i = 0; i < meta.size(); ++i) {
    datetime64[i] = limits.canonical_text && meta[i].type.find("DateTime64(") != std::string::npos;
    result.columns.push_back(wire::make_column(meta[i].name, i, meta[i].type));
  }
  // The server is asked one row beyond the kept ones: only a row more than those says that
  // something was cut. A cut body was cut.
  if (declared_rows > limits.rows || cut) result.truncated = true;
  uint64_t total = 0;
  for (const auto& raw_row : data) {
    wire::Row row;
    row.reserve(raw_row.size());
    for (std::size_t i = 0; i < raw_row.size(); ++i) {
      const std::string_view raw = raw_row[i];
      if (raw == "null") {
        row.emplace_back(std::nullopt);
      } else if (raw.starts_with('"')) {
        auto text = decode_json_string(raw);
        if (!text) return fail(std::string(kInvalidString));
        if (i < datetime64.size() && datetime64[i]) *text = trim_datetime64_zero_fraction(*text);
        row.emplace_back(std::move(*text));
      } else {
        row.emplace_back(std::string(raw));
      }
    }
    if (row.size() != meta.size()) return fail("ClickHouse result row width does not match its metadata.");
    if (result.rows.size() >= limits.rows) {
      result.truncated = true;
      break;
    }
    uint64_t bytes = 0;
    for (const auto& cell : row) {
      const uint64_t b = cell ? cell->size() : 4;
      if (bytes > std::numeric_limits<uint64_t>::max() - b) return fail("ClickHouse result exceeds its byte bound.");
      bytes += b;
    }
    if (total > std::numeric_limits<uint64_t>::max() - bytes) return fail("ClickHouse result exceeds its byte bound.");
    if (total + bytes > limits.bytes) {
      result.truncated = true;
      break;
    }
    total += bytes;
    result.rows.push_back(std::move(row));
  }
  result.returned_rows = result.rows.size();
  result.result_bytes = total;
  result.duration_ms = wire::duration_ms_since(start);
  return result;
}

bool clickhouse_kill_finished(std::string_view body) {
  JsonScanner scan(body);
  if (!scan.take('{')) return false;
  std::optional<std::string_view> meta_raw, data_raw;
  if (!scan.take('}')) {
    while (true) {
      auto key = scan.value();
      if (!key || !key->starts_with('"') || !scan.take(':')) return false;
      auto val = scan.value();
      if (!val) return false;
      auto name = decode_json_string(*key);
      if (!name) return false;
      if (*name == "meta" && !meta_raw) meta_raw = val;
      else if (*name == "data" && !data_raw) data_raw = val;
      if (scan.take(',')) continue;
      if (scan.take('}')) break;
      return false;
    }
  }
  if (!meta_raw || !data_raw) return false;
  // The position of the first meta entry named kill_status.
  std::optional<std::size_t> index;
  JsonScanner m(*meta_raw);
  if (!m.take('[')) return false;
  for (std::size_t pos = 0; !index && !m.take(']'); ++pos) {
    if (pos > 0 && !m.take(',')) return false;
    if (!m.take('{')) return false;
    while (!m.take('}')) {
      m.take(',');
      auto key = m.value();
      if (!key || !m.take(':')) return false;
      auto val = m.value();
      if (!val) return false;
      if (decode_json_string(*key) == std::optional<std::string>("name") &&
          decode_json_string(*val) == std::optional<std::string>("kill_status")) {
        index = pos;
      }
    }
  }
  if (!index) return false;
  JsonScanner d(*data_raw);
  if (!d.take('[') || d.peek(']')) return false;
  do {
    if (!d.take('[')) return false;
    std::optional<std::string_view> status;
    for (std::size_t pos = 0; !d.take(']'); ++pos) {
      if (pos > 0 && !d.take(',')) return false;
      auto cell = d.value(1);
      if (!cell) return false;
      if (pos == *index) status = cell;
    }
    if (!status || decode_json_string(*status) != std::optional<std::string>("finished")) return false;
  } while (d.take(','));
  return d.take(']');
}

}  // namespace tessary::sources
