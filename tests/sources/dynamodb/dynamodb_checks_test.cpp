// The local checks of DynamoDB connections: typed values and keys, settings, read requests, the
// connection's shape, error answers, and the signing held against an independent signer.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "sources/aws/aws_signing.hpp"
#include "sources/dynamodb/dynamodb.hpp"
#include "support/source_paths.hpp"
#include "support/temp_dir.hpp"
#include "wire/connection.hpp"

using namespace tessary;
using namespace tessary::engines::dynamodb;
using Json = nlohmann::ordered_json;

namespace {

const std::string kInvalid = "DynamoDB returned an invalid or incomplete response.";
const std::string kNesting = "DynamoDB AttributeValue nesting exceeds preview limits.";

Result<void> value_check(const std::string& text) {
  auto v = wire::parse_json(text);
  if (!v) return fail("unparsed: " + v.error());
  uint32_t nodes = 0;
  return check_dynamodb_attribute_value(*v, 0, nodes);
}

std::string nested(int levels, const std::string& inner) {
  std::string out = inner;
  for (int i = 0; i < levels; ++i) out = R"({"L":[)" + out + "]}";
  return out;
}

std::string error_of(const Result<void>& r) { return r ? "" : r.error(); }

}  // namespace

TEST(DynamodbValues, NumbersAndTypedValues) {
  for (const char* ok : {"007", "0", "-0", "0.000001", "-12.50", "9.99e125", "1E-130", "1e+5", "0e999",
                         "12345678901234567890123456789012345678000"}) {
    EXPECT_TRUE(is_valid_dynamodb_number(ok)) << ok;
  }
  // The service writes small magnitudes positionally: the bound is on digits and magnitude only.
  const std::string zeros(129, '0');
  for (const std::string& ok : {"-0." + zeros + "1", "0." + zeros + "12345678901234567890123456789012345678",
                                "99999999999999999999999999999999999999" + std::string(88, '0')}) {
    EXPECT_TRUE(is_valid_dynamodb_number(ok)) << ok;
  }
  for (const std::string& bad : {"0.0" + zeros + "1", "0." + zeros + "123456789012345678901234567890123456789",
                                 "1" + std::string(126, '0')}) {
    EXPECT_FALSE(is_valid_dynamodb_number(bad)) << bad;
  }
  for (const char* bad : {"", "1e126", "1E-131", ".5", "5.", "+1", "1e", "1.2.3", "1e1e1", "0x10", " 1", "1e1001",
                          "123456789012345678901234567890123456789"}) {
    EXPECT_FALSE(is_valid_dynamodb_number(bad)) << bad;
  }
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {R"({"S":""})", ""},
      {R"({"N":"42"})", ""},
      {R"({"B":""})", ""},
      {R"({"B":"aGk="})", ""},
      {R"({"B":"aGk"})", kInvalid},
      {R"({"B":"a*k="})", kInvalid},
      {R"({"NULL":true})", ""},
      {R"({"NULL":false})", kInvalid},
      {R"({"BOOL":"true"})", kInvalid},
      {R"({"SS":[]})", kInvalid},
      {R"({"SS":["a","a"]})", kInvalid},
      {R"({"NS":["1","1.0"]})", ""},
      {R"({"NS":["x"]})", kInvalid},
      {R"({"L":[]})", ""},
      {R"({"M":{}})", ""},
      {R"({"S":"a","N":"1"})", kInvalid},
      {R"({"X":"a"})", kInvalid},
      {R"("S")", kInvalid},
      {nested(32, R"({"S":"deep"})"), ""},
      {nested(33, R"({"S":"deep"})"), kNesting},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(value_check(c.value)), c.error) << c.value;

  // Binary values are bounded by their bytes: 409,600, 409,601 and 409,602 bytes all take
  // 546,136 characters of Base64, and only the first is within the item limit.
  const std::string over = "A DynamoDB binary attribute is over the service's 409,600-byte item limit.";
  const std::string body(546132, 'A');
  struct Binary {
    std::string value;
    std::string error;
  } binaries[] = {
      {R"({"B":")" + body + R"(AA=="})", ""},
      {R"({"B":")" + body + R"(AAA="})", over},
      {R"({"B":")" + body + R"(AAAA"})", over},
      {R"({"B":")" + std::string(409600, 'A') + R"("})", ""},  // 307,200 bytes
      {R"({"BS":["aGk=",")" + body + R"(AAA="]})", over},
      {R"({"BS":["aGk=","aGk="]})", kInvalid},
  };
  for (const auto& b : binaries) EXPECT_EQ(error_of(value_check(b.value)), b.error) << b.value.size();

  // One budget over several values, nested ones counted.
  auto list_of = [](int n) {
    std::string list = R"({"L":[)";
    for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + R"({"N":"1"})";
    return list + "]}";
  };
  EXPECT_EQ(error_of(value_check(list_of(4095))), "");        // 4,096 values with the list itself
  EXPECT_EQ(error_of(value_check(list_of(4096))), kNesting);  // one more

  auto map_of = [](int members) {
    std::string m = "{";
    for (int i = 0; i < members; ++i) m += std::string(i ? "," : "") + "\"a" + std::to_string(i) + R"(":{"S":"x"})";
    return m + "}";
  };
  uint32_t nodes = 0;
  EXPECT_TRUE(check_dynamodb_attribute_map(*wire::parse_json(map_of(256)), 0, nodes));
  nodes = 0;
  EXPECT_EQ(error_of(check_dynamodb_attribute_map(*wire::parse_json(map_of(257)), 0, nodes)),
            "DynamoDB preview supports up to 256 attributes per object.");
  nodes = 0;
  EXPECT_TRUE(check_dynamodb_attribute_map(*wire::parse_json("{\"" + std::string(65535, 'n') + R"(":{"S":"x"}})"), 0, nodes));

  const std::string bad_key = "DynamoDB keys must contain their named scalar key attributes.";
  const std::string scalar = "DynamoDB key attributes require nonempty S, N or B values.";
  const std::string three = R"({"a":{"S":"1"},"b":{"N":"2"},"c":{"B":"aGk="}})";
  EXPECT_EQ(error_of(check_dynamodb_key(*wire::parse_json(three), 2)), bad_key);
  EXPECT_EQ(error_of(check_dynamodb_key(*wire::parse_json(three), 4)), "");
  EXPECT_EQ(error_of(check_dynamodb_key(*wire::parse_json("{}"), 4)), bad_key);
  EXPECT_EQ(error_of(check_dynamodb_key(*wire::parse_json(R"({"a":{"BOOL":true}})"), 2)), scalar);
  EXPECT_EQ(error_of(check_dynamodb_key(*wire::parse_json(R"({"a":{"B":""}})"), 2)), scalar);
  EXPECT_EQ(error_of(check_dynamodb_key(*wire::parse_json(R"({"a\tb":{"S":"x"}})"), 2)), kInvalid);
}

