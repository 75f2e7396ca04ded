// Knowledge records on the wire: references to revisions (`knowledgeRefs`), the scope picked in
// the editor, a definition's binding, and the definition itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/codec.hpp"

namespace tessary::wire {

enum class SelectionMode : std::uint8_t { kManual, kPinned, kLatest };
template <>
struct EnumNames<SelectionMode> {
  static constexpr std::string_view kNames[] = {"manual", "pinned", "latest"};
};

// The definition's `kind` and `status` (named Kind and Status where the knowledge store owns
// them; qualified here because this namespace is shared).
enum class DefinitionKind : std::uint8_t { kDescription, kEnum, kMetric, kJoin, kGlossary };
template <>
struct EnumNames<DefinitionKind> {
  static constexpr std::string_view kNames[] = {"description", "enum", "metric", "join", "glossary"};
};

enum class DefinitionStatus : std::uint8_t { kDraft, kTrusted, kDeprecated };
template <>
struct EnumNames<DefinitionStatus> {
  static constexpr std::string_view kNames[] = {"draft", "trusted", "deprecated"};
};

// One revision of one knowledge object: {"id":…,"version":3} or ["…",3].
struct RevisionRef {
  std::string id;
  std::uint32_t version = 0;
  friend bool operator==(const RevisionRef&, const RevisionRef&) = default;
};
TESSARY_WIRE_RECORD(RevisionRef);

// A `knowledgeRefs` value: an array of references in either form. `argument` null or missing
// (nullptr) gives an empty list.
Result<std::vector<RevisionRef>> read_revision_ref_list(const Value* argument);
// The same from a value the program holds itself; it must be an array.
Result<std::vector<RevisionRef>> revision_refs_from_value_array(const Value& v);

// The scope picked in the editor: {"kind":"global"} or {"kind":"connection","connectionId":…}.
struct ScopeChoice {
  enum class Kind : std::uint8_t { kConnection, kGlobal } kind = Kind::kGlobal;
  std::string connection_id;  // connection kind only
  friend bool operator==(const ScopeChoice&, const ScopeChoice&) = default;
};
TESSARY_WIRE_RECORD(ScopeChoice);
// The optional `scopeChoice` argument: missing or null means no choice was made.
Result<std::optional<ScopeChoice>> read_scope_choice_argument(const Value* argument);

// A definition's binding; written with `kind` first.
struct Binding {
  enum class Kind : std::uint8_t { kConnection, kGlobal } kind = Kind::kGlobal;
  std::string connection_id;  // connection kind only
  std::string database_key;   // connection kind only
  friend bool operator==(const Binding&, const Binding&) = default;
};
TESSARY_WIRE_RECORD(Binding);

struct SchemaReference {
  std::string schema;
  std::string table;
  std::optional<std::string> column;
  friend bool operator==(const SchemaReference&, const SchemaReference&) = default;
};
TESSARY_WIRE_RECORD(SchemaReference);
// The same reference as a knowledge bundle carries it: unknown keys are skipped there.
Result<SchemaReference> read_bundle_schema_reference(const Value& v);

struct EnumValue {
  std::string value;
  std::string meaning;
  friend bool operator==(const EnumValue&, const EnumValue&) = default;
};
TESSARY_WIRE_RECORD(EnumValue);

struct Definition {
  DefinitionKind kind{};
  std::string name;
  std::string definition;
  std::string scope;
  std::optional<Binding> binding;  // none differs from a global binding
  DefinitionStatus status{};
  std::string source;
  std::optional<std::string> owner;
  std::vector<SchemaReference> references;
  std::vector<EnumValue> values;
  std::optional<std::string> sql;
  friend bool operator==(const Definition&, const Definition&) = default;
};
TESSARY_WIRE_RECORD(Definition);

}  // namespace tessary::wire
