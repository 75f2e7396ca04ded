// SQLite error sentences, cell texts and table-information rows.
#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "sources/failure_codes.hpp"
#include "sources/sqlite/sqlite_source.hpp"
#include "runtime/utf8.hpp"

namespace tessary::sources {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using runtime::append_utf8;

// Decodes `bytes` into code points; each maximal invalid subpart becomes U+FFFD.
std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  // Each code point uses at least one byte, so the byte count is enough room.
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += b;
      ++i;
      continue;
    }
    int need = 0;
    // Bounds for the first continuation byte; later ones may be 0x80 to 0xBF. The lead bytes below
    // narrow them: E0 and F0 raise lo to refuse overlong forms, ED lowers hi to refuse surrogates,
    // and F4 lowers it to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes and the bytes C0, C1 and F5 to FF cannot start a sequence, so
      // each is replaced on its own.
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // On failure j rests on the byte that did not fit, which is then decoded afresh. E2 82 41
    // gives one U+FFFD and then "A"; E0 80 gives two, because 80 is below the bound for E0 and
    // cannot start a sequence either.
    size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        ok = false;
        break;
      }
      auto c = static_cast<unsigned char>(bytes[j]);
      unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: C3 A9 starts with cp 0x03, and (0x03 << 6) | 0x29
      // gives 0xE9.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out += U'\uFFFD';
      i = j;  // the bytes that started a valid sequence form one maximal subpart
      continue;
    }
    out += cp;
    i = j;
  }
  return out;
}

std::string encode(const std::u32string& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

// Includes the no-break space U+00A0 but not the zero-width space U+200B, so a text of zero-width
// spaces is not blank.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Empty text is blank. Invalid bytes decode to U+FFFD, which is no space, so they make a text
// non-blank.
bool is_blank(std::string_view text) {
  for (char32_t c : decode_lossy(text)) {
    if (!is_unicode_space(c)) return false;
  }
  return true;
}

// Created once and kept for the life of the process, leaving the global locale untouched. It is
// null if the system lacks C.UTF-8, which callers must test for.
locale_t utf8_ctype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Lower-cases every letter (Unicode simple case mapping); other characters stay.
std::string unicode_lower(std::string_view text) {
  std::u32string cps = decode_lossy(text);
  locale_t loc = utf8_ctype();
  for (char32_t& c : cps) {
    // ASCII letters are handled without the locale, so they are lowered even when it could not be
    // created; other letters then stay as they are.
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (loc) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    }
  }
  return encode(cps);
}

// Touches A to Z only. Bytes of multi-byte UTF-8 characters lie outside that range, so such text
// passes through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view storage_class_name(sqlite::Type t) {
  switch (t) {
    case sqlite::Type::kInteger:
      return "integer";
    case sqlite::Type::kFloat:
      return "real";
    case sqlite::Type::kText:
      return "text";
    case sqlite::Type::kBlob:
      return "blob";
    case sqlite::Type::kNull:
      break;
  }
  return "";
}

// Narrows a column's type as cells arrive: "unknown" takes the first class seen, integer and real
// together become "real", and other differences become "mixed". The sequence integer, real, text
// goes "integer", "real", "mixed". "mixed" is final, as no storage class equals it.
void settle_tracked_type(std::string& data_type, std::string_view cls) {
  if (data_type == "unknown") {
    data_type = cls;
  } else if (data_type == cls) {
  } else if ((data_type == "integer" && cls == "real") || (data_type == "real" && cls == "integer")) {
    data_type = "real";
  } else {
    data_type = "mixed";
  }
}

}  // namespace

// error.message is not passed on in either branch. Access-layer errors also leave out the code,
// since it does not come from a statement SQLite rejected.
EngineFailure sqlite_error_message(const sqlite::Error& error) {
  if (error.access_layer) {
    return std::string("SQLite could not complete the statement. Check SQL syntax and database format.");
  }
  return {fmt::format("SQLite rejected the query ({}). Check syntax, permissions or locks.", error.code),
          numbered_code("sqlite:", error.code, 1, 5)};
}

// Builds an error raised by this layer itself; the access_layer flag makes sqlite_error_message
// answer with its general sentence.
sqlite::Error sqlite_access_error(std::string message) {
  sqlite::Error e;
  e.code = 21;
  e.message = std::move(message);
  e.access_layer = true;
  return e;
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid text (the common case) is returned as it is.
  bool ascii = true;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII skips the decoding. Other text makes the round trip through code points, where
  // valid characters come out unchanged and broken sequences become U+FFFD.
  if (ascii) return std::string(bytes);
  return encode(decode_lossy(bytes));
}