TEST(DynamodbRequests, SettingsTable) {
  const std::string shape = "Enter a DynamoDB region, explicit table names and read-capacity budget.";
  const std::string rule =
      "Choose a commercial AWS region, 1\u201320 distinct table names and a read-capacity budget from 1 to 100 units.";
  const std::string strict = "DynamoDB JSON must be valid and must not repeat object keys.";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"region":"us-east-1","tables":["Orders"]})", ""},
      {R"({"region":"eu-central-1","tables":["Orders","orders"],"maxReadCapacity":2.5})", ""},
      {R"({"region":"ap-southeast-2","tables":["Orders"],"maxReadCapacity":100})", ""},
      {R"({"region":"us-east-1","tables":["Orders"],"maxReadCapacity":0.5})", rule},
      {R"({"region":"us-east-1","tables":["Orders"],"maxReadCapacity":100.5})", rule},
      {R"({"region":"us-east-1","tables":["Orders"],"maxReadCapacity":null})", shape},
      {R"({"region":"us-east-1","tables":["a1b","a1b"]})", rule},
      {R"({"region":"us-east-1","tables":[]})", rule},
      {R"({"region":"us-east-1","tables":["ab"]})", rule},
      {R"({"region":"us-east-1","tables":["Orders"],"endpoint":"x"})", shape},
      {R"({"region":"us-east-1","region":"us-east-1","tables":["Orders"]})", strict},
      {R"({"tables":["Orders"]})", shape},
      {"", strict},
      {"[]", shape},
      {R"({"region":"us-gov-west-1","tables":["Orders"]})", rule},
      {R"({"region":"cn-north-1","tables":["Orders"]})", rule},
      {R"({"region":"us-isob-east-1","tables":["Orders"]})", rule},
      {R"({"region":"US-EAST-1","tables":["Orders"]})", rule},
      {R"({"region":"us-east-10","tables":["Orders"]})", rule},
      {std::string(8193, ' '), "DynamoDB settings exceed 8 KiB."},
  };
  for (const auto& c : cases) {
    wire::ConnectionInput in;
    in.database = c.text;
    auto r = parse_dynamodb_settings(in);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.text.substr(0, 80);
  }
  wire::ConnectionInput in;
  in.database = R"({"region":"us-east-1","tables":["Orders"]})";
  EXPECT_EQ(parse_dynamodb_settings(in)->max_read_capacity, 10);
}

