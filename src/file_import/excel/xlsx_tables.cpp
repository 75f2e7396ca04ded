// The workbook's tables, read once before the first rows of a worksheet: the shared strings (the
// text of every <si>) and the kind of each cell format's number format (ordinary, date/time or
// duration).
#include <unordered_map>

#include "file_import/excel/xlsx_workbook_internal.hpp"

namespace tessary::file_import::excel {

namespace {

// sharedStrings.xml: the text of every <si>, rich runs joined, phonetic runs left out.
struct SharedStringsHandler : PartHandler {
  std::string& strings;
  std::vector<std::uint32_t>& offsets;
  int in_t = 0, in_phonetic = 0;
  bool in_si = false;
  SharedStringsHandler(std::string& s, std::vector<std::uint32_t>& o) : strings(s), offsets(o) {}
  void start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      in_si = true;
    } else if (name == "rPh") {
      ++in_phonetic;
    } else if (name == "t") {
      ++in_t;
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      in_si = false;
      if (strings.size() > UINT32_MAX) return stop("the shared-string table is too large");
      offsets.push_back(static_cast<std::uint32_t>(strings.size()));
    } else if (name == "rPh") {
      --in_phonetic;
    } else if (name == "t") {
      --in_t;
    }
  }
  void text(std::string_view s) override {
    if (in_si && in_t > 0 && in_phonetic == 0) strings.append(s);
  }
};

// Built-in number formats: dates and times, and the elapsed-time ones.
int builtin_format_kind(std::uint64_t id) {
  if (id == 46) return 2;
  if ((id >= 14 && id <= 22) || id == 45 || id == 47 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return 1;
  return 0;
}

// A format code's kind: elapsed time ([h], [m], [s]) is a duration; other date or time letters
// outside quotes, escapes and brackets make a date/time.
int format_code_kind(std::string_view code) {
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const auto close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      const auto close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      if (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos) return 2;
      i = close;
    } else if (c == ';') {
      break;  // the first section decides
    } else {
      const char l = static_cast<char>(c | 0x20);
      if (l == 'y' || l == 'd' || l == 'h' || l == 's' || l == 'm') date = true;
    }
  }
  return date ? 1 : 0;
}

struct StylesHandler : PartHandler {
  std::unordered_map<std::uint64_t, int> custom;
  std::vector<std::uint64_t> xf_formats;
  bool in_cell_xfs = false, in_num_fmts = false;  // differential formats carry numFmts of their own
  void start(std::string_view name, const XML_Char** atts) override {
    if (name == "numFmts") {
      in_num_fmts = true;
    } else if (name == "numFmt" && in_num_fmts) {
      const char* code = attribute(atts, "formatCode");
      custom[attribute_number(attribute(atts, "numFmtId"))] = code ? format_code_kind(code) : 0;
    } else if (name == "cellXfs") {
      in_cell_xfs = true;
    } else if (name == "xf" && in_cell_xfs) {
      xf_formats.push_back(attribute_number(attribute(atts, "numFmtId")));
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs = false;
    if (name == "numFmts") in_num_fmts = false;
  }
};

}  // namespace

std::optional<std::string> Workbook::load_tables() {
  if (tables_loaded_) return std::nullopt;
  tables_loaded_ = true;
  offsets_.push_back(0);
  if (zip_name_locate(archive_.get(), shared_part_.c_str(), ZIP_FL_NOCASE) >= 0) {
    SharedStringsHandler h(strings_, offsets_);
    if (auto e = parse(shared_part_, h)) return e;
    strings_.shrink_to_fit();
    offsets_.shrink_to_fit();
  }
  if (zip_name_locate(archive_.get(), styles_part_.c_str(), ZIP_FL_NOCASE) >= 0) {
    StylesHandler h;
    if (auto e = parse(styles_part_, h)) return e;
    for (auto id : h.xf_formats) {
      auto it = h.custom.find(id);
      xf_kinds_.push_back(static_cast<std::uint8_t>(it != h.custom.end() ? it->second : builtin_format_kind(id)));
    }
  }
  return std::nullopt;
}

}  // namespace tessary::file_import::excel
