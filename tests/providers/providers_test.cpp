#include "providers/providers.hpp"

#include <gtest/gtest.h>

namespace pv = tessary::providers;

namespace {

std::string resolve(std::string provider, std::optional<std::string> base, std::string model = "m") {
  auto r = pv::resolve_provider_endpoint(provider, base, model);
  return r ? *r : "ERR " + r.error();
}

}  // namespace

TEST(ProviderEndpoint, CompatibleBaseUrls) {
  const std::string loopback = "ERR Use HTTPS, or loopback HTTP, without URL credentials, query or fragment.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:8080/v1/", "http://localhost:8080/v1/chat/completions"},
      {"http://localhost:8080/v1", "http://localhost:8080/v1/chat/completions"},
      {"https://api.example.com", "https://api.example.com/chat/completions"},
      {"https://api.example.com//", "https://api.example.com/chat/completions"},
      {"HTTPS://API.Example.COM:443/V1/", "https://api.example.com/V1/chat/completions"},
      {"https://api.example.com:8443/a/./b/../c", "https://api.example.com:8443/a/c/chat/completions"},
      {"http://LOCALHOST/", "http://localhost/chat/completions"},
      {"http://127.1:11434", "http://127.0.0.1:11434/chat/completions"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/chat/completions"},
      {"http://[0:0:0:0:0:0:0:1]:9000/v1", "http://[::1]:9000/v1/chat/completions"},
      {"http://127.0.0.2/", loopback},
      {"http://api.example.com/", loopback},
      {"https://user@api.example.com/", loopback},
      {"https://:secret@api.example.com/", loopback},
      {"https://api.example.com/?", loopback},
      {"https://api.example.com/#", loopback},
      {"ftp://api.example.com/", loopback},
      {"", "ERR Invalid API base URL."},
      {"api.example.com/v1", "ERR Invalid API base URL."},
      {"https://", "ERR Invalid API base URL."},
      {"https://api.example.com:99999/", "ERR Invalid API base URL."},
      {"https://a b.com/", "ERR Invalid API base URL."},
      // A host outside ASCII would need IDNA processing; it is refused, written plainly or
      // percent-encoded. Outside ASCII in the path is percent-encoded as the URL rules say.
      {"https://bücher.example/v1", "ERR Invalid API base URL."},
      {"https://b%C3%BCcher.example/v1", "ERR Invalid API base URL."},
      {"https://llm.example.com/vé/", "https://llm.example.com/v%C3%A9/chat/completions"},
  };
  for (const auto& [base, expected] : cases) EXPECT_EQ(resolve("compatible", base), expected) << base;
  EXPECT_EQ(resolve("compatible", std::nullopt), "ERR Enter an OpenAI-compatible API base URL.");
  std::string long_base = "https://api.example.com/" + std::string(2048 - 24, 'a');
  ASSERT_EQ(long_base.size(), 2048u);
  EXPECT_EQ(resolve("compatible", long_base), long_base + "/chat/completions");
  EXPECT_EQ(resolve("compatible", long_base + "a"), "ERR API base URL exceeds limits.");
  // Resolving the base taken back from an endpoint gives the endpoint again.
  std::string e = resolve("compatible", "https://api.example.com/v1//");
  EXPECT_EQ(resolve("compatible", e.substr(0, e.size() - 17)), e);
}

TEST(ProviderEndpoint, FixedKindsAndGemini) {
  EXPECT_EQ(resolve("openai", "http://ignored/", "x y"), std::string(pv::kOpenAiEndpoint));
  EXPECT_EQ(resolve("ollama", std::nullopt), std::string(pv::kOllamaEndpoint));
  EXPECT_EQ(resolve("claude", std::nullopt), std::string(pv::kClaudeEndpoint));
  EXPECT_EQ(resolve("gemini", std::nullopt, "gemini-2.5-flash"),
            std::string(pv::kGeminiBase) + "gemini-2.5-flash:generateContent");
  for (std::string m : {"", "models/gemini", "a b"}) {
    EXPECT_EQ(resolve("gemini", std::nullopt, m), "ERR Invalid Gemini model ID.") << m;
  }
  for (std::string p : {"OpenAI", "Claude", "claude ", ""}) {
    EXPECT_EQ(resolve(p, std::nullopt), "ERR Choose a supported provider.") << p;
  }
}
