// The MongoDB read rules, error sentences and value texts, with no server.
#include <gtest/gtest.h>

#include <mongoc/mongoc.h>

#include <string>

#include "sources/connector.hpp"
#include "sources/mongodb/mongodb_client.hpp"
#include "sources/mongodb/mongodb_operation.hpp"
#include "sources/mongodb/mongodb_rules.hpp"
#include "sources/mongodb/mongodb_source.hpp"
#include "sources/mongodb/mongodb_values.hpp"
#include "wire/connection.hpp"
#include "sources/text_helpers.hpp"

using namespace tessary::sources::mongodb;

namespace {

std::string nested(int levels) {
  // The request is level 0; each object adds one, so the innermost value sits at `levels`.
  std::string filter = "1";
  for (int i = 0; i < levels - 1; ++i) filter = "{\"a\":" + filter + "}";
  return R"({"collection":"c","filter":)" + filter + "}";
}

std::string stages(int n) {
  std::string p;
  for (int i = 0; i < n; ++i) p += std::string(i ? "," : "") + R"({"$skip":1})";
  return R"({"collection":"c","pipeline":[)" + p + "]}";
}

std::string verdict(const std::string& text) {
  auto r = validate_mongo_read_query(text);
  return r ? "" : r.error();
}

}  // namespace

TEST(MongoReadRules, AdmitsBoundedReadsOnly) {
  const std::string limits(kCollectionAndLimit), scripts(kScriptStages), stage(kUnsupportedStage),
      invalid(kInvalidQuery);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"collection":"orders"})", ""},
      {R"({"collection":"orders","limit":1000})", ""},
      {R"({"collection":"orders","limit":0})", limits},
      {R"({"collection":"orders","limit":1001})", limits},
      {R"({"collection":"orders","limit":-1})", limits},
      {R"({"collection":"orders","limit":2.5})", invalid},
      {R"({"collection":"orders","limit":1e2})", invalid},
      {R"({"collection":"orders","limit":9223372036854775808})", invalid},
      {R"({"collection":")" + std::string(120, 'c') + "\"}", ""},
      {R"({"collection":")" + std::string(121, 'c') + "\"}", limits},
      {R"({"collection":"a\u0000b"})", limits},
      {R"({"collection":"orders","other":1})", invalid},
      {R"({"filter":{}})", invalid},
      {R"({"collection":"orders"} x)", invalid},
      {R"({"collection":"orders","filter":{"$or":[{"a":{"$where":"1"}}]}})", scripts},
      {R"({"collection":"orders","pipeline":[{"$merge":"x"}]})", scripts},
      {R"({"collection":"orders","pipeline":[{"$match":{}},{"$out":"x"}]})", scripts},
      {nested(40), ""},
      {nested(41), std::string(kTooDeep)},
      {stages(30), ""},
      {stages(31), std::string(kTooManyStages)},
      {R"({"collection":"orders","pipeline":[]})", ""},
      {R"({"collection":"orders","pipeline":[{"$Match":{}}]})", stage},
      {R"({"collection":"orders","pipeline":[{"$match":{},"$limit":1}]})", stage},
      {R"({"collection":"orders","pipeline":[{"$facet":{}}]})", stage},
      {R"({"collection":"o","pipeline":[{"$lookup":{"from":"p","localField":"a","foreignField":"b","as":"c"}}]})", ""},
      {R"({"collection":"o","pipeline":[{"$lookup":{"from":"x.p","localField":"a","foreignField":"b","as":"c"}}]})", stage},
      {R"({"collection":"o","pipeline":[{"$lookup":{"from":"p","localField":"$a","foreignField":"b","as":"c"}}]})", stage},
      {R"({"collection":"o","pipeline":[{"$lookup":{"from":"p","localField":"a","foreignField":"b","as":""}}]})", stage},
      {R"({"collection":"o","pipeline":[{"$lookup":{"from":"p","localField":"a","foreignField":"b","as":"c","pipeline":[]}}]})", stage},
      {R"({"operation":"findOne","collection":"o","filter":{}})", ""},
      {R"({"collection":"o","operation":"listIndexes"})", ""},
      {R"({"operation":"insertOne","collection":"o","document":{}})", std::string(kMutationsNeedReview)},
      {R"({"collection":"o","operation":"dropCollection"})", std::string(kMutationsNeedReview)},
      {R"({"collection":"o","limit":1,"operation":"dropCollection"})", invalid},
      {R"({"operation":"findOne","collection":"system.users","filter":{}})", "Choose an ordinary MongoDB collection."},
      {std::string(65537, ' '), std::string(kQueryTooLong)},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.text), c.want) << c.text.substr(0, 200);
  // 128 levels of JSON: refused by the reader, before the walk.
  std::string deep(128, '[');
  EXPECT_EQ(verdict(R"({"collection":"o","filter":{"a":)" + deep + std::string(128, ']') + "}}"), invalid);
}

