/*
 * Text helpers for matching words against identifiers and for shortening names in messages.
 * identifier_words splits text into lower-cased words and drops those that are too short or too
 * common to tell tables apart; singular_variants widens one word into possible singular forms.
 * Lengths shown or judged as characters are counted in UTF-8 scalars, not bytes.
 */
#include <array>
#include <string>
#include <unordered_set>

#include "ai_context/ai_context.hpp"
#include "ai_context/context_internal.hpp"
#include "knowledge/knowledge.hpp"
#include "sql/text_util.hpp"

namespace tessary::ai_context {

namespace {

// Entries must be lower case, because they are compared with words already lowered. The size has
// to follow the list: a surplus word does not compile, and a missing one leaves an empty entry.
constexpr std::array<std::string_view, 97> kStopWords = {
    "about", "after", "all", "and", "any", "are", "as", "asc", "at", "avg", "be", "before", "between", "by",
    "can", "desc", "did", "distinct", "do", "does", "each", "else", "end", "for", "from", "get", "give",
    "has", "have", "having", "how", "id", "in", "inner", "into", "is", "it", "join", "left", "like",
    "limit", "list", "many", "max", "me", "min", "much", "my", "not", "null", "of", "on", "or", "outer",
    "over", "per", "right", "select", "show", "sum", "than", "that", "the", "their", "then", "there",
    "this", "to", "was", "were", "what", "when", "where", "which", "who", "why", "with", "last", "month",
    "monthly", "year", "yearly", "day", "daily", "week", "weekly", "today", "yesterday", "current",
    "previous", "next", "total", "value", "amount", "date", "time", "period"};

bool is_stop_word(std::string_view w) {
  static const std::unordered_set<std::string_view> set(kStopWords.begin(), kStopWords.end());
  return set.count(w) > 0;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Bytes of the form 10xxxxxx continue a character, so only the first byte of each one is
    // counted.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// Pure ASCII text takes the short path; a single byte outside ASCII sends the whole string to the
// Unicode lowering.
std::string lower_text(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) return knowledge::lower_case(s);
  std::string out(s);
  for (char& c : out) c = sql::ascii_lower(c);
  return out;
}

// Words end at anything other than a letter or digit and where a capital follows a lower-case
// letter or digit. "orderLine2Total" splits into order, line2 and total, and total is then dropped
// as a stop word. A run of capitals stays together, so "HTTPServer" gives httpserver.
std::vector<std::string> identifier_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  bool after_lower = false;  // the previous character was a lower-case letter or a digit
  auto end_word = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // built.
    current.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 0;
    char32_t c = sql::decode_utf8(text, i, n);
    if (n == 0) {  // not UTF-8: a separator
      end_word();
      after_lower = false;
      // Skips one byte only, so decoding resumes at the next valid character.
      ++i;
      continue;
    }
    std::string_view bytes = text.substr(i, n);
    i += n;
    bool ascii_alnum = c < 0x80 && (sql::is_ascii_alpha(static_cast<char>(c)) || sql::is_ascii_digit(static_cast<char>(c)));
    bool alnum = ascii_alnum || (c >= 0x80 && (sql::is_unicode_letter(c) || sql::is_unicode_digit(c)));
    if (!alnum) {
      end_word();
      after_lower = false;
      continue;
    }
    std::string lower = c < 0x80 ? std::string(1, sql::ascii_lower(static_cast<char>(c))) : knowledge::lower_case(bytes);
    // Outside ASCII, a letter counts as a capital when lowering changes its bytes. Letters of
    // scripts without case are never capitals, but they do set after_lower, so a Latin capital
    // after them starts a new word.
    bool upper = (c >= 'A' && c <= 'Z') || (c >= 0xC0 && lower != bytes && sql::is_unicode_letter(c));
    if (upper && after_lower) end_word();
    current += lower;
    after_lower = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  (c >= 0xAA && !upper && sql::is_unicode_letter(c) && lower == bytes);
  }
  end_word();
  std::vector<std::string> kept;
  kept.reserve(words.size());
  for (auto& w : words) {
    // The length is measured in characters: a lone "é" is two bytes but one character, and is
    // dropped.
    if (scalar_count(w) < 2 || is_stop_word(w)) continue;
    kept.push_back(std::move(w));
  }
  return kept;
}

// The word itself comes first, then guesses that need not be real words: "boxes" gives boxes,
// boxe, box, and "cities" gives cities, citie, citi, city. Words of up to three bytes or ending in
// "ss" get no variants, and a four-byte word such as "ties" loses only its s.
std::vector<std::string> singular_variants(std::string_view word) {
  std::vector<std::string> out{std::string(word)};
  const std::size_t n = word.size();
  if (n > 3 && word.back() == 's' && !word.ends_with("ss")) {
    out.emplace_back(word.substr(0, n - 1));
    if (n != 4 && word.ends_with("es")) out.emplace_back(word.substr(0, n - 2));
    if (n != 4 && word.ends_with("ies")) out.push_back(std::string(word.substr(0, n - 3)) + "y");
  }
  return out;
}

std::string first_scalars(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts just before the first byte of the character after the last one wanted, so no
      // character is split: two characters of "añb" give the three bytes of "añ".
      if (seen == count) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

}  // namespace tessary::ai_context
