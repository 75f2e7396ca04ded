// The search connector's pure parts: settings, URLs, the request allow-list, aggregations,
// answers, mappings and scope, and the checks of proposed reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http_client.hpp"
#include "sources/search/search.hpp"
#include "wire/value.hpp"

namespace {

using namespace tessary;
using sources::parse_search_request;

// Gives a connection that speaks plain HTTP to a loopback host, so the default arguments need no
// TLS. User, password and CA certificate keep their defaults; a test that needs them sets them on
// the returned value.
wire::ConnectionInput input(std::string database, std::string host = "localhost", bool tls = false) {
  wire::ConnectionInput in;
  in.source = wire::Source::kElasticsearch;
  in.host = std::move(host);
  in.port = 9200;
  in.database = std::move(database);
  in.tls = tls;
  return in;
}

// Folds a Result into one string, so a single EXPECT_EQ checks both the outcome and the exact
// refusal sentence. On success the value is dropped and "ok" comes back, which keeps an unexpected
// refusal readable in the failure output.
std::string error_of(const Result<void>& r) { return r ? "ok" : r.error(); }
// Overload resolution prefers the plain function above for Result<void>; this template serves
// results that carry a value.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "ok" : r.error();
}

// The connection's database field carries these JSON settings. This is the accepted baseline:
// cases that vary the host, TLS or credentials reuse it, so that a refusal cannot come from the
// settings text.
constexpr const char* kSettings = R"({"indexPattern":"logs-*","auth":"none"})";
// Expected by the settings cases and by the request cases alike: a saved index pattern and a
// request's index property are refused with the same words.
constexpr const char* kIndexSentence =
    "Use lowercase index names or patterns without paths, cluster prefixes or exclusions.";
// Expected for unsupported operators at the top of a query, inside a bool, and inside a filter
// aggregation, which shows that each of these places applies the same clause allow-list.
constexpr const char* kClauseSentence =
    "Unsupported search clause. Scripts, query strings, joins, runtime fields and plugin queries are unavailable in "
    "read-only preview.";
// Expected for any top-level member off the allow-list, including one that differs from a listed
// name by case alone, such as "Index".
constexpr const char* kMembersSentence =
    "Search preview accepts index, query, size, aggs, sort and _source only; pagination, scripts and write operations "
    "are unavailable.";
// One sentence covers two separate limits, nesting depth and total clause count, so a test for
// either has to keep well inside the other.
constexpr const char* kDepthSentence = "Search filters exceed their depth or clause limit.";

// Pins which sentence wins as well as whether the connection is refused. The settings over 4 KiB
// also hold an unknown member "p", for instance, and the size sentence is the one expected, so
// moving the size check after the member check would fail here.
TEST(SearchSettings, ConnectionChecksInOrder) {
  struct Case {
    std::string database;
    std::string host;
    bool tls;
    std::string user;
    std::string password;
    wire::Source source;
    std::string expect;
  };
  const auto es = wire::Source::kElasticsearch;
  const auto os = wire::Source::kOpensearch;
  // "a" plus 32 times ",a" makes 33 entries in 65 characters, one entry over the limit of 32 and
  // far below 1,024 characters, so the entry count alone causes the refusal. The entries are
  // identical, so repeats count too.
  std::string entries33 = "a";
  for (int i = 0; i < 32; ++i) entries33 += ",a";
  // Details worth keeping: an empty "password" in the settings is still refused; "None" fails
  // because auth is case-sensitive; a colon in a Basic user name is refused because the header
  // joins name and password with a colon; "pw\x01" fails on its control character. The last key
  // shows that "_", "-" and "=" are allowed in an API key, whereas a space or a dot is not.
  const std::vector<Case> cases = {
      {kSettings, "localhost", false, "", "", es, "ok"},
      {R"({"indexPattern":"logs-2024.01.01,metrics-*,a?c","auth":"none"})", "127.9.9.9", false, "", "", os, "ok"},
      {R"({"indexPattern":"logs-*","auth":"none","password":""})", "localhost", false, "", "", es,
       "Search settings must contain indexPattern and auth, without credentials."},
      {R"({"indexPattern":"logs-*","auth":"None"})", "localhost", false, "", "", es,
       "Search settings must contain indexPattern and auth, without credentials."},
      {R"({"indexPattern":"logs-*","indexPattern":"x","auth":"none"})", "localhost", false, "", "", es,
       "Search JSON must be valid and must not repeat object keys."},
      {R"({"indexPattern":"a:b","auth":"none"})", "localhost", false, "", "", es, kIndexSentence},
      {R"({"indexPattern":"-x","auth":"none"})", "localhost", false, "", "", es, kIndexSentence},
      {R"({"indexPattern":"Logs","auth":"none"})", "localhost", false, "", "", es, kIndexSentence},
      {R"({"indexPattern":"a,,b","auth":"none"})", "localhost", false, "", "", es, kIndexSentence},
      {R"({"indexPattern":"..","auth":"none"})", "localhost", false, "", "", es, kIndexSentence},
      {R"({"indexPattern":")" + entries33 + R"(","auth":"none"})", "localhost", false, "", "", es,
       "Choose up to 32 index names or patterns within 1,024 characters."},
      {std::string(R"({"indexPattern":"x","auth":"none","p":")") + std::string(4100, 'a') + "\"}", "localhost", false,
       "", "", es, "Search connection settings exceed 4 KiB."},
      {kSettings, "db.example", false, "", "", es, "Verified TLS is required for non-loopback search hosts."},
      {kSettings, "localhost.", false, "", "", es, "Verified TLS is required for non-loopback search hosts."},
      {kSettings, "::ffff:127.0.0.1", false, "", "", es, "Verified TLS is required for non-loopback search hosts."},
      {kSettings, "db.example", true, "", "", es, "ok"},
      {kSettings, "https://db.example", true, "", "", es,
       "Enter a search hostname and port without a URL, path or transport options."},
      {kSettings, "db_1.example", true, "", "", es,
       "Enter a search hostname and port without a URL, path or transport options."},
      {kSettings, "localhost", false, "u", "", es, "Choose Basic or API key authentication for these credentials."},
      {R"({"indexPattern":"logs-*","auth":"basic"})", "localhost", false, "el:astic", "pw", es,
       "Basic authentication requires a username and password."},
      {R"({"indexPattern":"logs-*","auth":"basic"})", "localhost", false, "elastic", "", es,
       "Basic authentication requires a username and password."},
      {R"({"indexPattern":"logs-*","auth":"basic"})", "localhost", false, "elastic", "pw\x01", es,
       "Search credentials or CA certificate exceed their limits."},
      {R"({"indexPattern":"logs-*","auth":"apiKey"})", "localhost", false, "", "a2V5Cg==", os,
       "OpenSearch preview supports Basic authentication or no authentication."},
      {R"({"indexPattern":"logs-*","auth":"apiKey"})", "localhost", false, "", "a2V5 Cg", es,
       "Enter an encoded Elasticsearch API key without a username."},
      {R"({"indexPattern":"logs-*","auth":"apiKey"})", "localhost", false, "", "a.b", es,
       "Enter an encoded Elasticsearch API key without a username."},
      {R"({"indexPattern":"logs-*","auth":"apiKey"})", "localhost", false, "", "a2V5_Cg-=", es, "ok"},
  };
  for (const auto& c : cases) {
    auto in = input(c.database, c.host, c.tls);
    in.source = c.source;
    in.user = c.user;
    in.password = c.password;
    // The database text and host are printed on failure because many rows share an expected
    // sentence, which alone would not identify the row.
    EXPECT_EQ(error_of(sources::validate_search_connection(in)), c.expect) << c.database << " " << c.host;
  }
  // The settings and host are the accepted baseline, so the source kind is the one thing left to
  // refuse.
  auto mongo = input(kSettings);
  mongo.source = wire::Source::kMongodb;
  EXPECT_EQ(error_of(sources::validate_search_connection(mongo)),
            "This adapter only supports Elasticsearch and OpenSearch.");
}