TEST(DynamodbRequests, ReadRequestTable) {
  const std::string shape = "Use supported DynamoDB Query, GetItem or explicitly opted-in Scan JSON, without extra fields.";
  const std::string query_rule =
      "Query requires partition-key equality in keyConditionExpression; use Scan only with explicit allowScan consent.";
  const std::string scan_rule =
      "Scan reads evaluated items before filtering and incurs read capacity. Set allowScan to true only when "
      "deliberately scanning.";
  const std::string get_rule =
      "GetItem requires the complete table key and supports only projection aliases and consistency.";
  const std::string expr = "DynamoDB expressions must be nonempty, single-line text within 4 KiB.";
  const std::string q = R"("operation":"query","table":"Orders","keyConditionExpression":"pk = :p")";
  std::string many_values = R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :p","expressionAttributeValues":{)";
  for (int i = 0; i < 3; ++i) {
    many_values += std::string(i ? "," : "") + "\":v" + std::to_string(i) + R"(":{"L":[)";
    for (int j = 0; j < 1400; ++j) many_values += std::string(j ? "," : "") + R"({"N":"1"})";
    many_values += "]}";
  }
  many_values += "}}";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{" + q + "}", ""},
      {"{" + q + R"(,"consistentRead":null,"limit":null,"scanIndexForward":false})", ""},
      {R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"a"}},"consistentRead":true,"projectionExpression":"#a","expressionAttributeNames":{"#a":"pk"}})", ""},
      {R"({"operation":"scan","table":"Orders","allowScan":true})", ""},
      {R"({"operation":"Query","table":"Orders"})", shape},
      {"{" + q + R"(,"Operation":"query"})", shape},
      {"{" + q + R"(,"scanIndexForward":null})", shape},
      {"{" + q + R"(,"limit":-1})", shape},
      {"{" + q + R"(,"limit":1.5})", shape},
      {"{" + q + R"(,"limit":0})", "DynamoDB limit must be from 1 to 1,000 evaluated items per page and retained items per read."},
      {"{" + q + R"(,"limit":1001})", "DynamoDB limit must be from 1 to 1,000 evaluated items per page and retained items per read."},
      {"{" + q + R"(,"table":"Orders"})", "DynamoDB JSON must be valid and must not repeat object keys."},
      {"{" + q + "} {}", "DynamoDB JSON must be valid and must not repeat object keys."},
      {R"({"operation":"query","table":"arn:aws:dynamodb:t","keyConditionExpression":"pk = :p"})",
       "Choose a DynamoDB table or index name, without an ARN or path."},
      {R"({"operation":"query","table":"Orders","keyConditionExpression":"   "})", expr},
      {R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :p\nOR 1"})", expr},
      {R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :p","filterExpression":"a\tb"})", expr},
      {"{" + q + R"(,"expressionAttributeNames":{}})", "Use bounded #name aliases for DynamoDB expression attributes."},
      {"{" + q + R"(,"expressionAttributeValues":{"p":{"S":"x"}}})", "Use bounded :value names with typed DynamoDB AttributeValues."},
      {"{" + q + R"(,"expressionAttributeValues":{":p":{"Q":"x"}}})", kInvalid},
      {many_values, kNesting},
      {"{" + q + R"(,"allowScan":false})", query_rule},
      {R"({"operation":"query","table":"Orders"})", query_rule},
      {R"({"operation":"scan","table":"Orders","allowScan":false})", scan_rule},
      {R"({"operation":"scan","table":"Orders","allowScan":true,"scanIndexForward":true})",
       "scanIndexForward is supported only by DynamoDB Query."},
      {R"({"operation":"getItem","table":"Orders"})", get_rule},
      {R"({"operation":"getItem","table":"Orders","key":{"a":{"S":"1"},"b":{"S":"2"},"c":{"S":"3"}}})",
       "DynamoDB keys must contain their named scalar key attributes."},
      {R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :p","exclusiveStartKey":{"a":{"S":"1"},"b":{"S":"2"},"c":{"S":"3"}}})", ""},
      {R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"a"}},"limit":3})", get_rule},
  };
  for (const auto& c : cases) {
    auto r = parse_dynamodb_request(c.text);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.text.substr(0, 120);
  }
  std::string at_limit = "{" + q + "}";
  at_limit += std::string(65536 - at_limit.size(), ' ');
  EXPECT_TRUE(parse_dynamodb_request(at_limit));
  EXPECT_EQ(parse_dynamodb_request(at_limit + " ").error(), "DynamoDB read JSON exceeds 64 KiB.");
}

