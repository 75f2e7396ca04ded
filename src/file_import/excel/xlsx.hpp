// The XLSX side of file connections (private to file_import): the archive checks every workbook
// passes before any of its XML is parsed, and our own streaming reader of Office Open XML
// workbooks (libzip for the archive, expat for the parts) that lists sheets and hands one
// worksheet over row by row.
//
// Every operation runs under an XlsxLimits record, an optional deadline and an interrupt check;
// the first failure ends it with one sentence. XML is parsed only after open_xlsx_workbook has
// walked and decompressed every entry; a part that declares a DOCTYPE is refused, so no entity is
// ever defined or expanded. Formulas are never evaluated: a formula cell gives its stored value.
// Nothing outlives a call: files, archives and buffers are released on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessary::file_import::excel {

struct XlsxLimits {
  std::uint64_t max_source_bytes = 0;
  std::uint64_t max_uncompressed_bytes = 0;
  std::uint64_t max_entry_bytes = 0;
  std::uint64_t max_entries = 0;
  std::uint64_t max_rows = 0;
  std::uint64_t max_columns = 0;
  std::uint64_t max_cell_bytes = 0;
  std::optional<runtime::SteadyTime> deadline;
};

// What every caller passes: 512 MiB file, 1 GiB uncompressed, 128 MiB per entry, 10,000 entries,
// 5,000,001 rows, 1,000 columns, 8 MiB per cell.
XlsxLimits standard_xlsx_limits(runtime::SteadyTime deadline);

// A row's cells may share one long shared string; the text of one row is capped here.
inline constexpr std::uint64_t kMaxRowTextBytes = 67108864;

inline constexpr std::string_view kFormulaNote =
    "Formula cells are not evaluated; cached values are imported when present.";
inline constexpr std::string_view kPrecisionNote =
    "Excel numbers have limited precision. Store exact identifiers and long decimals as text in the workbook.";

// Nothing to go on, or the sentence that ends the operation unchanged.
using XlsxInterruptCheck = std::function<std::optional<std::string>()>;

std::optional<std::string> check_xlsx_limits(const XlsxLimits& limits);
std::optional<std::string> check_xlsx_interrupt(const std::optional<runtime::SteadyTime>& deadline,
                                                const XlsxInterruptCheck& check);

// Walks every entry once, decompressing it completely: (file size, uncompressed total).
Result<std::pair<std::uint64_t, std::uint64_t>> open_xlsx_workbook(const std::string& path, const XlsxLimits& limits,
                                                                   const XlsxInterruptCheck& check);

struct XlsxWorkbookInfo {
  std::vector<std::pair<std::string, std::uint64_t>> sheets;  // name, position in workbook order
  std::vector<std::string> notes;
  std::uint64_t source_bytes = 0;
  std::uint64_t uncompressed_bytes = 0;
  bool uses_1904_dates = false;
};

struct XlsxWorksheetSummary {
  std::string sheet;
  std::vector<std::string> notes;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint64_t source_bytes = 0;
  std::uint64_t uncompressed_bytes = 0;
  bool uses_1904_dates = false;
};

using XlsxRow = std::vector<std::optional<std::string>>;
// Takes one row (always the worksheet's width); a sentence ends the read unchanged.
using XlsxRowSink = std::function<std::optional<std::string>(XlsxRow& row)>;

// Every sheet the workbook lists, hidden and chart sheets included, in workbook order.
Result<XlsxWorkbookInfo> inspect_xlsx_workbook(const std::string& path, const XlsxLimits& limits,
                                               const XlsxInterruptCheck& check);

// The rows of `sheet` (exact name) from the first to the last row of its bounds.
Result<XlsxWorksheetSummary> read_xlsx_worksheet(const std::string& path, const std::string& sheet,
                                                 const XlsxLimits& limits, const XlsxInterruptCheck& check,
                                                 const XlsxRowSink& sink);

// One cell as the reader reports it.
struct XlsxCellValue {
  enum class Kind { kEmpty, kInteger, kFloat, kText, kBoolean, kDateTime, kDuration, kError };
  Kind kind = Kind::kEmpty;
  std::int64_t integer = 0;
  double number = 0;  // kFloat; the serial day number of kDateTime and kDuration
  bool boolean = false;
  bool date1904 = false;   // the workbook's date system, for kDateTime
  std::string_view text;   // kText (shared, inline, formula or ISO text) and kError (the code)
  bool text_over_limit = false;  // the XML held more text than any cell may
};

// The import text of one cell, nothing for an empty one; row and column from 0.
Result<std::optional<std::string>> xlsx_cell_text(const XlsxCellValue& value, std::uint64_t max_cell_bytes,
                                                  std::uint64_t row, std::uint64_t column);

}  // namespace tessary::file_import::excel