// Covers what is derived from a validated connection: the loopback decision, the request URL, the
// CA handling and the Authorization value. These calls are made directly, without
// validate_search_connection first, so each check here stands by itself.
TEST(SearchSettings, LoopbackHostsUrlsAndTransport) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.9.9.9", "::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(sources::is_loopback_search_host(host)) << host;
  }
  // A trailing dot and an IPv4-mapped address do not count as loopback, although both may reach
  // the local machine. The first three names in this list that appear in the settings test are the
  // ones for which TLS is demanded there.
  for (const char* host : {"localhost.", "::ffff:127.0.0.1", "128.0.0.1", "db.example", "::2"}) {
    EXPECT_FALSE(sources::is_loopback_search_host(host)) << host;
  }
  // A bare IPv6 host must gain brackets in the URL, otherwise its colons would run into the port
  // separator.
  auto in = input(kSettings, "::1");
  EXPECT_EQ(error_of(sources::build_search_url(in, "logs-*,a?c", "_mapping")), "ok");
  // "?" is legal in an index pattern but would start the query string in a URL, so it becomes %3F.
  // The "*" and "," stay literal and still act as wildcard and list separator.
  EXPECT_EQ(*sources::build_search_url(in, "logs-*,a?c", "_mapping"), "http://[::1]:9200/logs-*,a%3Fc/_mapping");
  // A host that already has brackets must not get a second pair. Setting tls changes the scheme to
  // https and leaves the port as given.
  in.host = "[::1]";
  in.tls = true;
  EXPECT_EQ(*sources::build_search_url(in, "x", "_search"), "https://[::1]:9200/x/_search");
  // Brackets promise an IPv6 literal; with something else inside them the URL is refused and not
  // built around a malformed host.
  in.host = "[zz]";
  EXPECT_EQ(error_of(sources::build_search_url(in, "x", "_search")), "Invalid search hostname.");

  auto plain = input(kSettings);
  // A certificate field holding nothing but whitespace counts as no certificate, so it is accepted
  // even though TLS is off.
  plain.ca_certificate = " \n\t ";
  EXPECT_EQ(error_of(sources::build_search_transport(plain)), "ok");
  // The same broken PEM, a header with no body, is tried twice. With TLS off the missing TLS is
  // reported, and once TLS is on the PEM itself is, which fixes the order of the two checks.
  plain.ca_certificate = "-----BEGIN CERTIFICATE-----";
  EXPECT_EQ(error_of(sources::build_search_transport(plain)), "A custom CA requires verified TLS.");
  plain.tls = true;
  EXPECT_EQ(error_of(sources::build_search_transport(plain)), "The search CA certificate is not valid PEM.");

  // For Basic, user and password are joined with a colon and then base64-encoded, so the expected
  // header follows from the two values set below.
  auto basic = input(R"({"indexPattern":"x","auth":"basic"})");
  basic.user = "elastic";
  basic.password = "changeme";
  EXPECT_EQ(sources::search_authorization(basic, sources::SearchAuth::kBasic), "Basic ZWxhc3RpYzpjaGFuZ2VtZQ==");
  // An API key is already encoded and goes into the header unchanged; encoding it a second time
  // would break it.
  basic.password = "a2V5Cg==";
  EXPECT_EQ(sources::search_authorization(basic, sources::SearchAuth::kApiKey), "ApiKey a2V5Cg==");
  // The mode argument decides, not the stored values: user and password are still set and the
  // settings still say basic, yet no header is produced.
  EXPECT_EQ(sources::search_authorization(basic, sources::SearchAuth::kNone), std::nullopt);
}

// Wraps one term filter in n bool objects, so nested_bools(1) is
// {"bool":{"must":{"term":{"a":1}}}}. Here must holds a single object and not an array, so the
// accepted depth also proves that form. Eight wrappers pass and nine are refused.
std::string nested_bools(int n) {
  std::string s = R"({"term":{"a":1}})";
  for (int i = 0; i < n; ++i) s = R"({"bool":{"must":)" + s + "}}";
  return s;
}

// Returns a JSON array of n identical term filters. The clauses are "term", not "terms"; the
// plural refers to their number. Repeats are fine because the limits count clauses without
// comparing them.
std::string terms_clauses(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"term":{"a":1}})";
  return s + "]";
}

