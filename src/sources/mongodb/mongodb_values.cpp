/*
 * Turns BSON into text in two forms: the readable cells of a result, and canonical Extended JSON
 * that keeps the types. bson_cell_text writes common scalars bare and hands documents and arrays
 * to bson_display_json, which recurses and appends compact JSON; types that neither names go
 * through libbson, wrapped in a one-member document. canonical_json lets libbson write the whole
 * document, parses the result and replaces the text of its normal doubles. Both forms stop at
 * kMaxBsonDepth, but a cell shows a marker and sets `cut`, while canonical_json returns nullopt.
 */
#include "sources/mongodb/mongodb_values.hpp"

#include <bson/bson.h>

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "sources/mongodb/mongodb_bson.hpp"
#include "sources/text_helpers.hpp"
#include "wire/value.hpp"

namespace tessary::sources::mongodb {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (Howard Hinnant's civil_from_days).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that years start in March and the leap day comes last. Day
  // 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month 1 and,
  // after the carry for January and February, year 1970.
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted by 146096 first; `doe` then stays
  // within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds down where C++ division truncates: floor_div(-1, 1000) is -1, not 0, which keeps the
// remainders of times before 1970 from going negative.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string json_string(std::string_view s) { return wire::to_json(wire::Value::string(std::string(s))); }

// What a document or array nested deeper than kMaxBsonDepth shows in place of its contents.
constexpr std::string_view kDeeperMarker = "\"(nested too deeply to show)\"";

// A value's relaxed Extended JSON, compact: libbson writes whole documents only, so the value is
// written as the one member of a document and taken out of it. A value at `depth` whose scopes
// nest past the shown depth is written as the marker and sets `cut`.
bool relaxed_value_json(const bson_iter_t& value, std::string& out, int depth, bool& cut) {
  bson_t doc = BSON_INITIALIZER;
  bson_append_iter(&doc, "v", 1, &value);
  // The levels already used above this value are subtracted, so a nested value gets only the depth
  // that is left.
  if (bson_nests_deeper_than(doc, kMaxBsonDepth - depth)) {
    bson_destroy(&doc);
    out += kDeeperMarker;
    cut = true;
    return true;
  }
  size_t len = 0;
  char* text = bson_as_relaxed_extended_json(&doc, &len);
  bson_destroy(&doc);
  if (!text) return false;
  // Parsing the wrapper lets the value be taken as its single member and written again without
  // libbson's spacing.
  auto parsed = wire::parse_json(std::string_view(text, len));
  bson_free(text);
  if (!parsed || !parsed->is_object() || parsed->members().size() != 1) return false;
  out += wire::to_json(parsed->members()[0].value);
  return true;
}

std::string double_json(double d) {
  // JSON has no NaN or infinity, so these become quoted strings.
  if (!std::isfinite(d)) return json_string(double_cell_text(d));
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string t(buf, p);
  // The plus sign is dropped, "1e+20" becoming "1e20". A text with neither point nor exponent gets
  // ".0", so 3.0 shows as "3.0" and stays distinct from the integer 3.
  if (auto e = t.find("e+"); e != std::string::npos) t.erase(e + 1, 1);
  if (t.find_first_of(".e") == std::string::npos) t += ".0";
  return t;
}

std::string decimal_text(const bson_iter_t& value) {
  bson_decimal128_t dec;
  bson_iter_decimal128(&value, &dec);
  char buf[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, buf);
  return buf;
}

std::string oid_text(const bson_iter_t& value) {
  // Room for 24 hex digits and the terminating NUL.
  char buf[25];
  bson_oid_to_string(bson_iter_oid(&value), buf);
  return buf;
}

}  // namespace

// Types without a case report "document", ObjectId among them, although bson_cell_text writes an
// ObjectId as bare hex digits.
std::string_view bson_type_name(const bson_iter_t& value) {
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_DOUBLE: return "real";
    case BSON_TYPE_UTF8: return "text";
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64: return "bigint";
    case BSON_TYPE_DATE_TIME: return "timestamp";
    case BSON_TYPE_DECIMAL128: return "numeric";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_NULL: return "null";
    default: return "document";
  }
}