TEST(MongoErrorSentences, ByKindAndCode) {
  const std::string long_reason(300, 'x');
  struct Case {
    uint32_t domain, code;
    std::string message, want;
  } cases[] = {
      {MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "Authentication failed.",
       "MongoDB login denied. Check credentials and the authentication database (admin)."},
      {MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "x",
       "MongoDB could not be reached. Check the host and port, that the server is running, and its TLS certificate."},
      {MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE, "x",
       "MongoDB could not be reached. Check the host and port, that the server is running, and its TLS certificate."},
      {MONGOC_ERROR_STREAM + 100, 1, "dns",
       "MongoDB operation failed. Check host, database, permissions, query and trusted TLS certificate."},
      {MONGOC_ERROR_SERVER, 2, "unknown operator: $foo", "MongoDB rejected the query (code 2). Unknown operator: $foo."},
      {MONGOC_ERROR_SERVER, 40353, "outer :: caused by :: bad   path. ", "MongoDB rejected the query (code 40353). Bad path."},
      {MONGOC_ERROR_SERVER, 2, "   ", "MongoDB rejected the query (code 2). Check operators, stage names and field paths."},
      {MONGOC_ERROR_SERVER, 2, "x :: caused by :: ",
       "MongoDB rejected the query (code 2). Check operators, stage names and field paths."},
      {MONGOC_ERROR_SERVER, 2, long_reason, "MongoDB rejected the query (code 2). X" + long_reason.substr(1) + "."},
      {MONGOC_ERROR_SERVER, 2, long_reason + "y",
       "MongoDB rejected the query (code 2). Check operators, stage names and field paths."},
      {MONGOC_ERROR_SERVER, 2, "\xC3\xA9t\xC3\xA9", "MongoDB rejected the query (code 2). \xC3\xA9t\xC3\xA9."},
      {MONGOC_ERROR_QUERY, 13, "secret text", "MongoDB permission denied (code 13). Check the account's roles for this database."},
      {MONGOC_ERROR_SERVER, 26, "ns", "MongoDB rejected the operation (code 26). Check the query and the account's permissions."},
      {MONGOC_ERROR_SERVER, 11601, "x", "Query cancelled."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mongo_error_message({c.domain, c.code, c.message}), c.want) << c.message;
  }
  // Code 50 names the query time limit of the settings, read at each call.
  static uint64_t secs = 0;
  tessary::sources::set_query_timeout_reader([] { return secs; });
  for (auto [s, want] : {std::pair<uint64_t, std::string>{119, "119 seconds"}, {120, "2 minutes"}, {300, "5 minutes"}}) {
    secs = s;
    EXPECT_EQ(mongo_error_message({MONGOC_ERROR_SERVER, 50, "time"}),
              "Query stopped after " + want + " (Settings › Query time limit).");
  }
  tessary::sources::set_query_timeout_reader(nullptr);
}