// Reads the scale from a declared type: " DECIMAL(10, 2)" is trimmed and lowered, loses its prefix
// and bracket, and the part after the comma, trimmed, gives 2. No scale results from
// "decimal(10)", which has no comma, or from "decimal (10,2)", where a space precedes the bracket.
std::optional<int8_t> decimal_scale(std::string_view declared_type) {
  std::string lower = ascii_lower(trim_ascii(declared_type));
  std::string_view t = lower;
  if (t.starts_with("decimal(")) {
    t.remove_prefix(8);
  } else if (t.starts_with("numeric(")) {
    t.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  if (!t.ends_with(')')) return std::nullopt;
  t.remove_suffix(1);
  size_t comma = t.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view s = trim_ascii(t.substr(comma + 1));
  if (s.starts_with('+')) s.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The number must fill the rest of the text, so "numeric(10,2,3)" is refused: what follows its
  // first comma is "2,3".
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  // Checked before the cast, which would otherwise wrap 128 to -128. Negative scales are accepted.
  if (value < -128 || value > 127) return std::nullopt;
  return static_cast<int8_t>(value);
}

// Text of a single value without any decimal scale applied, unlike each_row_cell, which pads
// numbers by the column's scale.
wire::Cell sqlite_value_text(const sqlite::Statement& row, int col) {
  switch (row.column_type(col)) {
    case sqlite::Type::kNull: return std::nullopt;
    case sqlite::Type::kInteger: return std::to_string(row.column_int64(col));
    case sqlite::Type::kFloat: return shortest_positional_text(row.column_double(col));
    case sqlite::Type::kText: return utf8_lossy(row.column_text(col));
    case sqlite::Type::kBlob: {
      static constexpr char kHex[] = "0123456789abcdef";
      const std::string bytes = row.column_blob(col);
      std::string hex;
      hex.reserve(bytes.size() * 2);
      for (char c : bytes) {
        // char may be signed, and a byte from 0x80 up would then give a negative index. For 0x4F,
        // the high half 4 and the low half 15 give "4f".
        auto b = static_cast<unsigned char>(c);
        hex += kHex[b >> 4];
        hex += kHex[b & 0x0F];
      }
      return hex;
    }
  }
  return std::nullopt;
}

// Builds three lists that share the column index. A column without a declared type, such as an
// expression, starts as "unknown" and is flagged as tracked, so each_row_cell can settle its type
// from the values.
SqliteResultColumns sqlite_result_columns(const sqlite::Statement& statement) {
  SqliteResultColumns out;
  int n = statement.column_count();
  for (int i = 0; i < n; ++i) {
    std::string declared = statement.column_decltype(i);
    std::string data_type = declared.empty() ? "unknown" : unicode_lower(declared);
    out.scales.push_back(declared.empty() ? std::nullopt : decimal_scale(declared));
    out.columns.push_back(
        wire::make_column(utf8_lossy(statement.column_name(i)), static_cast<size_t>(i), std::move(data_type)));
  }
  out.tracked = flag_unknown_column_types(out.columns);
  return out;
}

namespace {

// The cells of the row the statement is positioned on, handed to `sink` in order:
// lossy(view) for bytes that may not be UTF-8,
// integer(value) for an integer's digits, owned(string) for a text made here, null(). Views
// point into SQLite's own buffers, valid until the next step.
template <class Sink>
Result<void> each_row_cell(const sqlite::Statement& row, std::vector<wire::Column>& columns,
                           const std::vector<bool>& tracked,
                           const std::vector<std::optional<int8_t>>& scales, Sink& sink) {
  // The statement's width is fixed once it is prepared: one look per row, not per cell.
  const size_t width = columns.size();
  // Checked before any cell is read, so on this error the sink has received nothing. A list
  // narrower than the statement is accepted and only its columns are read.
  if (width > static_cast<size_t>(row.column_count())) {
    return fail(sqlite_error_message(sqlite_access_error("invalid column index")));
  }
  for (size_t i = 0; i < width; ++i) {
    const sqlite::Statement::Cell cell = row.column_cell(static_cast<int>(i));
    // Tested before the type tracking, so NULLs have no say in a column's type; a tracked column
    // holding only NULLs stays "unknown".
    if (cell.type == sqlite::Type::kNull) {
      sink.null();
      continue;
    }
    // Changes the caller's column list while rows are read, so the type of a tracked column is
    // final only after the last row.
    if (i < tracked.size() && tracked[i]) {
      settle_tracked_type(columns[i].data_type, storage_class_name(cell.type));
    }
    // A scale list shorter than the columns is allowed; columns beyond its end have no scale.
    const std::optional<int8_t> scale = i < scales.size() ? scales[i] : std::nullopt;
    switch (cell.type) {
      case sqlite::Type::kNull:
        break;
      case sqlite::Type::kInteger: {
        if (scale) {
          // Large enough for any 64-bit integer: the longest, -9223372036854775808, has 20
          // characters, so the conversion cannot run out of room and its error code is not looked
          // at.
          char digits[24];
          const auto end = std::to_chars(digits, digits + sizeof digits, cell.integer).ptr;
          sink.owned(pad_decimal_scale(std::string(digits, end), scale));
        } else {
          sink.integer(cell.integer);
        }
        break;
      }
      case sqlite::Type::kFloat:
        sink.owned(pad_decimal_scale(shortest_positional_text(cell.real), scale));
        break;
      case sqlite::Type::kText:
        // Passes on the view without a copy, so the sink must use the bytes before the statement
        // steps. Text is not padded, even in a column with a scale.
        sink.lossy(cell.bytes);
        break;
      case sqlite::Type::kBlob: {
        static constexpr char kHex[] = "0123456789abcdef";
        const std::string_view bytes = cell.bytes;
        std::string hex;
        hex.reserve(bytes.size() * 2);
        for (char c : bytes) {
          auto b = static_cast<unsigned char>(c);
          hex += kHex[b >> 4];
          hex += kHex[b & 0x0F];
        }
        sink.owned(std::move(hex));
        break;
      }
    }
  }
  return {};
}

}  // namespace

// Collects the row as owned strings, so the result stays valid after the statement steps. It
// shares each_row_cell with sqlite_write_row_cells, which keeps type tracking and scale padding
// the same on both paths.
Result<wire::Row> sqlite_row_cells(const sqlite::Statement& row, std::vector<wire::Column>& columns,
                                   const std::vector<bool>& tracked,
                                   const std::vector<std::optional<int8_t>>& scales) {
  struct ToRow {
    wire::Row cells;
    void null() { cells.emplace_back(std::nullopt); }
    void integer(int64_t v) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
      cells.emplace_back(std::in_place, digits, end);
    }
    void lossy(std::string_view t) { cells.emplace_back(utf8_lossy(t)); }
    void owned(std::string&& t) { cells.emplace_back(std::move(t)); }
  } sink;
  sink.cells.reserve(columns.size());
  if (auto r = each_row_cell(row, columns, tracked, scales, sink); !r) return fail(std::move(r.error()));
  // The move is needed: cells is a member of sink, not a local variable of its own, so a plain
  // return would copy the whole row.
  return std::move(sink.cells);
}

