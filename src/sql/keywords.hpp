/*
 * Numbers words by their position in one sorted table, so the table is the single source for each
 * number. keyword_id searches it at compile time, KeywordSet turns a list of such numbers into a
 * bit mask, and the parser can then test a token's number with one shift. The static_asserts guard
 * the order that the binary search depends on. Inserting a word shifts the number of each word
 * after it, so numbers hold only within one build and must not be stored or written as plain
 * constants.
 */
#pragma once
// The words the parser asks about, each with a small number (internal to the tokenizer and
// the parser). The tokenizer gives every word token its number once, so the parser's hot
// paths compare numbers instead of upper-casing and comparing text; 0 is any other word.
// `keyword_id("AND")` gives a word's number at compile time and refuses a word missing here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessary::sql {

using KeywordId = std::uint16_t;

// Upper case, in byte order (checked below).
inline constexpr std::string_view kKeywords[] = {
    "ABORT", "ABSENT", "ADD", "AFTER", "AGGREGATE", "ALL", "ALTER", "ALWAYS", "ANALYSE", "ANALYZE",
    "AND", "ANTI", "ANY", "APPLY", "ARRAY", "AS", "ASC", "ASOF", "ASSERT", "ASSOCIATE", "AT",
    "ATTACH", "AUDIT", "AUTHORIZATION", "AUTO", "AUTOINCREMENT", "AUTO_INCREMENT", "BACKUP",
    "BASE64", "BEFORE", "BEGIN", "BERNOULLI", "BETWEEN", "BIGDECIMAL", "BIGINT", "BIGNUMERIC",
    "BINARY", "BIT", "BLOCK", "BOOLEAN", "BOTH", "BREAK", "BROWSE", "BUCKET", "BULK", "BY",
    "BYTEA", "CACHE", "CALL", "CASCADE", "CASE", "CAST", "CENTURY", "CHANGES", "CHAR", "CHARACTER",
    "CHECK", "CHECKPOINT", "CHECKSUM", "CLOSE", "CLUSTER", "CLUSTERED", "COALESCE", "COLLATE",
    "COLUMN", "COMMENT", "COMMIT", "COMPUTE", "CONCURRENTLY", "CONFLICT", "CONNECT",
    "CONNECT_BY_ROOT", "CONSTRAINT", "CONTAINS", "CONTAINSTABLE", "CONTINUE", "CONVERT", "COPY",
    "CREATE", "CROSS", "CUBE", "CURRENT", "CURRENT_CATALOG", "CURRENT_DATE", "CURRENT_ROLE",
    "CURRENT_SCHEMA", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATA",
    "DATABASE", "DATE", "DATETIME", "DAY", "DAYS", "DAY_HOUR", "DAY_MICROSECOND", "DAY_MINUTE",
    "DAY_SECOND", "DBCC", "DEALLOCATE", "DECADE", "DECIMAL", "DECLARE", "DEDUPLICATE", "DEFAULT",
    "DEFERRABLE", "DEFINE", "DELAYED", "DELETE", "DENY", "DESC", "DESCRIBE", "DETACH",
    "DISASSOCIATE", "DISCARD", "DISK", "DISTINCT", "DISTINCTROW", "DISTRIBUTED", "DIV", "DO",
    "DOUBLE", "DROP", "DUMP", "DUMPFILE", "DUPLICATE", "ELEMENTS", "ELSE", "EMPTY", "END",
    "ENFORCED", "ERRLVL", "ESCAPE", "EXCEPT", "EXCHANGE", "EXCLUDE", "EXEC", "EXECUTE", "EXISTS",
    "EXIT", "EXPLAIN", "EXPLICIT", "EXPORT", "EXTEND", "EXTERNAL", "EXTRACT", "FAIL", "FALSE",
    "FETCH", "FILE", "FILLFACTOR", "FILTER", "FINAL", "FIRST", "FLASHBACK", "FLUSH", "FN",
    "FOLLOWING", "FOR", "FORCE", "FOREIGN", "FORMAT", "FREETEXT", "FREETEXTTABLE", "FROM", "FULL",
    "FULLTEXT", "FUNCTION", "GENERATED", "GET", "GLOB", "GLOBAL", "GO", "GOTO", "GRANT", "GROUP",
    "GROUPING", "GROUPS", "HANDLER", "HAVING", "HIGH_PRIORITY", "HOLDLOCK", "HOUR", "HOURS",
    "HOUR_MICROSECOND", "HOUR_MINUTE", "HOUR_SECOND", "IDENTIFIER", "IDENTITY", "IDENTITYCOL",
    "IDENTITY_INSERT", "IF", "IGNORE", "ILIKE", "IMPORT", "IN", "INCLUDE", "INCLUDE_NULL_VALUES",
    "INDEX", "INET", "INHERIT", "INITIALLY", "INNER", "INSERT", "INSTALL", "INT", "INTEGER",
    "INTERSECT", "INTERVAL", "INTERVAL_DAY", "INTO", "IS", "ISNULL", "ITERATE", "JOIN", "JSON",
    "JSONB", "KEY", "KILL", "LAST", "LATERAL", "LEADING", "LEAVE", "LEFT", "LIKE", "LIMIT",
    "LINENO", "LIST", "LISTEN", "LOAD", "LOCAL", "LOCALTIME", "LOCALTIMESTAMP", "LOCK", "LOCKED",
    "LOOP", "LOW_PRIORITY", "MAP", "MATCH", "MATCHED", "MATCH_RECOGNIZE", "MATERIALIZED",
    "MEASURES", "MERGE", "MICROSECOND", "MICROSECONDS", "MILLENNIUM", "MILLISECOND",
    "MILLISECONDS", "MINUS", "MINUTE", "MINUTES", "MINUTE_MICROSECOND", "MINUTE_SECOND", "MOD",
    "MODE", "MODIFY", "MONTH", "MONTHS", "MOVE", "MSCK", "NAME", "NATIONAL", "NATURAL", "NEXT",
    "NO", "NOAUDIT", "NOCHECK", "NOCYCLE", "NONCLUSTERED", "NOT", "NOTHING", "NOTIFY", "NOTNULL",
    "NOWAIT", "NULL", "NULLIF", "NULLS", "NUMERIC", "OF", "OFF", "OFFSET", "OFFSETS", "ON", "ONE",
    "ONLY", "OPEN", "OPENDATASOURCE", "OPENQUERY", "OPENROWSET", "OPENXML", "OPERATOR", "OPTIMIZE",
    "OPTION", "OR", "ORDER", "ORDINALITY", "OTHERS", "OUTER", "OUTFILE", "OUTPUT", "OVER",
    "OVERLAPS", "OVERLAY", "OVERRIDING", "OVERWRITE", "PARTITION", "PARTITIONS", "PASTE", "PATH", "PATTERN",
    "PERCENT", "PERIOD", "PERSISTED", "PIVOT", "PLACING", "PLAN", "POSITION", "POSITIONAL",
    "PRAGMA", "PRECEDING", "PRECISION", "PREPARE", "PREWHERE", "PRIMARY", "PRINT", "PRIOR", "PROC",
    "PROCEDURE", "PROJECTION", "PUBLIC", "PURGE", "PUT", "QUALIFY", "QUARTER", "QUICK",
    "RAISERROR", "RANGE", "RAW", "READ", "READTEXT", "RECONFIGURE", "RECURSIVE", "REFERENCES",
    "REFRESH", "REGEXP", "REINDEX", "RELEASE", "REMOVE", "RENAME", "REPAIR", "REPEAT",
    "REPEATABLE", "REPLACE", "REPLICATION", "RESERVOIR", "RESET", "RESIGNAL", "RESPECT", "RESTORE",
    "RESTRICT", "RETURN", "RETURNING", "REVERT", "REVOKE", "RIGHT", "RLIKE", "ROLE", "ROLLBACK",
    "ROLLUP", "ROOT", "ROW", "ROWCOUNT", "ROWGUIDCOL", "ROWS", "RULE", "SAFE_CAST", "SAMPLE",
    "SAVE", "SAVEPOINT", "SCHEMA", "SCN", "SECOND", "SECONDS", "SECOND_MICROSECOND", "SECURE",
    "SECURITY", "SECURITYAUDIT", "SEED", "SELECT", "SEMANTICKEYPHRASETABLE",
    "SEMANTICSIMILARITYDETAILSTABLE", "SEMANTICSIMILARITYTABLE", "SEMI", "SEPARATOR", "SEQUENCE",
    "SESSION_USER", "SET", "SETS", "SETTINGS", "SETUSER", "SHARE", "SHOW", "SHUTDOWN", "SIGNAL",
    "SIGNED", "SIMILAR", "SKIP", "SOME", "SOURCE", "SPATIAL", "SQL_BIG_RESULT",
    "SQL_BUFFER_RESULT", "SQL_CACHE", "SQL_CALC_FOUND_ROWS", "SQL_NO_CACHE", "SQL_SMALL_RESULT",
    "STAGE", "START", "STATISTICS", "STORED", "STRAIGHT_JOIN", "STREAM", "STRUCT", "SUBSTR",
    "SUBSTRING", "SUMMARIZE", "SYMMETRIC", "SYNC", "SYSDATE", "SYSTEM", "SYSTEM_TIME",
    "SYSTEM_USER", "SYSTIMESTAMP", "TABLE", "TABLESAMPLE", "TARGET", "TEMP", "TEMPORARY", "TEXT",
    "TEXTSIZE", "THEN", "THROW", "TIES", "TIME", "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP_LTZ",
    "TIMESTAMP_NTZ", "TIMESTAMP_TZ", "TO", "TOP", "TOTALS", "TRAILING", "TRAN", "TRANSACTION",
    "TRANSIENT", "TRIGGER", "TRIM", "TRUE", "TRUNCATE", "TRY_CAST", "TRY_CONVERT", "TSEQUAL",
    "TYPE", "TYPE_FIRST", "UNBOUNDED", "UNCACHE", "UNDO", "UNDROP", "UNION", "UNIQUE", "UNKNOWN",
    "UNLISTEN", "UNLOAD", "UNLOCK", "UNLOGGED", "UNNEST", "UNPIVOT", "UNSIGNED", "UPDATE",
    "UPDATETEXT", "UPSERT", "USE", "USER", "USING", "UUID", "VACUUM", "VALUE", "VALUES", "VARCHAR",
    "VARYING", "VERSION", "VIEW", "VIRTUAL", "VOLATILE", "WAIT", "WAITFOR", "WATCH", "WEEK",
    "WEEKS", "WHEN", "WHERE", "WHILE", "WINDOW", "WITH", "WITHIN", "WITHOUT",
    "WITHOUT_ARRAY_WRAPPER", "WRITETEXT", "XML", "XMLDATA", "XMLSCHEMA", "XOR", "XSINIL", "YEAR",
    "YEARS", "YEAR_MONTH", "ZEROFILL", "ZONE",
};