std::string double_cell_text(double d) { return shortest_positional_text(d); }

std::string millis_timestamp_text(int64_t millis, std::string_view separator, std::string_view suffix) {
  // Both divisions round down, so `ms` and `rest` are never negative. For -1 ms: secs -1, ms 999,
  // days -1, rest 86399, which reads 1969-12-31 23:59:59.999.
  const int64_t secs = floor_div(millis, 1000);
  const int64_t ms = millis - secs * 1000;
  const int64_t days = floor_div(secs, 86400);
  const int64_t rest = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // The bare count carries neither separator nor suffix, so a caller cannot rely on the result
  // having the shape of a date.
  if (y > 262143 || y < -262144) return std::to_string(millis);
  std::string out = y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
  out += fmt::format("-{:02}-{:02}{}{:02}:{:02}:{:02}", m, d, separator, rest / 3600, rest / 60 % 60, rest % 60);
  if (ms != 0) out += fmt::format(".{:03}", ms);
  out += suffix;
  return out;
}

bool bson_display_json(const bson_iter_t& value, std::string& out, bool& cut, int depth) {
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_DOUBLE: out += double_json(bson_iter_double(&value)); return true;
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&value, &len);
      out += json_string(std::string_view(s, len));
      return true;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      // Tested before recursing, which bounds the C++ stack. The marker is a complete JSON string,
      // so the text around it stays valid and the call still succeeds.
      if (depth >= kMaxBsonDepth) {
        out += kDeeperMarker;
        cut = true;
        return true;
      }
      const bool array = bson_iter_type(&value) == BSON_TYPE_ARRAY;
      bson_iter_t child;
      if (!bson_iter_recurse(&value, &child)) return false;
      out += array ? '[' : '{';
      bool first = true;
      while (bson_iter_next(&child)) {
        if (!first) out += ',';
        first = false;
        if (!array) {
          out += json_string(bson_iter_key(&child));
          out += ':';
        }
        // A failure in a child leaves `out` with an unfinished text, so it is usable only when the
        // call returns true.
        if (!bson_display_json(child, out, cut, depth + 1)) return false;
      }
      out += array ? ']' : '}';
      return true;
    }
    case BSON_TYPE_BOOL: out += bson_iter_bool(&value) ? "true" : "false"; return true;
    case BSON_TYPE_NULL: out += "null"; return true;
    case BSON_TYPE_INT32: out += std::to_string(bson_iter_int32(&value)); return true;
    case BSON_TYPE_INT64: out += std::to_string(bson_iter_int64(&value)); return true;
    case BSON_TYPE_OID: out += json_string(oid_text(value)); return true;
    case BSON_TYPE_DATE_TIME:
      out += json_string(millis_timestamp_text(bson_iter_date_time(&value), "T", "Z"));
      return true;
    case BSON_TYPE_DECIMAL128: out += json_string(decimal_text(value)); return true;
    default: return relaxed_value_json(value, out, depth, cut);
  }
}

// `ok` is reset on each call, but `cut` is only ever set, so the caller must initialize it and may
// gather it over many cells. nullopt with `ok` true is a BSON null; with `ok` false it is a
// failure.
std::optional<std::string> bson_cell_text(const bson_iter_t& value, bool& ok, bool& cut) {
  ok = true;
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_DOUBLE: return double_cell_text(bson_iter_double(&value));
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&value, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      std::string out;
      ok = bson_display_json(value, out, cut, 0);
      return out;
    }
    case BSON_TYPE_BOOL: return std::string(bson_iter_bool(&value) ? "true" : "false");
    case BSON_TYPE_NULL: return std::nullopt;
    case BSON_TYPE_INT32: return std::to_string(bson_iter_int32(&value));
    case BSON_TYPE_INT64: return std::to_string(bson_iter_int64(&value));
    case BSON_TYPE_OID: return oid_text(value);
    // A top-level date reads "1970-01-01 00:00:00+00:00"; the same date inside a document reads
    // "1970-01-01T00:00:00Z".
    case BSON_TYPE_DATE_TIME: return millis_timestamp_text(bson_iter_date_time(&value), " ", "+00:00");
    case BSON_TYPE_DECIMAL128: return decimal_text(value);
    default: {
      bson_t doc = BSON_INITIALIZER;
      bson_append_iter(&doc, "v", 1, &value);
      if (bson_nests_deeper_than(doc, kMaxBsonDepth)) {
        bson_destroy(&doc);
        cut = true;
        return std::string(kDeeperMarker);
      }
      auto whole = canonical_json(doc);
      bson_destroy(&doc);
      // {"v":X} -> X
      if (!whole || whole->size() < 6) {
        ok = false;
        return std::nullopt;
      }
      // Relies on canonical_json being compact: the prefix takes 5 bytes and the closing brace 1.
      // From {"v":{"$minKey":1}}, 19 bytes long, substr(5, 13) takes {"$minKey":1}.
      return whole->substr(5, whole->size() - 6);
    }
  }
}

