// The DynamoDB readers of outside input on arbitrary bytes: the read request, typed values and
// keys as an answer carries them, the key schema and the proposal checks give an answer, never a
// crash, within the depth and node bounds.
#include <cstdint>
#include <string>
#include <vector>

#include "sources/dynamodb/dynamodb.hpp"

namespace ddb = tessary::engines::dynamodb;

void tessary_fuzz_seeds(std::vector<std::string>& out) {
  out.push_back(R"({"operation":"query","table":"Orders","keyConditionExpression":"pk = :p","expressionAttributeValues":{":p":{"S":"u1"}},"limit":5})");
  out.push_back(R"({"operation":"getItem","table":"Orders","key":{"pk":{"S":"a"},"sk":{"N":"1e5"}}})");
  out.push_back(R"({"a":{"L":[{"M":{"b":{"NS":["1","2.5"]}}},{"B":"aGk="},{"NULL":true}]}})");
  out.push_back(R"([{"AttributeName":"pk","KeyType":"HASH"}])");
}

void tessary_fuzz_dictionary(std::vector<std::string>& out) {
  for (const char* w : {"\"operation\"", "\"query\"", "\"getItem\"", "\"scan\"", "\"table\"", "\"key\"",
                        "\"keyConditionExpression\"", "\"expressionAttributeValues\"", "\"S\"", "\"N\"", "\"B\"",
                        "\"L\"", "\"M\"", "\"SS\"", "\"NS\"", "\"BS\"", "\"NULL\"", "\"BOOL\"", "{", "}", "[", "]",
                        ":", ",", "e", "-", ".", "#", "AND", "BETWEEN", "begins_with("}) {
    out.push_back(w);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)ddb::parse_dynamodb_request(text);
  (void)ddb::is_valid_dynamodb_number(text);
  auto value = tessary::wire::parse_json(text);
  if (value) {
    uint32_t nodes = 0;
    (void)ddb::check_dynamodb_attribute_map(*value, 0, nodes);
    nodes = 0;
    (void)ddb::check_dynamodb_attribute_value(*value, 0, nodes);
    (void)ddb::check_dynamodb_key(*value, 4);
    (void)ddb::read_dynamodb_key_schema(*value, {{"pk", "S"}, {"sk", "N"}});
    const std::vector<tessary::wire::Row> rows = {
        {std::string("tables"), std::string("T"), std::string("pk"), std::string("DynamoDB S; table HASH")},
        {std::string("tables"), std::string("T"), std::string("sk"), std::string("DynamoDB N; table RANGE; GSI g RANGE")}};
    (void)ddb::validate_dynamodb_proposal(*value, rows);
    (void)ddb::dynamodb_proposal_attributes(*value);
  }
  return 0;
}
