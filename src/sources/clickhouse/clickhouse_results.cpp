// What a ClickHouse server answers, turned into what the user sees: one sentence for a failed
// answer, a bounded QueryResult for a JSONCompact answer. Cells keep the server's own text
// (a decimal keeps "1.50"), so the answer is scanned here rather than through a JSON tree.
#include <charconv>
#include <limits>
#include <span>

#include "sources/clickhouse/clickhouse.hpp"
#include "sources/failure_codes.hpp"
#include "sources/text_helpers.hpp"
#include "wire/json_scan.hpp"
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
    const char* const begin = t_.data();
    const char* const end = begin + t_.size();
    const char* p = begin + i_ + 1;
    while (true) {
      p = wire::plain_json_run_end(p, end);
      if (end - p < 1) break;
      if (*p == '"') {
        i_ = static_cast<std::size_t>(p - begin) + 1;
        return true;
      }
      if (*p == '\\') {
        if (end - p < 2) break;
        p += 2;
      } else {
        ++p;
      }
    }
    i_ = t_.size();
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

using runtime::append_utf8;

// How a raw JSON string's text (quotes included) was read: broken (a broken escape, a control
// character, or text that is not UTF-8, which must survive the bridge's JSON writer), the text
// between the quotes as it stands (no escape in it), or decoded and appended to the caller's
// buffer. Nearly every string is of the second kind: it is checked in place and never copied.
enum class StringText : uint8_t { kBroken, kInPlace, kDecoded };

StringText read_json_string(std::string_view raw, std::string& out) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return StringText::kBroken;
  const char* const begin = raw.data() + 1;
  const char* const end = raw.data() + raw.size() - 1;
  const char* p = begin;
  while (true) {
    p = wire::plain_json_run_end(p, end);
    if (p == end) return StringText::kInPlace;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') break;
    if (c == '"') {
      ++p;
    } else if (c < 0x20) {
      return StringText::kBroken;
    } else {
      const std::size_t len = wire::detail::utf8_sequence_length(p, end);
      if (len == 0) return StringText::kBroken;
      p += len;
    }
  }
  out.append(begin, p);
  auto read_hex4 = [&](const char* at) -> std::optional<char32_t> {
    if (end - at < 4) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = sources::hex_digit(at[k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  };
  while (p != end) {
    const char* run = p;
    p = wire::plain_json_run_end(p, end);
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out += '"';
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = wire::detail::utf8_sequence_length(p, end);
      if (len == 0) return StringText::kBroken;
      out.append(p, len);
      p += len;
      continue;
    }
    if (c < 0x20 || end - p < 2) return StringText::kBroken;
    const char e = p[1];
    p += 2;
    if (const int plain = wire::short_json_escape(e); plain >= 0) {
      out += static_cast<char>(plain);
      continue;
    }
    if (e != 'u') return StringText::kBroken;
    auto hi = read_hex4(p);
    if (!hi) return StringText::kBroken;
    p += 4;
    char32_t cp = *hi;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return StringText::kBroken;
      auto lo = read_hex4(p + 2);
      if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return StringText::kBroken;
      p += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return StringText::kBroken;
    }
    append_utf8(out, cp);
  }
  return StringText::kDecoded;
}

// The value of a raw JSON string as a string of its own, or nothing when it is broken.
std::optional<std::string> decode_json_string(std::string_view raw) {
  std::string out;
  switch (read_json_string(raw, out)) {
    case StringText::kBroken: return std::nullopt;
    case StringText::kInPlace: return std::string(raw.substr(1, raw.size() - 2));
    case StringText::kDecoded: return out;
  }
  return std::nullopt;
}

// How much of a DateTime64's text stays once a fraction of only zeros is dropped.
std::size_t datetime64_kept_length(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= text.size()) return text.size();
  for (std::size_t k = dot + 1; k < text.size(); ++k) {
    if (text[k] != '0') return text.size();
  }
  if (text.substr(0, dot).find(':') == std::string_view::npos) return text.size();
  return dot;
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
  return std::string(text.substr(0, datetime64_kept_length(text)));
}

