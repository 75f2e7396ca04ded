/*
 * Sends single requests to the coordinator and turns each answer into a checked page or an error
 * that also tells whether the statement may have been accepted. Submitting and fetching share one
 * path: headers are built, status and reply headers judged, then the body is parsed and its shape
 * checked before its members are used. A continuation URI is compared with the connection's base
 * and the query ID before it enters the cursor, whose mutex guards that update. Cells are decoded
 * from their raw JSON text, so digits stay as received. Following the pages is left to the caller.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/http_client.hpp"
#include "sources/warehouse/trino/trino.hpp"
#include "sources/warehouse/warehouse_frame.hpp"

namespace tessary::engines::trino {

namespace {

using namespace warehouse;

constexpr std::string_view kLabel = "Trino";
constexpr std::string_view kInvalid = "Trino returned an invalid or incomplete direct-protocol response.";
constexpr std::string_view kBadQueryId = "Trino did not return a valid query ID.";
constexpr std::string_view kUnsafe = "Trino returned an unsafe continuation URI.";
constexpr std::string_view kOrigin =
    "Trino continuation must stay on the selected coordinator origin without credentials, query or fragment.";
constexpr std::string_view kRoute = "Trino continuation is outside the supported query cursor route.";

// Every started group of 3 bytes becomes 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and so
// needs no extra room.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Accepts 1 to 128 lower-case letters, digits and underscores. The ID is later compared with one
// path segment of the continuation URI and quoted in sentences, so slashes, dots and blanks must
// not get in: "q_17" passes, "q/17" does not.
bool query_id_ok(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Header names are case-insensitive, so the copy is lowered first: "X-Trino-Set-Catalog" becomes
// "x-trino-set-catalog" and matches the first prefix. The prefixes cover whole families of
// headers, the three names below are matched exactly.
bool header_refused(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view p : {"x-trino-set-", "x-trino-clear-", "x-trino-added-", "x-trino-deallocated-"}) {
    if (name.starts_with(p)) return true;
  }
  return name == "x-trino-query-data-encoding" || name == "x-trino-reset-authorization-user" ||
         name == "x-trino-started-transaction-id";
}

struct TrinoReply {
  long status = 0;
  std::string body;
};

// The flag in the returned error drives what the user is told: false means the statement is known
// not to run, true means it may be running. Each new failure path has to choose one, and true is
// the choice when in doubt.
std::expected<TrinoReply, TrinoCallError> send_trino_request(const TrinoConnection& connection, std::string_view method,
                                                             const std::string& url, std::optional<std::string_view> body,
                                                             const runtime::CancelWatcher* abort) {
  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  request.headers.emplace_back("Authorization", "Basic " + base64(connection.user + ":" + connection.password));
  request.headers.emplace_back("X-Trino-User", connection.user);
  // Only the submission passes a body, so catalog, schema, time zone and capabilities go out with
  // the statement and not with page or cancel requests.
  if (body) {
    request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    request.headers.emplace_back("X-Trino-Catalog", connection.target.catalog);
    request.headers.emplace_back("X-Trino-Schema", connection.target.schema);
    request.headers.emplace_back("X-Trino-Source", "Tessary");
    request.headers.emplace_back("X-Trino-Time-Zone", "UTC");
    // Tells the coordinator that date-time types with a precision, such as timestamp(6), are
    // understood; decode_trino_value cuts the precision off before it compares type names.
    request.headers.emplace_back("X-Trino-Client-Capabilities", "PARAMETRIC_DATETIME");
    request.body = std::string(*body);
  }
  auto reply = cloud_exchange(*connection.client, request, abort);
  if (!reply) {
    constexpr std::string_view kTransport = "Trino HTTPS request was interrupted. Check the coordinator, TLS trust and connectivity.";
    // A refused handshake sent nothing, so the statement's acceptance is known: it was not sent.
    if (reply.error() == ExchangeFailure::kUntrusted) return std::unexpected(TrinoCallError{std::string(kTransport), false});
    // The exchange may have broken off after the statement had left, so acceptance counts as
    // unknown here.
    if (reply.error() == ExchangeFailure::kUnreached || reply.error() == ExchangeFailure::kCancelled) {
      return std::unexpected(TrinoCallError{std::string(kTransport), true});
    }
    return std::unexpected(TrinoCallError{body_failure_sentence(kLabel, reply.error()), true});
  }
  const bool refused = std::any_of(reply->headers.begin(), reply->headers.end(),
                                   [](const auto& h) { return header_refused(h.first); });
  // Both success codes pass here because one path serves all methods: read_page later refuses a
  // 204, which carries no page, while send_trino_delete ignores the reply altogether.
  if (reply->status == 200 || reply->status == 204) {
    if (refused) {
      return std::unexpected(
          TrinoCallError{"Trino returned unsupported session, transaction or spooling headers; they were not applied.", true});
    }
    return TrinoReply{reply->status, std::move(reply->body)};
  }
  const auto status = static_cast<uint16_t>(reply->status);
  // A 4xx answer is a definite refusal, anything else is not: 401 and 429 give false, 503 gives
  // true, and so does 302, since redirects are not followed.
  return std::unexpected(TrinoCallError{trino_http_error_message(status), !(status >= 400 && status <= 499)});
}

// Takes null and non-objects without failing, so the shape check can ask for a member of an array
// item before it knows what the item is.
const wire::Value* member(const wire::Value* v, std::string_view key) {
  return v && v->is_object() ? v->find(key) : nullptr;
}

// The members the read uses, with their types; other members are ignored.
bool page_shape_ok(const wire::Value& doc) {
  if (!doc.is_object()) return false;
  // Later code calls as_string() and items() on these members without testing them again. A member
  // that is newly read elsewhere needs its type checked here first.
  const wire::Value* id = doc.find("id");
  if (!id || !id->is_string()) return false;
  if (const wire::Value* v = doc.find("nextUri"); v && !v->is_string()) return false;
  if (const wire::Value* v = doc.find("columns")) {
    if (!v->is_array()) return false;
    for (const wire::Value& c : v->items()) {
      const wire::Value* name = member(&c, "name");
      const wire::Value* type = member(&c, "type");
      if (!name || !name->is_string() || !type || !type->is_string()) return false;
    }
  }
  if (const wire::Value* v = doc.find("data")) {
    if (!v->is_array()) return false;
    for (const wire::Value& row : v->items()) {
      if (!row.is_array()) return false;
    }
  }
  if (const wire::Value* v = doc.find("error")) {
    if (!v->is_object()) return false;
    if (const wire::Value* n = v->find("errorName"); n && !n->is_string()) return false;
  }
  if (const wire::Value* v = doc.find("warnings"); v && !v->is_array()) return false;
  if (const wire::Value* v = doc.find("updateType"); v && !v->is_string()) return false;
  // A count classified as a float makes the page malformed. A well-formed one passes here but
  // still ends the read in read_trino_pages, which accepts no update output.
  if (const wire::Value* v = doc.find("updateCount")) {
    if (!v->is_number() || wire::classify_number(v->number_text()).kind == wire::NumberInfo::kFloat) return false;
  }
  return true;
}

// Each failure is marked as acceptance unknown: a success status has already come back, so the
// query may be running although its page cannot be used.
PageAnswer read_page(TrinoReply reply) {
  if (reply.status != 200) return std::unexpected(TrinoCallError{std::string(kInvalid), true});
  auto doc = wire::parse_json(reply.body);
  if (!doc || !page_shape_ok(*doc)) return std::unexpected(TrinoCallError{std::string(kInvalid), true});
  Page page;
  page.id = doc->find("id")->as_string();
  if (!query_id_ok(page.id)) return std::unexpected(TrinoCallError{std::string(kBadQueryId), true});
  // Document and body move into the page together. The read cuts cells out of the body at offsets
  // kept in the document, so the body must stay byte for byte what was parsed.
  page.doc = std::move(*doc);
  page.body = std::move(reply.body);
  return page;
}

// An absolute URL split into its parts; the path with its dot segments removed.
struct ParsedUrl {
  // The host is in lower case and keeps the brackets of an IPv6 address. The port stays empty when
  // the URL names none; effective_port then supplies the default.
  std::string scheme, host;
  std::optional<uint32_t> port;
  bool userinfo = false, query = false, fragment = false;
  std::string path;
};

// Resolves "." and ".." as a URL parser would: "/v1/a/../b/." keeps v1, drops a, keeps b and ends
// in a dot segment, which gives "/v1/b/". A ".." at the root removes nothing. Empty segments are
// kept, so "/a//b" stays as it is.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 1;  // after the leading '/'
  bool trailing = false;
  // The comparison includes the end so that a closing slash yields one last empty segment: "/a/"
  // gives "a" and "", which join back to "/a/".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    trailing = false;
    if (seg == ".") {
      trailing = true;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string joined;
  for (std::string_view s : out) joined += "/" + std::string(s);
  if (trailing || joined.empty()) joined += "/";
  return joined;
}

// Gives nothing for text without a scheme, without a host or with a bad port. User info, query and
// fragment are only flagged, and percent escapes are not decoded; refusing them is up to the
// caller.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ParsedUrl u;
  u.scheme = std::string(text.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(u.scheme[0])) ||
      !std::all_of(u.scheme.begin(), u.scheme.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = text.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port_text;
  // An IPv6 address contains colons itself, so its port can only be looked for after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    const size_t c = authority.find(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
  }
  if (u.host.empty()) return std::nullopt;
  for (char& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port_text.empty()) {
    uint32_t p = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    // The number must use up the whole text and fit a port: "80x" stops before the end and 65536
    // is too large, so both make the URL invalid.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || p > 65535) return std::nullopt;
    u.port = p;
  }
  const size_t q = rest.find_first_of("?#");
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) {
    const size_t hash = rest.find('#');
    u.fragment = hash != std::string_view::npos;
    // A '?' behind the '#' belongs to the fragment: "/a#b?c" has a fragment and no query.
    u.query = rest.find('?') != std::string_view::npos && (hash == std::string_view::npos || rest.find('?') < hash);
  }
  u.path = raw_path.empty() ? std::string("/") : remove_dot_segments(raw_path);
  return u;
}

uint32_t effective_port(const ParsedUrl& u) {
  if (u.port) return *u.port;
  return u.scheme == "https" ? 443 : u.scheme == "http" ? 80 : 0;
}

// The length must lie between 1 and `max`; an empty segment, as a doubled or closing slash
// produces, is refused.
bool segment_chars(std::string_view s, size_t max, bool digits_only) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [digits_only](char c) {
    if (digits_only) return c >= '0' && c <= '9';
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

}  // namespace

// The sentence depends on the status alone; nothing the coordinator wrote in its body is repeated
// to the user.
std::string trino_http_error_message(uint16_t status) {
  switch (status) {
    case 401:
      return "Trino rejected these credentials. Check the username and saved password.";
    case 403:
      return "Trino denied access. Check coordinator authentication and catalog/schema/table permissions.";
    case 404:
      return "Trino coordinator or query cursor was not found. This does not confirm cancellation.";
    case 429:
      return "Trino is limiting requests. Wait before retrying; no automatic retry was sent.";
    default:
      return "Trino could not complete this request. Check the coordinator and network; no automatic retry was sent.";
  }
}

PageAnswer submit_trino_statement(const TrinoConnection& connection, std::string_view sql,
                                  const runtime::CancelWatcher* abort) {
  // The base already ends in a slash, hence the path without one. Handing over the SQL as the body
  // is what makes the request carry the submission headers.
  auto reply = send_trino_request(connection, "POST", connection.base + "v1/statement", sql, abort);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_page(std::move(*reply));
}

// The request carries the credentials to whatever URL it is given, so callers must pass only one
// that validate_trino_next_uri has returned.
PageAnswer fetch_trino_page(const TrinoConnection& connection, const std::string& url,
                            const runtime::CancelWatcher* abort) {
  auto reply = send_trino_request(connection, "GET", url, std::nullopt, abort);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_page(std::move(*reply));
}

// Whether the query ended is learned from the page fetched afterwards, so a failed DELETE needs no
// handling of its own.
void send_trino_delete(const TrinoConnection& connection, const std::string& url, const runtime::CancelWatcher* abort) {
  (void)send_trino_request(connection, "DELETE", url, std::nullopt, abort);
}

Result<std::string> validate_trino_next_uri(std::string_view base, std::string_view text, std::string_view query_id) {
  if (text.size() > 2048) return fail(std::string(kUnsafe));
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The parser does not decode escapes, so a '%' could hide a slash or a dot from the segment
    // check, and some URL readers take a backslash for a slash. Values below 0x21 cover blanks and
    // control characters.
    if (c == '\\' || c == '%' || c < 0x21 || c == 0x7F) return fail(std::string(kUnsafe));
  }
  auto u = parse_absolute_url(text);
  if (!u) return fail("Trino returned an invalid continuation URI.");
  auto b = parse_absolute_url(base);
  if (!b || u->scheme != b->scheme || u->host != b->host || effective_port(*u) != effective_port(*b)) {
    return fail(std::string(kOrigin));
  }
  // The flags are set by the separators themselves, so even a bare '?' or '#' at the end is
  // refused.
  if (u->userinfo || u->query || u->fragment) return fail(std::string(kOrigin));
  std::vector<std::string_view> segments;
  std::string_view path = std::string_view(u->path).substr(1);
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Exactly six segments are allowed, and the fourth binds the URI to this query: a page cannot
  // lead the read over to another query's results.
  bool route = segments.size() == 6 && segments[0] == "v1" && segments[1] == "statement" &&
               (segments[2] == "queued" || segments[2] == "executing") && segments[3] == query_id &&
               segment_chars(segments[4], 256, false) && segment_chars(segments[5], 20, true);
  if (route) {
    // Twenty digits may still exceed 64 bits: 18446744073709551615 fits, 99999999999999999999 does
    // not, so the conversion has the last word.
    uint64_t token = 0;
    auto [p, ec] = std::from_chars(segments[5].data(), segments[5].data() + segments[5].size(), token);
    route = ec == std::errc() && p == segments[5].data() + segments[5].size();
  }
  if (!route) return fail(std::string(kRoute));
  const size_t scheme_end = text.find("://");
  const size_t slash = scheme_end == std::string_view::npos ? std::string_view::npos : text.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return fail(std::string(kInvalid));
  // The route was checked on the resolved path, but the raw text is what gets requested.
  // "/v1/x/../statement/queued/q1/ab/7" resolves to a valid route and is refused here because the
  // two differ. Query and fragment are already excluded, so the rest of the text is the path
  // alone.
  if (text.substr(slash) != u->path) return fail("Trino returned a normalized or traversing continuation path.");
  return std::string(text);
}

// Takes the cursor's lock itself, so a caller must not hold it. On failure the cursor keeps its
// previous URI, which a following cancellation can still use. Accepting the same page twice leaves
// the same state, as happens with the first page of a read.
Result<void> accept_trino_page(const Page& page, std::string_view base, TrinoCursor& cursor) {
  std::lock_guard lock(cursor.mu);
  if (page.id != cursor.query_id) return fail("Trino query identity changed between pages.");
  const wire::Value* next = page.doc.find("nextUri");
  // A page without a continuation is the protocol's sign that the query has ended, whether with
  // success or with an error.
  if (!next) {
    cursor.next_uri.reset();
    cursor.finished = true;
    return {};
  }
  auto url = validate_trino_next_uri(base, next->as_string(), cursor.query_id);
  if (!url) return fail(std::move(url.error()));
  cursor.next_uri = std::move(*url);
  cursor.finished = false;
  return {};
}

// The test of the first character refuses leading blanks and a plus sign; trailing blanks are cut
// before parsing. "-1.50 " passes, " 1" and "+1" do not, and a lone "-" fails in the parser.
bool is_json_number_text(std::string_view text) {
  if (text.empty() || text.size() > 1024 || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  auto v = wire::parse_json(text);
  return v && v->is_number();
}

// Takes the cell exactly as it stands in the body and returns its text, or an empty optional for
// null. A decimal sent as "12.50" in quotes with the type decimal(10,2) is unquoted, checked as a
// number and returned as 12.50, with its last zero.
Result<std::optional<std::string>> decode_trino_value(std::string_view raw, std::string_view type) {
  if (raw == "null") return std::optional<std::string>();
  std::string base;
  // Only the name before the parenthesis decides: "DECIMAL(10,2)" becomes "decimal",
  // "array(integer)" becomes "array", and "timestamp(3) with time zone" becomes "timestamp".
  for (char c : type.substr(0, type.find('('))) base += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!base.empty() && (base.back() == ' ' || base.back() == '\t' || base.back() == '\n' || base.back() == '\r')) base.pop_back();
  while (!base.empty() && (base.front() == ' ' || base.front() == '\t' || base.front() == '\n' || base.front() == '\r')) base.erase(0, 1);
  const bool quoted = !raw.empty() && raw.front() == '"';
  std::string decoded;
  if (quoted) {
    auto v = wire::parse_json(raw);
    if (!v || !v->is_string()) return fail(std::string(kInvalid));
    decoded = std::move(v->as_string());
  }
  // Decimal and floating-point cells may arrive quoted or bare, so their checks use this view;
  // integers and booleans look at the raw text because they must be bare.
  const std::string_view text = quoted ? std::string_view(decoded) : raw;
  struct IntegerType {
    std::string_view name;
    int bits;
  };
  for (IntegerType t : {IntegerType{"tinyint", 8}, {"smallint", 16}, {"integer", 32}, {"int", 32}, {"bigint", 64}}) {
    if (base != t.name) continue;
    int64_t v = 0;
    // The test for an empty cell comes first because the following ones read raw[0]. The last
    // comparison refuses a sign without digits.
    const bool digits = !quoted && !raw.empty() &&
                        std::all_of(raw.begin() + (raw[0] == '-' || raw[0] == '+' ? 1 : 0), raw.end(),
                                    [](char c) { return c >= '0' && c <= '9'; }) &&
                        raw.size() > (raw[0] == '-' || raw[0] == '+' ? 1u : 0u);
    std::string_view number = !raw.empty() && raw[0] == '+' ? raw.substr(1) : raw;
    auto [p, ec] = digits ? std::from_chars(number.data(), number.data() + number.size(), v)
                          : std::from_chars_result{number.data(), std::errc::invalid_argument};
    // A tinyint has 8 bits, so its limits are (1 << 7) - 1 = 127 and -128, and 128 is refused. For
    // 64 bits the named limits are used because the same formula would overflow int64_t.
    const int64_t max = t.bits == 64 ? INT64_MAX : (int64_t{1} << (t.bits - 1)) - 1;
    const int64_t min = t.bits == 64 ? INT64_MIN : -(int64_t{1} << (t.bits - 1));
    if (!digits || ec != std::errc() || p != number.data() + number.size() || v > max || v < min) {
      return fail("Trino returned an invalid exact integer value.");
    }
    return std::optional<std::string>(std::string(raw));
  }
  if (base == "decimal") {
    if (!is_json_number_text(text)) return fail("Trino returned an invalid exact decimal value.");
    return std::optional<std::string>(std::string(text));
  }
  if (base == "real" || base == "double") {
    // These three values have no JSON number form and are therefore compared as words.
    if (!is_json_number_text(text) && text != "Infinity" && text != "-Infinity" && text != "NaN") return fail(std::string(kInvalid));
    return std::optional<std::string>(std::string(text));
  }
  if (base == "boolean") {
    if (quoted || (raw != "true" && raw != "false")) return fail(std::string(kInvalid));
    return std::optional<std::string>(std::string(raw));
  }
  // Nested values stay raw JSON text. The page was parsed before, so the opening bracket is enough
  // to tell the kind; the elements are not checked against their own types.
  if (base == "array" || base == "row") {
    if (raw.empty() || raw.front() != '[') return fail(std::string(kInvalid));
    return std::optional<std::string>(std::string(raw));
  }
  if (base == "map") {
    if (raw.empty() || raw.front() != '{') return fail(std::string(kInvalid));
    return std::optional<std::string>(std::string(raw));
  }
  // Every type not handled above, such as varchar, date or timestamp, must arrive as a JSON
  // string; a bare number or object is an invalid answer.
  if (!quoted) return fail(std::string(kInvalid));
  return std::optional<std::string>(std::move(decoded));
}

}  // namespace tessary::engines::trino
