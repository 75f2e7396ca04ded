/*
 * Asks a provider which models it offers and turns the answer into a sorted list of choices
 * without repeats. list_provider_models checks the key, resolves the endpoint, derives the
 * catalogue URL from it and sends one GET; parse_model_catalogue then reads the JSON without any
 * I/O. A refusal at any stage ends the listing and comes back as a sentence in the result.
 * write_provider_models is a separate last step that turns a finished list into JSON text.
 */
#include <algorithm>

#include "providers/answer_paths_internal.hpp"
#include "providers/providers.hpp"
#include "wire/requests.hpp"
#include "wire/writer.hpp"

namespace tessary::providers {

namespace {

// Only this many catalogue entries become choices; the rest show as `partial`.
constexpr size_t kMaxCatalogueEntries = 200;
// Counted in bytes on the key as given, before any trimming; a key of exactly 1024 bytes still
// passes.
constexpr size_t kMaxApiKeyBytes = 1024;
constexpr std::string_view kCloudMark = " \xC2\xB7 cloud";  // " · cloud"

// The member names under which a provider's answer holds its list, and each entry its ID and its
// label.
struct CatalogueKeys {
  std::string_view list, id, label;
};

// The last line serves openai, compatible and any other provider text. An entry without the label
// member is still listed, with its ID as label.
CatalogueKeys catalogue_keys(std::string_view provider) {
  if (provider == "claude") return {"data", "id", "display_name"};
  if (provider == "gemini" || provider == "ollama") return {"models", "name", "displayName"};
  return {"data", "id", "displayName"};
}

// False when the method list is absent or not an array, so an entry that does not declare its
// methods is left out.
bool offers_generate_content(const wire::Value& entry) {
  const wire::Value* methods = member(&entry, "supportedGenerationMethods");
  if (!methods || !methods->is_array()) return false;
  return std::any_of(methods->items().begin(), methods->items().end(),
                     [](const wire::Value& m) { return is_text(&m, "generateContent"); });
}

// The endpoint matters only to the kinds without a fixed catalogue URL.
std::string catalogue_url(std::string_view provider, std::string endpoint) {
  if (provider == "claude") return std::string(kClaudeModels);
  if (provider == "gemini") return std::string(kGeminiModels);
  if (provider == "ollama") return std::string(kOllamaModels);
  // The suffix is stripped in a loop because a base URL may itself end in it: a path of
  // /v1/chat/completions/chat/completions, like /v1/chat/completions, becomes /v1/models.
  constexpr std::string_view kChat = "/chat/completions";
  while (endpoint.ends_with(kChat)) endpoint.resize(endpoint.size() - kChat.size());
  return endpoint + "/models";
}

}  // namespace

Result<ProviderModels> parse_model_catalogue(std::string_view provider, const wire::Value& answer) {
  const CatalogueKeys keys = catalogue_keys(provider);
  const wire::Value* list = member(&answer, keys.list);
  if (!list || !list->is_array()) return fail("Invalid model catalogue.");
  ProviderModels out;
  const auto& entries = list->items();
  // The bound counts entries looked at, not entries kept: with 230 entries the last 30 are never
  // read, even if some of the first 200 are skipped.
  for (size_t i = 0; i < entries.size() && i < kMaxCatalogueEntries; ++i) {
    const wire::Value& entry = entries[i];
    if (provider == "gemini" && !offers_generate_content(entry)) continue;
    const wire::Value* id_value = member(&entry, keys.id);
    std::string_view id = id_value && id_value->is_string() ? std::string_view(id_value->as_string()) : "";
    while (id.starts_with("models/")) id.remove_prefix(7);
    // Checked after the prefix is gone, so an ID of just "models/" counts as empty and its entry
    // is dropped.
    if (id.empty() || id.size() > kMaxRecordedNameBytes) continue;
    // A label that is missing, not a text or over 200 bytes falls back to the ID without the
    // prefix.
    std::string label = short_text(member(&entry, keys.label)).value_or(std::string(id));
    // Either member marks the entry by being there; its value is not looked at.
    if (provider == "ollama" && (member(&entry, "remote_host") || member(&entry, "remote_model"))) {
      label += kCloudMark;
    }
    out.models.push_back({std::string(id), std::move(label)});
  }
  // Sorting must come before std::unique, which only removes neighbours that are equal.
  std::stable_sort(out.models.begin(), out.models.end(),
                   [](const ProviderModel& a, const ProviderModel& b) { return a.value < b.value; });
  // Of a repeated ID the first entry's label stays (the sort is stable).
  out.models.erase(std::unique(out.models.begin(), out.models.end(),
                               [](const ProviderModel& a, const ProviderModel& b) { return a.value == b.value; }),
                   out.models.end());
  // Two ways of saying that more pages exist; a member of another kind than expected counts as no
  // further page.
  const wire::Value* has_more = member(&answer, "has_more");
  const wire::Value* next_page = member(&answer, "nextPageToken");
  out.partial = entries.size() > kMaxCatalogueEntries || (has_more && has_more->is_bool() && has_more->as_bool()) ||
                (next_page && next_page->is_string() && !next_page->as_string().empty());
  return out;
}

Result<ProviderModels> list_provider_models(const wire::ModelRequest& request) {
  const bool key_required = request.provider == "openai" || request.provider == "claude" || request.provider == "gemini";
  // Trimming only decides whether the key is blank; the key is sent as it was given. Kinds that
  // need no key may pass an empty one.
  if (request.api_key.size() > kMaxApiKeyBytes || (key_required && trim_space(request.api_key).empty())) {
    return fail("Enter this provider's API key to load models.");
  }
  // The model text only matters to the gemini rule; a fixed one keeps the endpoint independent.
  auto endpoint = resolve_provider_endpoint(request.provider, request.base_url, "catalogue");
  // Resolved even for kinds with a fixed catalogue URL, so an unsupported provider or a bad base
  // URL is refused before a client is built.
  if (!endpoint) return std::unexpected(endpoint.error());
  auto client = build_model_client();
  if (!client) return std::unexpected(client.error());
  platform::HttpRequest get;
  get.url = catalogue_url(request.provider, std::move(*endpoint));
  get = apply_provider_headers(request.provider, request.api_key, std::move(get));
  auto answer = read_model_response(*client, get, "Model catalogue request failed or timed out.");
  if (!answer) return fail(std::move(answer.error().sentence));
  return parse_model_catalogue(request.provider, *answer);
}

std::string write_provider_models(const ProviderModels& models) {
  std::string out;
  out.reserve(128);
  wire::Writer w(out);
  w.begin_object();
  w.key("models");
  w.begin_array();
  for (const auto& m : models.models) {
    w.begin_object();
    w.key("value");
    w.string(m.value);
    w.key("label");
    w.string(m.label);
    w.end_object();
  }
  w.end_array();
  w.key("partial");
  w.boolean(models.partial);
  w.end_object();
  return out;
}

}  // namespace tessary::providers
