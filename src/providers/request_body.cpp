#include "providers/answer_paths_internal.hpp"
#include "providers/providers.hpp"

namespace tessary::providers {

namespace {

// Both converted bodies ask for this many output tokens, whatever the neutral body asked.
constexpr uint64_t kConvertedMaxTokens = 2048;

wire::Value copy_or_null(const wire::Value* v) { return v ? *v : wire::Value(); }

wire::Value one_text_part(wire::Value text) {
  wire::Value part = wire::Value::object();
  part.add("text", std::move(text));
  wire::Value parts = wire::Value::array();
  parts.push_back(std::move(part));
  return parts;
}

}  // namespace

wire::Value neutral_model_body(std::string_view provider, std::string_view model, std::string_view system_text,
                               std::string_view user_text, std::string_view schema_name, wire::Value schema,
                               uint64_t max_tokens) {
  auto message = [](std::string_view role, std::string_view content) {
    wire::Value m = wire::Value::object();
    m.add("role", wire::Value::string(std::string(role)));
    m.add("content", wire::Value::string(std::string(content)));
    return m;
  };
  wire::Value body = wire::Value::object();
  body.add("model", wire::Value::string(std::string(model)));
  wire::Value messages = wire::Value::array();
  messages.push_back(message("system", system_text));
  messages.push_back(message("user", user_text));
  body.add("messages", std::move(messages));
  wire::Value json_schema = wire::Value::object();
  json_schema.add("name", wire::Value::string(std::string(schema_name)));
  json_schema.add("strict", wire::Value::boolean(true));
  json_schema.add("schema", std::move(schema));
  wire::Value format = wire::Value::object();
  format.add("type", wire::Value::string("json_schema"));
  format.add("json_schema", std::move(json_schema));
  body.add("response_format", std::move(format));
  body.add("stream", wire::Value::boolean(false));
  if (provider == "openai") {
    body.add("store", wire::Value::boolean(false));
    body.add("max_completion_tokens", wire::Value::number(max_tokens));
  } else if (provider == "ollama") {
    body.add("max_tokens", wire::Value::number(max_tokens));
    body.add("reasoning_effort", wire::Value::string("none"));
  } else {
    body.add("max_tokens", wire::Value::number(max_tokens));
  }
  return body;
}

wire::Value build_model_request(std::string_view provider, wire::Value neutral) {
  if (provider != "claude" && provider != "gemini") return neutral;
  const wire::Value* messages = member(&neutral, "messages");
  const wire::Value* first_message = nullptr;
  const wire::Value* second_message = nullptr;
  if (messages && messages->is_array()) {
    if (!messages->items().empty()) first_message = &messages->items()[0];
    if (messages->items().size() >= 2) second_message = &messages->items()[1];
  }
  wire::Value system = copy_or_null(member(first_message, "content"));
  wire::Value schema = copy_or_null(member(member(member(&neutral, "response_format"), "json_schema"), "schema"));

  wire::Value out = wire::Value::object();
  if (provider == "claude") {
    out.add("model", copy_or_null(member(&neutral, "model")));
    out.add("max_tokens", wire::Value::number(kConvertedMaxTokens));
    out.add("system", std::move(system));
    wire::Value sent = wire::Value::array();
    sent.push_back(copy_or_null(second_message));
    out.add("messages", std::move(sent));
    wire::Value format = wire::Value::object();
    format.add("type", wire::Value::string("json_schema"));
    format.add("schema", std::move(schema));
    wire::Value config = wire::Value::object();
    config.add("format", std::move(format));
    out.add("output_config", std::move(config));
    return out;
  }
  // The generative-language interface names the model in the URL, not in the body.
  wire::Value instruction = wire::Value::object();
  instruction.add("parts", one_text_part(std::move(system)));
  out.add("systemInstruction", std::move(instruction));
  wire::Value content = wire::Value::object();
  content.add("role", wire::Value::string("user"));
  content.add("parts", one_text_part(copy_or_null(member(second_message, "content"))));
  wire::Value contents = wire::Value::array();
  contents.push_back(std::move(content));
  out.add("contents", std::move(contents));
  wire::Value config = wire::Value::object();
  config.add("maxOutputTokens", wire::Value::number(kConvertedMaxTokens));
  config.add("responseMimeType", wire::Value::string("application/json"));
  config.add("responseJsonSchema", std::move(schema));
  out.add("generationConfig", std::move(config));
  return out;
}

}  // namespace tessary::providers
