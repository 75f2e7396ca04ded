/*
 * Checks how a requested path becomes a served asset: the key, percent decoding, content type and
 * policy helpers are tested on their own first, then together through serve_asset. TestTable
 * compresses a handful of strings into an in-memory table of the same form as the generated one,
 * so lookups can be tested without real frontend files. The last test walks the table from
 * embedded_assets instead and recomputes its script hashes from the stored files.
 */
#include "platform/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include "lib/app_config.hpp"
#include "lib/embedded_assets.hpp"

namespace tessary::lib {
namespace {

using namespace tessary::platform;

// The size variable goes into the encoder as the capacity of out and comes back as the number of
// bytes written. The final resize depends on that: without it the stored entry would carry
// trailing zero bytes after the Brotli stream.
std::string compress(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Builds the quoted form a content security policy expects. The 32 digest bytes become 44 base64
// characters including padding, and EVP_EncodeBlock adds a terminating zero, so 45 of the 64 bytes
// in b64 are used. The returned length leaves that zero out.
std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  const int len = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(len)) + "'";
}

using Files = std::map<std::string, std::string>;

// A small table built in the test; `raw` entries are stored as given (not compressed).
class TestTable {
 public:
  // The steps depend on each other: all entries are added, then sorted, and only then handed to
  // table_. A key given in both files and raw would end up as two entries, since nothing merges
  // them.
  explicit TestTable(const Files& files, const Files& raw = {}) {
    for (const auto& [key, data] : files) add(key, compress(data));
    for (const auto& [key, data] : raw) add(key, data);
    // Puts the entries in ascending path order, the order the generated table is held to as well.
    std::sort(entries_.begin(), entries_.end(),
              [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
    table_.entries = entries_;
    table_.page_hashes = pages_;
  }
  // Entries point at strings owned by this object, so a copied table would still refer to the
  // strings of the first one. Deleting the copy constructor also leaves the class without an
  // implicit move.
  TestTable(const TestTable&) = delete;
  const AssetTable& table() const { return table_; }
  AssetTable& table() { return table_; }

 private:
  void add(const std::string& key, std::string stored) {
    const auto& k = keys_.emplace_back(key);
    const auto& d = data_.emplace_back(std::move(stored));
    entries_.push_back(
        {k, {reinterpret_cast<const unsigned char*>(d.data()), d.size()}});
  }
  // A deque keeps its elements in place when more are appended at the end, so the pointers taken
  // in add stay valid. In a vector, growth would move the strings, and short ones keep their
  // characters inside the string object itself.
  std::deque<std::string> keys_, data_;
  std::vector<AssetEntry> entries_;
  // One page record without hashes of its own, so policies for the index page stay unchanged
  // unless a test puts other hashes into the table.
  std::array<PageHashes, 1> pages_{{{"/index.html", {}}}};
  AssetTable table_;
};

const std::string kPage = "<!doctype html>\n<html><body>page</body></html>\n";

// Both kinds of slash separate segments, empty and "." segments are dropped, and the key gets one
// leading slash: "a//b/./c" becomes "/a/b/c". A ".." segment is kept as text and never resolved,
// so such a key only matches an entry spelled the same way.
TEST(AssetKey, NormalisesSeparatorsAndKeepsDotDot) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "/index.html"},   {"/index.html", "/index.html"},
      {"\\index.html", "/index.html"}, {"a//b/./c", "/a/b/c"},
      {"a\\b/c.js", "/a/b/c.js"},      {"/a/../index.html", "/a/../index.html"},
      {"", "/"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key(path), key) << path;
}

TEST(PercentDecode, DecodesAndReplacesInvalidUtf8) {
  // The expected text for "a%E2%82b" is split in two literals because a hex escape takes in every
  // hex digit that follows, and b is one. Incomplete or non-hex escapes such as "%zz%4" stay as
  // they are.
  const std::pair<std::string, std::string> cases[] = {
      {"/assets%2Fmain.js", "/assets/main.js"},
      {"%61b%63", "abc"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%E2%82b", "a\xEF\xBF\xBD" "b"},              // truncated sequence: one replacement
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong form: each byte replaced
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

// Recognised bytes win over the extension, so a .txt file that starts with blanks and <HTML> is
// text/html and a PNG named .bin is image/png. The .svg extension is the exception: it keeps
// image/svg+xml even when the bytes are an HTML page.
TEST(ContentType, SniffsBytesThenUsesTheExtension) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const struct {
    std::string key, bytes, type;
  } cases[] = {
      {"/index.html", kPage, "text/html"},
      {"/notes.txt", "  <HTML>\n<body></body></html>", "text/html"},
      {"/assets/a.js", "export const a = 1;", "text/javascript"},
      {"/assets/a.css", "body{}", "text/css"},
      {"/logo.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"/logo.svg", kPage, "image/svg+xml"},
      {"/assets/p.png", png, "image/png"},
      {"/assets/p.bin", png, "image/png"},
      {"/assets/f.woff2", "wOF2\x00\x01", "application/font-woff"},
      {"/licenses/OFL.txt", "Copyright", "text/plain"},
      {"/data.unknown", "??", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_of(c.key, c.bytes), c.type) << c.key;
}

// Each hash goes to the directive of its kind and keeps its order in the list, so A and B end up
// side by side although S stands between them in the array.
TEST(PolicyWithHashes, AppendsScriptAndStyleHashesBehindTheirSources) {
  const std::array<HashEntry, 3> hashes{{{HashKind::kScript, "'sha256-A'"},
                                         {HashKind::kStyle, "'sha256-S'"},
                                         {HashKind::kScript, "'sha256-B'"}}};
  EXPECT_EQ(policy_with_hashes(config::kSecurityPolicy, hashes),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; "
            "style-src 'self' 'unsafe-inline' 'sha256-S'; font-src 'self' data:; "
            "img-src 'self' asset: data:; connect-src ipc:");
  // Extra spaces and empty directives vanish when the policy is put together again, and without
  // hashes no directive is added.
  EXPECT_EQ(policy_with_hashes(" default-src  'self' ;;", {}), "default-src 'self'");
  // A directive the policy lacks is added at the end, holding only the hashes.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", hashes),
            "default-src 'self'; script-src 'sha256-A' 'sha256-B'; style-src 'sha256-S'");
}

TEST(ServeAsset, LooksUpWithFallbacksInOrder) {
  // The raw entry is stored uncompressed on purpose, so reading it as Brotli fails.
  TestTable t({{"/index.html", kPage},
               {"/docs.html", "<!doctype html><p>docs</p>"},
               {"/guide/index.html", "<!doctype html><p>guide</p>"},
               {"/assets/index-CGOZfymn.js", "console.log(1);"},
               {"/assets/a b.css", "p{}"},
               {"/tessary.svg", "<svg/>"}},
              {{"/broken.html", "not a brotli stream"}});
  // For "/guide" the candidates are /guide, /guide.html and /guide/index.html, where the third one
  // hits; anything still unmatched gets /index.html. "/a/../docs.html" also ends there, because
  // its ".." is not resolved to /docs.html.
  const struct {
    std::string path, key, type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/assets/index-CGOZfymn.js", "/assets/index-CGOZfymn.js", "text/javascript"},
      {"/assets/index-CGOZfymn.js/", "/assets/index-CGOZfymn.js", "text/javascript"},
      {"/assets%2Findex-CGOZfymn.js", "/assets/index-CGOZfymn.js", "text/javascript"},
      {"/%61ssets/index-CGOZfymn%2Ejs", "/assets/index-CGOZfymn.js", "text/javascript"},
      {"/assets/a%20b.css", "/assets/a b.css", "text/css"},
      {"\\tessary.svg", "/tessary.svg", "image/svg+xml"},
      {"/docs", "/docs.html", "text/html"},
      {"/docs/", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/connections", "/index.html", "text/html"},
      {"/assets/missing.js", "/index.html", "text/html"},
      {"/a/../docs.html", "/index.html", "text/html"},
      {"/broken", "/index.html", "text/html"},  // data that does not decompress counts as absent
      {"/%FF", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(t.table(), c.path, config::kSecurityPolicy);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    // Only HTML pages carry a policy; scripts, styles and images are served without one.
    EXPECT_EQ(served->policy.has_value(), c.key.ends_with(".html")) << c.path;
  }
  std::vector<std::string> lines;
  // One line is reported per miss, naming the failed candidate and the next one, both without the
  // leading slash.
  serve_asset(t.table(), "/settings", std::nullopt,
              [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "asset `settings` not found; fallback to settings.html",
                       "asset `settings.html` not found; fallback to settings/index.html",
                       "asset `settings/index.html` not found; fallback to index.html"}));

  auto page = serve_asset(t.table(), "/", config::kSecurityPolicy);
  EXPECT_EQ(page->bytes, kPage);
  EXPECT_EQ(*page->policy, config::kSecurityPolicy);  // no hashes in this table, no nonce
  EXPECT_FALSE(serve_asset(t.table(), "/", std::nullopt)->policy.has_value());
}

TEST(ServeAsset, FailsOnlyWithoutTheIndexPage) {
  TestTable t(Files{{"/assets/a.js", "1"}});
  EXPECT_TRUE(serve_asset(t.table(), "/assets/a.js", std::nullopt));
  // The error names the decoded path with its trailing slash removed, not the text that was
  // requested.
  auto missing = serve_asset(t.table(), "/settings%20page/", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: /settings page");
}

TEST(ServeAsset, PageGetsGlobalThenOwnHashesAndInvalidUtf8Replaced) {
  TestTable t(Files{{"/index.html", "<!doctype html>\xFF"}, {"/other.html", "<!doctype html>"}});
  const std::array<HashEntry, 1> global{{{HashKind::kScript, "'sha256-G'"}}};
  const std::array<HashEntry, 1> own{{{HashKind::kStyle, "'sha256-P'"}}};
  const std::array<PageHashes, 1> pages{{{"/index.html", own}}};
  t.table().script_hashes = global;
  t.table().page_hashes = pages;
  auto page = serve_asset(t.table(), "/", "script-src 'self'; style-src 'self'");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes, "<!doctype html>\xEF\xBF\xBD");
  EXPECT_EQ(*page->policy, "script-src 'self' 'sha256-G'; style-src 'self' 'sha256-P'");
  // The style hash belongs to /index.html alone, so /other.html gets just the global script hash
  // and no style-src directive.
  auto other = serve_asset(t.table(), "/other", "script-src 'self'");
  EXPECT_EQ(*other->policy, "script-src 'self' 'sha256-G'");
}

// The table the build generated from the frontend folder: whatever its files, its form holds.
TEST(EmbeddedAssets, TableMatchesItsFiles) {
  const AssetTable& table = embedded_assets();
  ASSERT_FALSE(table.entries.empty());
  std::vector<std::string> script_hashes;
  for (size_t i = 0; i < table.entries.size(); ++i) {
    const auto& entry = table.entries[i];
    // Strictly ascending paths also rule out duplicates.
    if (i > 0) {
      EXPECT_LT(table.entries[i - 1].path, entry.path);
    }
    EXPECT_TRUE(entry.path.starts_with("/")) << entry.path;
    auto bytes = table.get(entry.path);
    ASSERT_TRUE(bytes) << entry.path;
    if (entry.path.ends_with(".js")) script_hashes.push_back(sha256_source(*bytes));
  }
  // The hashes were gathered in path order while the table lists them sorted by their text, so
  // they are sorted before the comparison by index.
  std::sort(script_hashes.begin(), script_hashes.end());
  ASSERT_EQ(table.script_hashes.size(), script_hashes.size());
  for (size_t i = 0; i < script_hashes.size(); ++i) {
    EXPECT_EQ(table.script_hashes[i].kind, HashKind::kScript);
    EXPECT_EQ(table.script_hashes[i].source, script_hashes[i]);
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    EXPECT_EQ(table.script_hashes[i].source.size(), 53u);
  }
  ASSERT_EQ(table.page_hashes.size(), 1u);
  EXPECT_EQ(table.page_hashes[0].page, "/index.html");
  EXPECT_TRUE(table.page_hashes[0].hashes.empty());

  auto page = serve_asset(table, "/", config::kSecurityPolicy);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->content_type, "text/html");
  std::string script_src = "script-src 'self'";
  for (const auto& hash : script_hashes) script_src += " " + hash;
  EXPECT_NE(page->policy->find(script_src + ";"), std::string::npos) << *page->policy;
  EXPECT_EQ(page->policy->find("nonce"), std::string::npos);
  // The semicolon right after 'unsafe-inline' shows that no hash follows. Browsers ignore
  // 'unsafe-inline' once a hash or nonce stands in the same directive, so one added here would
  // block inline styles.
  EXPECT_NE(page->policy->find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

}  // namespace
}  // namespace tessary::lib