TEST(DynamodbRequests, RequestBodyOrder) {
  auto read = parse_dynamodb_request(
      R"({"limit":5,"expressionAttributeNames":{"#z":"z","#a":"a"},"table":"Orders","operation":"query",)"
      R"("keyConditionExpression":"#a = :p","expressionAttributeValues":{":p":{"S":"x"}},"scanIndexForward":false,)"
      R"("index":"byUser","allowScan":null})");
  ASSERT_TRUE(read) << read.error();
  auto cursor = wire::parse_json(R"({"pk":{"S":"x"}})");
  EXPECT_EQ(wire::to_json(build_dynamodb_request(*read, 2, &*cursor)),
            R"({"TableName":"Orders","ReturnConsumedCapacity":"TOTAL","IndexName":"byUser","KeyConditionExpression":"#a = :p",)"
            R"("ExpressionAttributeNames":{"#a":"a","#z":"z"},"ExpressionAttributeValues":{":p":{"S":"x"}},)"
            R"("ScanIndexForward":false,"Limit":2,"ExclusiveStartKey":{"pk":{"S":"x"}}})");
}

TEST(DynamodbSettings, ConnectionShapeAndCredential) {
  const std::string shape =
      "DynamoDB uses its regional AWS HTTPS endpoint without a username, custom CA or transport profile.";
  const std::string credential = R"({"accessKeyId":"AKIDEXAMPLE","secretAccessKey":"secret/key"})";
  auto base = [&] {
    wire::ConnectionInput c;
    c.source = wire::Source::kDynamodb;
    c.host = "dynamodb.us-east-1.amazonaws.com";
    c.port = 443;
    c.database = R"({"region":"us-east-1","tables":["Orders"]})";
    c.password = credential;
    c.tls = true;
    return c;
  };
  EXPECT_TRUE(validate_dynamodb_settings(base()));
  struct Case {
    std::function<void(wire::ConnectionInput&)> change;
    std::string error;
  } cases[] = {
      {[](auto& c) { c.port = 8443; }, shape},
      {[](auto& c) { c.host = "dynamodb.us-East-1.amazonaws.com"; }, shape},
      {[](auto& c) { c.user = "me"; }, shape},
      {[](auto& c) { c.tls = false; }, shape},
      {[](auto& c) { c.ca_certificate = "-----BEGIN CERTIFICATE-----"; }, shape},
      {[](auto& c) { c.ca_certificate = "  \n "; }, ""},
      {[](auto& c) { c.database = R"({"region":"eu-west-1","tables":["Orders"]})"; }, shape},
      {[](auto& c) { c.password = std::string(16385, ' '); }, "AWS credential settings exceed 16 KiB."},
      {[&](auto& c) { c.password = credential + std::string(16384 - credential.size(), ' '); }, ""},
      {[](auto& c) { c.password = R"({"accessKeyId":"A","accessKeyId":"A","secretAccessKey":"s"})"; },
       "DynamoDB JSON must be valid and must not repeat object keys."},
      {[](auto& c) { c.password = R"({"accessKeyId":"A","secretAccessKey":"s","region":"us-east-1"})"; },
       "Enter an AWS access key ID and secret access key, plus the session token for temporary credentials."},
      {[](auto& c) { c.password = R"({"accessKeyId":"A-1","secretAccessKey":"s"})"; },
       "AWS credentials contain invalid or oversized fields. Replace the full credential set without whitespace."},
      // Settings first, then the connection's shape, then the credential.
      {[](auto& c) {
         c.database = "{";
         c.port = 1;
       },
       "DynamoDB JSON must be valid and must not repeat object keys."},
      {[](auto& c) {
         c.port = 1;
         c.password = "{";
       },
       shape},
  };
  for (auto& c : cases) {
    auto in = base();
    c.change(in);
    EXPECT_EQ(error_of(validate_dynamodb_settings(in)), c.error) << c.error;
  }
}

