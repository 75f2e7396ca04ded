// The request checks and the table name of a file connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "file_import/file_import.hpp"
#include "file_import/run_control.hpp"

namespace tessary::file_import {

namespace {

// Unicode scalar values of well-formed UTF-8 text; nothing when it is not.
std::optional<std::size_t> char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so "é" takes 2 bytes. A byte
    // that cannot lead, such as 0x80, gives 0 and ends the count.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    i += len;
  }
  return n;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only the view is narrowed, nothing is copied; text made of blanks alone comes back empty.
std::string_view trim_white(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The preview passes false for require_fingerprint and the import passes true. The first check
// that fails decides the message, so a bad format hides a bad path.
Result<void> validate_file_import_request(const wire::FileImportRequest& r, bool require_fingerprint) {
  static constexpr std::array<std::string_view, 5> kFormats = {"csv", "parquet", "json", "jsonl", "xlsx"};
  if (std::find(kFormats.begin(), kFormats.end(), r.format) == kFormats.end())
    return fail("Choose CSV, Parquet, JSON, JSONL, or XLSX for this import.");
  // An absolute POSIX path naming a regular file; the file is opened without blocking, so a FIFO
  // or a device is refused at once instead of hanging the run.
  if (auto f = open_regular_file(r.path); !f) return fail(f.error());
  if (require_fingerprint && !r.expected_sha256)
    return fail("Preview the file first so import can verify its exact fingerprint.");
  if (r.expected_sha256) {
    const auto& e = *r.expected_sha256;
    // Either letter case is accepted here, because stage_selected_file lowers the letters before
    // it compares.
    if (e.size() != 64 || !std::all_of(e.begin(), e.end(), is_hex_digit))
      return fail("Expected SHA-256 fingerprint is invalid.");
  }
  // A delimiter sent with another format is ignored here rather than refused.
  if (r.format == "csv" && r.delimiter) {
    if (r.delimiter->size() != 1 || static_cast<unsigned char>((*r.delimiter)[0]) > 127)
      return fail("CSV delimiter must be one ASCII character.");
  }
  if (r.format == "xlsx") {
    if (!r.sheet) return fail("Choose an XLSX worksheet before previewing the file.");
    // The count may be absent, so !n has to be tested before *n. Trimming serves only to refuse a
    // blank name; the request keeps its outer blanks.
    auto n = char_count(*r.sheet);
    if (trim_white(*r.sheet).empty() || !n || *n > 256 || r.sheet->find('\0') != std::string::npos)
      return fail("Choose a valid XLSX worksheet name (1\u2013256 characters).");
  }
  // Unlike the delimiter, the token is checked for every format. An empty one is refused; a
  // request without a token leaves the field unset.
  if (r.null_token) {
    auto n = char_count(*r.null_token);
    if (!n || *n < 1 || *n > 256 || r.null_token->find('\0') != std::string::npos)
      return fail("CSV null token must contain 1\u2013256 characters.");
  }
  // These limits count bytes, not characters; exactly 1000 overrides still pass.
  if (r.column_types) {
    if (r.column_types->size() > 1000) return fail("Too many column type overrides.");
    for (const auto& [name, type] : *r.column_types) {
      if (name.empty() || name.size() > 256 || type.size() > 64)
        return fail("Column type overrides exceed their size limits.");
    }
  }
  return {};
}

// Lower-cases the stem, keeps a-z and 0-9 and turns each run of other characters into one
// underscore: "2024 Sales.csv" gives "2024_sales", then "t_2024_sales" because of the leading
// digit.
std::string snapshot_table_name(std::string_view origin_name) {
  std::string stem;
  {
    const std::filesystem::path p{std::string(origin_name)};
    const std::string s = p.stem().string();
    // A stem that char_count rejects stays empty and so ends up as "data".
    if (char_count(s)) stem = s;
  }
  std::string out;
  // An underscore is added only after a character that is not one, so the name never starts with
  // one and never holds two in a row.
  auto push = [&out](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) out += c;
    else if (!out.empty() && out.back() != '_') out += '_';
  };
  for (std::size_t i = 0; i < stem.size();) {
    const auto c = static_cast<unsigned char>(stem[i]);
    // No zero case is needed: char_count has accepted this stem, so i + len stays within it.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (len == 1) {
      push(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
    } else if (stem.compare(i, len, "\u0130") == 0) {
      push('i');  // lower-cases to i and a combining dot above
      push('_');
    } else if (stem.compare(i, len, "\u212A") == 0) {
      push('k');  // the Kelvin sign lower-cases to k
    } else {
      push('_');  // every other character lower-cases to letters outside ASCII
    }
    i += len;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // Everything in the name is ASCII by now, so the cut cannot split a character.
  if (out.size() > 63) out.resize(63);
  if (out.empty()) out = "data";
  if (out[0] >= '0' && out[0] <= '9') out = "t_" + out;
  static constexpr std::array<std::string_view, 24> kReserved = {
      "by",    "as",    "or",    "and",   "not",   "end",    "all",    "from",
      "join",  "user",  "with",  "null",  "case",  "when",   "where",  "group",
      "order", "table", "limit", "union", "select", "values", "having", "default"};
  // Compared last, against the finished name: "Order.csv" becomes "order" and then "order_data".
  if (std::find(kReserved.begin(), kReserved.end(), out) != kReserved.end()) out += "_data";
  return out;
}

}  // namespace tessary::file_import
