// Fuzz target: the first byte picks the dialect, the rest is SQL text. Tokenizing, splitting,
// normalising and parsing must never crash; a text that parses must print to SQL that parses
// back to the same tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "sql/sql.hpp"

using namespace tessary::sql;

// Puts one input through the tokenizer, splitter, normaliser and both parse entry points, then
// checks the round trip for texts that parse as statements. Rejected text is a normal outcome and
// returns 0; a tree that changes prints both texts and aborts, which the fuzzer records as a
// crash. The seed function below builds inputs in the same layout, a dialect byte followed by SQL,
// while the dictionary supplies bare fragments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t n = std::size(kAllDialects);
  // The remainder maps any byte to a valid index, so no input is wasted on an unknown dialect.
  Dialect d = kAllDialects[data[0] % n];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)tokenize(text, d);
  (void)split_statements(text, d);
  (void)normalise_statement_text(text, d);
  (void)parse_expression(text, d, ParseOptions{64});
  auto parsed = parse_statements(text, d);
  if (!parsed) return 0;
  struct CountAll : Visitor {
    std::size_t nodes = 0;
    bool expr(Expr&) override { return ++nodes > 0; }
    bool table_factor(TableFactor&) override { return ++nodes > 0; }
  } count;
  // Visitors take nodes by mutable reference, so the walk runs on a copy and the tree compared
  // below stays as parsed.
  auto copy = *parsed;
  for (auto& s : copy) walk(s, count);
  std::string printed;
  for (const auto& s : *parsed) printed += (printed.empty() ? "" : ";\n") + print(s, d);
  auto again = parse_statements(printed, d);
  // A failed second parse is tested first, as there is no tree to compare then.
  if (!again || !(*again == *parsed)) {
    std::fprintf(stderr, "round trip failed (%s)\ninput:   %s\nprinted: %s\n%s\n",
                 std::string(dialect_name(d)).c_str(), text.c_str(), printed.c_str(),
                 again ? "different tree" : again.error().message.c_str());
    std::abort();
  }
  return 0;
}

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  for (const auto& l : sqltest::all_corpus_lines()) {
    std::size_t index = 0;
    for (std::size_t i = 0; i < std::size(kAllDialects); ++i) {
      if (kAllDialects[i] == l.dialect) index = i;
    }
    // The reverse of the choice by remainder above: the dialect at position 2 gets byte 2, which
    // selects position 2 again. Building the string by count keeps the zero byte of the first
    // dialect.
    out.push_back(std::string(1, static_cast<char>(index)) + l.text);
  }
}

// Fragments from all dialects go into one list, many of them openers with no closer, so mutations
// easily reach unfinished strings, comments and brackets.
void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w :
       {"SELECT ", " FROM ", " WHERE ", " JOIN ", " ON ", "(", ")", ",", ";", "'", "\"", "`",
        "[", "]", "{", "}", "$$", "$a$", "/*", "*/", "--", "#", "//", "::", "->", "->>", "|>",
        " UNION ", " WITH ", " AS ", " OVER (", " PARTITION BY ", " ORDER BY ", " LIMIT ",
        " FOR UPDATE", " INTO ", " CASE WHEN ", " THEN ", " END", " CAST(", " INTERVAL ",
        " LATERAL ", " UNNEST(", " PIVOT (", " TABLESAMPLE ", "E'", "U&'", "N'", "X'", "r'",
        "'''", "q'[", "/*!", "?", "$1", ":n", "@p", " IS NOT NULL", " BETWEEN ", " AND ",
        " IN (", "\\", "\n", " VALUES ", "*", ".", " FILTER (WHERE ", " WITHIN GROUP (",
        " AT TIME ZONE ", " COLLATE ", " EXISTS (", " ARRAY[", " MATCH_RECOGNIZE (",
        " SETTINGS ", " FORMAT ", " TOP ", " QUALIFY ", " FETCH FIRST ", " OFFSET ",
        "INSERT INTO ", " DEFAULT VALUES", " ON CONFLICT ", " DO UPDATE SET ", " DO NOTHING",
        " ON DUPLICATE KEY UPDATE ", " RETURNING ", "UPDATE ", " SET ", "DELETE FROM ",
        " USING ", "MERGE INTO ", " WHEN MATCHED THEN ", " WHEN NOT MATCHED THEN INSERT ",
        "TRUNCATE TABLE ", "CREATE TABLE ", " PRIMARY KEY", " UNIQUE", " CHECK (",
        " NOT ENFORCED", " FOREIGN KEY (", " REFERENCES ", " ON DELETE CASCADE",
        " GENERATED ALWAYS AS (", " STORED", " DEFAULT ", " CONSTRAINT ", " NOT NULL",
        "CREATE INDEX ", "CREATE UNIQUE INDEX ", "ALTER TABLE ", " ADD COLUMN ",
        " DROP COLUMN ", " ALTER COLUMN ", " RENAME TO ", "DROP TABLE ", "DROP FUNCTION ",
        " IF EXISTS ", " IF NOT EXISTS ", " CASCADE"}) {
    out.emplace_back(w);
  }
}