TEST(MongoValues, TimestampsAndDoubles) {
  EXPECT_EQ(millis_timestamp_text(1714564800000, " ", "+00:00"), "2024-05-01 12:00:00+00:00");
  EXPECT_EQ(millis_timestamp_text(1714564800250, "T", "Z"), "2024-05-01T12:00:00.250Z");
  EXPECT_EQ(millis_timestamp_text(-1, "T", "Z"), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(millis_timestamp_text(INT64_MAX, "T", "Z"), "9223372036854775807");
  EXPECT_EQ(double_cell_text(3.0), "3");
  EXPECT_EQ(double_cell_text(0.1), "0.1");
  EXPECT_EQ(double_cell_text(1e21), "1000000000000000000000");
  EXPECT_EQ(double_cell_text(1e23), "100000000000000000000000");  // its exact value is 99999999999999991611392
  EXPECT_EQ(double_cell_text(-1.0 / 0.0), "-inf");
}

namespace {

// {v: code-with-scope whose scope holds {c: code-with-scope …}}, `levels` deep, written byte by
// byte. The scope k levels out is 5 + 17k bytes; each is its length, the element {c: code ""
// with the inner scope}, and after the inner levels its closing zero.
std::string scope_chain_document(uint32_t levels) {
  std::string out;
  auto u32 = [&out](uint32_t n) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  };
  auto code = [&](char key, uint32_t scope_size) {
    out += '\x0F';
    out += key;
    out += '\0';
    u32(9 + scope_size);
    u32(1);
    out += '\0';
  };
  const uint32_t n = levels - 1;
  u32(4 + 12 + (5 + 17 * n) + 1);
  code('v', 5 + 17 * n);
  for (uint32_t k = n; k >= 1; --k) {
    u32(5 + 17 * k);
    code('c', 5 + 17 * (k - 1));
  }
  u32(5);
  out += '\0';
  out.append(n + 1, '\0');
  return out;
}

}  // namespace

// libbson's writers restart their depth limit inside every scope: a chain of scopes 100,000 deep
// is never handed to them, and shows as the marker of a value nested too deeply.
TEST(MongoValues, ScopesNestedPastTheShownDepthShowTheMarker) {
  for (const uint32_t levels : {3u, 100000u}) {
    const std::string bytes = scope_chain_document(levels);
    bson_t doc;
    ASSERT_TRUE(bson_init_static(&doc, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &doc, "v"));
    bool ok = false, cut = false;
    auto cell = bson_cell_text(it, ok, cut);
    EXPECT_TRUE(ok);
    if (levels == 3) {
      EXPECT_FALSE(cut);
      EXPECT_EQ(cell, R"({"$code":"","$scope":{"c":{"$code":"","$scope":{"c":{"$code":"","$scope":{}}}}}})");
      EXPECT_TRUE(canonical_json(doc));
    } else {
      EXPECT_TRUE(cut);
      EXPECT_EQ(cell, R"m("(nested too deeply to show)")m");
      EXPECT_FALSE(canonical_json(doc));
    }
  }
}

namespace {

std::string review(const std::string& text) {
  auto r = plan_mongo_operation(text);
  return r ? "" : r.error();
}

// The snapshot text of a document written as Extended JSON.
std::string snapshot_of(const std::string& json) {
  Bson doc = bson_from_json(json);
  return tessary::sources::lower_hex({reinterpret_cast<const char*>(bson_get_data(doc.get())), doc.get()->len});
}

std::string nested_document(int levels) {
  std::string v = "1";
  for (int i = 0; i < levels - 1; ++i) v = "{\"a\":" + v + "}";
  return "{\"_id\":1,\"x\":" + v + "}";
}

std::string many_values(int values) {
  // The document itself and _id count two.
  std::string d = "{\"_id\":1";
  for (int i = 0; i < values - 2; ++i) d += ",\"f" + std::to_string(i) + "\":1";
  return d + "}";
}

}  // namespace