namespace {

// The members of the answer's object: its meta, its data and its declared row count (a body cut
// at its bound ends inside "data", the server writing "meta" first, and declares none).
struct AnswerParts {
  std::string_view meta;
  std::string_view data;
  uint64_t declared_rows = 0;
};

Result<AnswerParts> read_answer_parts(std::string_view body, bool cut) {
  JsonScanner scan(body);
  if (!scan.take('{')) return fail(std::string(kMalformed));
  std::optional<std::string_view> meta_raw, data_raw, rows_raw;
  if (!scan.take('}')) {
    while (true) {
      auto key = scan.value();
      if (!key || !key->starts_with('"') || !scan.take(':')) return fail(std::string(kMalformed));
      // Of a cut body the rows are read from what arrived.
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
  AnswerParts out;
  if (cut) {
    if (!meta_raw || !data_raw) return fail(std::string(kMalformed));
  } else {
    scan.skip_space();
    if (!scan.at_end() || !meta_raw || !data_raw || !rows_raw) return fail(std::string(kMalformed));
    if (!parse_u64(*rows_raw, out.declared_rows)) return fail(std::string(kMalformed));
  }
  out.meta = *meta_raw;
  out.data = *data_raw;
  return out;
}

struct MetaColumn {
  std::string name;
  std::string type;
};

// One entry of meta: {"name": "...", "type": "..."}, other members ignored.
Result<MetaColumn> read_meta_column(JsonScanner& m) {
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
  return col;
}

Result<std::vector<MetaColumn>> read_meta(std::string_view meta_raw) {
  std::vector<MetaColumn> meta;
  JsonScanner m(meta_raw);
  if (!m.take('[')) return fail(std::string(kMalformed));
  if (m.take(']')) return meta;
  while (true) {
    auto col = read_meta_column(m);
    if (!col) return fail(col.error());
    meta.push_back(std::move(*col));
    if (meta.size() > kMaxColumns) return fail("ClickHouse result has too many columns.");
    if (m.take(',')) continue;
    if (m.take(']')) return meta;
    return fail(std::string(kMalformed));
  }
}

// The data split into rows of raw cells, so the row count is known before any row is kept. Of a
// cut body only the rows that arrived whole count; the first broken one ends the data.
struct RawRows {
  std::vector<std::string_view> cells;  // every row's, one after another
  std::vector<std::size_t> ends;        // where each row's cells end in `cells`
};

Result<RawRows> split_rows(std::string_view data_raw, bool cut) {
  RawRows out;
  JsonScanner d(data_raw);
  if (!d.take('[')) return fail(std::string(kMalformed));
  if (d.take(']')) return out;
  while (true) {
    const std::size_t row_start = out.cells.size();
    bool whole = d.take('[');
    if (whole && !d.take(']')) {
      while (true) {
        auto cell = d.value(1);
        if (!cell) {
          whole = false;
          break;
        }
        out.cells.push_back(*cell);
        if (d.take(',')) continue;
        if (d.take(']')) break;
        whole = false;
        break;
      }
    }
    if (!whole) {
      out.cells.resize(row_start);
      if (cut) return out;
      return fail(std::string(kMalformed));
    }
    out.ends.push_back(out.cells.size());
    if (d.take(',')) continue;
    if (!cut && d.take(']')) return out;
    if (cut) continue;
    return fail(std::string(kMalformed));
  }
}

// A cell as it will be kept: a string without an escape straight from the body, an escaped one
// from the row's decoded text (by position, as that text grows), or null.
struct KeptCell {
  std::string_view text;  // of the body, or a length of `decoded` when in_decoded
  std::size_t at = 0;     // where in `decoded`
  bool null = false;
  bool in_decoded = false;
};

Result<void> read_row_cells(std::span<const std::string_view> raw_row, const std::vector<bool>& datetime64,
                            std::vector<KeptCell>& kept_row, std::string& decoded) {
  kept_row.clear();
  decoded.clear();
  for (std::size_t i = 0; i < raw_row.size(); ++i) {
    const std::string_view raw = raw_row[i];
    KeptCell kept;
    if (raw == "null") {
      kept.null = true;
    } else if (raw.starts_with('"')) {
      const std::size_t at = decoded.size();
      switch (read_json_string(raw, decoded)) {
        case StringText::kBroken:
          return fail(std::string(kInvalidString));
        case StringText::kInPlace:
          kept.text = raw.substr(1, raw.size() - 2);
          break;
        case StringText::kDecoded:
          kept.in_decoded = true;
          kept.at = at;
          kept.text = std::string_view(decoded).substr(at);
          break;
      }
      if (i < datetime64.size() && datetime64[i]) kept.text = kept.text.substr(0, datetime64_kept_length(kept.text));
    } else {
      kept.text = raw;
    }
    kept_row.push_back(kept);
  }
  return {};
}

// The row's bytes (a null counts 4), or none past what a count can hold.
std::optional<uint64_t> row_bytes(const std::vector<KeptCell>& kept_row) {
  uint64_t bytes = 0;
  for (const auto& kept : kept_row) {
    const uint64_t b = kept.null ? 4 : kept.text.size();
    if (bytes > std::numeric_limits<uint64_t>::max() - b) return std::nullopt;
    bytes += b;
  }
  return bytes;
}

void add_row(wire::CellTable& table, const std::vector<KeptCell>& kept_row, const std::string& decoded) {
  for (const auto& kept : kept_row) {
    if (kept.null) {
      table.add_null();
    } else if (kept.in_decoded) {
      table.add(std::string_view(decoded).substr(kept.at, kept.text.size()));
    } else {
      table.add(kept.text);
    }
  }
  table.end_row();
}

// Each kept cell is written once, into the result's table, until the row or byte bound; the bytes
// kept.
Result<uint64_t> keep_rows(wire::QueryResult& result, const RawRows& rows, const std::vector<bool>& datetime64,
                           const ClickHouseDecodeLimits& limits, std::size_t body_size) {
  const std::size_t width = datetime64.size();
  auto table = std::make_shared<wire::CellTable>(width);
  table->reserve(static_cast<std::size_t>(std::min<uint64_t>(rows.ends.size(), limits.rows)),
                 static_cast<std::size_t>(std::min<uint64_t>(body_size, limits.bytes)));
  std::vector<KeptCell> kept_row;
  kept_row.reserve(width);
  std::string decoded;
  uint64_t total = 0;
  std::size_t row_start = 0;
  for (const std::size_t row_end : rows.ends) {
    const std::span<const std::string_view> raw_row(rows.cells.data() + row_start, row_end - row_start);
    if (auto read = read_row_cells(raw_row, datetime64, kept_row, decoded); !read) return fail(read.error());
    row_start = row_end;
    if (kept_row.size() != width) return fail("ClickHouse result row width does not match its metadata.");
    if (table->rows() >= limits.rows) {
      result.truncated = true;
      break;
    }
    auto bytes = row_bytes(kept_row);
    if (!bytes || total > std::numeric_limits<uint64_t>::max() - *bytes) {
      return fail("ClickHouse result exceeds its byte bound.");
    }
    if (total + *bytes > limits.bytes) {
      result.truncated = true;
      break;
    }
    total += *bytes;
    add_row(*table, kept_row, decoded);
  }
  table->release_spare();
  result.returned_rows = table->rows();
  result.cells = std::move(table);
  return total;
}

}  // namespace

Result<wire::QueryResult> decode_clickhouse_result(std::string_view body, runtime::SteadyTime start,
                                                   const ClickHouseDecodeLimits& limits, bool cut) {
  if (body.empty()) return fail("ClickHouse returned an empty result.");
  auto parts = read_answer_parts(body, cut);
  if (!parts) return fail(parts.error());
  auto meta = read_meta(parts->meta);
  if (!meta) return fail(meta.error());
  auto rows = split_rows(parts->data, cut);
  if (!rows) return fail(rows.error());
  const uint64_t declared_rows = cut ? rows->ends.size() : parts->declared_rows;
  if (declared_rows != rows->ends.size()) return fail("ClickHouse result row count does not match its data.");

  wire::QueryResult result;
  std::vector<bool> datetime64(meta->size(), false);
  for (std::size_t i = 0; i < meta->size(); ++i) {
    datetime64[i] = limits.canonical_text && (*meta)[i].type.find("DateTime64(") != std::string::npos;
    result.columns.push_back(wire::make_column((*meta)[i].name, i, (*meta)[i].type));
  }
  // The server is asked one row beyond the kept ones: only a row more than those says that
  // something was cut. A cut body was cut.
  if (declared_rows > limits.rows || cut) result.truncated = true;
  auto total = keep_rows(result, *rows, datetime64, limits, body.size());
  if (!total) return fail(total.error());
  if (!limits.packed) wire::unpack_rows(result);
  result.result_bytes = *total;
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