namespace {

// A double's canonical text. libbson writes 20 significant digits and exponents
// ("0.10000000000000000555", "1e+20"); a normal double is written here as the shortest decimal
// that reads back the same, positionally, with ".0" when it has no fraction. Subnormals keep
// libbson's text (nullopt).
std::optional<std::string> canonical_double_text(double d) {
  // Zero, NaN and the infinities go first because isnormal is false for them too; later they would
  // be taken for subnormals and give nullopt.
  if (d == 0) return std::string(std::signbit(d) ? "-0.0" : "0.0");
  if (std::isnan(d)) return std::string(std::signbit(d) ? "-NaN" : "NaN");
  if (std::isinf(d)) return std::string(d > 0 ? "Infinity" : "-Infinity");
  if (!std::isnormal(d)) return std::nullopt;
  std::string text = shortest_positional_text(d);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Walks the document and its parsed canonical JSON side by side (the writer keeps every field
// and element in order) and rewrites the text of each double, taken from the BSON value itself.
// A loop over an explicit stack: the depth of a document never becomes the depth of the C++
// stack.
void shorten_doubles(const bson_t& document, wire::Value& json) {
  struct Level {
    bson_iter_t it;
    wire::Value* node;
    std::size_t index;
  };
  std::vector<Level> stack;
  Level top{};
  if (!bson_iter_init(&top.it, &document)) return;
  top.node = &json;
  stack.push_back(top);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (!bson_iter_next(&level.it)) {
      stack.pop_back();
      continue;
    }
    // Advances for every BSON element, including those left unchanged, so element i keeps facing
    // member i of the JSON.
    const std::size_t i = level.index++;
    wire::Value* node = nullptr;
    if (level.node->is_object() && i < level.node->members().size()) node = &level.node->members()[i].value;
    if (level.node->is_array() && i < level.node->items().size()) node = &level.node->items()[i];
    if (!node) continue;
    switch (bson_iter_type(&level.it)) {
      case BSON_TYPE_DOUBLE: {
        // The BSON type picks this case and the JSON shape only confirms it. A stored document
        // with a string field named "$numberDouble" is walked as a document, and its string is
        // left alone.
        if (!node->is_object() || node->members().size() != 1 || node->members()[0].key != "$numberDouble" ||
            !node->members()[0].value.is_string()) {
          break;
        }
        if (auto text = canonical_double_text(bson_iter_double(&level.it))) {
          node->members()[0].value.as_string() = std::move(*text);
        }
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        Level child{};
        // If the nested value cannot be opened, its doubles keep libbson's text and the walk goes
        // on with the next element.
        if (!bson_iter_recurse(&level.it, &child.it)) break;
        child.node = node;
        stack.push_back(child);  // `level` is not used after this
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

std::optional<std::string> canonical_json(const bson_t& document) {
  // Checked before libbson writes and the parser reads, so neither is given a document past the
  // limit.
  if (bson_nests_deeper_than(document, kMaxBsonDepth)) return std::nullopt;
  size_t len = 0;
  char* text = bson_as_canonical_extended_json(&document, &len);
  if (!text) return std::nullopt;
  auto parsed = wire::parse_json(std::string_view(text, len));
  bson_free(text);
  if (!parsed) return std::nullopt;
  shorten_doubles(document, *parsed);
  return wire::to_json(*parsed);
}

}  // namespace tessary::sources::mongodb
