// execute_read_query of a 1,000-item DynamoDB Query in 10 pages through tessary-bridge and the
// signature-checking HTTPS front of dynalite (every page signed, checked, its items validated, the
// result bounded, the reply written, piped and parsed), beside curl --aws-sigv4 sending the same
// ten signed page requests to the same front (one process per page, as a script would). The read
// waits 50 ms between pages, as it must; the second ratio leaves those nine pauses out.
//   build/bench/dynamodb_read_bench [N]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process.hpp"
#include "support/bridge_process.hpp"
#include "support/bridge_read.hpp"
#include "support/curl.hpp"
#include "support/psql.hpp"
#include "support/temp_dir.hpp"
#include "support/warehouse_server.hpp"

using tessary::testing::BridgeProcess;
using Json = nlohmann::ordered_json;
using tessary::bench::curl;

namespace {

constexpr const char* kHost = "dynamodb.us-east-1.amazonaws.com";
constexpr const char* kKey = "AKIDBENCH";
constexpr const char* kSecret = "bench/secret+key";

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10;
  tessary::testing::TempDir dir;
  tessary::testing::WarehouseServer front("aws_front", {kHost});
  Json setup = Json::array();
  setup.push_back({{"operation", "DeleteTable"}, {"body", {{"TableName", "BenchItems"}}}});
  setup.push_back({{"operation", "CreateTable"},
                   {"body", {{"TableName", "BenchItems"}, {"BillingMode", "PAY_PER_REQUEST"},
                             {"AttributeDefinitions", {{{"AttributeName", "pk"}, {"AttributeType", "S"}},
                                                       {{"AttributeName", "sk"}, {"AttributeType", "N"}}}},
                             {"KeySchema", {{{"AttributeName", "pk"}, {"KeyType", "HASH"}},
                                            {{"AttributeName", "sk"}, {"KeyType", "RANGE"}}}}}}});
  for (int i = 1; i <= 1000; ++i) {
    setup.push_back({{"operation", "PutItem"},
                     {"body", {{"TableName", "BenchItems"},
                               {"Item", {{"pk", {{"S", "bench"}}}, {"sk", {{"N", std::to_string(i)}}},
                                         {"label", {{"S", "item " + std::to_string(i)}}},
                                         {"price", {{"N", std::to_string(i) + ".25"}}},
                                         {"tags", {{"SS", {"a", "b"}}}}}}}}});
  }
  front.control({{"credentials", {{kKey, {{"secret", kSecret}}}}}, {"setup", setup}, {"pageItems", 100}});

  auto env = front.hook_env();
  env["TESSARY_VAULT"] = "file";
  BridgeProcess bridge({dir.path() / "home", dir.path() / "data", env});
  Json input = {{"source", "dynamodb"}, {"host", kHost}, {"port", 443},
                {"database", R"({"region":"us-east-1","tables":["BenchItems"],"maxReadCapacity":100})"},
                {"user", ""}, {"password", Json{{"accessKeyId", kKey}, {"secretAccessKey", kSecret}}.dump()},
                {"tls", true}, {"caCertificate", nullptr}, {"ssh", nullptr}, {"clientIdentity", nullptr},
                {"readOnly", true}, {"managedProfile", nullptr}};
  const auto opened = tessary::bench::open_bridge_connection(bridge, input);
  if (!opened) return 1;
  const std::string connection = *opened;
  const std::string query = R"({"operation":"query","table":"BenchItems","keyConditionExpression":"pk = :p",)"
                            R"("expressionAttributeValues":{":p":{"S":"bench"}},"limit":1000})";

  const std::vector<std::string> common = {
      "-sS", "--fail", "--cacert", front.ca_file(), "--connect-to",
      std::string(kHost) + ":443:127.0.0.1:" + std::to_string(front.port()), "--aws-sigv4", "aws:amz:us-east-1:dynamodb",
      "--user", std::string(kKey) + ":" + kSecret, "-H", "Content-Type: application/x-amz-json-1.0",
      "-H", "X-Amz-Target: DynamoDB_20120810.Query"};
  auto ours = [&] { return tessary::bench::bridge_read(bridge, connection, query, 1000, 5); };
  auto theirs = [&] {
    Json cursor;
    size_t items = 0;
    for (int page = 0; page < 10; ++page) {
      Json body = {{"TableName", "BenchItems"}, {"ReturnConsumedCapacity", "TOTAL"}, {"KeyConditionExpression", "pk = :p"},
                   {"ExpressionAttributeValues", {{":p", {{"S", "bench"}}}}}, {"Limit", 1000 - items}};
      if (!cursor.is_null()) body["ExclusiveStartKey"] = cursor;
      auto args = common;
      args.insert(args.end(), {"--data", body.dump(), std::string("https://") + kHost + "/"});
      auto answer = curl(args);
      if (!answer) return false;
      Json doc = Json::parse(*answer, nullptr, false);
      items += doc.value("Items", Json::array()).size();
      cursor = doc.value("LastEvaluatedKey", Json());
      if (cursor.is_null()) break;
    }
    return items == 1000;
  };
  front.control({{"reset", true}, {"pageItems", 100}});
  if (!ours()) return 1;
  const size_t pages = front.requests().size();
  if (!theirs()) {
    std::fprintf(stderr, "curl did not read the 1,000 items\n");
    return 1;
  }
  double t_ours = tessary::bench::mean_ms(n, ours);
  double t_theirs = tessary::bench::mean_ms(n, theirs);
  const double pauses = 9 * 50.0;
  std::printf("1,000 DynamoDB items (5 attributes) in %zu signed pages through the HTTPS front, mean of %d\n", pages, n);
  std::printf("%-52s %10.2f ms\n", "tessary-bridge execute_read_query (DynamoDB Query)", t_ours);
  std::printf("%-52s %10.2f ms\n", "curl --aws-sigv4: the same 10 pages (10 processes)", t_theirs);
  std::printf("ratio tessary/curl: %.2f\n", t_ours / t_theirs);
  std::printf("ratio without the nine 50 ms pauses between pages: %.2f\n", (t_ours - pauses) / t_theirs);
  bridge.finish();
  return 0;
}
