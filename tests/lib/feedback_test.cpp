/*
 * Checks how a feedback address is built, refused and opened. feedback_url validates the kind, the
 * length and the page, then form-encodes a title and a body; feedback_open hands the result to an
 * opener callback, which the tests replace with lambdas so that no browser starts. spawn_detached
 * is tried on its own with real process starts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/feedback.hpp"

using namespace tessary::feedback;

namespace {

// One message serves both causes, an unknown kind and a description that is too long.
constexpr char kRefused[] = "Feedback is too long or has an unsupported type.";

// Reads one query parameter back out of a form-encoded address.
std::string param(const std::string& url, const std::string& name) {
  // The name is searched with its leading ? or & and its =, so the end of a longer parameter name
  // does not match.
  size_t at = url.find("?" + name + "=");
  if (at == std::string::npos) at = url.find("&" + name + "=");
  EXPECT_NE(at, std::string::npos) << name;
  // The 2 covers the delimiter and the equals sign: for `?title=` the value starts 5 + 2
  // characters on.
  size_t begin = at + name.size() + 2;
  size_t end = url.find('&', begin);
  std::string raw = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') out += ' ';
    else if (raw[i] == '%') {
      // Decodes one byte at a time, so `%5B` becomes `[` and the bytes of a UTF-8 character join
      // up again in the output. The loop's own step passes the percent sign, and the extra 2
      // passes the digits.
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += raw[i];
  }
  return out;
}

// Takes a string, not a char, because one character such as é is several bytes long.
std::string repeat(const std::string& piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

}  // namespace

TEST(Feedback, KindAndLengthChecks) {
  struct Case {
    std::string kind;
    std::string description;
    bool accepted;
  };
  // The limit of 4,000 counts characters, not bytes: the mixed case is 6,000 + 2,700 + 400 = 9,100
  // bytes long and is still accepted.
  const std::vector<Case> cases = {
      {"Bug report", "x", true},
      {"Feature request", "", true},
      {"UX feedback", repeat("a", 4000), true},
      {"Bug report", repeat("é", 3000) + repeat("漢", 900) + repeat("😀", 100), true},  // 4,000 characters
      {"bug report", "x", false},
      {"Bug report ", "x", false},
      {"", "x", false},
      {"Bug report", repeat("a", 4001), false},
      {"Bug report", " " + repeat("a", 3999) + " ", false},  // counted before trimming
      {"Bug report", repeat("😀", 4001), false},
  };
  for (const auto& c : cases) {
    auto url = feedback_url(kFeedbackPageUrl, c.kind, c.description, "1.0.9");
    if (c.accepted) {
      EXPECT_TRUE(url.has_value()) << c.kind << " / " << c.description.size();
    } else {
      ASSERT_FALSE(url.has_value()) << c.kind << " / " << c.description.size();
      EXPECT_EQ(url.error(), kRefused);
    }
  }
}

TEST(Feedback, AddressCarriesTitleAndBodyFormEncoded) {
  auto url = feedback_url("https://example.test/new", "Bug report", "  crash on save  ", "1.0.9");
  ASSERT_TRUE(url.has_value());
  // The spaces around the description are trimmed, but the title keeps the one after its bracket,
  // seen as the + before &body.
  EXPECT_EQ(*url,
            "https://example.test/new?title=%5BBug+report%5D+&body=crash+on+save%0A%0ATessary%3A+1.0.9%0A"
            "Platform%3A+linux%0A%0ASteps+to+reproduce%3A%0A1.+%0A%0AExpected+behavior%3A%0A%0AActual+"
            "behavior%3A%0A");

  // With an empty description the body begins directly with the two line breaks that normally
  // follow it.
  auto ux = feedback_url(kFeedbackPageUrl, "UX feedback", "", "1.0.9");
  ASSERT_TRUE(ux.has_value());
  EXPECT_EQ(param(*ux, "title"), "[UX feedback] ");
  EXPECT_EQ(param(*ux, "body"),
            "\n\nTessary: 1.0.9\nPlatform: linux\n\nSteps to reproduce:\n1. \n\nExpected behavior:\n\nActual "
            "behavior:\n");

  // Reserved bytes and Unicode white space at the ends.
  auto odd = feedback_url(kFeedbackPageUrl, "Feature request", "\u00a0\u3000a&b=c+d/é?\t\n", "1.0.9");
  ASSERT_TRUE(odd.has_value());
  // The no-break and ideographic spaces in front and the tab and line break at the end are gone,
  // so the encoded text sits right between `body=` and the two line breaks.
  EXPECT_NE(odd->find("body=a%26b%3Dc%2Bd%2F%C3%A9%3F%0A%0A"), std::string::npos) << *odd;

  // Form encoding differs from plain percent-encoding: a space becomes + and the tilde is escaped,
  // while * - . _ stay as they are.
  EXPECT_EQ(form_urlencode("a b*-._~!"), "a+b*-._%7E%21");
}

TEST(Feedback, OpensTheAddressAndReportsABrowserThatCannotStart) {
  std::vector<std::string> opened;
  auto ok = feedback_open("Bug report", "it broke", "1.0.9", [&](const std::string& url) -> tessary::Result<void> {
    opened.push_back(url);
    return {};
  });
  EXPECT_TRUE(ok.has_value());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with(std::string(kFeedbackPageUrl) + "?title=%5BBug+report%5D+&body=it+broke%0A"));

  auto refused = feedback_open("Bug", "x", "1.0.9", [&](const std::string& url) -> tessary::Result<void> {
    opened.push_back(url);
    return {};
  });
  EXPECT_EQ(refused.error(), kRefused);
  // Still one entry: a refused kind never reaches the opener.
  EXPECT_EQ(opened.size(), 1u);

  auto no_browser = feedback_open("Bug report", "x", "1.0.9",
                                  [](const std::string&) -> tessary::Result<void> { return tessary::fail("spawn"); });
  // The opener's own error text, "spawn", is replaced by a message meant for the user.
  EXPECT_EQ(no_browser.error(), "Could not open your browser. Retry opening feedback.");

  // The page must be an https address with a host and no space in it; anything else gives the
  // "unavailable" error, even with a valid kind and description.
  for (const char* page : {"", "not a url", "https://", "https:// spaced.test/new", "http://plain.test/new"}) {
    auto bad = feedback_url(page, "Bug report", "x", "1.0.9");
    ASSERT_FALSE(bad.has_value()) << page;
    EXPECT_EQ(bad.error(), "Feedback URL unavailable") << page;
  }
}

TEST(Feedback, SpawnsWithAnArgumentVector) {
  // As one element of the vector, the semicolon is just part of an argument to `true`.
  EXPECT_TRUE(spawn_detached({"true", "https://example.test/?a=1;touch /tmp/never"}));
  // A program that cannot be started has to be reported to the caller, although the process is
  // detached. An empty vector names no program and fails too.
  EXPECT_FALSE(spawn_detached({"/nonexistent/tessary-opener", "x"}));
  EXPECT_FALSE(spawn_detached({}));
}
