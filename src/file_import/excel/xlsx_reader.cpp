// The rows of one worksheet and the two operations built on the workbook: the sheet listing and the
// row-by-row read of one worksheet. Worksheet cells are handed on as they are parsed.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "file_import/excel/xlsx.hpp"
#include "file_import/excel/xlsx_workbook_internal.hpp"
#include "sources/text_helpers.hpp"

namespace tessary::file_import::excel {

namespace {

// ---------------------------------------------------------------------------------------------
// Worksheet cells.

struct Bounds {
  std::uint64_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
  bool single() const { return first_row == last_row && first_col == last_col; }
};

// "C3" as (row 2, column 2); letters alone or digits alone leave that part unset.
bool parse_reference(std::string_view ref, std::optional<std::uint64_t>& row, std::optional<std::uint64_t>& col) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && i < 7 && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    ++i;
  }
  if (i > 0) col = c - 1;
  while (i < ref.size() && ref[i] == '$') ++i;
  if (i < ref.size()) {
    std::uint64_t r = 0;
    auto [p, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
    if (ec != std::errc() || p != ref.data() + ref.size() || r == 0 || ref.size() - i > 10) return false;
    row = r - 1;
  }
  return i > 0 || row.has_value();
}

std::optional<Bounds> parse_dimension(std::string_view ref) {
  const auto colon = ref.find(':');
  std::optional<std::uint64_t> r1, c1, r2, c2;
  if (!parse_reference(ref.substr(0, colon), r1, c1) || !r1 || !c1) return std::nullopt;
  if (colon == std::string_view::npos) return Bounds{*r1, *c1, *r1, *c1};
  if (!parse_reference(ref.substr(colon + 1), r2, c2) || !r2 || !c2) return std::nullopt;
  return Bounds{*r1, *c1, *r2, *c2};
}

// One parsed cell and its raw parts; the value is built by the caller's pass.
struct RawCell {
  std::uint64_t row = 0, col = 0;
  std::string type;
  std::uint64_t style = 0;
  std::string value;    // <v>
  std::string inline_text;  // <is>
  bool has_value = false, has_inline = false, has_formula = false, over_limit = false;
  void reset() {
    type.clear();
    style = 0;
    value.clear();
    inline_text.clear();
    has_value = has_inline = has_formula = over_limit = false;
  }
};

// A worksheet's cell stream: the dimension, then each cell as it closes.
struct SheetHandler : PartHandler {
  enum class Mode { kBounds, kCells };
  Mode mode;
  std::uint64_t text_cap;
  std::optional<Bounds> dimension;
  std::function<std::optional<std::string>(const RawCell&)> on_cell;

  std::uint64_t next_row = 0, next_col = 0;
  bool in_data = false, in_cell = false, in_v = false, in_is = false;
  int in_t = 0, in_phonetic = 0;
  RawCell cell;

  SheetHandler(Mode m, std::uint64_t cap) : mode(m), text_cap(cap) {}

