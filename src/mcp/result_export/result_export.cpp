#include "mcp/result_export/result_export.hpp"

#include "wire/query_result.hpp"

namespace tessary::mcp::result_export {

namespace {

using wire::Value;

// Decodes the code point at `i` (valid UTF-8 assumed; a stray byte counts as itself).
char32_t code_point_at(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if ((c >> 5) == 0x6 && i + 1 < s.size()) {
    len = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if ((c >> 4) == 0xE && i + 2 < s.size()) {
    len = 3;
    return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if ((c >> 3) == 0x1E && i + 3 < s.size()) {
    len = 4;
    return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  len = 1;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool formula_like(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '\t' || text[0] == '\n' || text[0] == '\r') return true;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = code_point_at(text, i, len);
    i += len;
    if (is_white_space(c) || is_control(c)) continue;
    return c == '=' || c == '+' || c == '-' || c == '@';
  }
  return false;
}

void pretty(const Value& v, std::string& out, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(d) * 2, ' '); };
  if (v.is_array()) {
    if (v.items().empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < v.items().size(); ++i) {
      indent(depth + 1);
      pretty(v.items()[i], out, depth + 1);
      if (i + 1 < v.items().size()) out += ',';
      out += '\n';
    }
    indent(depth);
    out += ']';
    return;
  }
  if (v.is_object()) {
    if (v.members().empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (size_t i = 0; i < v.members().size(); ++i) {
      indent(depth + 1);
      out += wire::to_json(Value::string(v.members()[i].key));
      out += ": ";
      pretty(v.members()[i].value, out, depth + 1);
      if (i + 1 < v.members().size()) out += ',';
      out += '\n';
    }
    indent(depth);
    out += '}';
    return;
  }
  out += wire::to_json(v);
}

}  // namespace

std::string to_pretty_json(const Value& v) {
  std::string out;
  pretty(v, out, 0);
  return out;
}

std::string neutralize_formula_cell(const std::optional<std::string>& cell) {
  if (!cell) return {};
  std::string out = "\"";
  if (formula_like(*cell)) out += '\'';
  for (char c : *cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> validate_export_filename(const std::optional<std::string>& filename,
                                             std::string_view format, bool truncated) {
  std::string candidate = filename ? *filename
                                   : std::string("tessary-result") + (truncated ? "-partial" : "") +
                                         "." + std::string(format);
  auto invalid = [] { return fail(std::string("INVALID_EXPORT_FILENAME")); };
  if (candidate.size() > 120) return invalid();
  for (size_t i = 0; i < candidate.size();) {
    size_t len = 1;
    char32_t c = code_point_at(candidate, i, len);
    i += len;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return invalid();
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
        c == '?' || c == '*')
      return invalid();
  }
  std::string ending = "." + std::string(format);
  // Something must precede the extension, which must match the format exactly.
  if (candidate.size() < ending.size() + 1 ||
      candidate.compare(candidate.size() - ending.size(), ending.size(), ending) != 0)
    return invalid();
  if (candidate[0] == '.') return invalid();
  return candidate;
}

Result<Value> export_retained_result(const std::string& result_id, const Value& snapshot,
                                     std::string_view format,
                                     const std::optional<std::string>& filename) {
  if (format != "csv" && format != "json") return fail(std::string("UNSUPPORTED_EXPORT_FORMAT"));
  auto invalid = [] { return fail(std::string("INVALID_RESULT_SNAPSHOT")); };
  if (!snapshot.is_object()) return invalid();
  const Value* columns = snapshot.find("columns");
  const Value* rows = snapshot.find("rows");
  const Value* truncated = snapshot.find("truncated");
  if (!columns || !columns->is_array() || !rows || !rows->is_array() || !truncated ||
      !truncated->is_bool())
    return invalid();
  wire::QueryResult result;
  for (const auto& c : columns->items()) {
    if (!c.is_object()) return invalid();
    const Value* name = c.find("name");
    const Value* key = c.find("key");
    const Value* type = c.find("dataType");
    if (!name || !name->is_string() || !key || !key->is_string() || !type || !type->is_string())
      return invalid();
    result.columns.push_back(wire::Column{name->as_string(), key->as_string(), type->as_string()});
  }
  for (const auto& r : rows->items()) {
    if (!r.is_array() || r.items().size() != result.columns.size()) return invalid();
    wire::Row row;
    for (const auto& cell : r.items()) {
      if (cell.is_null()) row.emplace_back();
      else if (cell.is_string()) {
        result.result_bytes += cell.as_string().size();
        row.emplace_back(cell.as_string());
      } else return invalid();
    }
    result.rows.push_back(std::move(row));
  }
  if (const Value* d = snapshot.find("duration_ms"); d && d->is_number()) {
    auto n = wire::classify_number(d->number_text());
    if (n.kind == wire::NumberInfo::kPositive) result.duration_ms = n.u;
  }
  result.truncated = truncated->as_bool();
  result.returned_rows = result.rows.size();
  bool partial = result.truncated;
  uint64_t returned = result.returned_rows;

  std::string content;
  if (format == "csv") {
    content = "\xEF\xBB\xBF";
    auto line = [&](const std::vector<std::optional<std::string>>& cells) {
      for (size_t i = 0; i < cells.size(); ++i) {
        if (i) content += ',';
        content += neutralize_formula_cell(cells[i]);
      }
      content += "\r\n";
    };
    std::vector<std::optional<std::string>> header;
    for (const auto& c : result.columns) header.emplace_back(c.name);
    line(header);
    for (const auto& row : result.rows) line(row);
  } else {
    Value doc = Value::object();
    doc.add("format", Value::string("tessary-result"));
    doc.add("version", Value::number(uint64_t{1}));
    doc.add("result", wire::query_result_to_value(std::move(result)));
    content = to_pretty_json(doc);
  }
  if (content.size() > kMaxExportBytes) return fail(std::string("EXPORT_TOO_LARGE"));
  auto name = validate_export_filename(filename, format, partial);
  if (!name) return fail(name.error());

  Value out = Value::object();
  out.add("result_id", Value::string(result_id));
  out.add("format", Value::string(std::string(format)));
  out.add("suggested_filename", Value::string(*name));
  out.add("mime_type", Value::string(format == "csv" ? "text/csv; charset=utf-8" : "application/json"));
  out.add("content", Value::string(std::move(content)));
  out.add("returned_rows", Value::number(returned));
  out.add("partial", Value::boolean(partial));
  Value warnings = Value::array();
  if (format == "csv")
    warnings.push_back(Value::string(
        "CSV prefixes formula-like cells for spreadsheet safety. JSON preserves their exact values. "
        "NULL is unquoted empty; empty text is quoted."));
  out.add("warnings", std::move(warnings));
  return out;
}

}  // namespace tessary::mcp::result_export