TEST(MongoOperations, ReviewAndSnapshots) {
  const std::string invalid(kInvalidQuery), field_limit =
      "Document nesting or field count exceeds the complete-edit limit. Use updateOne for individual fields.";
  const std::string five = snapshot_of(R"({"_id":{"$numberInt":"5"},"a":"x"})");
  const std::string five_long = snapshot_of(R"({"_id":{"$numberLong":"5"},"a":"x"})");
  auto replace = [](const std::string& snapshot, const std::string& id) {
    return R"({"operation":"replaceDocument","collection":"c","snapshot":")" + snapshot + R"(","document":{"_id":)" + id + "}}";
  };
  auto del = [](const std::string& snapshot) {
    return R"({"operation":"deleteDocument","collection":"c","snapshot":")" + snapshot + "\"}";
  };
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"filter":{},"collection":"c","operation":"findOne"})", ""},
      {R"({"operation":"FindOne","collection":"c","filter":{}})", invalid},
      {R"({"operation":"findOne","collection":"c","filter":{},"collection":"d"})", invalid},
      {R"({"operation":"findOne","collection":"c","filter":{"$oid":"65f1a2b3c4d5e6f708192a3b"}})", invalid},
      {R"({"operation":"insertOne","collection":"c","document":[]})", invalid},
      {R"({"operation":"insertOne","collection":"c","filter":{},"document":{}})", invalid},
      {R"({"operation":"insertOne","collection":"c","document":{"n":9223372036854775808}})", invalid},
      {R"({"operation":"insertOne","collection":"c","document":{"$where":"1"}})", std::string(kScriptStages)},
      {R"({"operation":"findOne","collection":"system","filter":{}})", ""},
      {R"({"operation":"findOne","collection":")" + std::string(121, 'c') + R"(","filter":{}})", "Choose an ordinary MongoDB collection."},
      {R"({"operation":"updateOne","collection":"c","filter":{"a":1},"update":{"$set":{"b":1},"$inc":{"n":1}}})", ""},
      {R"({"operation":"updateOne","collection":"c","filter":{},"update":{"$set":{"b":1}}})", "Use a nonempty filter and supported MongoDB update operators."},
      {R"({"operation":"updateOne","collection":"c","filter":{"a":1},"update":{"b":1}})", "Use a nonempty filter and supported MongoDB update operators."},
      {R"({"operation":"deleteOne","collection":"c","filter":{}})", "Delete requires a nonempty filter."},
      {R"({"operation":"createIndex","collection":"c","keys":{"b":1,"a":-1},"name":"i"})", ""},
      {R"({"operation":"createIndex","collection":"c","keys":{"b":1.0},"name":"i"})", "Use a named ascending/descending index with at most 16 keys."},
      {R"({"operation":"createIndex","collection":"c","keys":{"b":"text"},"name":"i"})", "Use a named ascending/descending index with at most 16 keys."},
      {R"({"operation":"createIndex","collection":"c","keys":{"b":1},"name":"i","unique":null})", invalid},
      {R"({"operation":"createIndex","collection":"c","keys":{"b":1},"name":"i","sparse":true})", invalid},
      {R"({"operation":"dropIndex","collection":"c","name":"_id_"})", "Choose a non-primary index name."},
      {replace(five, "5"), ""},
      {replace(five, R"({"$numberLong":"5"})"), "Document replacement must preserve _id and its BSON type."},
      {replace(five_long, "5"), "Document replacement must preserve _id and its BSON type."},
      {del(five), ""},
      {del(""), "Invalid document snapshot."},
      {del("abc"), "Document snapshot exceeds the editing limit."},
      {del("zz"), "Invalid document snapshot."},
      {del(std::string(49154, '0')), "Document snapshot exceeds the editing limit."},
      {del("0a00000010780001000000" "00"), "Invalid document snapshot."},
      {del(snapshot_of(R"({"a":1})")), "Document snapshot needs _id."},
      {del(snapshot_of(nested_document(24))), ""},
      {del(snapshot_of(nested_document(25))), field_limit},
      {del(snapshot_of(many_values(1000))), ""},
      {del(snapshot_of(many_values(1001))), field_limit},
  };
  for (const auto& c : cases) EXPECT_EQ(review(c.text), c.want) << c.text.substr(0, 160);
  // Upper-case digits decode alike.
  std::string upper = five;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(review(del(upper)), "");

  // The filter keeps the snapshot's _id and guards every value's type, depth first.
  auto filter = compare_mongo_documents(snapshot_of(R"({"_id":{"$numberInt":"5"},"t":["a"]})"));
  ASSERT_TRUE(filter);
  char* json = bson_as_canonical_extended_json(filter->get(), nullptr);
  const std::string text = json;
  bson_free(json);
  EXPECT_EQ(text.find(R"({ "_id" : { "$numberInt" : "5" }, "$expr" : { "$and" : [ { "$eq" : [ "$$ROOT", { "$literal" :)"), 0u)
      << text;
  EXPECT_NE(text.find(R"({ "$arrayElemAt" : [ { "$getField" : { "field" : { "$literal" : "t" }, "input" : "$$ROOT" } }, { "$numberInt" : "0" } ] })"),
            std::string::npos) << text;
}