// Each row is refused with one exact sentence. Rows that sit just over a limit have a partner just
// under it in the test of admitted requests, so a limit that shifts by one in either direction is
// caught.
TEST(SearchRequest, HostileAndMalformedRequestsAreRefused) {
  struct Case {
    std::string text;
    std::string expect;
  };
  // Places a query inside an otherwise valid request, so that the refusal has to come from the
  // query.
  auto q = [](const std::string& query) { return R"({"index":"logs-1","query":)" + query + "}"; };
  // One value plus 256 more gives 257, one past the 256 that terms accepts.
  std::string values257 = "[1";
  for (int i = 0; i < 256; ++i) values257 += ",1";
  values257 += "]";
  const std::vector<Case> cases = {
      {q(R"({"script":{"script":{"source":"1"}}})"), kClauseSentence},
      {q(R"({"query_string":{"query":"*"}})"), kClauseSentence},
      {q(R"({"has_child":{"type":"c","query":{"match_all":{}}}})"), kClauseSentence},
      {q(R"({"bool":{"filter":[{"script_score":{}}]}})"), kClauseSentence},
      {q(R"({"terms":{"user":{"index":"users","id":"1","path":"f"}}})"),
       "terms accepts up to 256 scalar values; lookup requests are unsupported."},
      {q(R"({"terms":{"a":)" + values257 + "}}"),
       "terms accepts up to 256 scalar values; lookup requests are unsupported."},
      {R"({"index":"logs-1","from":10})", kMembersSentence},
      {R"({"index":"logs-1","search_after":[1]})", kMembersSentence},
      {R"({"index":"logs-1","runtime_mappings":{}})", kMembersSentence},
      {R"({"index":"logs-1","track_total_hits":false})", kMembersSentence},
      {R"({"Index":"logs-1"})", kMembersSentence},
      {R"({"index":"_bulk"})", kIndexSentence},
      {R"({"index":"x/_doc/1"})", kIndexSentence},
      {R"({"index":"../x"})", kIndexSentence},
      {R"({"index":"%2e%2e"})", kIndexSentence},
      {R"({"index":"logs-*,-secret"})", kIndexSentence},
      {R"({"index":"c:logs"})", kIndexSentence},
      {R"({"query":{"match_all":{}}})", "Choose the index in the search JSON object's index property."},
      {q(R"({"range":{"ts":{"lt":"now-1d"}}})"),
       "Use explicit date bounds in search preview; relative date math is unsupported."},
      {q(R"({"range":{"ts":{"gte":"2024-01-01||+1M"}}})"),
       "Use explicit date bounds in search preview; relative date math is unsupported."},
      {q(R"({"range":{"ts":{"gte":"2024-01-01","time_zone":"now"}}})"),
       "Use explicit date bounds in search preview; relative date math is unsupported."},
      {q(R"({"range":{"ts":{"format":"yyyy"}}})"), "range requires scalar bounds."},
      {q(nested_bools(9)), kDepthSentence},
      {q(R"({"bool":{"must":)" + terms_clauses(128) + R"(,"should":)" + terms_clauses(128) + "}}"), kDepthSentence},
      {q(R"({"bool":{"must":)" + terms_clauses(129) + "}}"), "A bool clause contains too many filters."},
      {q(R"({"term":{"_id":"1"}})"), "Use a concrete mapped field, without metadata or wildcard fields."},
      {q(R"({"term":{"a*":"1"}})"), "Use a concrete mapped field, without metadata or wildcard fields."},
      {q(R"({"term":{"a":{"value":"1"}}})"), "Field filters accept scalar values in search preview."},
      {q(R"({"match_all":{"boost":1}})"), "match_all and match_none take an empty object."},
      {q(R"({"term":{"a":1},"match":{"b":1}})"), "Each search clause must contain exactly one supported operator."},
      {q(R"([])"), "Search clause must be a JSON object."},
      {q(R"({"bool":{"boost":1}})"), "Unsupported bool option. Search preview accepts only the documented read DSL."},
      {q(R"({"bool":{"minimum_should_match":"75%"}})"), "minimum_should_match must be a count up to 256."},
      {R"({"index":"a","size":1001})", "Search size must be an integer from 0 to 1,000."},
      {R"({"index":"a","size":1.5})", "Search size must be an integer from 0 to 1,000."},
      {R"({"index":"a","size":1e2})", "Search size must be an integer from 0 to 1,000."},
      {R"({"index":"a","size":-1})", "Search size must be an integer from 0 to 1,000."},
      {R"({"index":"a","sort":[{"a":"ASC"}]})", "Sort order must be asc or desc."},
      {R"({"index":"a","sort":[{"a":"asc","b":"asc"}]})", "Each sort must contain one field."},
      {R"({"index":"a","sort":{"a":"asc"}})", "sort must be an array of mapped field/order objects."},
      {R"({"index":"a","sort":[{"a":"asc"},{"a":"asc"},{"a":"asc"},{"a":"asc"},{"a":"asc"},{"a":"asc"},{"a":"asc"},{"a":"asc"},{"a":"asc"}]})",
       "Choose up to eight sort fields."},
      {R"({"index":"a","_source":"a"})", "_source must be true, false or an array of concrete field names."},
      {R"({"index":"a","_source":["_id"]})", "_source must be true, false or an array of concrete field names."},
      {R"({"index":"a","index":"b"})", "Search JSON must be valid and must not repeat object keys."},
      {R"({"index":"a","q\u0075ery":{},"query":{}})", "Search JSON must be valid and must not repeat object keys."},
      {std::string(10000, '[') + std::string(10000, ']'), "Search JSON must be valid and must not repeat object keys."},
      {"{\"index\":\"a\xff\"}", "Search JSON must be valid and must not repeat object keys."},
      {"[]", "Enter a valid search JSON object."},
      {"", "Enter one search JSON object up to 64 KiB."},
      {R"({"index":"a","x":")" + std::string(65536, 'a') + "\"}", "Enter one search JSON object up to 64 KiB."},
  };
  for (const auto& c : cases) {
    // The text is cut to 200 characters because some rows run to tens of kilobytes and would swamp
    // the failure output.
    EXPECT_EQ(error_of(parse_search_request(c.text)), c.expect) << c.text.substr(0, 200);
  }
}

// Compares whole encoded bodies, not single members, so an extra, missing or reordered member
// fails the test. The members come out in sorted order, which makes the text predictable.
TEST(SearchRequest, AdmittedRequestsAndTheirExactBodies) {
  auto only_index = parse_search_request(R"({"index":"logs-*"})");
  ASSERT_TRUE(only_index) << only_index.error();
  // With no size given, 100 is filled in, and the timeout and the exact total are always requested
  // here. The index is absent from the body because it belongs in the path that build_search_url
  // makes.
  EXPECT_EQ(sources::encode_search_body(*only_index), R"({"size":100,"timeout":"10s","track_total_hits":true})");
  // A document listing declares no output columns at parse time; count and aggregation requests
  // do.
  EXPECT_TRUE(only_index->output_columns.empty());

  // Size 0 without aggregations turns the request into a count, so its two columns are known
  // before any answer arrives, and both are also marked as count columns.
  auto count_only = parse_search_request(R"({"index":"*","size":0})");
  ASSERT_TRUE(count_only);
  EXPECT_EQ(count_only->output_columns, (std::vector<std::string>{"document_count", "matching_documents"}));
  EXPECT_EQ(count_only->count_columns, count_only->output_columns);

  // The user's own bytes of query, sort and _source travel as written.
  const std::string spaced = R"({ "index" : "logs-1", "_source" : [ "a" ], "sort":[ {"a" : "desc"} ],
      "query" : { "bool" : { "must" : {"term": {"a" : 1}}, "filter": [ ] } }, "size" : 10 })";
  // Besides the spacing, this shows that must may be a single object and that an empty filter
  // array is allowed.
  auto r = parse_search_request(spaced);
  ASSERT_TRUE(r) << r.error();
  // The pieces are reordered although their bytes are kept: "_source" comes first because the
  // underscore sorts before lowercase letters. Spaces around the outer keys and colons are lost,
  // and those inside each value survive.
  EXPECT_EQ(sources::encode_search_body(*r),
            R"({"_source":[ "a" ],"query":{ "bool" : { "must" : {"term": {"a" : 1}}, "filter": [ ] } },)"
            R"("size":10,"sort":[ {"a" : "desc"} ],"timeout":"10s","track_total_hits":true})");

  // The accepted side of the limits. Eight nested bools pass, and so do 128 + 127 filters plus the
  // outer bool, 256 clauses in total. The other rows hold legal edge forms: an empty bool, a null
  // and mixed scalar types in terms, a string bound beside a numeric one, and an empty sort.
  for (const std::string& ok : std::vector<std::string>{
           R"({"index":"a","query":{"bool":{}}})", R"({"index":"a","query":{"match_none":{}}})",
           R"({"index":"a","query":)" + nested_bools(8) + "}",
           R"({"index":"a","query":{"bool":{"must":)" + terms_clauses(128) + R"(,"should":)" + terms_clauses(127) +
               "}}}",
           R"({"index":"a","query":{"terms":{"a":[null,1,"x",true]}}})",
           R"({"index":"a","query":{"range":{"ts":{"gte":"2024-01-01T00:00:00Z","lt":5}}}})",
           R"({"index":"a","_source":false,"sort":[]})",
           R"({"index":"a","query":{"exists":{"field":"a.b"}}})",
       }) {
    EXPECT_EQ(error_of(parse_search_request(ok)), "ok") << ok.substr(0, 200);
  }
}

