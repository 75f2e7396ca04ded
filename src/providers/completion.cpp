/*
 * Judges whether a model's answer can be used as a plan, and adjusts the request body when the
 * answer was cut at its token limit. check_model_completion gets the one acceptable text from
 * judged_text and parses it as JSON. retry_token_limit first asks stopped_at_token_limit, then
 * edits the body in place; sending it again is left to the caller. Provider texts other than
 * claude and gemini are read in the chat-completions form.
 */
#include <algorithm>
#include <utility>

#include "providers/answer_paths_internal.hpp"
#include "providers/providers.hpp"

namespace tessary::providers {

namespace {

// Returns the unexpected part alone, so it converts to the result type of both judged_text and
// check_model_completion.
std::unexpected<CompletionError> refuse(CompletionFailure kind, std::string_view sentence) {
  return std::unexpected(CompletionError{kind, std::string(sentence)});
}

// Tells a real refusal text from a member that is absent, null or "".
bool non_empty_text(const wire::Value* v) { return v && v->is_string() && !v->as_string().empty(); }

// The single text the judgement accepts, or the refusal of the first step that fails.
std::expected<const wire::Value*, CompletionError> judged_text(std::string_view provider, const wire::Value& answer) {
  // The stop reason is tested before the content, so a cut answer is reported as incomplete even
  // when its text looks whole. The pointer returned on success points into the answer, which must
  // outlive it.
  if (provider == "claude") {
    if (!is_text(member(&answer, "stop_reason"), "end_turn")) {
      return refuse(CompletionFailure::kRefusedOrIncomplete, "Model refused or returned an incomplete response.");
    }
    const wire::Value* content = member(&answer, "content");
    if (!content || !content->is_array()) return refuse(CompletionFailure::kMissingPlan, "Missing model plan.");
    // The size test comes first and guards the access to element 0 of an empty array.
    if (content->items().size() != 1 || !is_text(member(&content->items()[0], "type"), "text")) {
      return refuse(CompletionFailure::kUnexpectedContent, "Unexpected model content blocks.");
    }
    const wire::Value* text = member(&content->items()[0], "text");
    if (!text || !text->is_string()) return refuse(CompletionFailure::kMissingPlan, "Missing model plan.");
    return text;
  }
  if (provider == "gemini") {
    const wire::Value* candidates = member(&answer, "candidates");
    if (!candidates || !candidates->is_array()) return refuse(CompletionFailure::kRefused, "Model refused this request.");
    if (candidates->items().size() != 1 || !is_text(member(&candidates->items()[0], "finishReason"), "STOP")) {
      return refuse(CompletionFailure::kRefusedOrIncomplete, "Model refused or returned an incomplete response.");
    }
    const wire::Value* parts = member(member(&candidates->items()[0], "content"), "parts");
    if (!parts || !parts->is_array()) return refuse(CompletionFailure::kMissingPlan, "Missing model plan.");
    // Thought parts are dropped before counting, so one thought followed by one text part is
    // accepted, while two text parts are refused.
    auto kept = gemini_text_parts(*parts);
    if (kept.size() != 1 || member(kept[0], "functionCall")) {
      return refuse(CompletionFailure::kUnexpectedContent, "Unexpected model content parts.");
    }
    const wire::Value* text = member(kept[0], "text");
    if (!text || !text->is_string()) return refuse(CompletionFailure::kMissingPlan, "Missing model plan.");
    return text;
  }
  // These lookups pass null along: with an empty or missing choices array, both choice and message
  // are null and the answer ends as incomplete below.
  const wire::Value* choice = first(member(&answer, "choices"));
  const wire::Value* message = member(choice, "message");
  // Tested before the finish reason, so an answer that carries a refusal is reported as refused
  // whatever its finish reason says.
  if (non_empty_text(member(message, "refusal"))) return refuse(CompletionFailure::kRefused, "Model refused this request.");
  if (!is_text(member(choice, "finish_reason"), "stop")) {
    return refuse(CompletionFailure::kIncomplete, "Model response was incomplete.");
  }
  const wire::Value* text = member(message, "content");
  if (!text || !text->is_string()) return refuse(CompletionFailure::kMissingPlan, "Missing model plan.");
  return text;
}

// The body's token field that a retry edits.
wire::Value* token_field(std::string_view provider, wire::Value& body) {
  // Unlike member, gives a pointer that can be written through. It accepts null, which lets the
  // nested gemini lookup chain without checks between.
  auto mutable_member = [](wire::Value* v, std::string_view key) -> wire::Value* {
    if (!v || !v->is_object()) return nullptr;
    for (auto& m : v->members())
      if (m.key == key) return &m.value;
    return nullptr;
  };
  if (provider == "gemini") return mutable_member(mutable_member(&body, "generationConfig"), "maxOutputTokens");
  if (provider == "openai") return mutable_member(&body, "max_completion_tokens");
  return mutable_member(&body, "max_tokens");
}

// The range 0x09 to 0x0d covers tab, line feed, vertical tab, form feed and carriage return.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point at s[i] and its length; a byte that starts no valid sequence is itself.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the sequence length; 0 marks a byte that cannot start
  // one, such as a stray continuation byte.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  // U+FFFD is not white space, so broken bytes are kept by trim_space, and a length of 1 resumes
  // the scan at the next byte. This test also keeps the loop below inside the text.
  if (n == 0 || i + n > s.size()) return {0xfffd, 1};
  // Keeps the payload bits of the first byte; each later byte adds six. For C2 A0: 0x02, then
  // (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (t & 0x3f);
  }
  return {c, n};
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  // begin == text.size() means that no other character than space was seen yet. For " a b " begin
  // becomes 1 and end 4, giving "a b"; the inner space stays. The result is a view into the
  // caller's text.
  size_t begin = text.size(), end = 0;
  for (size_t i = 0; i < text.size();) {
    auto [c, n] = decode(text, i);
    if (!is_unicode_space(c)) {
      if (begin == text.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin == text.size() ? text.substr(0, 0) : text.substr(begin, end - begin);
}

std::expected<ModelCompletion, CompletionError> check_model_completion(std::string_view provider,
                                                                       wire::Value answer) {
  // The text points into answer, which this function holds by value, so it stays valid through the
  // parse below.
  auto text = judged_text(provider, answer);
  if (!text) return std::unexpected(std::move(text.error()));
  // One JSON document and nothing else: a fenced or annotated answer, or one whose JSON repeats
  // a key (which reader's value would count is not knowable), is refused whole.
  auto plan = wire::parse_json((*text)->as_string());
  if (!plan) return refuse(CompletionFailure::kInvalidPlanJson, "Invalid model plan JSON.");
  ModelCompletion out;
  out.plan = std::move(*plan);
  out.model = returned_model(provider, answer);
  out.usage = read_token_usage(provider, answer);
  return out;
}

bool stopped_at_token_limit(std::string_view provider, const wire::Value& answer) {
  if (provider == "claude") return is_text(member(&answer, "stop_reason"), "max_tokens");
  if (provider == "gemini") return is_text(member(first(member(&answer, "candidates")), "finishReason"), "MAX_TOKENS");
  const wire::Value* choice = first(member(&answer, "choices"));
  // A cut answer that also carries a refusal does not count as cut, so it leads to no retry.
  return is_text(member(choice, "finish_reason"), "length") &&
         !non_empty_text(member(member(choice, "message"), "refusal"));
}

bool retry_token_limit(std::string_view provider, wire::Value& body, const wire::Value& answer) {
  if (!stopped_at_token_limit(provider, answer)) return false;
  wire::Value* field = token_field(provider, body);
  auto limit = count(field);
  // A missing field gives no count, so this test also guards the write through field below. A
  // limit of 4096 or more is not raised again, which rules out a second raise after one to 4096 or
  // 8192.
  if (!limit || *limit < 1 || *limit > 4095) return false;
  // 1000 becomes 2000; 3000 would be 6000 and is held at 4096.
  uint64_t raised = std::min<uint64_t>(*limit * 2, 4096);
  if (provider == "openai") {
    // A reasoning model that spent the whole limit before writing anything needs far more room
    // than double: give it 8192 at once.
    const wire::Value* content = member(member(first(member(&answer, "choices")), "message"), "content");
    // Text of nothing but white space counts as empty; content of another kind, such as an array,
    // does not.
    bool empty = !content || content->is_null() || (content->is_string() && trim_space(content->as_string()).empty());
    auto spent = count(member(member(&answer, "usage"), "completion_tokens"));
    // With a limit of 2000, an empty answer that reports 2000 tokens spent gets 8192; one that
    // reports 1500, or no count, gets 4000.
    if (empty && spent && *spent >= *limit) raised = 8192;
  }
  *field = wire::Value::number(raised);
  return true;
}

}  // namespace tessary::providers