  void capture(std::string& into, std::string_view s) {
    if (into.size() + s.size() > text_cap) {
      cell.over_limit = true;
      into.append(s.substr(0, text_cap > into.size() ? text_cap - into.size() : 0));
    } else {
      into.append(s);
    }
  }
  void start(std::string_view name, const XML_Char** atts) override {
    if (name == "dimension") {
      const char* ref = attribute(atts, "ref");
      if (ref) dimension = parse_dimension(ref);
      if (ref && !dimension) return stop(std::string("the dimension '") + ref + "' is not a cell range");
      if (mode == Mode::kBounds) finish();
    } else if (name == "sheetData") {
      in_data = true;
      if (mode == Mode::kBounds) finish();
    } else if (!in_data) {
      return;
    } else if (name == "row") {
      if (const char* r = attribute(atts, "r")) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(r, r + std::strlen(r), v);
        if (ec != std::errc() || *p != '\0' || v == 0) return stop(std::string("the row number '") + r + "' is invalid");
        next_row = v - 1;
      }
      next_col = 0;
    } else if (name == "c") {
      in_cell = true;
      cell.reset();
      cell.row = next_row;
      cell.col = next_col;
      if (const char* r = attribute(atts, "r")) {
        std::optional<std::uint64_t> row, col;
        if (!parse_reference(r, row, col)) return stop(std::string("the cell reference '") + r + "' is invalid");
        if (row) cell.row = *row;
        if (col) cell.col = *col;
      }
      if (const char* t = attribute(atts, "t")) cell.type = t;
      if (const char* s = attribute(atts, "s")) cell.style = attribute_number(s);
    } else if (in_cell && name == "f") {
      cell.has_formula = true;
    } else if (in_cell && name == "v") {
      in_v = true;
      cell.has_value = true;
    } else if (in_cell && name == "is") {
      in_is = true;
      cell.has_inline = true;
    } else if (in_is && name == "rPh") {
      ++in_phonetic;
    } else if (in_is && name == "t") {
      ++in_t;
    }
  }
  void end(std::string_view name) override {
    if (!in_data) return;
    if (name == "sheetData") {
      in_data = false;
    } else if (name == "c" && in_cell) {
      in_cell = false;
      next_row = cell.row;
      next_col = cell.col + 1;
      if (auto e = on_cell(cell)) stop(std::move(*e));
    } else if (name == "row") {
      ++next_row;
    } else if (name == "v") {
      in_v = false;
    } else if (name == "is") {
      in_is = false;
    } else if (in_is && name == "rPh") {
      --in_phonetic;
    } else if (in_is && name == "t") {
      --in_t;
    }
  }
  void text(std::string_view s) override {
    if (in_v) capture(cell.value, s);
    else if (in_is && in_t > 0 && in_phonetic == 0) capture(cell.inline_text, s);
  }
};

