#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/digest.hpp"
#include "sources/aws/aws_credentials.hpp"
#include "sources/aws/aws_signing.hpp"

using namespace tessary::sources::aws;

namespace {

Credential example_credential() {
  Credential c;
  c.access_key_id = "AKIDEXAMPLE";
  c.secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  return c;
}

const AwsJsonService kTestService{"dynamodb", "application/x-amz-json-1.0", "DynamoDB_20120810.",
                                  "Signing parameters are invalid.", "Signing failed."};

std::string signature_of(const std::string& authorization) {
  auto at = authorization.find("Signature=");
  return at == std::string::npos ? "" : authorization.substr(at + 10);
}

}  // namespace

// The published Signature Version 4 test vectors: get-vanilla and the IAM ListUsers example.
TEST(AwsSigning, PublishedVectors) {
  auto vanilla = canonical_request("GET", "/", "",
                                   {{"host", "example.amazonaws.com"}, {"x-amz-date", "20150830T123600Z"}},
                                   tessary::runtime::sha256_hex(""));
  EXPECT_EQ(vanilla.signed_headers, "host;x-amz-date");
  EXPECT_EQ(sigv4_authorization(example_credential(), "us-east-1", "service", "20150830T123600Z", vanilla),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");

  auto list_users = canonical_request(
      "GET", "/", "Action=ListUsers&Version=2010-05-08",
      {{"x-amz-date", "20150830T123600Z"},
       {"host", "iam.amazonaws.com"},
       {"content-type", "application/x-www-form-urlencoded;  charset=utf-8 "}},
      tessary::runtime::sha256_hex(""));
  EXPECT_EQ(list_users.signed_headers, "content-type;host;x-amz-date");
  EXPECT_EQ(tessary::runtime::sha256_hex(list_users.text),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(signature_of(sigv4_authorization(example_credential(), "us-east-1", "iam", "20150830T123600Z",
                                             list_users)),
            "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(AwsSigning, JsonRequestHeaderSet) {
  auto plain = sign_aws_json_request(kTestService, example_credential(), "us-east-1",
                                     "dynamodb.us-east-1.amazonaws.com", "Query", "{}", "20260115T093000Z");
  ASSERT_TRUE(plain) << plain.error();
  std::vector<std::string> names;
  for (const auto& h : *plain) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "host", "x-amz-date", "x-amz-target", "authorization"}));
  EXPECT_EQ((*plain)[3].value, "DynamoDB_20120810.Query");
  const std::string auth = plain->back().value;
  EXPECT_TRUE(plain->back().sensitive);
  EXPECT_NE(auth.find("/20260115/us-east-1/dynamodb/aws4_request, SignedHeaders="
                      "content-type;host;x-amz-date;x-amz-target, Signature="),
            std::string::npos);

  // Same inputs, same signature; one body byte, one second or the date change it.
  auto again = sign_aws_json_request(kTestService, example_credential(), "us-east-1",
                                     "dynamodb.us-east-1.amazonaws.com", "Query", "{}", "20260115T093000Z");
  EXPECT_EQ(again->back().value, auth);
  for (auto [body, stamp] : {std::pair{"{ }", "20260115T093000Z"}, std::pair{"{}", "20260115T093001Z"}}) {
    auto other = sign_aws_json_request(kTestService, example_credential(), "us-east-1",
                                       "dynamodb.us-east-1.amazonaws.com", "Query", body, stamp);
    EXPECT_NE(signature_of(other->back().value), signature_of(auth));
  }
  auto next_day = sign_aws_json_request(kTestService, example_credential(), "us-east-1",
                                        "dynamodb.us-east-1.amazonaws.com", "Query", "{}", "20260116T093000Z");
  EXPECT_NE(next_day->back().value.find("/20260116/us-east-1/"), std::string::npos);

  Credential temporary = example_credential();
  temporary.session_token = "FQoGZXIvYXdzEXAMPLE//token";
  auto with_token = sign_aws_json_request(kTestService, temporary, "us-east-1",
                                          "dynamodb.us-east-1.amazonaws.com", "GetItem", "", "20260115T093000Z");
  ASSERT_TRUE(with_token);
  names.clear();
  for (const auto& h : *with_token) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "host", "x-amz-date", "x-amz-security-token",
                                             "x-amz-target", "authorization"}));
  EXPECT_TRUE((*with_token)[3].sensitive);
  EXPECT_NE(with_token->back().value.find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;"
                                          "x-amz-target,"),
            std::string::npos);
}

