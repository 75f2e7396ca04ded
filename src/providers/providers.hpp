// Model providers: the five provider kinds and everything one model call or model listing needs.
// The endpoint rule (a kind, an optional base URL and a model give the request URL) doubles as the
// check of provider settings: its refusal is shown to the user unchanged. Beside it: the request
// body of each kind built from one neutral chat-completions body, the key headers, the HTTP
// client of a call, the bounded reading of an answer, the output record with its token usage,
// the judgement of how an answer ended with the one token-limit retry, and the model catalogue.
//
// Owns: no state of its own but the keys requests carried (result_mask.hpp); a client lives for
// one call or one listing.
// Locks: none. Every function may run on any thread; the sending ones block until the exchange
// ends (callers run them on the blocking pool).
// Never: accepts a base URL with credentials, a query or a fragment, or plain HTTP to anything
// but a loopback host; follows a redirect; uses a proxy; verifies TLS less than fully; holds more
// than 256 KiB of an answer; retries by itself; puts a key anywhere but its header (a printed
// request shows every key header redacted).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "runtime/result.hpp"
#include "wire/value.hpp"

namespace tessary::runtime {
class CancelWatcher;
}
namespace tessary::wire {
struct ModelRequest;
}

namespace tessary::providers {

// ---- Kinds, profiles and endpoints --------------------------------------------------------------

// The hosted services' default endpoints (configuration of this build).
inline constexpr std::string_view kOpenAiEndpoint = "https://api.openai.com/v1/chat/completions";
inline constexpr std::string_view kOllamaEndpoint = "http://127.0.0.1:11434/v1/chat/completions";
inline constexpr std::string_view kClaudeEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kGeminiBase = "https://generativelanguage.googleapis.com/v1beta/models/";
// The catalogues of the kinds whose catalogue is not derived from the endpoint.
inline constexpr std::string_view kClaudeModels = "https://api.anthropic.com/v1/models?limit=100";
inline constexpr std::string_view kGeminiModels =
    "https://generativelanguage.googleapis.com/v1beta/models?pageSize=200";
inline constexpr std::string_view kOllamaModels = "http://127.0.0.1:11434/api/tags";

// A provider choice: a kind name, a model and, for the compatible kind, a base URL.
struct Profile {
  std::string provider;
  std::string model;
  std::optional<std::string> base_url;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// Reads the three profile keys from an object that holds other keys beside them (the others are
// left to the surrounding record): "missing field `provider`" / `model`, "duplicate field `x`",
// a text's type error. Texts are taken unchanged.
Result<Profile> read_provider_profile(const wire::Value& object);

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

// ---- Transport ----------------------------------------------------------------------------------

// The request with the key headers of the kind added: claude "anthropic-version" then
// "x-api-key", gemini "x-goog-api-key" (both even for an empty key, sent empty), the others a
// bearer Authorization only for a non-empty key. The key is used exactly as given, and
// remembered for the masking of results (remember_sent_key).
platform::HttpRequest apply_provider_headers(std::string_view provider, std::string_view api_key,
                                             platform::HttpRequest request);
// Whether a header carries a key (Authorization, x-api-key, x-goog-api-key; any letter case).
bool is_key_header(std::string_view name);
// The one printed form of a request (method, URL, headers, body size), every key header's value
// replaced by "[redacted]": what a log line or a stored diagnostic may hold.
std::string printable_request(const platform::HttpRequest& request);
// A POST of a JSON body to an endpoint, before the key headers are added.
platform::HttpRequest model_post(std::string endpoint, std::string body);
// The client of one model call or listing: 10 s to connect, 60 s for the whole exchange, no proxy
// (the environment's included), no redirects, TLS verified; "Model transport unavailable.".
Result<platform::HttpClient> build_model_client();

// ---- Reading an answer --------------------------------------------------------------------------

inline constexpr uint64_t kMaxModelResponseBytes = 262144;  // 256 KiB

enum class ModelFailure {
  kSend,         // no status arrived: not sent, refused, timed out before the answer began
  kCancelled,    // the caller's cancel signal fired
  kStatus,       // a status outside 200-299 (3xx included: redirects are never followed)
  kTooLarge,     // the body passed 256 KiB
  kInterrupted,  // the body broke off or timed out
  kInvalidJson,  // the body is not one JSON document
};

struct ModelError {
  ModelFailure kind;
  std::string sentence;
};
template <class T>
using ModelResult = std::expected<T, ModelError>;

// The body of one answer under the size bound, fed by the transport: the status first, then the
// chunks. A status outside 200-299 is refused at once and no chunk is kept; the bound is checked
// before each chunk is appended, so nothing past 256 KiB is ever held.
class ModelResponseReader {
 public:
  bool on_status(long status);
  bool on_chunk(std::string_view chunk);
  // The refusal of the status or the size, once one happened.
  const std::optional<ModelError>& failure() const { return failure_; }
  // The whole body as one JSON document (white space around it allowed; repeated keys and
  // nesting deeper than the reader's limit refused).
  ModelResult<wire::Value> finish();

