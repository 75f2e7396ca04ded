// The definition record's text form, content hash and checks.
#include <set>

#include "knowledge/knowledge.hpp"
#include "knowledge/text.hpp"
#include "query_analysis/query_analysis.hpp"
#include "wire/record.hpp"
#include "runtime/digest.hpp"

namespace tessary::knowledge {

// The content hash is taken over this text, so a change in key order, null handling or number
// format changes the hash of an otherwise unchanged definition.
std::string serialize_definition(const Definition& d) { return wire::write_json(d); }

wire::Value definition_to_value(const Definition& d) {
  // Parsing the writer's own text gives a tree with exactly its keys, order and nulls.
  auto v = wire::parse_json(serialize_definition(d));
  return v ? std::move(*v) : wire::Value();
}

// Definitions whose JSON text is identical get the same hash. An exception thrown while building
// the text becomes a failed Result here instead of reaching the caller.
Result<std::string> definition_content_hash(const Definition& d) {
  std::string text;
  try {
    text = serialize_definition(d);
  } catch (...) {
    return fail(std::string(kStorageUnavailable));
  }
  return runtime::sha256_hex(text);
}

Result<Definition> read_definition(std::string_view json) {
  return wire::read_json<Definition>(json);
}

namespace {

// Not blank after trimming Unicode white space, at most `limit` bytes as given, no NUL.
bool passes_text_rule(std::string_view text, std::size_t limit) {
  // The limit counts bytes, not characters: a 100-byte name holds only 50 two-byte letters. White
  // space around the text counts too, since trimming serves only the blank test.
  if (text.size() > limit) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  return !workspace::trim_unicode(text).empty();
}

bool is_database_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<void> refuse(std::string_view sentence) { return fail(std::string(sentence)); }

}  // namespace

Result<void> check_definition_sql(std::string_view sql) {
  // A stored metric query must be one supported read for at least one kind of source.
  return query_analysis::is_read_query_for_any_source(sql);
}

// The first broken rule decides the sentence returned, so reordering the checks changes what is
// reported for a definition with several faults. A binding of another kind than connection skips
// the id and key checks.
Result<void> validate_knowledge_definition(const Definition& d) {
  if (d.binding && d.binding->kind == Binding::Kind::kConnection) {
    if (!passes_text_rule(d.binding->connection_id, 128) ||
        !is_database_key(d.binding->database_key))
      return refuse(kInvalidBinding);
  }

  if (!passes_text_rule(d.name, 100) || !passes_text_rule(d.definition, 16384) ||
      !passes_text_rule(d.scope, 512) || !passes_text_rule(d.source, 512) ||
      (d.owner && !passes_text_rule(*d.owner, 256)))
    return refuse(kRequiredTexts);

  if (d.references.size() > 32 || d.values.size() > 100) return refuse(kInvalidReferences);
  for (const auto& r : d.references) {
    if (!passes_text_rule(r.schema, 128) || !passes_text_rule(r.table, 128) ||
        (r.column && !passes_text_rule(*r.column, 128)))
      return refuse(kInvalidReferences);
  }
  for (const auto& v : d.values) {
    if (!passes_text_rule(v.value, 256) || !passes_text_rule(v.meaning, 1024))
      return refuse(kInvalidReferences);
  }

  // An enum needs one or more values and exactly one reference, which must name a column. Other
  // kinds may carry no values, and only a metric may carry SQL.
  if (d.kind == Kind::kEnum) {
    if (d.values.empty() || d.references.size() != 1 || !d.references[0].column)
      return refuse(kEnumShape);
    if (d.sql) return refuse(kOnlyMetricSql);
  } else {
    if (d.kind == Kind::kDescription && d.references.empty())
      return refuse(kDescriptionNeedsReference);
    if (d.kind == Kind::kJoin && d.references.size() != 2) return refuse(kJoinNeedsTwo);
    if (!d.values.empty()) return refuse(kOnlyEnumValues);
    if (d.sql) {
      if (d.kind != Kind::kMetric) return refuse(kOnlyMetricSql);
      if (auto ok = check_definition_sql(*d.sql); !ok) return ok;
    }
  }

  // The views point into d.values, which outlives the set. Values compare byte for byte, so "A"
  // and "a" may stand together.
  std::set<std::string_view> seen;
  for (const auto& v : d.values) {
    if (!seen.insert(v.value).second) return refuse(kEnumValuesUnique);
  }
  return {};
}

bool definition_eq(const Definition& a, const Definition& b) {
  // Every field, texts byte for byte and lists in order; the record's own equality says exactly
  // that.
  return a == b;
}

// Folds a name for comparison: "  Net \t Sales " becomes "net sales".
std::string metric_name_key(std::string_view name) {
  std::string collapsed;
  bool pending_space = false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    std::size_t n = decode_utf8(name, i, c);
    bool space = n != 0 && workspace::is_unicode_space(c);
    // An undecodable byte is kept as it is and stepped over singly, so the loop still advances.
    if (n == 0) n = 1;
    if (space) {
      // White space is only remembered here and written as one space before the next character.
      // Leading white space leaves the flag false, and a trailing run is never written.
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed.push_back(' ');
      pending_space = false;
      collapsed.append(name.substr(i, n));
    }
    i += n;
  }
  return lower_case(collapsed);
}

}  // namespace tessary::knowledge