// A numeric <v>: an integer when it is written as one, else a double.
bool parse_number(std::string_view s, XlsxCellValue& v, bool as_double) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (!as_double) {
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(b, e, i);
    if (ec == std::errc() && p == e) {
      v.kind = XlsxCellValue::Kind::kInteger;
      v.integer = i;
      return true;
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(b, e, d);
  if (ec != std::errc() || p != e) {
    if (ec == std::errc::result_out_of_range && p == e) {
      d = std::strtod(std::string(s).c_str(), nullptr);
    } else {
      return false;
    }
  }
  v.kind = XlsxCellValue::Kind::kFloat;
  v.number = d;
  return true;
}

// The value of a raw cell, or the description of why the stream cannot give one.
Result<XlsxCellValue> cell_value(const RawCell& c, const Workbook& wb) {
  XlsxCellValue v;
  v.date1904 = wb.date1904();
  const std::string& t = c.type;
  if (t == "inlineStr") {
    if (!c.has_inline) return v;
    v.kind = XlsxCellValue::Kind::kText;
    v.text = c.inline_text;
    v.text_over_limit = c.over_limit;
    return v;
  }
  if (!c.has_value) return v;  // a formula without a stored value, or a styled empty cell
  // A formula whose stored value is empty (as writers that never calculate leave every formula)
  // has no cached value; only a text result may be the empty text.
  if (c.has_formula && c.value.empty() && t != "str") return v;
  if (t == "s") {
    std::uint64_t index = 0;
    auto [p, ec] = std::from_chars(c.value.data(), c.value.data() + c.value.size(), index);
    auto s = ec == std::errc() && p == c.value.data() + c.value.size() ? wb.shared(index) : std::nullopt;
    if (!s) return fail("the shared string index '" + c.value + "' is out of range");
    v.kind = XlsxCellValue::Kind::kText;
    v.text = *s;
    return v;
  }
  if (t == "str" || t == "d") {
    v.kind = XlsxCellValue::Kind::kText;
    v.text = c.value;
    v.text_over_limit = c.over_limit;
    return v;
  }
  if (t == "b") {
    if (c.value != "0" && c.value != "1") return fail("the boolean cell value '" + c.value + "' is invalid");
    v.kind = XlsxCellValue::Kind::kBoolean;
    v.boolean = c.value == "1";
    return v;
  }
  if (t == "e") {
    v.kind = XlsxCellValue::Kind::kError;
    v.text = c.value;
    return v;
  }
  if (!t.empty() && t != "n") return fail("the cell type '" + t + "' is unknown");
  if (c.over_limit) {
    v.kind = XlsxCellValue::Kind::kText;
    v.text = c.value;
    v.text_over_limit = true;
    return v;
  }
  const int kind = wb.style_kind(c.style);
  if (!parse_number(c.value, v, kind != 0)) return fail("the numeric cell value '" + c.value + "' is invalid");
  if (kind != 0) v.kind = kind == 2 ? XlsxCellValue::Kind::kDuration : XlsxCellValue::Kind::kDateTime;
  return v;
}

// ---------------------------------------------------------------------------------------------
// Cell text.

std::string two(std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Days since 1970-01-01 to a civil date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::optional<std::string> date_text(double serial, bool date1904) {
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466) return std::nullopt;  // to 9999-12-31
  // 1900 system: serial 1 is 1900-01-01 and the non-existent 1900-02-29 is serial 60.
  std::int64_t base;  // days from 1970-01-01 to serial 0
  if (date1904) base = -24107;                   // 1904-01-01
  else if (serial < 60) base = -25568;           // 1899-12-31
  else if (serial >= 61) base = -25569;          // 1899-12-30
  else return std::nullopt;
  const auto ms_total = static_cast<std::int64_t>(std::llround(serial * 86400000.0));
  const std::int64_t days = ms_total / 86400000;
  const std::int64_t ms = ms_total % 86400000;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(base + days, y, m, d);
  if (y < 0 || y > 9999) return std::nullopt;
  std::string out = std::to_string(y);
  out.insert(0, 4 - std::min<std::size_t>(4, out.size()), '0');
  out += "-" + two(m) + "-" + two(d) + " " + two(ms / 3600000) + ":" + two(ms / 60000 % 60) + ":" + two(ms / 1000 % 60);
  if (ms % 1000) {
    std::string frac = std::to_string(ms % 1000);
    out += "." + std::string(3 - frac.size(), '0') + frac;
  }
  return out;
}

std::optional<std::string> duration_text(double serial) {
  const double ms_d = serial * 86400000.0;
  if (!std::isfinite(ms_d) || std::fabs(ms_d) >= 9.2e18) return std::nullopt;
  auto ms = static_cast<std::int64_t>(std::trunc(ms_d));
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  out += "PT" + std::to_string(ms / 3600000) + "H" + std::to_string(ms / 60000 % 60) + "M" +
         std::to_string(ms / 1000 % 60);
  if (ms % 1000) {
    std::string frac = std::to_string(ms % 1000);
    out += "." + std::string(3 - frac.size(), '0') + frac;
  }
  return out + "S";
}

}  // namespace