 private:
  std::string body_;
  std::optional<ModelError> failure_;
};

// Sends the request and reads its answer: status, then the body to its end. Failures before a
// status carry `send_failure` (the caller's own sentence); the others carry the sentences
// "Model endpoint returned HTTP <n>. No retry was sent.", "Model response exceeds 256 KiB.",
// "Model response interrupted.", "Invalid model response JSON.".
// The key the request authenticates with never comes back from here, in any spelling a JSON
// reader would decode to it: every text of the answer (member names included) is masked with
// mask_secret_text before the answer is handed on, and `echoed_secret`, when given, tells whether
// anything was masked.
ModelResult<wire::Value> read_model_response(platform::HttpClient& client, const platform::HttpRequest& request,
                                             std::string_view send_failure,
                                             const runtime::CancelWatcher* cancel = nullptr,
                                             bool* echoed_secret = nullptr);

// What stands in for a key that a model answer repeats.
inline constexpr std::string_view kSecretMask = "[redacted]";
// Replaces every occurrence of each non-empty secret in `text` by kSecretMask, and rewrites each
// JSON string literal in it whose decoded text holds one (a character written as \u0053 or \/,
// at any depth of JSON written inside JSON strings) with that decoded text masked; true when
// anything was masked. Literals are found as a JSON reader finds them in a JSON text.
bool mask_secret_text(std::string& text, const std::vector<std::string>& secrets);
// mask_secret_text over every text of the value, member names included.
bool mask_secrets(wire::Value& value, const std::vector<std::string>& secrets);
// The keys a request carries in its authentication headers (a bearer token without "Bearer ").
std::vector<std::string> request_secrets(const platform::HttpRequest& request);

// ---- Output record and usage --------------------------------------------------------------------

// Token counts as the provider reports them; none where it reports no non-negative integer.
struct TokenUsage {
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> completion_tokens;
  std::optional<uint64_t> total_tokens;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// What is recorded of every call.
struct ModelOutput {
  std::optional<std::string> raw_output;  // the single text of the answer
  TokenUsage usage;
  std::optional<std::string> returned_model;  // at most 200 bytes
  std::optional<std::string> finish_reason;   // at most 200 bytes
  friend bool operator==(const ModelOutput&, const ModelOutput&) = default;
};

// Never fails: a path that is not there gives none.
ModelOutput parse_model_response(std::string_view provider, const wire::Value& answer);
// The parts of a generative-language candidate that are not thoughts (`thought` true), in order.
std::vector<const wire::Value*> gemini_text_parts(const wire::Value& parts);
// Adds one call's usage into a run's total: none (before the first call) becomes the call's
// usage; after that each count is the sum while both sides have one and it fits 64 bits, else none
// for the rest of the run.
void add_token_usage(std::optional<TokenUsage>& total, const TokenUsage& call);

// JSON forms, keys in order: {promptTokens, completionTokens, totalTokens} and
// {rawOutput, usage, returnedModel, finishReason}; absent values are null.
wire::Value token_usage_value(const TokenUsage& usage);
wire::Value model_output_value(const ModelOutput& output);

// ---- Request bodies -----------------------------------------------------------------------------

// The neutral chat-completions body the preparation steps build: model, the system and the user
// message, the answer's JSON schema under `name`, stream false, then the kind's token fields
// (openai: store false, max_completion_tokens; ollama: max_tokens, reasoning_effort "none";
// the others: max_tokens).
wire::Value neutral_model_body(std::string_view provider, std::string_view model, std::string_view system_text,
                               std::string_view user_text, std::string_view schema_name, wire::Value schema,
                               uint64_t max_tokens);
// The body to send: the messages form for claude, the generative-language form for gemini (no
// model; 2048 output tokens for both), the neutral body unchanged for every other provider text.
// A path missing from the neutral body gives null; it never fails.
wire::Value build_model_request(std::string_view provider, wire::Value neutral);

// ---- Completion judgement and the token-limit retry ---------------------------------------------

enum class CompletionFailure {
  kRefused,            // "Model refused this request."
  kIncomplete,         // "Model response was incomplete."
  kRefusedOrIncomplete,  // "Model refused or returned an incomplete response."
  kUnexpectedContent,  // "Unexpected model content blocks." / "... parts."
  kMissingPlan,        // "Missing model plan."
  kInvalidPlanJson,    // "Invalid model plan JSON."
};

struct CompletionError {
  CompletionFailure kind;
  std::string sentence;
};

// An accepted answer: its text parsed as one JSON document, the model it names (at most 200
// bytes) and the usage.
struct ModelCompletion {
  wire::Value plan;
  std::optional<std::string> model;
  TokenUsage usage;
};

std::expected<ModelCompletion, CompletionError> check_model_completion(std::string_view provider,
                                                                       wire::Value answer);
// Whether the provider says the answer was cut at the output-token limit.
bool stopped_at_token_limit(std::string_view provider, const wire::Value& answer);
// Raises the body's token field for the one retry (doubling, at most 4096; 8192 for an openai
// answer that spent the whole limit on nothing); false, the body untouched, when no retry is to
// be made.
bool retry_token_limit(std::string_view provider, wire::Value& body, const wire::Value& answer);

// ---- Model catalogue ----------------------------------------------------------------------------

struct ProviderModel {
  std::string value;  // the model ID to store, 1 to 200 bytes
  std::string label;  // the text shown
  friend bool operator==(const ProviderModel&, const ProviderModel&) = default;
};

struct ProviderModels {
  std::vector<ProviderModel> models;  // sorted by ID, bytewise, without repeats
  bool partial = false;               // the provider has more than the list shows
  friend bool operator==(const ProviderModels&, const ProviderModels&) = default;
};

Result<ProviderModels> parse_model_catalogue(std::string_view provider, const wire::Value& answer);
// One GET of the provider's catalogue with the request's key (blocking; at most 60 s).
Result<ProviderModels> list_provider_models(const wire::ModelRequest& request);
// {"models":[{"value":..,"label":..},..],"partial":..}
std::string write_provider_models(const ProviderModels& models);

}  // namespace tessary::providers