TEST(DynamodbCalls, ErrorAnswers) {
  struct Case {
    long status;
    const char* type;
    const char* message;
  } cases[] = {
      {400, "com.amazonaws.dynamodb.v20120810#ValidationException",
       "DynamoDB rejected the read. Check key names and types, index consistency rules and expression syntax."},
      {400, "ValidationException:http://internal.amazon.com/coral/",
       "DynamoDB rejected the read. Check key names and types, index consistency rules and expression syntax."},
      {400, "ExpiredTokenException",
       "AWS credentials have expired. Renew the session and replace the full AWS credential set in this connection."},
      {400, "UnrecognizedClientException",
       "AWS rejected these credentials or the request signature. Replace the full AWS credential set, including the "
       "session token for temporary credentials."},
      {400, "ProvisionedThroughputExceededException",
       "AWS throttled this DynamoDB read. No automatic retry was sent; wait before retrying."},
      {400, "ResourceNotFoundException",
       "DynamoDB table or index was not found. Check the region, names and resource status."},
      {403, "AccessDeniedException", "AWS denied access. Check DynamoDB permissions and the selected table scope."},
      {403, "Mystery", "AWS authentication or authorization failed. Check the credentials and permissions."},
      {500, "Mystery",
       "DynamoDB could not complete this read. Check AWS availability and connection settings; no automatic retry "
       "was sent."},
      {201, "",
       "DynamoDB could not complete this read. Check AWS availability and connection settings; no automatic retry "
       "was sent."},
  };
  for (const auto& c : cases) EXPECT_EQ(dynamodb_error_message(c.status, c.type), c.message) << c.type;
}

// The header sets of both AWS JSON services equal those of an independent signer (npm aws4) over
// a table of bodies, stamps and tokens.
TEST(AwsSigningAgainstAws4, HeaderSetsMatch) {
  struct Service {
    sources::aws::AwsJsonService service;
    std::string host;
  };
  const Service services[] = {
      {{"dynamodb", "application/x-amz-json-1.0", "DynamoDB_20120810.", "bad", "failed"}, "dynamodb.us-east-1.amazonaws.com"},
      {{"redshift-data", "application/x-amz-json-1.1", "RedshiftData.", "bad", "failed"}, "redshift-data.eu-west-1.amazonaws.com"},
  };
  const char* bodies[] = {"", "{}", R"({"TableName":"Orders","Key":{"pk":{"S":"caf\u00e9"}}})", "{\"Sql\":\"SELECT  1\"}"};
  const char* stamps[] = {"20150830T123600Z", "20261219T235959Z"};
  const std::optional<std::string> tokens[] = {std::nullopt, std::string("IQoJb3JpZ2luX2VjEXAMPLE/+=token")};
  Json cases = Json::array();
  std::vector<std::vector<sources::aws::AwsHeader>> ours;
  for (const auto& s : services) {
    const std::string region = s.service.signing_name == std::string_view("dynamodb") ? "us-east-1" : "eu-west-1";
    for (const char* body : bodies) {
      for (const char* stamp : stamps) {
        for (const auto& token : tokens) {
          sources::aws::Credential c;
          c.access_key_id = "AKIDEXAMPLE";
          c.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
          c.session_token = token;
          auto headers = sources::aws::sign_aws_json_request(s.service, c, region, s.host, "Query", body, stamp);
          ASSERT_TRUE(headers) << headers.error();
          ours.push_back(*headers);
          Json one = {{"service", s.service.signing_name}, {"region", region}, {"host", s.host},
                      {"contentType", s.service.content_type},
                      {"target", std::string(s.service.target_prefix) + "Query"},
                      {"body", body}, {"date", stamp}, {"key", c.access_key_id}, {"secret", c.secret_access_key}};
          if (token) one["token"] = *token;
          cases.push_back(one);
        }
      }
    }
  }
  tessary::testing::TempDir dir;
  const auto file = dir.path() / "cases.json";
  std::ofstream(file) << cases.dump();
  platform::SpawnOptions options;
  options.pipe_stdout = true;
  auto child = platform::ChildProcess::spawn(
      "node", {tessary::testing::source_dir() + "/tests/aws_front/sign.mjs", file.string()}, options);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  child->wait();
  Json theirs = Json::parse(text);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    Json mine = Json::object();
    for (const auto& h : ours[i]) mine[h.name] = h.value;
    Json expected = Json::object();
    for (auto& [k, v] : theirs[i].items()) expected[k] = v;
    for (auto& [k, v] : expected.items()) EXPECT_EQ(mine.value(k, ""), v.get<std::string>()) << i << " " << k;
    EXPECT_EQ(mine.size(), expected.size()) << i;
  }
}