// Looks at the request side of aggregations: the parser adds companion aggregations, whose names
// contain a double underscore, and read_search_response later uses them to prove that an answer is
// complete.
TEST(SearchAggregations, RequestSideColumnsCompanionsAndLimits) {
  auto terms = parse_search_request(R"({"index":"a","size":20,"aggs":{"by_host":{"terms":{"field":"host","size":5}}}})");
  ASSERT_TRUE(terms) << terms.error();
  // The requested size of 20 is sent as 0, since an aggregation answer needs no documents. The
  // exists companion counts documents that have the host field, and show_term_doc_count_error asks
  // the server for the error bounds that tell an exact breakdown from an approximate one.
  EXPECT_EQ(sources::encode_search_body(*terms),
            R"({"aggs":{"by_host":{"terms":{"field":"host","show_term_doc_count_error":true,"size":5}},)"
            R"("by_host__known_documents":{"filter":{"exists":{"field":"host"}}}},)"
            R"("size":0,"timeout":"10s","track_total_hits":true})");
  // The breakdown key comes first, then the document count of its bucket, then the count for the
  // whole search.
  EXPECT_EQ(terms->output_columns, (std::vector<std::string>{"by_host", "document_count", "matching_documents"}));

  auto sum = parse_search_request(R"({"index":"a","aggs":{"total":{"sum":{"field":"bytes"}}}})");
  ASSERT_TRUE(sum);
  // Each metric is followed by how many documents were in its scope and how many of them hold the
  // field, so a reader can see how much data the figure rests on.
  EXPECT_EQ(sum->output_columns,
            (std::vector<std::string>{"total", "total__matched_documents", "total__known_documents", "document_count",
                                      "matching_documents"}));
  // total__value_count is requested but gets no output column: it exists to be compared with
  // total__known_documents when the answer is read.
  EXPECT_EQ(sum->body.at("aggs"),
            R"({"total":{"sum":{"field":"bytes"}},"total__known_documents":{"filter":{"exists":{"field":"bytes"}}},)"
            R"("total__value_count":{"value_count":{"field":"bytes"}}})");
  auto count = parse_search_request(R"({"index":"a","aggs":{"total":{"value_count":{"field":"bytes"}}}})");
  ASSERT_TRUE(count);
  // A value_count needs no such extra count, being one itself.
  EXPECT_EQ(count->body.at("aggs").find("__value_count"), std::string::npos);
  // Its result is a count, so the metric heads the count columns.
  EXPECT_EQ(count->count_columns.front(), "total");

  // 64 names in all pass and 65 fail: t, then u beside 31 metrics, then `inner` metrics.
  auto metrics = [](const std::string& prefix, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"" + prefix + std::to_string(i) + R"(":{"max":{"field":"f"}})";
    return s;
  };
  // The level below t holds u and 31 metrics, exactly the 32 allowed per level, and the inner
  // level holds 31 or 32. No level limit is broken in either case, so the second refusal can come
  // from the overall total alone. The total leaves out the companions the parser adds; if they
  // counted, the first case would fail as well.
  auto spread = [&](int inner) {
    return R"({"index":"a","aggs":{"t":{"terms":{"field":"k"},"aggs":{"u":{"terms":{"field":"j"},"aggs":{)" +
           metrics("i", inner) + "}}," + metrics("m", 31) + "}}}}";
  };
  EXPECT_EQ(error_of(parse_search_request(spread(31))), "ok");
  EXPECT_EQ(error_of(parse_search_request(spread(32))), "Choose at most 64 named aggregations.");
  struct Case {
    std::string aggs;
    std::string expect;
  };
  // Double underscores are reserved because companion names are built with them; a user's own
  // "total__known_documents" could otherwise collide with the one generated for "total".
  const std::string names = "Aggregation names must be unique, simple names up to 64 characters without reserved "
                            "names or double underscores.";
  std::string level33 = "{";
  // Builds m0 to m32, 33 metrics on one level. That is one over the level limit but well under 64
  // in total, so the level sentence is the one expected.
  for (int i = 0; i < 33; ++i) level33 += std::string(i ? "," : "") + "\"m" + std::to_string(i) + R"(":{"max":{"field":"f"}})";
  level33 += "}";
  // Names must be unique over the whole tree, so "a" inside "a" is refused although the two sit on
  // different levels, and "document_count" is refused because it is an output column. Two
  // breakdowns side by side are refused, while a metric beside a breakdown below t was admitted
  // above.
  const std::vector<Case> cases = {
      {R"({"a__b":{"sum":{"field":"f"}}})", names},
      {"{\"" + std::string(65, 'a') + R"(":{"sum":{"field":"f"}}})", names},
      {R"({"document_count":{"sum":{"field":"f"}}})", names},
      {R"({"a":{"terms":{"field":"k"},"aggs":{"a":{"sum":{"field":"f"}}}}})", names},
      {level33, "Choose between one and 32 named aggregations at each level."},
      {R"({"a":{"terms":{"field":"k"}},"b":{"date_histogram":{"field":"ts","fixed_interval":"1d"}}})",
       "Use one bucket breakdown at each aggregation level to keep results unambiguous."},
      {R"({"a":{"date_histogram":{"field":"ts","fixed_interval":"1d","calendar_interval":"1d"}}})",
       "date_histogram requires one calendar_interval or fixed_interval."},
      {R"({"a":{"date_histogram":{"field":"ts","calendar_interval":"1 d"}}})", "Use a bounded date histogram interval."},
      {R"({"a":{"date_histogram":{"field":"ts","fixed_interval":"1d","extended_bounds":{"min":"now-1d","max":1}}}})",
       "Use explicit date histogram bounds; relative date math is unsupported."},
      {R"({"a":{"terms":{"field":"k","min_doc_count":0}}})",
       "terms preview requires min_doc_count 1 to preserve complete document coverage."},
      {R"({"a":{"terms":{"field":"k","size":1001}}})", "terms size must be between 1 and 1,000."},
      {R"({"a":{"terms":{"field":"k","order":{"_term":"asc"}}}})", "terms order supports _key or _count with asc or desc."},
      {R"({"a":{"terms":{"field":"k","script":"x"}}})",
       "Unsupported terms option. Search preview accepts only the documented read DSL."},
      {R"({"a":{"scripted_metric":{}}})",
       "Unsupported aggregation. Only numeric metrics, value_count, terms, date_histogram and filter are supported; "
       "scripts and pipelines are unavailable."},
      {R"({"a":{"sum":{"field":"f"},"aggs":{"b":{"sum":{"field":"g"}}}}})",
       "Metric aggregations cannot contain nested aggregations."},
      {R"({"a":{"filter":{"query_string":{}}}})", kClauseSentence},
      {R"({"a":{"sum":{"field":"f","missing":0}}})",
       "Unsupported sum option. Search preview accepts only the documented read DSL."},
      {R"([])", "aggs must be an object of named aggregations."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse_search_request(R"({"index":"a","aggs":)" + c.aggs + "}")), c.expect) << c.aggs;
  }
  // The size is still checked against its range when aggregations are present, although such a
  // request is sent with size 0.
  EXPECT_EQ(error_of(parse_search_request(R"({"index":"a","size":1001,"aggs":{"a":{"sum":{"field":"f"}}}})")),
            "Search size must be an integer from 0 to 1,000.");
}

