#include "ask/ask.hpp"
#include "query_analysis/query_analysis.hpp"
#include "sources/connector.hpp"
#include "sql/text_util.hpp"
#include "sql/token.hpp"

namespace tessary::ask {

namespace {

constexpr std::string_view kLimits = "Query assistance input exceeds its limits.";
constexpr std::string_view kSelection =
    "Select one complete query to modify, or clear the selection to modify the draft.";

bool blank(std::string_view s) { return sql::trim_unicode_space(s).empty(); }

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The byte offset of UTF-16 offset `unit`, or none when it is beyond the text or cuts a
// surrogate pair.
std::optional<std::size_t> byte_offset_of_unit(std::string_view text, uint64_t unit) {
  uint64_t units = 0;
  std::size_t i = 0;
  while (units < unit) {
    if (i >= text.size()) return std::nullopt;
    std::size_t n = 0;
    char32_t c = sql::decode_utf8(text, i, n);
    if (n == 0) return std::nullopt;
    units += c >= 0x10000 ? 2 : 1;
    i += n;
  }
  if (units != unit) return std::nullopt;
  return i;
}

bool all_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 0;
    char32_t c = sql::decode_utf8(s, i, n);
    if (n == 0 || c >= 0x10000 || !sql::is_unicode_space(c)) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::optional<std::string> keep_valid_string(const std::optional<std::string>& text) {
  if (!text || blank(*text)) return std::nullopt;
  return text;
}

std::string_view assist_purpose_name(QueryAssistPurpose purpose) { return wire::enum_name(purpose); }
std::string_view assist_scope_name(QueryAssistScope scope) {
  return scope == QueryAssistScope::kSelection ? "selection" : "draft";
}

Result<AssistInput> check_assist_input(const QueryAssistRequest& r) {
  bool within = !blank(r.model) && r.model.size() <= 200 && r.question.size() <= 8000 && r.sql.size() <= 65536 &&
                (!r.error || r.error->size() <= 8000) && r.tables.size() <= 8 && r.knowledge_refs.size() <= 16 &&
                r.api_key.size() <= 1024;
  if (!within) return fail(std::string(kLimits));
  auto error = keep_valid_string(r.error);
  if (error && r.purpose != QueryAssistPurpose::kFix) {
    return fail("Query errors can only be included explicitly for Fix.");
  }
  if (r.purpose != QueryAssistPurpose::kBuild && blank(r.sql)) {
    return fail("Capture a non-empty SQL draft or selection first.");
  }
  return AssistInput{r.sql, std::move(error)};
}

Result<void> validate_assist_selection_text(std::string_view draft, std::string_view selected, wire::Source kind,
                                            uint64_t from, uint64_t to, bool read_check) {
  if (selected.size() > 65536 || scalar_count(draft) > 262144) return fail(std::string(kLimits));
  auto refuse = [] { return fail(std::string(kSelection)); };
  if (from >= to) return refuse();
  auto begin = byte_offset_of_unit(draft, from);
  auto end = begin ? byte_offset_of_unit(draft, to) : std::nullopt;
  if (!begin || !end || draft.substr(*begin, *end - *begin) != selected) return refuse();
  if (read_check && !query_analysis::check_read_query(selected, kind)) return refuse();
  if (sources::connector_for(kind)->json_queries) {
    if (!all_space(draft.substr(0, *begin)) || !all_space(draft.substr(*end))) return refuse();
    return {};
  }
  auto tokens = sql::tokenize(draft, query_analysis::sql_dialect_for_source(kind));
  if (!tokens) return refuse();
  // Byte offsets order the same way as UTF-16 offsets, and every boundary was found on a
  // character, so the token rules compare bytes.
  std::optional<bool> before, after, first_inside, last_inside;
  for (const auto& t : *tokens) {
    const std::size_t s = t.start.offset, e = t.end.offset;
    if (t.kind == sql::TokenKind::Whitespace) continue;
    if (t.is_comment()) {
      if ((s < *begin && *begin < e) || (s < *end && *end < e)) return refuse();
      continue;
    }
    const bool semicolon = t.kind == sql::TokenKind::Semicolon;
    if (e <= *begin) {
      before = semicolon;
    } else if (s >= *end) {
      if (!after) after = semicolon;
    } else {
      if (s < *begin || e > *end) return refuse();
      if (!first_inside) first_inside = semicolon;
      last_inside = semicolon;
    }
  }
  const bool starts_clean = !before || *before;
  const bool has_query = first_inside && !*first_inside;
  const bool ends_clean = (last_inside && *last_inside) || (after && *after) || !after;
  if (!starts_clean || !has_query || !ends_clean) return refuse();
  return {};
}

Result<void> query_assist_validate_selection(std::string_view draft, std::string_view selected, wire::Source kind,
                                             uint64_t from, uint64_t to, QueryAssistPurpose purpose) {
  if (purpose != QueryAssistPurpose::kModify && purpose != QueryAssistPurpose::kFix) {
    return fail("Selection validation requires Modify or Fix.");
  }
  return validate_assist_selection_text(draft, selected, kind, from, to, purpose == QueryAssistPurpose::kModify);
}

}  // namespace tessary::ask