Result<std::optional<std::string>> xlsx_cell_text(const XlsxCellValue& v, std::uint64_t max_cell_bytes,
                                                  std::uint64_t row, std::uint64_t column) {
  using K = XlsxCellValue::Kind;
  auto at = [&] { return "row " + std::to_string(row) + ", column " + std::to_string(column); };
  std::optional<std::string> out;
  switch (v.kind) {
    case K::kEmpty:
      return std::optional<std::string>();
    case K::kInteger:
      out = std::to_string(v.integer);
      break;
    case K::kFloat:
      if (!std::isfinite(v.number)) return fail("The XLSX numeric cell at " + at() + " is not finite.");
      out = sources::shortest_positional_text(v.number);
      break;
    case K::kText:
      if (v.text_over_limit || v.text.size() > max_cell_bytes)
        return fail("The XLSX cell at " + at() + " exceeds the " + std::to_string(max_cell_bytes) + " byte cell limit.");
      return std::optional<std::string>(std::string(v.text));
    case K::kBoolean:
      out = v.boolean ? "true" : "false";
      break;
    case K::kDateTime:
      out = date_text(v.number, v.date1904);
      if (!out) return fail("The XLSX date cell could not be converted to ISO-8601.");
      break;
    case K::kDuration:
      out = duration_text(v.number);
      if (!out) return fail("The XLSX duration cell could not be converted.");
      break;
    case K::kError:
      return fail("The XLSX cell at " + at() + " contains the error " + std::string(v.text) + ".");
  }
  if (out->size() > max_cell_bytes)
    return fail("The XLSX cell at " + at() + " exceeds the " + std::to_string(max_cell_bytes) + " byte cell limit.");
  return out;
}

namespace {

// The reader opened under the checks: a failure while opening that the deadline or the interrupt
// caused answers their text.
Result<std::unique_ptr<Workbook>> open_xlsx_reader(const std::string& path, const XlsxLimits& limits,
                                                   const XlsxInterruptCheck& check) {
  std::string description;
  auto wb = Workbook::open(path, limits, check, description);
  if (auto e = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*e));
  if (!wb) {
    if (!wb.error().empty()) return fail(wb.error());
    return fail("The XLSX workbook could not be opened: " + description);
  }
  return wb;
}

}  // namespace

Result<XlsxWorkbookInfo> inspect_xlsx_workbook(const std::string& path, const XlsxLimits& limits,
                                               const XlsxInterruptCheck& check) {
  if (auto e = check_xlsx_limits(limits)) return fail(std::move(*e));
  if (auto e = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*e));
  auto sizes = open_xlsx_workbook(path, limits, check);
  if (!sizes) return fail(sizes.error());
  if (auto e = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*e));
  auto wb = open_xlsx_reader(path, limits, check);
  if (!wb) return fail(wb.error());
  if (auto e = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*e));
  XlsxWorkbookInfo info;
  for (const auto& s : (*wb)->sheets()) info.sheets.emplace_back(s.name, info.sheets.size());
  if (info.sheets.empty()) return fail("The XLSX workbook does not contain a worksheet.");
  info.notes.emplace_back(kFormulaNote);
  info.source_bytes = sizes->first;
  info.uncompressed_bytes = sizes->second;
  info.uses_1904_dates = (*wb)->date1904();
  return info;
}

namespace {

// The bounds the worksheet declares (its dimension), or none.
Result<Bounds> declared_bounds(Workbook& wb, const std::string& part, const XlsxLimits& limits) {
  Bounds bounds;
  SheetHandler h(SheetHandler::Mode::kBounds, limits.max_cell_bytes + 1);
  h.on_cell = [](const RawCell&) { return std::nullopt; };
  if (auto e = wb.parse(part, h)) return fail("The XLSX worksheet could not be opened: " + *e);
  if (h.dimension) bounds = *h.dimension;
  return bounds;
}

// The bounds of the cells themselves (none: the declared single cell stands), within the row
// limit; a writer that declares a single cell (or none) may have written more.
Result<std::optional<Bounds>> cell_bounds(Workbook& wb, const std::string& part, const XlsxLimits& limits,
                                          const XlsxInterruptCheck& check) {
  SheetHandler h(SheetHandler::Mode::kCells, limits.max_cell_bytes + 1);
  std::uint64_t count = 0;
  std::optional<Bounds> seen;
  std::optional<std::string> stopped;
  h.on_cell = [&](const RawCell& c) -> std::optional<std::string> {
    if (++count % 256 == 0) {
      if (auto e = check_xlsx_interrupt(limits.deadline, check)) return stopped = std::move(*e);
    }
    if (c.row > limits.max_rows)
      return stopped = "The XLSX worksheet exceeds the " + std::to_string(limits.max_rows) + " row limit.";
    if (!seen) {
      seen = Bounds{c.row, c.col, c.row, c.col};
    } else {
      seen->first_row = std::min(seen->first_row, c.row);
      seen->first_col = std::min(seen->first_col, c.col);
      seen->last_row = std::max(seen->last_row, c.row);
      seen->last_col = std::max(seen->last_col, c.col);
    }
    return std::nullopt;
  };
  auto e = wb.parse(part, h);
  if (stopped) return fail(std::move(*stopped));
  if (e) return fail("The XLSX worksheet could not be read: " + *e);
  return seen;
}

// The worksheet's rows handed to the sink one at a time, each as wide as the bounds, rows the
// worksheet leaves out handed over empty.
class RowStream {
 public:
  RowStream(const Bounds& bounds, const XlsxLimits& limits, const XlsxInterruptCheck& check, const XlsxRowSink& sink)
      : bounds_(bounds), limits_(limits), check_(check), sink_(sink), width_(bounds.last_col - bounds.first_col + 1),
        current_(bounds.first_row), buffer_(width_) {}

