/*
 * Turns a connection's input into what a Trino request needs: a catalog and schema, an https URL,
 * a checked CA bundle, an HTTP client and SQL text without its semicolon tokens.
 * validate_trino_settings runs the target, endpoint and bundle checks and adds those on transport
 * and credentials; the first check to fail supplies the message. The functions keep no state
 * between calls. Names accepted by parse_trino_target are later joined into SQL unescaped, so its
 * character rule must hold for a TrinoTarget passed to quoted_catalog_columns_sql.
 * load_trino_ca_bundle returns just a count, while build_trino_client takes the PEM text itself.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/http_client.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/warehouse/trino/trino.hpp"
#include "sources/warehouse/warehouse_frame.hpp"
#include "sql/token.hpp"
#include "wire/connection.hpp"

namespace tessary::engines::trino {

namespace {

constexpr size_t kMaxSettingsBytes = 4096;
constexpr size_t kMaxBundleBytes = 65536;
constexpr size_t kMaxBundleCertificates = 128;
constexpr std::string_view kHostHint =
    "Enter a coordinator hostname or IP address and a port, without a URL, path or embedded credentials.";
constexpr std::string_view kInvalidBundle = "The Trino CA certificate bundle is invalid.";
constexpr std::string_view kNotNormalized = "Trino SQL could not be normalized safely.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || is_digit(c); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Admits no quote, dot, space or semicolon: "_tmp-1" passes, "1tmp" and "a.b" do not. The empty
// test comes first because s[0] is read right after it.
bool name_ok(std::string_view s) {
  if (s.empty() || s.size() > 255 || !(is_letter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '-'; });
}

bool is_ip_literal(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; the parsed bytes are dropped
  // and only the return value counts.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool dns_name_ok(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; })) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Capitals fail here, as do labels that begin or end with a hyphen. A trailing dot, as in
    // "db.local.", leaves an empty last label and fails too.
    if (label.empty() || label.size() > 63 || !is_lower_alnum(label.front()) || !is_lower_alnum(label.back()) ||
        !std::all_of(label.begin(), label.end(), [](char c) { return is_lower_alnum(c) || c == '-'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<TrinoTarget> parse_trino_target(const wire::ConnectionInput& input) {
  // The size is bounded before the JSON is parsed, so an oversized setting costs no parsing.
  if (input.database.size() > kMaxSettingsBytes) return fail("Trino settings exceed 4 KiB.");
  auto v = wire::parse_json(input.database);
  const std::string hint = "Enter a Trino catalog and schema.";
  if (!v || !v->is_object() || v->members().size() != 2) return fail(hint);
  TrinoTarget t;
  bool catalog = false, schema = false;
  for (const auto& m : v->members()) {
    if (!m.value.is_string()) return fail(hint);
    if (m.key == "catalog") {
      t.catalog = m.value.as_string();
      catalog = true;
    } else if (m.key == "schema") {
      t.schema = m.value.as_string();
      schema = true;
    } else {
      return fail(hint);
    }
  }
  // The member count alone does not prove that both keys are there: two members named "catalog"
  // would make two and leave `schema` false.
  if (!catalog || !schema) return fail(hint);
  if (!name_ok(t.catalog) || !name_ok(t.schema)) {
    return fail(
        "Enter catalog/schema names within 255 characters, starting with a letter or underscore and using letters, "
        "numbers, underscores or hyphens.");
  }
  return t;
}

Result<std::string> trino_endpoint_url(const wire::ConnectionInput& input) {
  const bool literal = is_ip_literal(input.host);
  if ((!literal && !dns_name_ok(input.host)) || input.port == 0) return fail(std::string(kHostHint));
  const std::string host = input.host.find(':') != std::string::npos ? "[" + input.host + "]" : input.host;
  return "https://" + host + (input.port == 443 ? std::string() : ":" + std::to_string(input.port)) + "/";
}

// Returns the number of certificates, 1 to 128, or 0 when the field is absent, empty or only
// whitespace. Zero is therefore a success meaning that no bundle was given.
Result<size_t> load_trino_ca_bundle(const wire::ConnectionInput& input) {
  if (!input.ca_certificate) return size_t{0};
  const std::string& pem = *input.ca_certificate;
  if (pem.size() > kMaxBundleBytes) return fail("The Trino CA certificate bundle exceeds 64 KiB.");
  if (std::all_of(pem.begin(), pem.end(), is_space)) return size_t{0};
  // The BIO reads the string's own memory without copying it, so `pem` must stay unchanged until
  // BIO_free. The 64 KiB bound above keeps the cast to int exact.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail(std::string(kInvalidBundle));
  size_t count = 0;
  // OpenSSL's error queue belongs to the thread and may hold older entries; it is emptied so that
  // the error read after the loop comes from this bundle.
  ERR_clear_error();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    if (++count > kMaxBundleCertificates) break;
  }
  // The loop ends at the end of the text (no further start line) or at a block it cannot read.
  const unsigned long last = ERR_peek_last_error();
  // Leaving the loop at certificate 129 queues no end-of-text error, so that case counts as clean
  // here and gets its own message below.
  const bool clean_end = count > kMaxBundleCertificates ||
                         (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  BIO_free(bio);
  // Text with no certificate block also ends with "no start line", which is why a count of 0 is
  // refused separately.
  if (!clean_end || count == 0) return fail(std::string(kInvalidBundle));
  if (count > kMaxBundleCertificates) return fail("The Trino CA certificate bundle exceeds 128 certificates.");
  return count;
}

Result<void> validate_trino_settings(const wire::ConnectionInput& input) {
  if (auto t = parse_trino_target(input); !t) return fail(std::move(t.error()));
  if (auto u = trino_endpoint_url(input); !u) return fail(std::move(u.error()));
  if (input.source != wire::Source::kTrino || !input.tls || input.ssh || input.client_identity || input.managed_profile) {
    return fail(
        "This Trino preview requires verified HTTPS and explicit basic authentication, without SSH or other transport "
        "profiles.");
  }
  if (auto b = load_trino_ca_bundle(input); !b) return fail(std::move(b.error()));
  // Accepts visible ASCII only, so spaces, control characters and non-ASCII bytes fail. The user
  // name may hold no colon because basic authentication joins name and password with one and
  // splits at the first; the password may.
  auto printable = [](const std::string& s, bool colon) {
    return std::all_of(s.begin(), s.end(), [colon](char c) { return c >= 0x21 && c <= 0x7E && (colon || c != ':'); });
  };
  if (input.user.empty() || input.user.size() > 128 || !printable(input.user, false) || input.password.empty() ||
      input.password.size() > 8192 || !printable(input.password, true)) {
    return fail("Enter a username without whitespace/colon and a password without whitespace (up to 8 KiB).");
  }
  return {};
}

Result<std::shared_ptr<platform::HttpClient>> build_trino_client(std::string_view ca_bundle) {
  platform::HttpClientOptions options;
  // A redirect answer is handed back instead of being followed, so a request is not carried on to
  // an address the settings did not name.
  options.follow_redirects = false;
  options.fresh_connection_per_request = true;
  options.connect_timeout = std::chrono::seconds(15);
  options.request_timeout = std::chrono::seconds(120);
  options.user_agent = std::string(warehouse::kCloudUserAgent);
  options.extra_ca_pem = std::string(ca_bundle);
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return fail("Trino HTTPS transport could not be initialized.");
  return std::make_shared<platform::HttpClient>(std::move(*client));
}

Result<std::string> normalize_trino_sql(std::string_view sql, const TrinoTarget& target) {
  if (auto scope = query_analysis::check_catalog_schema_scope(sql, target.catalog, target.schema, wire::Source::kTrino);
      !scope) {
    return fail(std::move(scope.error()));
  }
  auto tokens = sql::tokenize(sql, sql::Dialect::Trino);
  if (!tokens) return fail(std::string(kNotNormalized));
  std::string out;
  out.reserve(sql.size());
  size_t copied = 0;
  for (const sql::Token& t : *tokens) {
    if (t.kind != sql::TokenKind::Semicolon) continue;
    const size_t at = t.start.offset;
    // Guards the copy below: offsets must rise, lie inside the text and point at a semicolon byte.
    // Otherwise `at - copied` could wrap around or the wrong byte be cut.
    if (at < copied || at >= sql.size() || sql[at] != ';') return fail(std::string(kNotNormalized));
    out.append(sql.substr(copied, at - copied));
    copied = at + 1;
  }
  // Adds the rest after the last cut. For "SELECT 1;" the semicolon is at 8, `copied` becomes 9,
  // and this appends an empty tail to "SELECT 1".
  out.append(sql.substr(copied));
  return out;
}

// The catalog appears both as a quoted identifier and as a string literal. The filters compare in
// lower case, so a schema typed as "Sales" also finds "sales".
std::string quoted_catalog_columns_sql(const TrinoTarget& target) {
  return "SELECT table_schema, table_name, column_name, data_type, is_nullable FROM \"" + target.catalog +
         "\".information_schema.columns WHERE lower(table_catalog)=lower('" + target.catalog +
         "') AND lower(table_schema)=lower('" + target.schema +
         "') ORDER BY table_schema, table_name, ordinal_position LIMIT 50001";
}

}  // namespace tessary::engines::trino
