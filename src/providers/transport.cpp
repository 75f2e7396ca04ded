#include <fmt/format.h>

#include "providers/providers.hpp"
#include "providers/result_mask.hpp"
#include "wire/record.hpp"

namespace tessary::providers {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

constexpr wire::FieldDesc kProfileFields[] = {
    wire::field<&Profile::provider>("provider"),
    wire::field<&Profile::model>("model"),
    wire::field<&Profile::base_url>("baseUrl", wire::Presence::kNullable),
};
// The profile's keys sit beside the surrounding record's own: those are passed over here.
constexpr wire::RecordDesc kProfile{"Profile", kProfileFields, wire::UnknownKeys::kSkip,
                                    wire::Forms::kObjectOnly};

}  // namespace

Result<Profile> read_provider_profile(const wire::Value& object) {
  Profile out;
  if (auto read = wire::read_record(kProfile, object, &out); !read) return std::unexpected(read.error());
  return out;
}

bool is_key_header(std::string_view name) {
  return iequals(name, "Authorization") || iequals(name, "x-api-key") || iequals(name, "x-goog-api-key");
}

platform::HttpRequest apply_provider_headers(std::string_view provider, std::string_view api_key,
                                             platform::HttpRequest request) {
  remember_sent_key(api_key);
  if (provider == "claude") {
    request.headers.emplace_back("anthropic-version", "2023-06-01");
    request.headers.emplace_back("x-api-key", std::string(api_key));
    request.send_empty_headers = true;
  } else if (provider == "gemini") {
    request.headers.emplace_back("x-goog-api-key", std::string(api_key));
    request.send_empty_headers = true;
  } else if (!api_key.empty()) {
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", api_key));
  }
  return request;
}

std::string printable_request(const platform::HttpRequest& request) {
  std::string out = fmt::format("{} {}", request.method, request.url);
  for (const auto& [name, value] : request.headers) {
    out += fmt::format("\n{}: {}", name, is_key_header(name) ? std::string_view("[redacted]") : value);
  }
  out += fmt::format("\n({} bytes of body)", request.body.size());
  return out;
}

platform::HttpRequest model_post(std::string endpoint, std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(endpoint);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

Result<platform::HttpClient> build_model_client() {
  platform::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(60);
  options.follow_redirects = false;
  options.no_proxy = true;
  // One exchange per client, and a client per call: nothing is ever sent twice on a reused
  // connection that turned out to be closed.
  options.fresh_connection_per_request = true;
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return fail("Model transport unavailable.");
  return std::move(*client);
}

}  // namespace tessary::providers
