// Every corpus statement parses, and printing it gives SQL that parses back to the same tree.
#include <gtest/gtest.h>

#include "corpus.hpp"

using namespace tessary::sql;

// Prints the second tree as well and expects the same text as the first print, so printing has to
// settle after one round. A line that fails at some step is reported with its dialect, line number
// and text, and the loop moves on, so one run shows each failing line.
TEST(SqlCorpus, ParsePrintParseGivesTheSameTree) {
  auto lines = sqltest::all_corpus_lines();
  // corpus_lines returns an empty list when its file can't be opened, and the loop would then pass
  // with nothing checked.
  ASSERT_GT(lines.size(), 300u);
  int failures = 0;
  for (const auto& l : lines) {
    std::string where = std::string(dialect_name(l.dialect)) + ":" + std::to_string(l.line) +
                        ": " + l.text;
    auto first = parse_statements(l.text, l.dialect);
    if (!first) {
      ADD_FAILURE() << where << "\n  " << first.error().message;
      ++failures;
      continue;
    }
    std::string printed;
    for (const auto& s : *first) printed += (printed.empty() ? "" : "; ") + print(s, l.dialect);
    auto second = parse_statements(printed, l.dialect);
    if (!second) {
      ADD_FAILURE() << where << "\n  printed: " << printed << "\n  " << second.error().message;
      ++failures;
      continue;
    }
    if (!(*first == *second)) {
      ADD_FAILURE() << where << "\n  printed: " << printed;
      ++failures;
      continue;
    }
    std::string again;
    for (const auto& s : *second) again += (again.empty() ? "" : "; ") + print(s, l.dialect);
    EXPECT_EQ(printed, again) << where;
  }
  EXPECT_EQ(failures, 0);
}
