#pragma once
// The statement corpus of the parser tests: one file per dialect, one statement (or a few
// separated by ";") per line.
#include <fstream>
#include <string>
#include <vector>

#include "sql/sql.hpp"
#include "support/source_paths.hpp"

namespace sqltest {

struct CorpusLine {
  tessary::sql::Dialect dialect;
  std::string file;
  int line = 0;
  std::string text;
};

inline std::vector<CorpusLine> corpus_lines(tessary::sql::Dialect d) {
  std::vector<CorpusLine> out;
  std::string file = tessary::testing::source_dir() + "/tests/sql/corpus/" +
                     std::string(tessary::sql::dialect_name(d)) + ".sql";
  std::ifstream in(file);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty()) continue;
    out.push_back(CorpusLine{d, file, n, line});
  }
  return out;
}

inline std::vector<CorpusLine> all_corpus_lines() {
  std::vector<CorpusLine> out;
  for (auto d : tessary::sql::kAllDialects) {
    auto lines = corpus_lines(d);
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

}  // namespace sqltest
