// One request to an in-test server's control endpoint on loopback (its settings, scripts and
// request log), trusting the run's CA; a failed request or any answer but 200 fails the test.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/http_client.hpp"

namespace tessary::testing {

inline std::string control_call(std::uint16_t port, const std::string& ca_pem, const std::string& method,
                                const std::string& path, const std::string& body, const std::string& server) {
  platform::HttpClientOptions options;
  options.no_proxy = true;
  options.extra_ca_pem = ca_pem;
  auto client = platform::HttpClient::create(options);
  if (!client) throw std::runtime_error("no HTTP client");
  platform::HttpRequest request;
  request.method = method;
  request.url = "https://localhost:" + std::to_string(port) + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  auto response = client->send(request);
  if (!response || response->head.status != 200) throw std::runtime_error(server + " did not answer " + path);
  return std::move(response->body);
}

}  // namespace tessary::testing