inline constexpr std::size_t kKeywordCount = std::size(kKeywords);
// The length in characters of the longest entry, 30 for "SEMANTICSIMILARITYDETAILSTABLE". A longer
// word cannot be in the table, so this also bounds a buffer for an upper-cased copy.
inline constexpr std::size_t kLongestKeyword = [] {
  std::size_t n = 0;
  for (std::string_view w : kKeywords) n = w.size() > n ? w.size() : n;
  return n;
}();
// Numbers run from 1 to kKeywordCount, so this limit keeps the highest one within the 16 bits of
// KeywordId, and the cast in keyword_id cannot truncate.
static_assert(kKeywordCount < 0xffff);
// Strict < between neighbours proves both order and uniqueness, since an equal pair fails too. In
// byte order the underscore comes after the capital letters, and a prefix comes before the longer
// word: "DAY", "DAYS", "DAY_HOUR". A list sorted by other rules, such as ignoring underscores,
// would stop the build here.
static_assert([] {
  for (std::size_t i = 1; i < kKeywordCount; ++i) {
    if (!(kKeywords[i - 1] < kKeywords[i])) return false;
  }
  return true;
}(), "kKeywords must be sorted and hold no word twice");

// The number of an upper-case word of the table (its index plus one).
consteval KeywordId keyword_id(std::string_view upper_word) {
  // Binary search over the half-open range [lo, hi): entries before lo are below the word, and
  // entries from hi onward are not. The loop ends with lo at the first entry that is not below the
  // word.
  std::size_t lo = 0, hi = kKeywordCount;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kKeywords[mid] < upper_word) {
      lo = mid + 1;
    } else {
      // The entry at mid may be the word itself, so it stays as the bound; hi = mid - 1 could skip
      // past it.
      hi = mid;
    }
  }
  // The end test must come first, because kKeywords[lo] would be out of bounds there. A lower-case
  // "and" ends this way: its letters sort after every entry, so lo reaches kKeywordCount.
  if (lo == kKeywordCount || kKeywords[lo] != upper_word) {
    // Reaching a throw during constant evaluation is a compile error, so a misspelled word stops
    // the build and nothing is thrown at run time.
    throw "the word is not in kKeywords";
  }
  // The plus one keeps 0 free for words outside the table: "ABORT" at index 0 gets 1, and "AND" at
  // index 10 gets 11.
  return static_cast<KeywordId>(lo + 1);
}