// Builds a server answer from parts. The total is independent of the number of hits passed in, so
// a test can claim more matches than it returns. The default shard report is a complete one, and
// an empty aggs leaves the member out altogether.
std::string answer(const std::string& hits, std::uint64_t total, const std::string& aggs = "",
                   const std::string& shards = R"({"total":1,"successful":1,"skipped":0,"failed":0})") {
  return R"({"took":1,"timed_out":false,"_shards":)" + shards + R"(,"hits":{"total":{"value":)" +
         std::to_string(total) + R"(,"relation":"eq"},"hits":)" + hits + "}" +
         (aggs.empty() ? "" : R"(,"aggregations":)" + aggs) + "}";
}

// An answer is turned into rows only when it is complete and its total is exact; otherwise the
// whole answer is refused and no partial rows come back.
TEST(SearchAnswers, ListingsCountsAndRefusedAnswers) {
  auto request = parse_search_request(R"({"index":"a","size":10})");
  // The second hit has a null score and no _source, the two ways in which a cell can end up empty.
  const std::string hits =
      R"([{"_index":"a","_id":"1","_score":1.0,"_source":{ "b" : 2,"a":[1, 2] }},{"_index":"a","_id":"2","_score":null}])";
  auto listed = sources::read_search_response(answer(hits, 25), *request, runtime::steady_now());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->columns[3].data_type, "json");
  // The score stays "1.0" and the document keeps its own spacing and key order, so neither is
  // parsed and printed again on the way to the row.
  EXPECT_EQ(listed->rows[0], (wire::Row{"a", "1", "1.0", R"({ "b" : 2,"a":[1, 2] })"}));
  // A null and an absent member both become an empty cell, not the text "null".
  EXPECT_EQ(listed->rows[1], (wire::Row{"a", "2", std::nullopt, std::nullopt}));
  // Two rows out of 25 matches count as truncated even though the request allowed ten, so the flag
  // compares the rows with the total, not with the requested size. With a total of 2, as in the
  // next check, it is off.
  EXPECT_TRUE(listed->truncated);
  EXPECT_FALSE(sources::read_search_response(answer(hits, 2), *request, runtime::steady_now())->truncated);

  auto probe = parse_search_request(R"({"index":"a","query":{"match_none":{}},"size":0})");
  auto counted = sources::read_search_response(answer("[]", 0), *probe, runtime::steady_now());
  ASSERT_TRUE(counted);
  // A search that matches nothing still gives one row of zeros; an empty result would leave the
  // reader unsure whether the count ran.
  EXPECT_EQ(counted->rows, (std::vector<wire::Row>{{"0", "0"}}));
  EXPECT_EQ(counted->columns[0].data_type, "bigint");

  const std::string incomplete =
      "The search returned incomplete shard results or timed out. Narrow the query and retry; no partial business "
      "answer was accepted.";
  std::string timed_out = answer(hits, 2);
  // 17 is the length of the text being replaced, quotes and colon included; a change to the
  // member's spelling in answer() must be matched here.
  timed_out.replace(timed_out.find("\"timed_out\":false"), 17, "\"timed_out\":true");
  std::string gte = answer(hits, 2);
  // "gte" means the server stopped counting and the total is a lower bound, so it cannot be
  // reported as an exact count.
  gte.replace(gte.find("\"eq\""), 4, "\"gte\"");
  struct Case {
    std::string body;
    std::string expect;
  };
  // Shards are checked in two ways: 4 successful of 5 is refused with no failure reported, and 5
  // of 5 is refused when one failure is reported. A bare number as the total is refused as
  // malformed because it carries no relation to show that the count is exact.
  const std::vector<Case> cases = {
      {timed_out, incomplete},
      {answer(hits, 2, "", R"({"total":5,"successful":4,"failed":0})"), incomplete},
      {answer(hits, 2, "", R"({"total":5,"successful":5,"failed":1})"), incomplete},
      {gte, "The search did not return an exact matching document count. No approximate business answer was accepted."},
      {R"({"timed_out":false,"_shards":{"total":1,"successful":1,"failed":0},"hits":{"hits":[]}})",
       "The search response has an unsupported or malformed shape."},
      {R"({"timed_out":false,"_shards":{"total":1,"successful":1,"failed":0},"hits":{"total":3,"hits":[]}})",
       "The search response has an unsupported or malformed shape."},
      {"not json", "The search response has an unsupported or malformed shape."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(sources::read_search_response(c.body, *request, runtime::steady_now())), c.expect) << c.body;
  }
}

