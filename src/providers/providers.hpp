// Model providers: the five provider kinds and the rule that turns a kind, an optional base URL
// and a model into the request URL (the endpoint). The rule doubles as the check of provider
// settings: its refusal is shown to the user unchanged.
//
// Owns: no state; every function is pure and may run anywhere.
// Never: accepts a base URL with credentials, a query or a fragment, or plain HTTP to anything
// but a loopback host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace tessary::providers {

// The hosted services' default endpoints (configuration of this build).
inline constexpr std::string_view kOpenAiEndpoint = "https://api.openai.com/v1/chat/completions";
inline constexpr std::string_view kOllamaEndpoint = "http://127.0.0.1:11434/v1/chat/completions";
inline constexpr std::string_view kClaudeEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kGeminiBase = "https://generativelanguage.googleapis.com/v1beta/models/";

// The request URL for the provider ("openai", "ollama", "claude", "gemini", "compatible",
// compared exactly), or the refusal sentence. Deterministic: the same inputs give the same bytes.
Result<std::string> resolve_provider_endpoint(std::string_view provider,
                                              const std::optional<std::string>& base_url,
                                              std::string_view model);

// An absolute URL parsed and serialised by the WHATWG URL rules for the parts a base URL needs
// (http and https hosts, IPv4 and IPv6 forms, default ports, dot segments); none when it does not
// parse. Other schemes keep only their scheme.
struct ParsedUrl {
  std::string scheme;
  bool has_host = false;
  std::string host;  // serialised: lower case, IPv4 dotted, IPv6 in brackets
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  std::string username;
  bool has_password = false;
  std::string path;  // "/" at least for http and https
  bool has_query = false;
  bool has_fragment = false;
  std::string serialise() const;
};
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace tessary::providers