// The number of a word as written (any letter case), 0 when it is not in the table.
KeywordId classify_keyword(std::string_view word);

// A set of keywords, for the word lists the parser tests a token against.
class KeywordSet {
 public:
  // Takes the array by reference so that N is deduced from the list. A word missing from kKeywords
  // fails to compile through keyword_id, and a repeated word just sets the same bit again.
  template <std::size_t N>
  consteval explicit KeywordSet(const std::string_view (&words)[N]) {
    for (std::string_view w : words) {
      KeywordId id = keyword_id(w);
      // Number 70 goes to element 1, bit 6. The one must be 64 bits wide, since shifting a plain
      // int by up to 63 would be undefined.
      bits_[id / 64] |= std::uint64_t{1} << (id % 64);
    }
  }
  // Bit 0 is never set, because keyword numbers start at 1, so an ordinary word with number 0
  // gives false without a separate test. The index is not checked: id must be at most
  // kKeywordCount.
  bool contains(KeywordId id) const { return (bits_[id / 64] >> (id % 64)) & 1u; }

 private:
  // The + 1 makes room for number 0 beside 1 to kKeywordCount, and the + 63 rounds up to whole
  // elements. With 128 words, (128 + 1 + 63) / 64 gives 3 elements, and number 128 does need the
  // third; without the + 1 there would be 2.
  std::array<std::uint64_t, (kKeywordCount + 1 + 63) / 64> bits_{};
};

}  // namespace tessary::sql