// Feeds the reader answers whose companion counts agree or disagree with the figures beside them.
// The expected rows can be worked out by hand from the counts in each answer.
TEST(SearchAnswers, AggregationRowsAndTheirCoverageProofs) {
  auto sum = parse_search_request(R"({"index":"a","aggs":{"total":{"sum":{"field":"bytes"}}}})");
  // Four documents match and none holds the field. The server reports a sum of 0.0, but the row
  // shows an empty cell with 4 matched and 0 known documents, so missing data is not mistaken for
  // a real total of zero.
  auto none = sources::read_search_response(
      answer("[]", 4,
             R"({"total":{"value":0.0},"total__known_documents":{"doc_count":0},"total__value_count":{"value":0}})"),
      *sum, runtime::steady_now());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->rows, (std::vector<wire::Row>{{std::nullopt, "4", "0", "4", "4"}}));
  EXPECT_EQ(none->columns[0].data_type, "double (approximate aggregation)");
  // Three documents hold the field but five values were indexed, so at least one document holds
  // several. A sum over values would then pass for a sum over documents, and the answer is
  // refused.
  EXPECT_EQ(error_of(sources::read_search_response(
                answer("[]", 4,
                       R"({"total":{"value":9.0},"total__known_documents":{"doc_count":3},"total__value_count":{"value":5}})"),
                *sum, runtime::steady_now())),
            "This metric contains multiple indexed values per document or inconsistent field coverage. Scalar business "
            "metrics are required in search preview; use an explicit value_count for value-grain counts.");

  // Uses value_count inside a breakdown because it may exceed the number of documents: the
  // explicit count of values is exempt from the one-value-per-document rule checked above.
  auto nested = parse_search_request(
      R"({"index":"a","aggs":{"host":{"terms":{"field":"host"},"aggs":{"n":{"value_count":{"field":"x"}}}}}})");
  ASSERT_TRUE(nested);
  // Each bucket claims two values per document, so bucket "a" with 3 documents has n = 6.
  auto bucket = [](const std::string& key, int docs) {
    return R"({"key":)" + key + R"(,"doc_count":)" + std::to_string(docs) +
           R"(,"doc_count_error_upper_bound":0,"n":{"value":)" + std::to_string(docs * 2) +
           R"(},"n__known_documents":{"doc_count":)" + std::to_string(docs) + "}}";
  };
  // Five documents match in all. The defaults say that no documents were left out of the buckets
  // and that all five hold the field; each refusal below changes one part of this picture.
  auto terms = [&](const std::string& buckets, int other = 0, int known = 5) {
    return answer("[]", 5,
                  R"({"host":{"doc_count_error_upper_bound":0,"sum_other_doc_count":)" + std::to_string(other) +
                      R"(,"buckets":[)" + buckets + R"(]},"host__known_documents":{"doc_count":)" +
                      std::to_string(known) + "}}");
  };
  auto rows = sources::read_search_response(terms(bucket("\"a\"", 3) + "," + bucket("10000000000000000001", 2)),
                                            *nested, runtime::steady_now());
  ASSERT_TRUE(rows) << rows.error();
  // Row "a" reads 6 values, 3 documents in scope, 3 with the field, 3 in the bucket, and 5 matched
  // by the whole search. The second key is larger than a signed 64-bit integer can hold and would
  // lose digits as a double, so it has to be carried as its original text.
  EXPECT_EQ(rows->rows, (std::vector<wire::Row>{{"a", "6", "3", "3", "3", "5"},
                                               {"10000000000000000001", "4", "2", "2", "2", "5"}}));
  // Two documents are reported as falling outside the returned buckets, which makes the breakdown
  // incomplete.
  EXPECT_EQ(error_of(sources::read_search_response(terms(bucket("\"a\"", 3), 2), *nested, runtime::steady_now())),
            "This terms breakdown is approximate or omits buckets. Narrow the query or increase terms size; no "
            "incomplete business answer was accepted.");
  // Four of the five matching documents have the host field, so one would silently vanish from the
  // breakdown.
  EXPECT_EQ(error_of(sources::read_search_response(terms(bucket("\"a\"", 3), 0, 4), *nested, runtime::steady_now())),
            "Some matching documents are missing this breakdown field. Add an explicit exists filter or inspect "
            "missing values before reporting a complete breakdown.");
  // Six documents in a bucket cannot come from a search that matched five.
  EXPECT_EQ(error_of(sources::read_search_response(terms(bucket("\"a\"", 6)), *nested, runtime::steady_now())),
            "A search bucket reports more documents than its parent scope.");
  EXPECT_EQ(error_of(sources::read_search_response(terms(bucket("[1]", 3)), *nested, runtime::steady_now())),
            "An aggregation returned a non-scalar value.");
  // The answer has no aggregations member at all; that counts as an omitted output, not as an
  // empty breakdown.
  EXPECT_EQ(error_of(sources::read_search_response(answer("[]", 5), *nested, runtime::steady_now())),
            "Search aggregation response omitted a requested output.");
}

// Each terms size may be as large as 1,000, so two nested levels could give a million rows and
// still pass the request checks. The limit on combined rows can therefore be applied only when the
// answer is read.
TEST(SearchAnswers, BreakdownsStopAtAThousandRows) {
  auto request = parse_search_request(
      R"({"index":"a","aggs":{"o":{"terms":{"field":"o","size":1000},"aggs":{"i":{"terms":{"field":"i","size":1000}}}}}})");
  ASSERT_TRUE(request);
  // Keeps every count consistent: each inner bucket holds one document, each outer bucket holds
  // `inner` documents, and the total is outer * inner. The coverage checks have nothing to object
  // to, which leaves the row limit as the only cause of refusal.
  auto body = [](int outer, int inner) {
    std::string buckets;
    for (int o = 0; o < outer; ++o) {
      std::string in;
      for (int i = 0; i < inner; ++i) in += std::string(i ? "," : "") + R"({"key":)" + std::to_string(i) + R"(,"doc_count":1})";
      buckets += std::string(o ? "," : "") + R"({"key":)" + std::to_string(o) + R"(,"doc_count":)" +
                 std::to_string(inner) + R"(,"i":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)" +
                 in + R"(]},"i__known_documents":{"doc_count":)" + std::to_string(inner) + "}}";
    }
    const int total = outer * inner;
    return answer("[]", total,
                  R"({"o":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)" + buckets +
                      R"(]},"o__known_documents":{"doc_count":)" + std::to_string(total) + "}}");
  };
  // 20 outer buckets of 50 inner ones give exactly 1,000 rows, the largest breakdown accepted.
  auto full = sources::read_search_response(body(20, 50), *request, runtime::steady_now());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->rows.size(), 1000u);
  // One more outer bucket makes 1,050 rows, and the answer is refused whole, not cut at 1,000.
  EXPECT_EQ(error_of(sources::read_search_response(body(21, 50), *request, runtime::steady_now())),
            "Search breakdown exceeds 1,000 buckets. Use a wider time interval or narrower filter.");
}

