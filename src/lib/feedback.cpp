/*
 * Builds a prefilled report address and hands it to a browser opener. feedback_url checks kind,
 * length and page in that order, then encodes the title and body into the query; feedback_open
 * passes the finished address to the opener it was given. open_url_in_browser is such an opener,
 * built on spawn_detached. Failures come back as fixed sentences, and the functions share nothing
 * but constants.
 */
#include "lib/feedback.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <fmt/format.h>
#include <thread>

// POSIX leaves this declaration to the program; spawn_detached passes it on so the child inherits
// the environment, including the display settings a browser needs.
extern char** environ;

namespace tessary::feedback {

namespace {

constexpr char kRefused[] = "Feedback is too long or has an unsupported type.";
constexpr char kBadPage[] = "Feedback URL unavailable";
constexpr char kNoBrowser[] = "Could not open your browser. Retry opening feedback.";

constexpr std::array<std::string_view, 3> kKinds{"Bug report", "Feature request", "UX feedback"};
// Counted in code points, not bytes: 4000 three-byte characters, 12000 bytes, still pass.
constexpr size_t kMaxCharacters = 4000;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts once.
size_t count_characters(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `i` (well-formed UTF-8 assumed; a stray byte decodes as
// itself and is never white space beyond ASCII).
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is taken as one byte, which keeps the loop below
  // from reading past the end.
  if (c < 0x80 || i + len > s.size()) {
    len = 1;
    return c;
  }
  // The mask strips the length bits from the lead byte. For E3 80 80, len is 3 and the mask 0x0F,
  // leaving 3; two shifts by six give 0x3000, the ideographic space.
  char32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return v;
}

// The result is a view into `s`, so it lives only as long as that text. Text made only of white
// space gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!is_unicode_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes to the character's first byte, since decode_at must start
    // there.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// The fixed address must be an absolute https address with a host.
bool page_is_valid(std::string_view page) {
  constexpr std::string_view scheme = "https://";
  if (!page.starts_with(scheme)) return false;
  std::string_view rest = page.substr(scheme.size());
  size_t host_end = rest.find_first_of("/?#");
  if (host_end == 0 || rest.empty()) return false;
  // Parameters appended after a '#' would belong to the fragment and not reach the server.
  if (page.find('#') != std::string_view::npos) return false;
  for (unsigned char c : page)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case: every byte becomes a three-character %XX.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> feedback_url(std::string_view page, std::string_view kind, std::string_view description,
                                 std::string_view version) {
  if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end()) return fail(kRefused);
  // Measured before trimming, so blanks at the ends count towards the limit.
  if (count_characters(description) > kMaxCharacters) return fail(kRefused);
  if (!page_is_valid(page)) return fail(kBadPage);

  std::string title = fmt::format("[{}] ", kind);
  std::string body = fmt::format(
      "{}\n\nTessary: {}\nPlatform: linux\n\nSteps to reproduce:\n1. \n\nExpected behavior:\n\nActual behavior:\n",
      trim_unicode(description), version);
  std::string url(page);
  // A page that already has a query is extended with '&' instead of gaining a second '?'.
  url += page.find('?') == std::string_view::npos ? '?' : '&';
  // For "Bug report" the title "[Bug report] " is encoded as "%5BBug+report%5D+".
  url += "title=" + form_urlencode(title) + "&body=" + form_urlencode(body);
  return url;
}

Result<void> feedback_open(std::string_view kind, std::string_view description, std::string_view version,
                           const UrlOpener& open) {
  auto url = feedback_url(kFeedbackPageUrl, kind, description, version);
  if (!url) return fail(url.error());
  // An empty opener is tested first because calling one would throw; the opener's own error text
  // is replaced by the fixed sentence.
  if (!open || !open(*url)) return fail(kNoBrowser);
  return {};
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  // The pointers borrow from `argv`, which must stay unchanged until the spawn call returns; the
  // cast only satisfies the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number directly, so anything but zero means that no child was
  // started.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  // The child is not waited for; a background thread reaps it so no zombie is left behind.
  std::thread([pid] {
    int status = 0;
    // Retries only when a signal interrupts the wait. The exit status is dropped, so true from
    // this function means started, not succeeded.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

Result<void> open_url_in_browser(const std::string& url) {
  if (!spawn_detached({"xdg-open", url})) return fail(kNoBrowser);
  return {};
}

}  // namespace tessary::feedback
