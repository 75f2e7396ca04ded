/*
 * Reads and writes knowledge records. Plain records need only a field table, while ScopeChoice and
 * Binding have hand-written codecs because their `kind` key decides which other keys belong to
 * them. Those codecs read the tag first, turn its index into the enum value and then read the rest
 * with the table of that variant; writing runs the same way. The argument readers on top settle
 * what a missing or null argument means.
 */
#include "wire/knowledge.hpp"

#include "wire/errors.hpp"
#include "wire/record.hpp"
#include "wire/tagged.hpp"

namespace tessary::wire {

namespace {

constexpr FieldDesc kRevisionRefFields[] = {
    field<&RevisionRef::id>("id"),
    field<&RevisionRef::version>("version"),
};
constexpr RecordDesc kRevisionRef{"RevisionRef", kRevisionRefFields};

constexpr FieldDesc kSchemaReferenceFields[] = {
    field<&SchemaReference::schema>("schema"),
    field<&SchemaReference::table>("table"),
    field<&SchemaReference::column>("column", Presence::kOptional,
                                    WhenAbsent::kNull),  // written as null when absent
};
constexpr RecordDesc kSchemaReference{"SchemaReference", kSchemaReferenceFields};
// Shares the field table with kSchemaReference, so a new field reaches both readers; only the
// treatment of unknown keys differs.
constexpr RecordDesc kBundleSchemaReference{"SchemaReference", kSchemaReferenceFields, UnknownKeys::kSkip};

constexpr FieldDesc kEnumValueFields[] = {
    field<&EnumValue::value>("value"),
    field<&EnumValue::meaning>("meaning"),
};
constexpr RecordDesc kEnumValue{"EnumValue", kEnumValueFields};

// owner and sql ask for WhenAbsent::kNull, so their keys are written as null when the members are
// empty. The binding entry does not ask for that.
constexpr FieldDesc kDefinitionFields[] = {
    field<&Definition::kind>("kind"),
    field<&Definition::name>("name"),
    field<&Definition::definition>("definition"),
    field<&Definition::scope>("scope"),
    field<&Definition::binding>("binding"),
    field<&Definition::status>("status"),
    field<&Definition::source>("source"),
    field<&Definition::owner>("owner", Presence::kNullable, WhenAbsent::kNull),
    field<&Definition::references>("references"),
    field<&Definition::values>("values"),
    field<&Definition::sql>("sql", Presence::kNullable, WhenAbsent::kNull),
};
constexpr RecordDesc kDefinition{"Definition", kDefinitionFields};

// The positions are the numeric values of ScopeChoice::Kind and Binding::Kind: "connection" is 0
// and "global" is 1. Both codecs cast between index and enum, so this list, the two enums and the
// kVariants and kLabels arrays must keep one order.
constexpr std::string_view kConnectionOrGlobal[] = {"connection", "global"};

constexpr FieldDesc kScopeConnectionFields[] = {
    field<&ScopeChoice::connection_id>("connectionId"),
};
constexpr RecordDesc kScopeConnection{"ScopeChoice", kScopeConnectionFields};
// The global variant has no fields and skips unknown keys, so
// {"kind":"global","connectionId":"c1"} is accepted and connection_id is not filled from it.
constexpr RecordDesc kScopeGlobal{"ScopeChoice", {}, UnknownKeys::kSkip};

constexpr FieldDesc kBindingConnectionFields[] = {
    field<&Binding::connection_id>("connectionId"),
    field<&Binding::database_key>("databaseKey"),
};
constexpr RecordDesc kBindingConnection{"Binding", kBindingConnectionFields};
constexpr RecordDesc kBindingGlobal{"Binding", {}, UnknownKeys::kSkip};

}  // namespace

TESSARY_WIRE_DEFINE_RECORD(RevisionRef, kRevisionRef)
TESSARY_WIRE_DEFINE_RECORD(SchemaReference, kSchemaReference)
TESSARY_WIRE_DEFINE_RECORD(EnumValue, kEnumValue)
TESSARY_WIRE_DEFINE_RECORD(Definition, kDefinition)

Result<SchemaReference> read_bundle_schema_reference(const Value& v) {
  SchemaReference out;
  // Calls read_record directly because the codec registered for SchemaReference uses the stricter
  // table.
  if (auto s = read_record(kBundleSchemaReference, v, &out); !s) return fail(std::move(s.error()));
  return out;
}

Result<std::vector<RevisionRef>> read_revision_ref_list(const Value* argument) {
  // A missing argument and a JSON null both count as no references; anything else has to pass the
  // list reader, and its error is returned as it stands.
  if (argument == nullptr || argument->is_null()) return std::vector<RevisionRef>();
  return read<std::vector<RevisionRef>>(*argument);
}

Result<std::vector<RevisionRef>> revision_refs_from_value_array(const Value& v) {
  // There is no shortcut for null here, unlike in read_revision_ref_list.
  return read<std::vector<RevisionRef>>(v);
}

Status Codec<ScopeChoice>::read(const Value& v, ScopeChoice& out) {
  static constexpr RecordDesc kVariants[] = {kScopeConnection, kScopeGlobal};
  static constexpr std::string_view kLabels[] = {"struct variant ScopeChoice::Connection",
                                                 "struct variant ScopeChoice::Global"};
  std::size_t index = 0, start = 0;
  // On failure index is not usable, so the return must come before the cast and the array lookups
  // below.
  if (auto s = read_internal_tag(v, "kind", kConnectionOrGlobal, "internally tagged enum ScopeChoice", index, start);
      !s) {
    return s;
  }
  // For "global" the index is 1, which gives Kind::kGlobal here and kScopeGlobal below. The kind
  // is set before the fields are read, so a later failure leaves out partly changed.
  out.kind = static_cast<ScopeChoice::Kind>(index);
  // The tag name is passed on because `kind` is in neither variant's table and must not be treated
  // as an unknown key.
  return read_record(kVariants[index], v, &out, "kind", start, kLabels[index]);
}

void Codec<ScopeChoice>::write(Writer& w, const ScopeChoice& in) {
  w.begin_object();
  w.key("kind");
  w.string(kConnectionOrGlobal[static_cast<std::size_t>(in.kind)]);
  // A global choice is written as {"kind":"global"} alone, even if connection_id holds text.
  if (in.kind == ScopeChoice::Kind::kConnection) write_record_members(kScopeConnection, w, &in);
  w.end_object();
}

Result<std::optional<ScopeChoice>> read_scope_choice_argument(const Value* argument) {
  // The result has three outcomes: success with an empty optional when no choice was made, success
  // with a choice, and an error. Callers must check the Result before the optional.
  if (argument == nullptr || argument->is_null()) return std::optional<ScopeChoice>();
  auto choice = read<ScopeChoice>(*argument);
  if (!choice) return fail(std::move(choice.error()));
  return std::optional<ScopeChoice>(std::move(*choice));
}

Status Codec<Binding>::read(const Value& v, Binding& out) {
  static constexpr RecordDesc kVariants[] = {kBindingConnection, kBindingGlobal};
  static constexpr std::string_view kLabels[] = {"struct variant Binding::Connection",
                                                 "struct variant Binding::Global"};
  std::size_t index = 0, start = 0;
  if (auto s = read_internal_tag(v, "kind", kConnectionOrGlobal, "internally tagged enum Binding", index, start);
      !s) {
    return s;
  }
  // Works as in the ScopeChoice codec, with databaseKey as a second field of the connection
  // variant.
  out.kind = static_cast<Binding::Kind>(index);
  return read_record(kVariants[index], v, &out, "kind", start, kLabels[index]);
}

void Codec<Binding>::write(Writer& w, const Binding& in) {
  w.begin_object();
  w.key("kind");
  w.string(kConnectionOrGlobal[static_cast<std::size_t>(in.kind)]);
  // The members follow `kind` in table order:
  // {"kind":"connection","connectionId":"c1","databaseKey":"d1"}.
  if (in.kind == Binding::Kind::kConnection) write_record_members(kBindingConnection, w, &in);
  w.end_object();
}

}  // namespace tessary::wire