// Scope is checked twice over: on the requested target text, and again on the concrete index names
// that a mapping answer returns, since an alias can lead outside the saved pattern.
TEST(SearchMappings, ScopeListingAndResolution) {
  struct Scope {
    std::string target;
    std::string scope;
    bool admitted;
  };
  // A concrete name is matched against the scope's wildcards, and "?" stands for exactly one
  // character, so neither "ac" nor "abbc" fits "a?c". A target that has a wildcard itself is
  // admitted when it equals a scope entry, but "logs-2*" is refused although everything it matches
  // would also match "logs-*".
  for (const auto& c : std::vector<Scope>{{"logs-2024", "logs-*", true},
                                          {"logs-*", "logs-*", true},
                                          {"logs-2*", "logs-*", false},
                                          {"abc", "a?c", true},
                                          {"ac", "a?c", false},
                                          {"abbc", "a?c", false},
                                          {"metrics", "logs-*,metrics", true}}) {
    EXPECT_EQ(static_cast<bool>(sources::check_index_in_scope(c.target, c.scope)), c.admitted) << c.target;
  }
  EXPECT_EQ(error_of(sources::check_index_in_scope("logs-2*", "logs-*")),
            "This index is outside the saved connection's index scope.");

  // logs-b stands before logs-a on purpose, to tell document order from sorted order. It holds an
  // object field, a text field with a keyword subfield, and an alias field; logs-a has no
  // properties at all.
  const std::string mappings =
      R"({"logs-b":{"mappings":{"properties":{"host":{"type":"keyword"},"geo":{"properties":{"city":{"type":"text",)"
      R"("fields":{"raw":{"type":"keyword"}}}}},"short":{"type":"alias","path":"host"}}}},)"
      R"("logs-a":{"mappings":{"dynamic":"strict","_meta":{}}}})";
  auto listing = sources::check_search_mappings(mappings, "logs-*", runtime::steady_now());
  ASSERT_TRUE(listing) << listing.error();
  // Rows follow the order of the mapping. An object gets its own row before its children,
  // subfields get dotted names, and the alias field "short" is left out. Each index ends with a
  // _source row, even logs-a, which has no fields to list.
  EXPECT_EQ(listing->rows, (std::vector<wire::Row>{{"indices", "logs-b", "host", "keyword", "YES"},
                                                   {"indices", "logs-b", "geo", "object", "YES"},
                                                   {"indices", "logs-b", "geo.city", "text", "YES"},
                                                   {"indices", "logs-b", "geo.city.raw", "keyword", "YES"},
                                                   {"indices", "logs-b", "_source", "json", "YES"},
                                                   {"indices", "logs-a", "_source", "json", "YES"}}));
  // Unlike the listing, the resolved names are sorted, so the result does not depend on the order
  // in which the server lists its indices.
  EXPECT_EQ(*sources::resolve_search_indices(mappings, "logs-*", "logs-*"), "logs-a,logs-b");
  // The answer contains logs-a, which neither "logs-b" nor "logs-x*" accounts for, so it must have
  // been reached under another name. It lies within the saved scope, yet it is still refused.
  EXPECT_EQ(error_of(sources::resolve_search_indices(mappings, "logs-*", "logs-b,logs-x*")),
            "This target resolves through an alias to a different concrete index. Use a concrete index within the saved "
            "scope; alias filters and routing cannot be preserved in preview.");
  // Here the wildcard explains both returned indices, but no index is called logs-alias. A plain
  // name in the target that does not come back under that same name is taken to be an alias.
  EXPECT_EQ(error_of(sources::resolve_search_indices(mappings, "logs-*", "logs-*,logs-alias")),
            "Alias-only search targets are unsupported in preview. Use the concrete index so alias filters and routing "
            "are not silently changed.");

  auto indices = [](int n) {
    std::string s = "{";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"logs-" + std::to_string(i) + R"(":{"mappings":{}})";
    return s + "}";
  };
  // The wildcard target covers all the generated names, so the number of concrete indices is what
  // separates 32 from 33.
  EXPECT_EQ(error_of(sources::resolve_search_indices(indices(32), "logs-*", "logs-*")), "ok");
  EXPECT_EQ(error_of(sources::resolve_search_indices(indices(33), "logs-*", "logs-*")),
            "Search preview can resolve at most 32 concrete indices. Narrow the index pattern.");

  // deep17 is a keyword field wrapped in 16 objects. The bodies below put it under one more field,
  // making a path of 17 names: a top-level field with 16 levels beneath it, the deepest accepted.
  // deep18 adds one more level.
  std::string deep17 = R"({"type":"keyword"})", deep18;
  for (int i = 0; i < 16; ++i) deep17 = R"({"properties":{"f":)" + deep17 + "}}";
  deep18 = R"({"properties":{"f":)" + deep17 + "}}";
  struct Bad {
    std::string body;
    std::string expect;
  };
  // These mappings are refused because rows read through them could mislead: with _source disabled
  // documents cannot be shown, and a null_value makes missing data look like real data. Invalid
  // UTF-8 has its own sentence here, whereas a request with the same defect gets the general JSON
  // one.
  const std::vector<Bad> bad = {
      {R"({"logs-1":{"mappings":{"_source":{"enabled":false}}}})",
       "This index disables _source; complete preview documents cannot be verified."},
      {R"({"logs-1":{"mappings":{"doc":{"properties":{}}}}})", "Legacy typed mappings are unsupported in search preview."},
      {R"({"logs-1":{"mappings":{"properties":{"a":{"type":"long","null_value":0}}}}})",
       "This index uses a null_value mapping that replaces raw nulls with indexed values. Search preview requires "
       "mappings that preserve missing-data semantics."},
      {R"({"other":{"mappings":{}}})",
       "The mapping response resolved an index outside this connection's scope. Use its concrete index pattern."},
      {R"({"logs-1":{}})", "Search index omitted mappings."},
      {R"({})", "No index mappings are available within this connection's scope."},
      {"[]", "Index mappings must be a JSON object."},
      {R"({"logs-1":{"mappings":{}},"logs-1":{"mappings":{}}})", "Search JSON must be valid and must not repeat object keys."},
      {"{\"logs-1\xff\":{}}", "Search mappings are not valid UTF-8 JSON."},
      {R"({"logs-1":{"mappings":{"properties":{"f":)" + deep18 + "}}}}", "Search mappings exceed 16 nested field levels."},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(error_of(sources::check_search_mappings(c.body, "logs-*", runtime::steady_now())), c.expect) << c.body;
  }
  // The accepted partner of the last row above, one level less deep.
  EXPECT_EQ(error_of(sources::check_search_mappings(R"({"logs-1":{"mappings":{"properties":{"f":)" + deep17 + "}}}}",
                                                    "logs-*", runtime::steady_now())),
            "ok");
}

