// The reply of a read whose rows are packed in one table: query_result_to_json over a
// 1,000 x 20 table of short cells (plain text, numbers as text, some NULLs) and over a
// 1,000 x 2 table of about 2 MB. Prints the minimum and the median of each.
//
//   packed_json_bench [runs]   (30 or more; 60 when not given)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "wire/query_result.hpp"

namespace {

using tessary::wire::CellTable;
using tessary::wire::QueryResult;

QueryResult packed_result(std::size_t rows, std::size_t width, std::size_t cell_bytes) {
  QueryResult r;
  for (std::size_t c = 0; c < width; ++c) r.columns.push_back(tessary::wire::make_column("column_" + std::to_string(c), c, "text"));
  auto table = std::make_shared<CellTable>(width);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t c = 0; c < width; ++c) {
      if ((i * width + c) % 13 == 5) {
        table->add_null();
        r.result_bytes += 4;
        continue;
      }
      std::string cell;
      if (width > 2 && c % 4 == 1) {
        cell = std::to_string(i * 7919 + c);  // a number as text
      } else {
        cell = "name " + std::to_string(i);
        while (cell.size() < cell_bytes + 5) cell += " lorem ipsum dolor";
        cell.resize(cell_bytes + (i + c) % 5);
      }
      r.result_bytes += cell.size();
      table->add(cell);
    }
    table->end_row();
  }
  r.returned_rows = rows;
  r.duration_ms = 3;
  r.cells = std::move(table);
  return r;
}

void measure(const char* name, const QueryResult& result, int runs) {
  std::vector<QueryResult> copies(static_cast<std::size_t>(runs), result);
  std::vector<double> us;
  std::size_t bytes = 0;
  for (QueryResult& copy : copies) {
    const auto start = std::chrono::steady_clock::now();
    auto text = tessary::wire::query_result_to_json(std::move(copy));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!text) std::abort();
    bytes = text->size();
  }
  std::sort(us.begin(), us.end());
  std::printf("%-22s %9zu bytes  min %8.1f us  median %8.1f us\n", name, bytes, us.front(), us[us.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::max(30, argc > 1 ? std::atoi(argv[1]) : 60);
  measure("packed 1000 x 20", packed_result(1000, 20, 6), runs);
  measure("packed 1000 x 2 (2 MB)", packed_result(1000, 2, 1040), runs);
  return 0;
}