TEST(AwsSigning, RefusedInputsSendNothing) {
  struct Case {
    const char* operation;
    const char* stamp;
    const char* host;
    const char* error;
  } cases[] = {
      {"Query", "20260115T09300Z", "h", "Signing parameters are invalid."},
      {"Query", "20260115T0930000Z", "h", "Signing parameters are invalid."},
      {"Describe-Table", "20260115T093000Z", "h", "Signing parameters are invalid."},
      {"Describe.Table", "20260115T093000Z", "h", "Signing parameters are invalid."},
      {"Describe_Table", "20260115T093000Z", "h", "Signing parameters are invalid."},
      {"Query", "20260115T093000Z", "h\nx", "Signing failed."},
  };
  for (const auto& c : cases) {
    auto r = sign_aws_json_request(kTestService, example_credential(), "us-east-1", c.host, c.operation, "{}", c.stamp);
    ASSERT_FALSE(r) << c.operation << " " << c.stamp;
    EXPECT_EQ(r.error(), c.error);
  }
  Credential bad_token = example_credential();
  bad_token.session_token = std::string("tok\x01") + "en";
  EXPECT_EQ(sign_aws_json_request(kTestService, bad_token, "us-east-1", "h", "Query", "{}", "20260115T093000Z").error(),
            "AWS session token is invalid.");
  Credential bad_key = example_credential();
  bad_key.access_key_id = "AKID\x7f";
  EXPECT_EQ(sign_aws_json_request(kTestService, bad_key, "us-east-1", "h", "Query", "{}", "20260115T093000Z").error(),
            "AWS access key ID is invalid.");
}

TEST(AwsSigning, HostHeaderAndStamp) {
  EXPECT_EQ(aws_host_header("https://dynamodb.us-east-1.amazonaws.com/"), "dynamodb.us-east-1.amazonaws.com");
  EXPECT_EQ(aws_host_header("https://dynamodb.us-east-1.amazonaws.com:443/"), "dynamodb.us-east-1.amazonaws.com");
  EXPECT_EQ(aws_host_header("https://127.0.0.1:8443/"), "127.0.0.1:8443");
  EXPECT_EQ(aws_host_header("https:///"), std::nullopt);
  EXPECT_EQ(aws_host_header("http://h/"), std::nullopt);
  using namespace std::chrono;
  EXPECT_EQ(aws_amz_date(system_clock::time_point(seconds(1440938160)) + milliseconds(999)), "20150830T123600Z");
}

TEST(AwsCredentials, ReadStrictly) {
  const std::string unreadable =
      "Enter an AWS access key ID and secret access key, plus the session token for temporary credentials.";
  const std::string malformed =
      "AWS credentials contain invalid or oversized fields. Replace the full credential set without whitespace.";
  const std::string ok_pair = R"("accessKeyId":"AKIDEXAMPLE","secretAccessKey":"wJalr/K7+EXAMPLE")";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"{" + ok_pair + "}", ""},
      {"{" + ok_pair + R"(,"sessionToken":null} )", ""},
      {"{" + ok_pair + R"(,"sessionToken":")" + std::string(8192, 't') + "\"}", ""},
      {R"({"secretAccessKey":"s","accessKeyId":"A1"})", ""},
      {"{" + ok_pair + R"(,"region":"us-east-1"})", unreadable},
      {"{" + ok_pair + R"(,"accessKeyId":"AKIDEXAMPLE"})", unreadable},
      {R"({"accessKeyId":"AKIDEXAMPLE"})", unreadable},
      {R"(["AKIDEXAMPLE","secret",null])", unreadable},
      {"{" + ok_pair + "} x", unreadable},
      {R"({"accessKeyId":5,"secretAccessKey":"s"})", unreadable},
      {"not json", unreadable},
      {"", unreadable},
      {"{" + ok_pair + R"(,"sessionToken":""})", malformed},
      {"{" + ok_pair + R"(,"sessionToken":")" + std::string(8193, 't') + "\"}", malformed},
      {R"({"accessKeyId":"AKID-EXAMPLE","secretAccessKey":"s"})", malformed},
      {R"({"accessKeyId":"AKIDÉ","secretAccessKey":"s"})", malformed},
      {R"({"accessKeyId":"AKID","secretAccessKey":"has space"})", malformed},
      {R"({"accessKeyId":"AKID","secretAccessKey":""})", malformed},
      {R"({"accessKeyId":"","secretAccessKey":"s"})", malformed},
      {R"({"accessKeyId":")" + std::string(129, 'A') + R"(","secretAccessKey":"s"})", malformed},
  };
  for (const auto& c : cases) {
    auto r = read_aws_credentials(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text.substr(0, 80) << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 80);
      EXPECT_EQ(r.error(), c.error) << c.text.substr(0, 80);
    }
  }
  auto temporary = read_aws_credentials("{" + ok_pair + R"(,"sessionToken":"tok"})");
  ASSERT_TRUE(temporary);
  EXPECT_EQ(temporary->access_key_id, "AKIDEXAMPLE");
  EXPECT_EQ(temporary->secret_access_key, "wJalr/K7+EXAMPLE");
  EXPECT_EQ(temporary->session_token, "tok");

  // The size bound comes before any JSON check: 16,385 bytes of anything, while 16,384 bytes of
  // padding go on to be read.
  std::string padded = "{" + ok_pair + "}";
  padded += std::string(16384 - padded.size(), ' ');
  EXPECT_TRUE(read_aws_credentials(padded));
  EXPECT_EQ(read_aws_credentials(padded + " ").error(), "AWS credential settings exceed 16 KiB.");
  EXPECT_EQ(read_aws_credentials(std::string(16385, '{')).error(), "AWS credential settings exceed 16 KiB.");
}
