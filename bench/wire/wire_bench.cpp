// Writes and reads a QueryResult of 1,000 rows by 20 columns (about 2 MiB of JSON) with our
// writer and reader, and dumps and parses the same data with nlohmann::json, in one run.
// Prints MB/s for each and the ratio; exits 1 when ours is slower than nlohmann's.
//
//   wire_bench [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "wire/query_result.hpp"

namespace {

using tessary::wire::QueryResult;

// Builds the same data on each call, so runs can be compared. The byte and row totals are kept by
// hand here and both writers print them as they stand.
QueryResult make_result() {
  QueryResult r;
  for (std::size_t c = 0; c < 20; ++c) r.columns.push_back(tessary::wire::make_column("column_" + std::to_string(c), c, "text"));
  for (std::size_t i = 0; i < 1000; ++i) {
    tessary::wire::Row row;
    for (std::size_t c = 0; c < 20; ++c) {
      // About one cell in 17 is null: row 0 has nulls in columns 0 and 17, row 1 only in column
      // 16. Each adds 4 to the total, the length of the JSON word null.
      if ((i + c) % 17 == 0) {
        row.emplace_back(std::nullopt);
        r.result_bytes += 4;
        continue;
      }
      std::string cell = "row ";
      // The prefix makes each cell's text distinct. "row 0 col 1: " is 13 bytes and grows by 12 a
      // step to 97; the quoted piece joins only when the length is a multiple of 29.
      cell.append(std::to_string(i)).append(" col ").append(std::to_string(c)).append(": ");
      // Mostly plain text, with a quote, a tab and a non-ASCII letter now and then.
      while (cell.size() < 96) cell += (cell.size() % 29 == 0) ? "\"q\"\t\xc3\xa9 " : "lorem ipsum ";
      r.result_bytes += cell.size();
      row.emplace_back(std::in_place, cell);
    }
    r.rows.push_back(std::move(row));
  }
  r.returned_rows = r.rows.size();
  r.duration_ms = 42;
  r.affected_rows = "1000";
  return r;
}

// Keys must be added in the order our writer prints them, since ordered_json keeps insertion order
// and main compares the two texts byte for byte.
nlohmann::ordered_json to_nlohmann(const QueryResult& r) {
  nlohmann::ordered_json j;
  nlohmann::ordered_json cols = nlohmann::ordered_json::array();
  for (const auto& c : r.columns) cols.push_back({{"name", c.name}, {"key", c.key}, {"dataType", c.data_type}});
  j["columns"] = std::move(cols);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : r.rows) {
    nlohmann::ordered_json cells = nlohmann::ordered_json::array();
    for (const auto& cell : row) cells.push_back(cell ? nlohmann::ordered_json(*cell) : nlohmann::ordered_json());
    rows.push_back(std::move(cells));
  }
  j["rows"] = std::move(rows);
  j["durationMs"] = r.duration_ms;
  j["truncated"] = r.truncated;
  j["returnedRows"] = r.returned_rows;
  j["resultBytes"] = r.result_bytes;
  // Dereferenced without a check, so the result passed in must have affected_rows set, as
  // make_result does.
  j["affectedRows"] = *r.affected_rows;
  return j;
}

template <class F>
double best_seconds(int iterations, F&& f) {
  // Larger than any real run, so the first timing replaces it. The minimum is kept because other
  // load on the machine can only add time.
  double best = 1e9;
  for (int i = 0; i < iterations; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 20;
  // atoi gives 0 for text that is not a number. At least one run is needed, or the best time would
  // stay at its starting value.
  if (iterations < 1) iterations = 1;
  const QueryResult result = make_result();
  const std::string text = *tessary::wire::query_result_to_json(result);
  const nlohmann::ordered_json tree = to_nlohmann(result);
  // Speeds are comparable only if both sides produce the same text. Exit code 2 keeps this apart
  // from the 1 of a slow result.
  if (tree.dump() != text) {
    std::fprintf(stderr, "the two writers disagree on the text\n");
    return 2;
  }
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::size_t sink = 0;

  double ours_write = best_seconds(iterations, [&] {
    QueryResult copy = result;  // the writer takes the record by value, as replies do
    sink += tessary::wire::query_result_to_json(std::move(copy))->size();
  });
  double copy_only = best_seconds(iterations, [&] {
    QueryResult copy = result;
    sink += copy.rows.size();
  });
  // Takes the cost of the copy out of the write time: 5 ms with a 2 ms copy counts as 3 ms. The
  // floor keeps the later divisions away from zero and negative times.
  ours_write = std::max(ours_write - copy_only, 1e-9);
  double theirs_dump = best_seconds(iterations, [&] { sink += tree.dump().size(); });
  double ours_read = best_seconds(iterations, [&] {
    auto back = tessary::wire::read_query_result_json(text);
    if (!back) std::abort();
    sink += back->rows.size();
  });
  double theirs_parse = best_seconds(iterations, [&] { sink += nlohmann::ordered_json::parse(text).size(); });

  std::printf("QueryResult 1000 x 20, %.2f MB of JSON, best of %d\n", mb, iterations);
  std::printf("  write: tessary %8.1f MB/s   nlohmann dump  %8.1f MB/s   ratio %.2f\n", mb / ours_write,
              mb / theirs_dump, theirs_dump / ours_write);
  std::printf("  read:  tessary %8.1f MB/s   nlohmann parse %8.1f MB/s   ratio %.2f\n", mb / ours_read,
              mb / theirs_parse, theirs_parse / ours_read);
  bool ok = ours_write <= theirs_dump && ours_read <= theirs_parse;
  // Printing the sum of all sizes uses every timed result, so the compiler cannot drop the work.
  std::printf("%s (sink %zu)\n", ok ? "ours is not slower" : "OURS IS SLOWER", sink);
  return ok ? 0 : 1;
}
