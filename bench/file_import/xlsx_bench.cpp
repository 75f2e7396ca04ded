// A 100,000-row x 10-column worksheet (five text columns through the shared-string table, five
// numeric columns) made a file connection through tessary-bridge (import_file_connection, with
// the fingerprint of one untimed preview), beside python3-openpyxl in read-only mode iterating the
// same sheet's values. The import does more than the iteration: the staged copy with its SHA-256,
// the archive walk, the normalised CSV, DuckDB's load, the count and sample, and publication with
// its saved connection. Rounds alternate the two paths.
//   build/bench/xlsx_bench [rounds]
#include <xlsxwriter.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/bridge_process.hpp"
#include "support/rounds.hpp"
#include "support/temp_dir.hpp"

using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kRows = 100000;
constexpr int kColumns = 10;

bool make_workbook(const std::string& path) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_FALSE;  // shared strings, as an office suite writes them
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
  for (int c = 0; c < kColumns; ++c)
    worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), ("col" + std::to_string(c)).c_str(), nullptr);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      if (c % 2 == 0) {
        const std::string v = "item " + std::to_string((r * 7 + c) % 5000);
        worksheet_write_string(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), v.c_str(), nullptr);
      } else {
        worksheet_write_number(ws, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), r * 1.25 + c, nullptr);
      }
    }
  }
  return workbook_close(wb) == LXW_NO_ERROR;
}

// openpyxl's read-only iteration over every value of the sheet.
bool openpyxl_read(const std::string& path) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=True)\n"
      "n = 0\n"
      "for row in wb[\"Data\"].iter_rows(values_only=True):\n"
      "    n += 1\n"
      "sys.exit(0 if n == " + std::to_string(kRows + 1) + " else 1)' '" + path + "'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  tessary::testing::TempDir dir;
  const std::string book = (dir.path() / "wide.xlsx").string();
  if (!make_workbook(book)) {
    std::fprintf(stderr, "the workbook could not be written\n");
    return 1;
  }
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", {{"TESSARY_VAULT", "file"}}});
  Json request{{"path", book}, {"format", "xlsx"}, {"sheet", "Data"}};
  Json preview = bridge.call("preview_file_connection", {{"request", request}}, std::chrono::seconds(120));
  if (!preview.contains("ok")) {
    std::fprintf(stderr, "preview: %s\n", preview.dump().substr(0, 300).c_str());
    return 1;
  }
  request["expectedSha256"] = preview["ok"]["sha256"];
  int imported = 0;
  std::vector<tessary::bench::TimedPath> paths;
  paths.push_back({"tessary-bridge import_file_connection", [&] {
                     Json r = bridge.call("import_file_connection",
                                          {{"request", request}, {"name", "wide " + std::to_string(++imported)}},
                                          std::chrono::seconds(120));
                     if (!r.contains("ok") || r["ok"]["fileImport"]["rowCount"] != std::to_string(kRows)) {
                       std::fprintf(stderr, "import: %s\n", r.dump().substr(0, 300).c_str());
                       return false;
                     }
                     std::filesystem::remove(r["ok"]["database"].get<std::string>());
                     return true;
                   },
                   {}, [&] { return bridge.last_reply_arrival(); }});
  paths.push_back({"python3-openpyxl read_only iter_rows", [&] { return openpyxl_read(book); }});
  tessary::bench::run_rounds(rounds, paths);
  tessary::bench::print_rounds("XLSX worksheet (100,000 rows x 10 columns) as a file connection", rounds, paths);
  bridge.finish();
  return 0;
}
