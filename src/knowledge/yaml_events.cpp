// libyaml's parser behind the budgeted event stream.
#include "knowledge/yaml_events.hpp"

#include <yaml.h>

#include "knowledge/text.hpp"

namespace tessary::knowledge {

namespace {

// Reads YAML one event at a time through libyaml and stops at the first syntax error, forbidden
// construct or exceeded budget. The constructor checks the text and prepares the parser; each call
// to next() then pulls one event, counts it and copies it into a YamlEvent. A failure at any stage
// is stored, and later calls return it again without touching the parser. The null test treats an
// empty value, a tilde and the word null in any letter case alike.
bool is_null_word(std::string_view v) {
  if (v.empty() || v == "~") return true;
  if (v.size() != 4) return false;
  constexpr std::string_view kNull = "null";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kNull[i]) return false;
  }
  return true;
}

// A missing tag and an empty one both become an empty string.
std::string text_of(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

// Valid UTF-8 without NUL; libyaml would otherwise guess an encoding from the first bytes or stop
// at the NUL.
bool acceptable_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\0') return false;
    char32_t c = 0;
    std::size_t n = decode_utf8(text, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

// An explicit null tag wins whatever the value is. Otherwise only a plain, untagged scalar can be
// null, so a quoted "null" stays a string.
bool YamlEvent::is_null() const {
  if (type != Type::kScalar) return false;
  if (tag == kTagNull) return true;
  return plain && tag.empty() && is_null_word(value);
}

struct YamlEventReader::Impl {
  yaml_parser_t parser{};
  bool ready = false;
  std::string_view text;
  YamlBudgets budgets;
  std::size_t events = 0, nodes = 0, depth = 0, documents = 0, scalar_bytes = 0;
  std::string failure;  // once set, the stream is over

  // Records the failure before returning it, which is what ends the stream. libyaml counts lines
  // from 0, hence the added 1.
  Result<YamlEvent> refuse(std::string why, std::size_t line) {
    failure = std::move(why) + " at line " + std::to_string(line + 1);
    return fail(failure);
  }
};

// A constructor cannot return a result, so a failure here is kept and comes out of the first
// next().
YamlEventReader::YamlEventReader(std::string_view text, YamlBudgets budgets)
    : impl_(std::make_unique<Impl>()) {
  impl_->text = text;
  impl_->budgets = budgets;
  if (!acceptable_text(text)) {
    impl_->failure = "text is not UTF-8 or holds a NUL byte";
    return;
  }
  if (!yaml_parser_initialize(&impl_->parser)) {
    impl_->failure = "YAML parser unavailable";
    return;
  }
  impl_->ready = true;
  yaml_parser_set_encoding(&impl_->parser, YAML_UTF8_ENCODING);
  // libyaml keeps this pointer and does not copy the input, so the text must outlive the reader.
  yaml_parser_set_input_string(&impl_->parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
}

YamlEventReader::~YamlEventReader() {
  // The parser is deleted only if it was initialized; after an early failure there is nothing to
  // free.
  if (impl_->ready) yaml_parser_delete(&impl_->parser);
}

Result<YamlEvent> YamlEventReader::next() {
  Impl& s = *impl_;
  if (!s.failure.empty()) return fail(s.failure);

  yaml_event_t ev;
  if (!yaml_parser_parse(&s.parser, &ev)) {
    std::string why = "YAML syntax: ";
    why += s.parser.problem ? s.parser.problem : "unreadable";
    return s.refuse(std::move(why), s.parser.problem_mark.line);
  }
  // Freed on every path below.
  struct Release {
    yaml_event_t* e;
    ~Release() { yaml_event_delete(e); }
  } release{&ev};

  YamlEvent out;
  out.line = ev.start_mark.line;
  // Stream and document markers count as events too. With a budget of 3 the third event passes and
  // the fourth is refused.
  if (++s.events > s.budgets.events) return s.refuse("event budget exceeded", out.line);

  const yaml_char_t* anchor = nullptr;
  const yaml_char_t* tag = nullptr;
  bool node = false;
  switch (ev.type) {
    case YAML_STREAM_START_EVENT:
      out.type = YamlEvent::Type::kStreamStart;
      break;
    case YAML_STREAM_END_EVENT:
      out.type = YamlEvent::Type::kStreamEnd;
      break;
    case YAML_DOCUMENT_START_EVENT:
      out.type = YamlEvent::Type::kDocumentStart;
      if (++s.documents > s.budgets.documents) return s.refuse("more than one document", out.line);
      break;
    case YAML_DOCUMENT_END_EVENT:
      out.type = YamlEvent::Type::kDocumentEnd;
      break;
    case YAML_ALIAS_EVENT:
      // Aliases are refused here and anchors below, so a small text cannot expand into a large
      // tree through repeated references.
      return s.refuse("alias", out.line);
    case YAML_SCALAR_EVENT:
      out.type = YamlEvent::Type::kScalar;
      anchor = ev.data.scalar.anchor;
      tag = ev.data.scalar.tag;
      // Copied by length, because the event's own buffer is freed when this function returns.
      out.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
      out.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      node = true;
      break;
    case YAML_SEQUENCE_START_EVENT:
      out.type = YamlEvent::Type::kSequenceStart;
      anchor = ev.data.sequence_start.anchor;
      tag = ev.data.sequence_start.tag;
      node = true;
      break;
    case YAML_MAPPING_START_EVENT:
      out.type = YamlEvent::Type::kMappingStart;
      anchor = ev.data.mapping_start.anchor;
      tag = ev.data.mapping_start.tag;
      node = true;
      break;
    case YAML_SEQUENCE_END_EVENT:
      out.type = YamlEvent::Type::kSequenceEnd;
      // Undoes the increment made at the matching start event, so depth counts the collections
      // open now and not all seen so far.
      --s.depth;
      break;
    case YAML_MAPPING_END_EVENT:
      out.type = YamlEvent::Type::kMappingEnd;
      --s.depth;
      break;
    default:
      return s.refuse("unknown YAML event", out.line);
  }

  if (node) {
    if (anchor != nullptr) return s.refuse("anchor", out.line);
    out.tag = text_of(tag);
    if (out.tag == "!include") return s.refuse("!include", out.line);
    if (++s.nodes > s.budgets.nodes) return s.refuse("node budget exceeded", out.line);
    // Tags count along with values, so long tags cannot slip past the scalar budget.
    s.scalar_bytes += out.value.size() + out.tag.size();
    if (s.scalar_bytes > s.budgets.scalar_bytes)
      return s.refuse("scalar budget exceeded", out.line);
    // Scalars leave the depth alone because the first test stops the increment. With a budget of
    // 2, a list inside a list passes and a third level is refused.
    if (out.type != YamlEvent::Type::kScalar && ++s.depth > s.budgets.depth)
      return s.refuse("nesting budget exceeded", out.line);
  }
  return out;
}

}  // namespace tessary::knowledge