// Writes cells straight to the writer without building a row first. The sink's methods return
// nothing, so the loop hands over every cell of the row whatever the writer does with it.
Result<void> sqlite_write_row_cells(const sqlite::Statement& row, std::vector<wire::Column>& columns,
                                    const std::vector<bool>& tracked,
                                    const std::vector<std::optional<int8_t>>& scales,
                                    BoundedCellWriter& out) {
  struct ToTable {
    BoundedCellWriter& out;
    void null() { out.add_null(); }
    void integer(int64_t v) { out.add_integer(v); }
    // The writer gets the repair function along with the raw bytes, so the decision when to call
    // it is left to the writer.
    void lossy(std::string_view t) { out.add_lossy(t, &utf8_lossy); }
    void owned(std::string&& t) { out.add(t); }
  } sink{out};
  return each_row_cell(row, columns, tracked, scales, sink);
}

// Expects the cell order of sqlite_table_xinfo_sql. Only a missing name is an error; other missing
// cells fall back to defaults.
Result<MetadataColumn> sqlite_column_from_row(const wire::Row& row) {
  auto cell = [&](size_t i) -> const std::optional<std::string>* {
    return i < row.size() && row[i] ? &row[i] : nullptr;
  };
  MetadataColumn c;
  if (!cell(0)) return fail("SQLite returned a column without a name.");
  c.name = **cell(0);
  if (auto t = cell(1); t && !is_blank(**t)) {
    c.data_type = unicode_lower(**t);
  } else {
    c.data_type = "unknown";
  }
  // Only the text "1" in the notnull cell makes a column non-nullable; a missing cell counts as
  // nullable.
  c.nullable = !(cell(2) && **cell(2) == "1");
  if (auto d = cell(3)) c.default_expression = **d;
  // In table_xinfo the hidden value 2 marks a virtual generated column and 3 a stored one; 1, a
  // hidden column of a virtual table, does not count as generated.
  c.generated = cell(5) && (**cell(5) == "2" || **cell(5) == "3");
  c.identity = false;
  return c;
}

std::vector<bool> flag_unknown_column_types(const std::vector<wire::Column>& columns) {
  std::vector<bool> flags;
  flags.reserve(columns.size());
  for (const auto& c : columns) flags.push_back(c.data_type == "unknown");
  return flags;
}

