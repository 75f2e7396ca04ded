// Index mappings and scope: which concrete indices a read may touch, and the field listing of
// schema discovery.
#include <set>

#include "sources/bounded_rows.hpp"
#include "sources/search/search.hpp"
#include "sources/search/search_connector.hpp"
#include "sources/search/search_internal.hpp"
#include "wire/utf8_text.hpp"

namespace tessary::sources {

namespace {

// `*` any run of bytes, `?` one byte, anything else itself; the whole name against the whole
// pattern.
bool glob_match(std::string_view pattern, std::string_view name) {
  // Greedy match with one point of return: `star` is the last `*` seen and `mark` the name
  // position its run currently ends at. On a mismatch only that star's run grows, so there is no
  // recursion over earlier stars.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more byte and retries what follows it. With pattern `a*c`
      // and name `abcc`, the `c` first matches at index 2, the pattern then runs out at index 3,
      // and this step moves the star's run on so that the final `c` matches.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so the pattern matches only if nothing but stars was left; `logs-?`
  // against `logs-` still holds a `?` and fails.
  return p == pattern.size();
}

// The result holds at least one entry: empty text gives one empty entry, and `a,,b` gives three
// with an empty middle. The entries are views into `text`, so the text must outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// `key` has to be copied from `name` before `name` is moved into the display name; the other order
// would leave the key unspecified.
wire::Column text_column(std::string name) {
  wire::Column c;
  c.key = name;
  c.name = std::move(name);
  c.data_type = "text";
  return c;
}

// What stays the same through one index's recursion. Both members are references, so the listing
// and the index name must outlive the walk.
struct Walk {
  wire::QueryResult& listing;
  const std::string& index;
};

// Adds one row per field, parents before children, and checks each field on the way. Success does
// not mean that all fields were visited: a full listing also ends the walk with success, and the
// caller has to read `listing.truncated`.
Result<void> walk_search_properties(const wire::Value& properties, Walk& walk, const std::string& parent, int depth) {
  // The root call passes depth 0, and both object children and multi-fields add one, so depth 16
  // is still walked and depth 17 is refused.
  if (depth > 16) return fail("Search mappings exceed 16 nested field levels.");
  if (!properties.is_object()) return fail("Mapping properties must be a JSON object.");
  for (const auto& field : properties.members()) {
    if (field.key.empty() || field.key.size() > 512 || has_search_control_chars(field.key)) {
      return fail("Search mapping contains an invalid field name.");
    }
    const std::string path = parent.empty() ? field.key : parent + "." + field.key;
    if (path.size() > 1024) return fail("Search mapping field paths exceed 1,024 characters.");
    const wire::Value& mapping = field.value;
    if (!mapping.is_object()) return fail("Field mapping must be a JSON object.");
    // The presence of the key is enough to refuse, whatever its value, and the refusal ends the
    // whole listing instead of leaving out this one field.
    if (mapping.find("null_value")) {
      return fail(
          "This index uses a null_value mapping that replaces raw nulls with indexed values. Search preview requires "
          "mappings that preserve missing-data semantics.");
    }
    const wire::Value* type = mapping.find("type");
    const wire::Value* sub = mapping.find("properties");
    const wire::Value* multi = mapping.find("fields");
    // An alias field gets no row, so the later checks of a request's fields against the captured
    // rows treat its name as absent.
    const bool alias = type && type->is_string() && type->as_string() == "alias";
    if (!alias) {
      // A mapping without a string `type` is listed as `object` when it has `properties`, and as
      // `unknown` otherwise.
      std::string type_text = type && type->is_string() ? type->as_string() : sub ? "object" : "unknown";
      wire::Row row{std::string("indices"), walk.index, path, std::move(type_text), std::string("YES")};
      if (!push_bounded_row(walk.listing, std::move(row), kFullReadRowCap, kFullReadByteCap)) return {};
    }
    if (sub) {
      if (auto r = walk_search_properties(*sub, walk, path, depth + 1); !r) return r;
    }
    // Multi-fields are walked like children, so a `keyword` entry under the `fields` of `title` is
    // listed as `title.keyword`.
    if (multi) {
      if (auto r = walk_search_properties(*multi, walk, path, depth + 1); !r) return r;
    }
    // A nested call that filled the listing returns success, so this flag is what keeps its
    // siblings from being walked.
    if (walk.listing.truncated) return {};
  }
  return {};
}

}  // namespace

// Each comma-separated name of the target must be admitted by some entry of the scope; one name
// outside refuses the whole target.
Result<void> check_index_in_scope(std::string_view target, std::string_view scope) {
  if (auto r = validate_index_patterns(target, true); !r) return r;
  const auto entries = split_commas(scope);
  for (std::string_view name : split_commas(target)) {
    // A name that is itself a pattern is admitted only when it equals a scope entry byte for byte.
    // With scope `logs-*`, the target `logs-2024` passes by glob and `logs-*` by equality, but
    // `logs-2024-*` is refused although it is narrower.
    const bool wild = name.find_first_of("*?") != std::string_view::npos;
    bool admitted = false;
    for (std::string_view entry : entries) {
      if (entry == name || (!wild && glob_match(entry, name))) {
        admitted = true;
        break;
      }
    }
    if (!admitted) return fail("This index is outside the saved connection's index scope.");
  }
  return {};
}

// Turns a `_mapping` answer into the schema listing and refuses the answer as a whole when any
// index it reaches is out of scope or cannot be previewed.
Result<wire::QueryResult> check_search_mappings(std::string_view body, std::string_view scope,
                                                runtime::SteadyTime start) {
  if (!wire::is_well_formed_utf8(body)) return fail("Search mappings are not valid UTF-8 JSON.");
  if (!wire::check_strict_json(body)) return fail("Search JSON must be valid and must not repeat object keys.");
  auto v = wire::parse_json(body);
  if (!v) return fail("The search mapping response is malformed.");
  if (!v->is_object()) return fail("Index mappings must be a JSON object.");
  if (v->members().empty()) return fail("No index mappings are available within this connection's scope.");
  wire::QueryResult listing = wire::empty_query_result(start);
  for (const char* name : {"table_schema", "table_name", "column_name", "data_type", "is_nullable"}) {
    listing.columns.push_back(text_column(name));
  }
  listing.duration_ms = wire::duration_ms_since(start);
  for (const auto& index : v->members()) {
    // `check_index_in_scope` splits its target at commas and `resolve_search_indices` joins names
    // with them, so a key holding a comma would be read as two indices.
    if (index.key.find(',') != std::string::npos) return fail("Search mappings contain an invalid concrete index name.");
    if (auto r = validate_index_patterns(index.key, false); !r) return fail(std::move(r.error()));
    // The keys are the names the cluster resolved, not the ones asked for, so an alias inside the
    // scope can lead to an index outside it. That is why the scope is checked again on the answer.
    if (!check_index_in_scope(index.key, scope)) {
      return fail(
          "The mapping response resolved an index outside this connection's scope. Use its concrete index pattern.");
    }
    const wire::Value* mappings = index.value.is_object() ? index.value.find("mappings") : nullptr;
    if (!mappings || !mappings->is_object()) return fail("Search index omitted mappings.");
    if (const wire::Value* source = mappings->find("_source"); source && source->is_object()) {
      if (const wire::Value* enabled = source->find("enabled"); enabled && enabled->is_bool() && !enabled->as_bool()) {
        return fail("This index disables _source; complete preview documents cannot be verified.");
      }
    }
    // Without `properties` the mapping is either empty or has type names at this level. Any key
    // that is not a known mapping setting is therefore taken for a type name and refused.
    if (const wire::Value* properties = mappings->find("properties")) {
      Walk walk{listing, index.key};
      if (auto r = walk_search_properties(*properties, walk, "", 0); !r) return fail(std::move(r.error()));
    } else {
      for (const auto& m : mappings->members()) {
        const bool admitted = m.key.starts_with('_') || m.key == "dynamic" || m.key == "runtime" ||
                              m.key == "date_detection" || m.key == "dynamic_templates" ||
                              m.key == "numeric_detection";
        if (!admitted) return fail("Legacy typed mappings are unsupported in search preview.");
      }
    }
    // A full listing is returned as a success with its flag set; the indices after this one have
    // then not been checked at all.
    if (listing.truncated) return listing;
    // Each index ends with a `_source` row of type `json`, which stands for the whole document
    // beside its fields.
    wire::Row row{std::string("indices"), index.key, std::string("_source"), std::string("json"), std::string("YES")};
    if (!push_bounded_row(listing, std::move(row), kFullReadRowCap, kFullReadByteCap)) return listing;
  }
  return listing;
}

Result<std::string> resolve_search_indices(std::string_view body, std::string_view scope, std::string_view target) {
  // Run for its checks; the rows are dropped, so the start time passed here has no effect on the
  // result.
  auto listing = check_search_mappings(body, scope, runtime::steady_now());
  if (!listing) return fail(std::move(listing.error()));
  // Truncation ends the walk early, so later fields and indices were never checked for scope,
  // `null_value` or a disabled `_source`. A partial listing is good enough to display but not to
  // permit a search.
  if (listing->truncated) {
    return fail("The mapping preflight exceeds preview bounds. Narrow the search to fewer concrete indices.");
  }
  auto v = wire::parse_json(body);
  if (!v || !v->is_object()) return fail("Malformed resolved index mappings.");
  // The set sorts the names, so the joined result is the same whatever order the cluster answered
  // in.
  std::set<std::string> names;
  for (const auto& m : v->members()) names.insert(m.key);
  if (names.empty() || names.size() > 32) {
    return fail("Search preview can resolve at most 32 concrete indices. Narrow the index pattern.");
  }
  for (const auto& name : names) {
    // Here the request's own target plays the part of the scope. If the target `orders` comes back
    // as `orders-000001`, the name was an alias and the search is refused.
    if (!check_index_in_scope(name, target)) {
      return fail(
          "This target resolves through an alias to a different concrete index. Use a concrete index within the saved "
          "scope; alias filters and routing cannot be preserved in preview.");
    }
  }
  // Covers an alias hidden behind a pattern. For the target `orders-*,orders`, the answer
  // `orders-1` satisfies the loop above, but `orders` is not among the resolved names and is
  // refused here.
  for (std::string_view entry : split_commas(target)) {
    if (entry.find_first_of("*?") == std::string_view::npos && !names.contains(std::string(entry))) {
      return fail(
          "Alias-only search targets are unsupported in preview. Use the concrete index so alias filters and routing "
          "are not silently changed.");
    }
  }
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  // The joined names become part of the search URL, so their total length is bounded as well as
  // their number.
  if (joined.size() > 4096) {
    return fail("Resolved index names exceed the preview URL limit. Narrow the index pattern.");
  }
  return joined;
}

}  // namespace tessary::sources