  // One cell of the stream, in row order and within the bounds: the rows before it are handed over.
  std::optional<std::string> take(const RawCell& c, Workbook& wb) {
    if (++cells_ % 256 == 0) {
      if (auto e = check_xlsx_interrupt(limits_.deadline, check_)) return stopped_ = std::move(*e);
    }
    if (c.row < bounds_.first_row || c.row > bounds_.last_row || c.col < bounds_.first_col || c.col > bounds_.last_col)
      return stopped_ = "The XLSX worksheet reported a cell outside its declared bounds.";
    if (c.row < current_) return stopped_ = "The XLSX worksheet cell stream is not ordered by row.";
    while (current_ < c.row) {
      if (auto e = hand_over()) return stopped_ = std::move(*e);
      ++current_;
    }
    auto value = cell_value(c, wb);
    if (!value) return "cell " + std::to_string(c.row) + "," + std::to_string(c.col) + ": " + value.error();
    auto text = xlsx_cell_text(*value, limits_.max_cell_bytes, c.row, c.col);
    if (!text) return stopped_ = text.error();
    auto& slot = buffer_[c.col - bounds_.first_col];
    if (slot) row_bytes_ -= slot->size();
    if (*text) row_bytes_ += (*text)->size();
    if (row_bytes_ > kMaxRowTextBytes)
      return stopped_ = "The XLSX worksheet row " + std::to_string(c.row) + " exceeds the " +
                        std::to_string(kMaxRowTextBytes) + " byte row limit.";
    slot = std::move(*text);
    if (value->kind == XlsxCellValue::Kind::kFloat) any_float_ = true;
    any_cell_ = true;
    return std::nullopt;
  }

  // After the last cell: the rows up to the bounds' last one, where the worksheet has any cell.
  std::optional<std::string> finish(std::uint64_t rows) {
    if (!any_cell_) return std::nullopt;
    while (delivered_ < rows) {
      if (auto e = hand_over()) return e;
    }
    return std::nullopt;
  }

  const std::optional<std::string>& stopped() const { return stopped_; }
  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t width() const { return width_; }
  bool any_float() const { return any_float_; }

 private:
  std::optional<std::string> hand_over() {
    if (delivered_ % 256 == 0) {
      if (auto e = check_xlsx_interrupt(limits_.deadline, check_)) return e;
    }
    if (auto e = sink_(buffer_)) return e;
    buffer_.assign(width_, std::nullopt);
    row_bytes_ = 0;
    ++delivered_;
    return std::nullopt;
  }