// ---- Numbers as a column's affinity stores them ------------------------------------------------

namespace {

// SQLite's own affinity of a declared type (its rules, not the edit type class): INTEGER, REAL
// and NUMERIC convert a numeric text; TEXT and BLOB, and a column without a declared type, keep it.
enum class NumberAffinity : std::uint8_t { kNone, kInteger, kReal, kNumeric };

std::string_view trim_spaces(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The order of the tests follows SQLite and decides mixed names: "floating point" contains "int"
// in "point" and so is INTEGER, not REAL. A type that matches nothing, such as "decimal(10,2)", is
// NUMERIC.
NumberAffinity number_affinity(std::string_view data_type) {
  std::string t(trim_spaces(data_type));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (t.empty() || t == "unknown") return NumberAffinity::kNone;  // "unknown": no declared type
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("int")) return NumberAffinity::kInteger;
  if (has("char") || has("clob") || has("text") || has("blob")) return NumberAffinity::kNone;
  if (has("real") || has("floa") || has("doub")) return NumberAffinity::kReal;
  return NumberAffinity::kNumeric;
}

}  // namespace

bool sqlite_converts_numbers(std::string_view data_type) { return number_affinity(data_type) != NumberAffinity::kNone; }

// Tells whether storing a number text would lose its value through the column's affinity. The text
// is first matched by hand as sign, digits, optional fraction and optional exponent; anything else
// has no fault, because SQLite keeps it as text.
SqliteNumberFault sqlite_number_fault(std::string_view data_type, std::string_view text) {
  const NumberAffinity affinity = number_affinity(data_type);
  if (affinity == NumberAffinity::kNone) return SqliteNumberFault::kNone;
  const std::string_view t = trim_spaces(text);
  auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // Only a leading '+' is cut off; a '-' stays, as from_chars reads it itself.
  const std::size_t unsigned_start = i > 0 && t[0] == '+' ? 1 : 0;  // from_chars takes no '+'
  std::size_t digits = 0;
  bool nonzero = false, real = false;
  // nonzero looks at the digits before the exponent only. It later separates a true zero such as
  // "0e-400" from a value that shrank to zero.
  for (; digit(i); ++i, ++digits) nonzero = nonzero || t[i] != '0';
  if (i < t.size() && t[i] == '.') {
    real = true;
    for (++i; digit(i); ++i, ++digits) nonzero = nonzero || t[i] != '0';
  }
  // Digits on either side of the point are enough: "5." and ".5" are numbers, while "." and "-"
  // are not.
  if (digits == 0) return SqliteNumberFault::kNone;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    // An exponent without digits, as in "1e" or "1e+", means the text is no number.
    if (!digit(j)) return SqliteNumberFault::kNone;
    while (digit(j)) ++j;
    i = j;
    real = true;
  }
  if (i != t.size()) return SqliteNumberFault::kNone;  // not a number: kept as text
  // A plain integer in an INTEGER or NUMERIC column has to fit 64 bits: 9223372036854775807 passes
  // and 9223372036854775808 gives kIntegerRange. With a point or exponent, or in a REAL column,
  // the same digits are judged as a double below.
  if (!real && affinity != NumberAffinity::kReal) {
    std::int64_t v = 0;
    const std::string_view number = t.substr(unsigned_start);
    const auto r = std::from_chars(number.data(), number.data() + number.size(), v);
    return r.ec == std::errc::result_out_of_range ? SqliteNumberFault::kIntegerRange : SqliteNumberFault::kNone;
  }
  // strtod needs a terminated string, which a view does not promise, hence the copy. "1e400"
  // becomes infinity and gives kOverflow; "1e-400" becomes 0 with nonzero set and gives
  // kUnderflow.
  const double v = std::strtod(std::string(t).c_str(), nullptr);
  if (std::isinf(v)) return SqliteNumberFault::kOverflow;
  if (v == 0 && nonzero) return SqliteNumberFault::kUnderflow;
  return SqliteNumberFault::kNone;
}

// Returns a phrase without a final full stop, to be placed inside a longer sentence; kNone gives
// an empty text.
std::string_view sqlite_number_fault_text(SqliteNumberFault fault) {
  switch (fault) {
    case SqliteNumberFault::kNone: break;
    case SqliteNumberFault::kIntegerRange:
      return "an integer outside SQLite's 64-bit range (-9223372036854775808 to 9223372036854775807)";
    case SqliteNumberFault::kOverflow:
      return "a number beyond the range of an SQLite real; it would be stored as infinity";
    case SqliteNumberFault::kUnderflow:
      return "a nonzero number too small for an SQLite real; it would be stored as 0";
  }
  return "";
}

}  // namespace tessary::sources
