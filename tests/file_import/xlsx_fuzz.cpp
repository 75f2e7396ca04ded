// The XLSX reader on arbitrary worksheet XML inside a valid archive, and on arbitrary archive
// bytes: rows of the worksheet's width or one sentence, never a crash.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "file_import/excel/xlsx.hpp"
#include "workbooks.hpp"

using namespace tessary::file_import::excel;

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back("\x00<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c><c r=\"C1\"><v>1.5</v></c></row>");
  out.push_back("\x01<row><c t=\"s\"><v>0</v></c><c t=\"b\"><v>1</v></c><c t=\"e\"><v>#N/A</v></c></row>");
  out.push_back("\x02<!DOCTYPE x [<!ENTITY a \"b\">]><worksheet/>");
  out.push_back("\x00<row r=\"3\"><c r=\"B3\" s=\"1\"><v>45352.5</v></c></row>");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"<row>", "</row>", "<c r=\"B2\">", "</c>", "<v>", "</v>", " t=\"s\"", " t=\"inlineStr\"", "<is><t>",
                        "</t></is>", "<dimension ref=\"A1:C3\"/>", " s=\"1\"", "&amp;", "<!DOCTYPE"})
    out.push_back(w);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  char name[] = "/tmp/xlsx-fuzz-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) __builtin_trap();
  ::close(fd);
  const std::string shared = "<sst><si><t>a</t></si><si><r><t>b</t></r></si></sst>";
  const std::string styles = "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"[h]:mm\"/></numFmts>"
                             "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>";
  if (data[0] % 3 == 2) {
    std::FILE* f = std::fopen(name, "wb");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  } else {
    const std::string xml = data[0] % 3 == 0 ? tessary::testing::sheet_xml(body) : body;
    tessary::testing::write_zip(name, tessary::testing::workbook_entries({{"S", xml}}, shared, styles));
  }
  XlsxLimits limits = standard_xlsx_limits(tessary::runtime::SteadyTime::max());
  limits.max_rows = 1000;
  limits.max_columns = 50;
  std::uint64_t width = 0;
  auto r = read_xlsx_worksheet(name, "S", limits, nullptr, [&](XlsxRow& row) -> std::optional<std::string> {
    if (width == 0) width = row.size();
    if (row.size() != width) __builtin_trap();
    return std::nullopt;
  });
  if (!r && r.error().empty()) __builtin_trap();
  (void)inspect_xlsx_workbook(name, limits, nullptr);
  ::unlink(name);
  return 0;
}