// Exercises the helpers that inspect a proposed read: which fields it touches, how its
// aggregations are laid out, whether it really covers the stated period, and which known table a
// name refers to.
TEST(SearchProposalChecks, FieldsLayoutPeriodsAndNames) {
  // The checked entry point refuses with the same sentence as parse_search_request, so callers of
  // either can rely on one wording.
  EXPECT_EQ(error_of(sources::parse_search_request_checked(R"({"index":"a","from":1})")), kMembersSentence);
  auto plan = sources::parse_search_request_checked(
      R"({"index":"a","aggs":{"s":{"sum":{"field":"x"}},"c":{"value_count":{"field":"y"}},"v":{"avg":{"field":"z"}}}})");
  ASSERT_TRUE(plan);
  // The value_count "c" is dropped from the list, and the remaining metrics keep their request
  // order, each paired with the names of its two coverage columns.
  EXPECT_EQ(sources::split_search_metric_aggregations(plan->metric_specs),
            (std::vector<sources::SearchMetricCoverage>{{"s", "s__matched_documents", "s__known_documents"},
                                                        {"v", "v__matched_documents", "v__known_documents"}}));

  std::set<std::string> fields;
  // Walks every kind of bool branch, whether it holds an array or a single object, and includes
  // must_not and exists. The number in minimum_should_match is not a field and must not disturb
  // the walk.
  sources::collect_search_query_fields(
      *wire::parse_json(
          R"({"bool":{"should":[{"term":{"a":1}},{"match":{"b":"x"}}],"filter":{"terms":{"c":[1]}},"must_not":[{"exists":{"field":"d"}}],"minimum_should_match":1}})"),
      fields);
  EXPECT_EQ(fields, (std::set<std::string>{"a", "b", "c", "d"}));
  std::set<std::string> none;
  // A clause that names no field leaves the set as it was.
  sources::collect_search_query_fields(*wire::parse_json(R"({"match_all":{}})"), none);
  EXPECT_TRUE(none.empty());
  std::set<std::string> agg_fields;
  // Follows nested aggregations and also the query inside a filter aggregation, which is where "q"
  // comes from. The aggregation names t, f and m are labels and do not appear in the result.
  sources::collect_search_aggregation_fields(
      *wire::parse_json(R"({"t":{"terms":{"field":"k"},"aggs":{"f":{"filter":{"term":{"q":1}}},"m":{"sum":{"field":"n"}}}}})"),
      agg_fields);
  EXPECT_EQ(agg_fields, (std::set<std::string>{"k", "q", "n"}));

  // Metrics may sit inside a breakdown or beside other metrics, but not beside a breakdown at the
  // top level. This is a layout check on the raw JSON, separate from the parser's rule against two
  // breakdowns on one level.
  EXPECT_TRUE(sources::search_aggregations_supported(*wire::parse_json(R"({"t":{"terms":{"field":"k"},"aggs":{"s":{"sum":{"field":"n"}}}}})")));
  EXPECT_FALSE(sources::search_aggregations_supported(*wire::parse_json(R"({"t":{"terms":{"field":"k"}},"s":{"sum":{"field":"n"}}})")));
  EXPECT_TRUE(sources::search_aggregations_supported(*wire::parse_json(R"({"s":{"sum":{"field":"n"}},"m":{"max":{"field":"n"}}})")));

  const std::vector<sources::SearchBucketSpec> histogram = {{"h", "ts", "date_histogram", std::nullopt}};
  // Looks for a date histogram whose field is not among the given ones: "ts" is listed, so nothing
  // is found. With another field, or with an empty list, the histogram is reported.
  EXPECT_FALSE(sources::find_date_histogram_aggregation(histogram, {"ts"}));
  EXPECT_TRUE(sources::find_date_histogram_aggregation(histogram, {"other"}));
  EXPECT_TRUE(sources::find_date_histogram_aggregation(histogram, {}));
  // A histogram without a time zone counts as UTC, so it agrees with a period that names UTC or no
  // zone. Zones are compared by name, so "Etc/UTC" counts as different even though it denotes the
  // same time.
  EXPECT_FALSE(sources::date_histogram_time_zone_differs(histogram, {"2024-01-01", "2024-02-01", std::nullopt}));
  EXPECT_FALSE(sources::date_histogram_time_zone_differs(histogram, {"2024-01-01", "2024-02-01", "UTC"}));
  EXPECT_TRUE(sources::date_histogram_time_zone_differs(histogram, {"2024-01-01", "2024-02-01", "Etc/UTC"}));

  struct Period {
    std::string clause;
    std::optional<std::string> zone;
    std::vector<std::string> expect;
  };
  // To count as covering the period, a range must be half-open, gte the start and lt the end;
  // "lte" is refused because it would take in the first instant of the next period. For Berlin,
  // plain dates need a matching time_zone; for UTC, full instants ending in Z are needed. With no
  // zone nothing matches. A range under filter binds every document, while one under should is an
  // alternative and proves nothing.
  const std::vector<Period> periods = {
      {R"({"range":{"ts":{"gte":"2024-01-01","lt":"2024-02-01","time_zone":"Europe/Berlin"}}})", "Europe/Berlin", {"ts"}},
      {R"({"range":{"ts":{"gte":"2024-01-01","lt":"2024-02-01"}}})", "Europe/Berlin", {}},
      {R"({"range":{"ts":{"gte":"2024-01-01T00:00:00Z","lt":"2024-02-01T00:00:00Z"}}})", "UTC", {"ts"}},
      {R"({"range":{"ts":{"gte":"2024-01-01","lt":"2024-02-01"}}})", "UTC", {}},
      {R"({"range":{"ts":{"gte":"2024-01-01T00:00:00Z","lte":"2024-02-01T00:00:00Z"}}})", "UTC", {}},
      {R"({"range":{"ts":{"gte":"2024-01-01T00:00:00Z","lt":"2024-02-01T00:00:00Z"}}})", std::nullopt, {}},
      {R"({"bool":{"filter":[{"range":{"ts":{"gte":"2024-01-01T00:00:00Z","lt":"2024-02-01T00:00:00Z"}}}]}})", "UTC", {"ts"}},
      {R"({"bool":{"should":[{"range":{"ts":{"gte":"2024-01-01T00:00:00Z","lt":"2024-02-01T00:00:00Z"}}}]}})", "UTC", {}},
  };
  for (const auto& p : periods) {
    auto clause = wire::parse_json(p.clause);
    EXPECT_EQ(sources::find_search_period_range_fields(&*clause, {"2024-01-01", "2024-02-01", p.zone}), p.expect)
        << p.clause;
  }

  // Uses the same five-column layout as the rows from check_search_mappings. The last row lacks a
  // type, to show how an unknown type is handled.
  const std::vector<wire::Row> captured = {{"indices", "logs-1", "host", "keyword", "YES"},
                                           {"indices", "logs-1", "_source", "json", "YES"},
                                           {"indices", "logs-2", "host", std::nullopt, "YES"}};
  // Names are merged across indices, so "host" appears once, and _source counts as a field name
  // too.
  EXPECT_EQ(sources::collect_captured_field_names(captured), (std::set<std::string>{"host", "_source"}));
  EXPECT_EQ(sources::find_captured_field_type(captured, "logs-1", "host"), "keyword");
  // A field captured without a type and an index that was never captured both give an empty
  // result, so a caller cannot tell the two apart from this value.
  EXPECT_EQ(sources::find_captured_field_type(captured, "logs-2", "host"), std::nullopt);
  EXPECT_EQ(sources::find_captured_field_type(captured, "logs-3", "host"), std::nullopt);

  // Accepts names with several slashes, underscores or a plus sign, and a bare name such as UTC.
  // The check is on the form of the name.
  for (const char* ok : {"Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "UTC"}) {
    EXPECT_TRUE(sources::validate_time_zone_identifier(ok)) << ok;
  }
  // A plus sign may occur inside a name, as in Etc/GMT+5, but a bare offset is refused, as are
  // spaces, dots and an empty string.
  for (const char* bad : {"+05:00", "Europe Berlin", "a.b", ""}) EXPECT_FALSE(sources::validate_time_zone_identifier(bad)) << bad;

  const std::vector<std::string> candidates = {"public.orders", "sales.orders", "orders"};
  // An unqualified name matches the last part of each qualified candidate and so can return
  // several. The bare candidate "orders" is not returned, although its text is identical.
  EXPECT_EQ(sources::match_qualified_table_names(candidates, {{"orders"}}, wire::Source::kPostgres),
            (std::vector<std::string>{"public.orders", "sales.orders"}));
  // Naming the schema narrows the same list to one table.
  EXPECT_EQ(sources::match_qualified_table_names(candidates, {{"sales", "orders"}}, wire::Source::kPostgres),
            (std::vector<std::string>{"sales.orders"}));
  // A three-part name finds nothing for Postgres, but for Snowflake the leading database part is
  // set aside and the rest matches "sales.orders".
  EXPECT_TRUE(sources::match_qualified_table_names(candidates, {{"db", "sales", "orders"}}, wire::Source::kPostgres).empty());
  EXPECT_EQ(sources::match_qualified_table_names(candidates, {{"db", "sales", "orders"}}, wire::Source::kSnowflake),
            (std::vector<std::string>{"sales.orders"}));
}

}  // namespace