  const Bounds& bounds_;
  const XlsxLimits& limits_;
  const XlsxInterruptCheck& check_;
  const XlsxRowSink& sink_;
  const std::uint64_t width_;
  std::uint64_t current_, delivered_ = 0, cells_ = 0, row_bytes_ = 0;
  bool any_cell_ = false, any_float_ = false;
  XlsxRow buffer_;
  std::optional<std::string> stopped_;
};

// The workbook's worksheet of that name, with a part to read.
Result<const Workbook::Sheet*> find_worksheet(Workbook& wb, const std::string& sheet, const XlsxLimits& limits,
                                              const XlsxInterruptCheck& check) {
  const Workbook::Sheet* found = nullptr;
  for (const auto& s : wb.sheets())
    if (s.name == sheet) found = &s;
  if (!found) return fail("The XLSX worksheet '" + sheet + "' was not found.");
  if (auto e = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*e));
  if (found->part.empty()) return fail("The XLSX worksheet could not be opened: the workbook names no part for it");
  return found;
}

}  // namespace

Result<XlsxWorksheetSummary> read_xlsx_worksheet(const std::string& path, const std::string& sheet,
                                                 const XlsxLimits& limits, const XlsxInterruptCheck& check,
                                                 const XlsxRowSink& sink) {
  if (auto e = check_xlsx_limits(limits)) return fail(std::move(*e));
  if (sheet.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return fail("Choose an XLSX worksheet to import.");
  if (auto e = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*e));
  auto sizes = open_xlsx_workbook(path, limits, check);
  if (!sizes) return fail(sizes.error());
  if (auto e = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*e));
  auto opened = open_xlsx_reader(path, limits, check);
  if (!opened) return fail(opened.error());
  Workbook& wb = **opened;
  auto found = find_worksheet(wb, sheet, limits, check);
  if (!found) return fail(found.error());
  const std::string& part = (*found)->part;

  XlsxWorksheetSummary summary;
  summary.sheet = sheet;
  summary.notes.emplace_back(kFormulaNote);
  summary.source_bytes = sizes->first;
  summary.uncompressed_bytes = sizes->second;
  summary.uses_1904_dates = wb.date1904();
  auto bounds = declared_bounds(wb, part, limits);
  if (!bounds) return fail(bounds.error());
  if (bounds->single()) {
    auto seen = cell_bounds(wb, part, limits, check);
    if (!seen) return fail(seen.error());
    if (*seen) bounds = **seen;
  }
  if (bounds->last_row < bounds->first_row || bounds->last_col < bounds->first_col) {
    summary.notes.resize(1);
    return summary;
  }
  const std::uint64_t row_span = bounds->last_row - bounds->first_row;
  if (row_span >= limits.max_rows)
    return fail("The XLSX worksheet exceeds the " + std::to_string(limits.max_rows) + " row limit.");
  if (bounds->last_col - bounds->first_col >= limits.max_columns)
    return fail("The XLSX worksheet exceeds the " + std::to_string(limits.max_columns) + " column limit.");
  // The shared strings and styles are the workbook's, not the worksheet's.
  if (auto e = wb.load_tables()) return fail("The XLSX workbook could not be opened: " + *e);

  RowStream stream(*bounds, limits, check, sink);
  SheetHandler h(SheetHandler::Mode::kCells, limits.max_cell_bytes + 1);
  h.on_cell = [&](const RawCell& c) { return stream.take(c, wb); };
  auto e = wb.parse(part, h);
  if (stream.stopped()) return fail(*stream.stopped());
  if (e) return fail("The XLSX worksheet could not be read: " + *e);
  if (auto i = check_xlsx_interrupt(limits.deadline, check)) return fail(std::move(*i));
  if (auto s = stream.finish(row_span + 1)) return fail(std::move(*s));
  summary.rows = stream.delivered();
  summary.columns = stream.width();
  if (stream.any_float()) summary.notes.emplace_back(kPrecisionNote);
  return summary;
}

}  // namespace tessary::file_import::excel