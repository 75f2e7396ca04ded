/*
 * Turns a provider choice into the URL its model calls go to, or into a sentence saying why it
 * cannot. Three kinds have a fixed endpoint, gemini puts the model ID into the path, and
 * compatible builds on the user's base URL after checking it.
 */
#include "providers/providers.hpp"

namespace tessary::providers {

namespace {

std::unexpected<std::string> error(std::string_view s) { return fail(std::string(s)); }

// Keeps the model ID within one path segment: a "/", "?", "#" or "%" in it would change the URL it
// is placed in.
bool is_plain_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> resolve_provider_endpoint(std::string_view provider,
                                              const std::optional<std::string>& base_url,
                                              std::string_view model) {
  if (provider == "openai") return std::string(kOpenAiEndpoint);
  if (provider == "ollama") return std::string(kOllamaEndpoint);
  if (provider == "claude") return std::string(kClaudeEndpoint);
  if (provider == "gemini") {
    if (!is_plain_token(model)) return error("Invalid Gemini model ID.");
    return std::string(kGeminiBase) + std::string(model) + ":generateContent";
  }
  if (provider != "compatible") return error("Choose a supported provider.");
  if (!base_url) return error("Enter an OpenAI-compatible API base URL.");
  // The length is bounded before parsing, in bytes of the text as entered.
  if (base_url->size() > 2048) return error("API base URL exceeds limits.");
  auto url = parse_url(*base_url);
  if (!url) return error("Invalid API base URL.");
  bool loopback = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  bool refused = !url->has_host || (url->scheme != "https" && url->scheme != "http") ||
                 (url->scheme == "http" && !loopback) || !url->username.empty() ||
                 url->has_password || url->has_query || url->has_fragment;
  if (refused) return error("Use HTTPS, or loopback HTTP, without URL credentials, query or fragment.");
  // Built from the parsed form, not the entered text. Trailing slashes go first, so paths of /v1
  // and /v1/ both end as /v1/chat/completions.
  std::string endpoint = url->serialise();
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint + "/chat/completions";
}

}  // namespace tessary::providers