TEST(DynamodbProposals, KeyedReadsAgainstTheCapturedSchema) {
  const std::vector<wire::Row> rows = {
      {std::string("tables"), std::string("Orders"), std::string("pk"), std::string("DynamoDB S; table HASH"), std::string("NO")},
      {std::string("tables"), std::string("Orders"), std::string("sk"), std::string("DynamoDB N; table RANGE"), std::string("NO")},
      {std::string("tables"), std::string("Orders"), std::string("user"), std::string("DynamoDB S; GSI byUser HASH"), std::string("YES")},
  };
  const std::string mismatch = "DynamoDB key value type does not match its discovered attribute definition.";
  const std::string sort_shape = "Ask needs a supported condition on the discovered sort key. Clarify the key values.";
  auto query = [](const std::string& condition, const std::string& extra = "") {
    return R"({"operation":"query","table":"Orders","keyConditionExpression":")" + condition +
           R"(","expressionAttributeNames":{"#p":"pk"},"expressionAttributeValues":{":pk":{"S":"u"},":a":{"N":"1"},":b":{"N":"2"},":p":{"N":"3"}})" +
           extra + "}";
  };
  struct Case {
    std::string proposal;
    std::string error;
  } cases[] = {
      {query("pk = :pk"), ""},
      {query("#p = :pk"), ""},
      {R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :pk","expressionAttributeValues":{":pk":{"N":"1"}}})", mismatch},
      {R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :pk"})", mismatch},
      {query(":pk = pk"), "DynamoDB Query requires equality on the discovered partition key. Ask for its value before querying."},
      {query("pk=:pk AND sk BETWEEN :a AND :b"), ""},
      {query("pk = :pk and sk >= :a"), ""},
      {query("pk = :pk AND begins_with(sk, :p)"), ""},
      {query("pk = :pk AND sk <> :a"), sort_shape},
      {query("pk = :pk AND BEGINS_WITH(sk, :p)"), sort_shape},
      {query("pk = :pk OR sk = :a"), "DynamoDB key conditions allow one partition key and an optional sort-key condition."},
      {query("pk = :pk AND sk = 5"), "DynamoDB key conditions need typed value parameters."},
      {query("pk = :pk AND sk = :a", R"(,"index":"byUser")"), "DynamoDB Query requires equality on the discovered partition key. Ask for its value before querying."},
      {query("user = :pk", R"(,"index":"byUser","consistentRead":true)"),
       "DynamoDB global secondary indexes do not support strongly consistent reads."},
      {query("user = :pk AND sk = :a", R"(,"index":"byUser")"), "The discovered table/index has no sort key for this condition."},
      {query("pk = :pk", R"(,"index":"byLocal","consistentRead":true)"),
       "DynamoDB partition-key metadata is unavailable. Refresh or clarify the table/index."},
      {query("pk ! :pk"), "Ask needs a supported direct DynamoDB key condition. Clarify the partition and sort key values."},
      {R"({"operation":"query","table":"Orders"})", "DynamoDB Query needs a partition-key equality."},
      {R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"u"},"sk":{"N":"1"}}})", ""},
      {R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"u"}}})",
       "DynamoDB GetItem requires exactly the discovered table partition and sort keys."},
      {R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"u"},"sk":{"N":"1"},"x":{"S":"y"}}})",
       "DynamoDB GetItem requires exactly the discovered table partition and sort keys."},
      {R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"u"},"sk":{"S":"1"}}})", mismatch},
      {R"({"operation":"getItem","table":"Orders"})", "DynamoDB GetItem requires the complete table key."},
  };
  for (const auto& c : cases) {
    auto proposal = wire::parse_json(c.proposal);
    ASSERT_TRUE(proposal) << c.proposal;
    EXPECT_EQ(error_of(validate_dynamodb_proposal(*proposal, rows)), c.error) << c.proposal;
  }
  EXPECT_TRUE(dynamodb_index_declared(rows, "byUser"));
  EXPECT_FALSE(dynamodb_index_declared(rows, "byLocal"));

  const std::string nested =
      "Ask supports discovered scalar DynamoDB key attributes only. Use attribute aliases for special names; nested "
      "item paths require manual Query in this preview.";
  struct Names {
    std::string proposal;
    std::set<std::string> names;
    std::string error;
  } names[] = {
      {R"x({"keyConditionExpression":"#p = :v AND attribute_exists(email)","filterExpression":"size > :n",)x"
       R"x("expressionAttributeNames":{"#p":"pk"},"key":{"sk":{"N":"1"}}})x",
       {"pk", "email", "size", "sk"}, ""},
      {R"({"filterExpression":"info.city = :c"})", {}, nested},
      {R"({"filterExpression":"tags[0] = :t"})", {}, nested},
      {R"({"filterExpression":"#missing = :t"})", {}, "DynamoDB proposal references an unresolved attribute alias."},
  };
  for (const auto& c : names) {
    auto r = dynamodb_proposal_attributes(*wire::parse_json(c.proposal));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.names) << c.proposal;
    } else {
      EXPECT_EQ(r ? "" : r.error(), c.error) << c.proposal;
    }
  }
}

