// The strict JSON parser and the compact writer.
#include <gtest/gtest.h>

#include <string>

#include "wire/nlohmann_bridge.hpp"
#include "wire/utf8_text.hpp"
#include "wire/value.hpp"
#include "wire/writer.hpp"

namespace tessary::wire {
namespace {

TEST(JsonParse, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the error
  };
  const Case cases[] = {
      {" {\"a\":[1,-2.5e3,true,false,null,\"x\"]} \n", "ok"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate field `a` at line 1 column 15"},
      {"[{\"k\":1},{\"k\":1}]", "ok"},  // same key in two objects is fine
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"01", "trailing characters at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\n  tru", "EOF while parsing a value at line 2 column 5"},
  };
  for (const Case& c : cases) {
    auto r = parse_json(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.text;
  }
}

TEST(JsonParse, DuplicateKeysInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":0,";
  std::string ok = text + "\"last\":0}";
  EXPECT_TRUE(parse_json(ok));
  auto dup = parse_json(text + "\"k7\":0}");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("duplicate field `k7`")) << dup.error();
  // Kept when asked, for records that resolve repeats themselves.
  auto kept = parse_json(text + "\"k7\":1}", ParseOptions{.refuse_duplicate_keys = false});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->members().size(), 101u);
}

TEST(JsonParse, DepthLimitIsAnErrorNotACrash) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_TRUE(check_strict_json(nested(127, '[', ']')));
  auto deep = check_strict_json(nested(128, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(check_strict_json(objects));
  // Far deeper input must not exhaust the stack either.
  EXPECT_FALSE(check_strict_json(std::string(1000000, '[')));
}

TEST(JsonParse, NumbersKeepTheirText) {
  auto v = parse_json("[5432,5432.0,-0,123456789012345678901234567890,1E400]");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v), "[5432,5432.0,-0,123456789012345678901234567890,1E400]");
  EXPECT_EQ(classify_number("5432").kind, NumberInfo::kPositive);
  EXPECT_EQ(classify_number("5432.0").kind, NumberInfo::kFloat);
  EXPECT_EQ(classify_number("-9223372036854775808").i, INT64_MIN);
  EXPECT_EQ(classify_number("-9223372036854775809").kind, NumberInfo::kFloat);
  EXPECT_EQ(classify_number("18446744073709551615").u, UINT64_MAX);
  EXPECT_EQ(classify_number("18446744073709551616").kind, NumberInfo::kFloat);
}

TEST(JsonWrite, EscapesOnlyWhatItMust) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("s");
  w.string(std::string("a\tb\"c\\d/e\x01\x1f\b\f\n\r é\0", 19));
  w.key("n");
  w.f64(2.5);
  w.key("whole");
  w.f64(3);
  w.key("nan");
  w.f64(std::nan(""));
  w.key("i");
  w.i64(-7);
  w.end_object();
  EXPECT_EQ(out, "{\"s\":\"a\\tb\\\"c\\\\d/e\\u0001\\u001f\\b\\f\\n\\r é\\u0000\",\"n\":2.5,\"whole\":3.0,"
                 "\"nan\":null,\"i\":-7}");
  auto back = parse_json(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("s")->as_string(), std::string("a\tb\"c\\d/e\x01\x1f\b\f\n\r é\0", 19));
  EXPECT_EQ(to_json(*back), out);
}

TEST(JsonWrite, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  std::string out;
  Writer(out).string("a\xff" "b\xed\xa0\x80" "c\xc3");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\"");
  EXPECT_TRUE(parse_json(out));
}

// Texts are looked at in blocks of sixteen bytes: a byte that needs care is found wherever it
// stands in a block, in the last partial block, or right after a multi-byte sequence.
TEST(JsonWrite, BytesThatNeedCareAreFoundAtEveryPosition) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x7f", "\xc3\xa9",
                                  "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xed\xa0\x80", "\xc3"};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string text = std::string(at, 'a') + special + std::string(40 - at, 'b');
      std::string out;
      Writer(out).string(text);
      auto back = parse_json(out);
      ASSERT_TRUE(back) << at;
      const bool valid = special != "\xff" && special != "\xed\xa0\x80" && special != "\xc3";
      EXPECT_EQ(back->as_string(), valid ? text
                                         : std::string(at, 'a') + (special == "\xed\xa0\x80"
                                                                       ? "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                                                       : "\xEF\xBF\xBD") +
                                               std::string(40 - at, 'b'))
          << at;
      EXPECT_EQ(valid_utf8_prefix(text), valid ? text.size() : at) << at;
    }
  }
  EXPECT_EQ(valid_utf8_prefix(""), 0u);
  EXPECT_EQ(valid_utf8_prefix(std::string(33, 'x') + "\xe2\x82"), 33u);  // cut off at the end
}

// Long ASCII runs are taken sixty-four bytes at a time, then sixteen, then one: a byte that
// ends the well-formed prefix is found in any of them, and a copy that checks as it goes agrees
// with the check and copies every byte of a well-formed text.
TEST(JsonWrite, WellFormedPrefixAndCheckedCopyAtEveryBlockPosition) {
  const std::string specials[] = {"\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "\xed\xa0\x80", "\xc3"};
  for (const auto& special : specials) {
    const bool valid = special == "\xc3\xa9" || special == "\xf0\x9f\x98\x80";
    for (std::size_t at = 0; at <= 140; ++at) {
      for (std::size_t tail : {std::size_t{0}, std::size_t{1}, std::size_t{70}}) {
        const std::string text = std::string(at, 'a') + special + std::string(tail, 'b');
        EXPECT_EQ(valid_utf8_prefix(text), valid ? text.size() : at) << at << " " << tail;
        std::string out(text.size(), '\0');
        EXPECT_EQ(copy_if_well_formed_utf8(out.data(), text), valid) << at << " " << tail;
        if (valid) { EXPECT_EQ(out, text) << at << " " << tail; }
      }
    }
  }
  for (std::size_t n : {0, 1, 63, 64, 65, 128, 200}) {
    const std::string ascii(n, 'q');
    std::string out(n, '\0');
    EXPECT_TRUE(copy_if_well_formed_utf8(out.data(), ascii)) << n;
    EXPECT_EQ(out, ascii) << n;
    EXPECT_EQ(valid_utf8_prefix(ascii), n);
  }
}

TEST(JsonBridge, NlohmannRoundTripKeepsOrderAndTypes) {
  const std::string text = R"({"z":1,"a":[-2,2.5,true,null,"s"],"m":{"k":18446744073709551615}})";
  auto v = parse_json(text);
  ASSERT_TRUE(v);
  nlohmann::ordered_json j = to_nlohmann(*v);
  EXPECT_EQ(j.dump(), text);
  EXPECT_EQ(to_json(from_nlohmann(j)), text);
}

// Each part of a broken sequence that could have been begun, and each byte that begins none,
// becomes one U+FFFD, as Python's and the WHATWG decoders count them.
TEST(RepairUtf8, OneReplacementPerMaximalBrokenPart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {std::string("\x00\xFF\x80\xC3\x28", 5), std::string("\x00", 1) + r + r + r + "("},
      {"a\xF0\x9F\x98", "a" + r},                        // a four-byte sequence cut at the end
      {"\xED\xA0\x80z", r + r + r + "z"},                // a surrogate's encoding
      {"\xE0\x80\xAF", r + r + r},                       // an overlong form
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"x\xF4\x90\x80\x80", "x" + r + r + r + r},        // past U+10FFFF
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(repair_utf8(in), out) << in;
}

}  // namespace
}  // namespace tessary::wire