TEST(MongoEdits, MutationsOutsideCommitOpenNoConnection) {
  tessary::wire::ConnectionInput input;
  input.source = tessary::wire::Source::kMongodb;
  input.host = "127.0.0.1";
  input.port = 1;  // nothing listens: a connection attempt would answer the unreachable sentence
  input.database = "shop";
  const std::string insert = R"({"operation":"insertOne","collection":"c","document":{"a":1}})";
  for (auto mode : {tessary::wire::StatementMode::kRollback, tessary::wire::StatementMode::kRead}) {
    auto r = run_mongo_edit(insert, mode, input, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "MongoDB writes require reviewed execution; rollback preview is unavailable.");
  }
  input.read_only = true;
  EXPECT_EQ(run_mongo_edit(insert, tessary::wire::StatementMode::kCommit, input, nullptr).error(),
            "MongoDB writes require reviewed execution; rollback preview is unavailable.");
}

TEST(MongoProposals, EveryCollectionAPipelineReachesIsCaptured) {
  const std::vector<tessary::wire::Row> rows = {{std::string("shop"), std::string("orders"), std::string("_id")},
                                                {std::string("shop"), std::string("customers")}};
  const auto check = tessary::sources::connector_for(tessary::wire::Source::kMongodb)->proposal_names;
  ASSERT_TRUE(check);
  const std::string absent =
      "AI proposed a collection absent from the captured schema. Refresh or clarify the collection.";
  auto lookup = [](const std::string& from) {
    return R"({"collection":"orders","pipeline":[{"$match":{}},{"$lookup":{"from":)" + from +
           R"(,"localField":"c","foreignField":"_id","as":"x"}}],"limit":10})";
  };
  struct Case {
    std::string proposal;
    std::string error;
  } cases[] = {
      {R"({"collection":"orders","filter":{}})", ""},
      {lookup(R"("customers")"), ""},
      {lookup(R"("refunds")"), absent},
      {lookup(R"("Customers")"), absent},  // names are compared exactly
      {lookup("1"), absent},
      {R"({"collection":"orders","pipeline":[{"$graphLookup":{"from":"people","startWith":"$a"}}]})", absent},
      {R"({"collection":"orders","pipeline":[{"$unionWith":"people"}]})", absent},
      {R"({"collection":"orders","pipeline":[{"$unionWith":{"coll":"customers","pipeline":[{"$lookup":{"from":"people"}}]}}]})",
       absent},
      {R"({"collection":"orders","pipeline":[{"$facet":{"a":[{"$lookup":{"from":"people"}}]}}]})", absent},
      {R"({"collection":"orders","pipeline":[{"$out":"archive"}]})", absent},
      {R"({"collection":"orders","pipeline":[{"$out":{"db":"shop","coll":"customers"}}]})", ""},
      {R"({"collection":"orders","pipeline":[{"$merge":{"into":"archive"}}]})", absent},
      {R"({"collection":"orders","pipeline":[{"$merge":"customers"}]})", ""},
      {R"({"collection":"people"})", absent},
      {R"({"pipeline":[]})", "MongoDB proposal needs a collection."},
      {"[1]", "Invalid MongoDB proposal."},
  };
  for (const auto& c : cases) {
    auto r = check(c.proposal, rows);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.proposal;
  }
  // A pipeline nested 200 levels deep is refused by its reader's depth limit, not walked.
  std::string deep = R"({"$match":{}})";
  for (int i = 0; i < 200; ++i) deep = R"({"$lookup":{"from":"orders","pipeline":[)" + deep + "]}}";
  auto r = check(R"({"collection":"orders","pipeline":[)" + deep + "]}", rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid MongoDB proposal.");
}