TEST(DynamodbProposals, NamesHeldToTheCapturedRowsExactly) {
  const std::vector<wire::Row> rows = {
      {std::string("tables"), std::string("Orders"), std::string("pk"), std::string("DynamoDB S; table HASH")},
      {std::string("tables"), std::string("Orders"), std::string("sk"), std::string("DynamoDB N; table RANGE")},
      {std::string("tables"), std::string("Orders"), std::string("user"),
       std::string("DynamoDB S; GSI byUser HASH; LSI by RANGE")},
      {std::string("tables"), std::string("Other"), std::string("city"), std::string("DynamoDB S; table HASH")},
  };
  const std::string values = R"("expressionAttributeValues":{":pk":{"S":"u"},":u":{"S":"v"}})";
  struct Case {
    std::string proposal;
    std::string error;
  } cases[] = {
      {R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :pk",)" + values + "}", ""},
      {R"({"operation":"query","table":"Orders","index":"byUser","keyConditionExpression":"user = :u",)" + values + "}",
       ""},
      {R"({"operation":"scan","table":"Orders","allowScan":true})",
       "Ask supports keyed DynamoDB reads only. Scans require an explicit opt-in in manual Query."},
      {R"({"operation":"query","table":"orders","keyConditionExpression":"pk = :pk",)" + values + "}",
       "AI proposed a table absent from the captured DynamoDB schema. Refresh or clarify the table."},
      {R"({"operation":"query","table":"Orders","index":"byDate","keyConditionExpression":"pk = :pk",)" + values + "}",
       "AI proposed an index absent from the captured DynamoDB schema. Refresh or clarify the index."},
      // "LSI by RANGE" declares `by`; "GSI byUser HASH" does not declare a prefix of its name.
      {R"({"operation":"query","table":"Orders","index":"byU","keyConditionExpression":"pk = :pk",)" + values + "}",
       "AI proposed an index absent from the captured DynamoDB schema. Refresh or clarify the index."},
      {R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :pk","filterExpression":"city = :u",)" +
           values + "}",
       "AI proposed an attribute absent from the captured DynamoDB key schema. This preview cannot extend Ask to "
       "non-key item attributes; use manual Query for those fields."},
      {R"({"operation":"query","table":"Orders","keyConditionExpression":"PK = :pk",)" + values + "}",
       "AI proposed an attribute absent from the captured DynamoDB key schema. This preview cannot extend Ask to "
       "non-key item attributes; use manual Query for those fields."},
      {R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"u"}}})",
       "DynamoDB GetItem requires exactly the discovered table partition and sort keys."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(validate_dynamodb_proposal_names(c.proposal, rows)), c.error) << c.proposal;
  }
  // The read reader's own sentence comes first and is passed on unchanged.
  const std::string not_json = "{";
  auto reader = parse_dynamodb_request(not_json);
  ASSERT_FALSE(reader);
  EXPECT_EQ(error_of(validate_dynamodb_proposal_names(not_json, rows)), reader.error());
}
