/*
 * Turns table structure, connection activity and catalog objects into JSON. Most types are
 * described by constexpr field tables that the macros below turn into codecs. `TableMetadata` is
 * instead written by hand, key by key, since its parts are sections that carry either a value or a
 * reason and have no reader. Key order in the output follows the code, so tables and hand-written
 * calls alike are part of the wire format.
 */
#include "wire/descriptions.hpp"

#include "wire/record.hpp"

namespace tessary::wire {

namespace {

// Short name for the rule the structure and activity tables share: an absent value keeps its key
// and is written as null. Fields without it, such as those of `CatalogObject`, do not follow that
// rule.
constexpr auto kNull = WhenAbsent::kNull;

constexpr FieldDesc kColumnFields[] = {
    field<&MetadataColumn::name>("name"),
    field<&MetadataColumn::data_type>("dataType"),
    field<&MetadataColumn::nullable>("nullable"),
    field<&MetadataColumn::default_expression>("defaultExpression", Presence::kNullable, kNull),
    field<&MetadataColumn::generated>("generated"),
    field<&MetadataColumn::identity>("identity"),
    field<&MetadataColumn::comment>("comment", Presence::kNullable, kNull),
};
// Giving just the name and fields leaves the unknown-key and accepted-form rules at the defaults
// of `RecordDesc`; the connection tables set both explicitly.
constexpr RecordDesc kColumn{"MetadataColumn", kColumnFields};

// `columns` holds optional names, so an expression keeps its position as null: an index on
// lower(email), id is written with columns [null,"id"]. Dropping the null would shift the later
// columns.
constexpr FieldDesc kIndexFields[] = {
    field<&MetadataIndex::name>("name"),
    field<&MetadataIndex::columns>("columns"),
    field<&MetadataIndex::unique>("unique"),
    field<&MetadataIndex::primary>("primary"),
    field<&MetadataIndex::definition>("definition", Presence::kNullable, kNull),
};
constexpr RecordDesc kIndex{"MetadataIndex", kIndexFields};

constexpr FieldDesc kConstraintFields[] = {
    field<&MetadataConstraint::name>("name"),
    field<&MetadataConstraint::kind>("kind"),
    field<&MetadataConstraint::columns>("columns"),
    field<&MetadataConstraint::definition>("definition", Presence::kNullable, kNull),
};
constexpr RecordDesc kConstraint{"MetadataConstraint", kConstraintFields};

constexpr FieldDesc kTableReferenceFields[] = {
    field<&TableReference::schema>("schema"),
    field<&TableReference::table>("table"),
};
constexpr RecordDesc kTableReference{"TableReference", kTableReferenceFields};

// Here `from` and `to` are column names, while the same keys in a relationship are whole table
// references.
constexpr FieldDesc kColumnPairFields[] = {
    field<&ColumnPair::from>("from"),
    field<&ColumnPair::to>("to"),
};
constexpr RecordDesc kColumnPair{"ColumnPair", kColumnPairFields};

// One relationship carries a list of column pairs, so a two-column foreign key is one entry with
// two pairs, not two entries.
constexpr FieldDesc kRelationshipFields[] = {
    field<&MetadataRelationship::name>("name"),
    field<&MetadataRelationship::from>("from"),
    field<&MetadataRelationship::to>("to"),
    field<&MetadataRelationship::columns>("columns"),
    field<&MetadataRelationship::on_update>("onUpdate", Presence::kNullable, kNull),
    field<&MetadataRelationship::on_delete>("onDelete", Presence::kNullable, kNull),
};
constexpr RecordDesc kRelationship{"MetadataRelationship", kRelationshipFields};

constexpr FieldDesc kIdentityFields[] = {
    field<&ConnectionIdentity::host>("host"),
    field<&ConnectionIdentity::port>("port"),
    field<&ConnectionIdentity::tls>("tls"),
    field<&ConnectionIdentity::server_version>("serverVersion"),
    field<&ConnectionIdentity::current_database>("currentDatabase"),
    field<&ConnectionIdentity::current_user>("currentUser"),
};
constexpr RecordDesc kIdentity{"ConnectionIdentity", kIdentityFields};

// Nullable fields tell "not known" apart from a real zero or empty text: a `queryAgeMs` of 0 is an
// age, null is no age. `blockingPids` is a plain list, with `blockersTruncated` beside it to say
// whether it was cut short.
constexpr FieldDesc kSessionFields[] = {
    field<&ActivitySession::pid>("pid"),
    field<&ActivitySession::state>("state", Presence::kNullable, kNull),
    field<&ActivitySession::application_name>("applicationName", Presence::kNullable, kNull),
    field<&ActivitySession::user_name>("userName", Presence::kNullable, kNull),
    field<&ActivitySession::client_address>("clientAddress", Presence::kNullable, kNull),
    field<&ActivitySession::client_port>("clientPort", Presence::kNullable, kNull),
    field<&ActivitySession::query_age_ms>("queryAgeMs", Presence::kNullable, kNull),
    field<&ActivitySession::transaction_age_ms>("transactionAgeMs", Presence::kNullable, kNull),
    field<&ActivitySession::wait_event_type>("waitEventType", Presence::kNullable, kNull),
    field<&ActivitySession::wait_event>("waitEvent", Presence::kNullable, kNull),
    field<&ActivitySession::blocking_pids>("blockingPids"),
    field<&ActivitySession::blockers_truncated>("blockersTruncated"),
    field<&ActivitySession::query>("query", Presence::kNullable, kNull),
    field<&ActivitySession::query_truncated>("queryTruncated"),
};
constexpr RecordDesc kSession{"ActivitySession", kSessionFields};

// `truncated` belongs to the snapshot, apart from the flags inside a session for its query and its
// blockers.
constexpr FieldDesc kSnapshotFields[] = {
    field<&ConnectionActivitySnapshot::identity>("identity"),
    field<&ConnectionActivitySnapshot::sessions>("sessions"),
    field<&ConnectionActivitySnapshot::permissions_note>("permissionsNote"),
    field<&ConnectionActivitySnapshot::captured_at>("capturedAt"),
    field<&ConnectionActivitySnapshot::truncated>("truncated"),
};
constexpr RecordDesc kSnapshot{"ConnectionActivitySnapshot", kSnapshotFields};

// `detail` and `definition` carry no `kNull`, so an object with neither is written with just
// `schema`, `name` and `kind`. Adding `kNull` would change the reply's shape.
constexpr FieldDesc kCatalogObjectFields[] = {
    field<&CatalogObject::schema>("schema"),
    field<&CatalogObject::name>("name"),
    field<&CatalogObject::kind>("kind"),
    field<&CatalogObject::detail>("detail"),
    field<&CatalogObject::definition>("definition"),
};
constexpr RecordDesc kCatalogObject{"CatalogObject", kCatalogObjectFields};

constexpr FieldDesc kCatalogObjectsFields[] = {field<&CatalogObjects::objects>("objects")};
constexpr RecordDesc kCatalogObjects{"CatalogObjects", kCatalogObjectsFields};

}  // namespace

// Shared by every `Section<T>` codec, whatever its value type. It writes one member into an object
// the caller has already opened, and the caller must follow it with `value` or `reason` to match
// the flag and then close the object.
void write_section_status(Writer& w, bool available) {
  w.key("status");
  w.string(available ? "available" : "unavailable");
}

// These stand outside the unnamed namespace because they define codecs declared in the header,
// while the tables they use stay private to this file. `TableMetadata` has no entry, being written
// by the function below.
TESSARY_WIRE_DEFINE_RECORD(MetadataColumn, kColumn)
TESSARY_WIRE_DEFINE_RECORD(MetadataIndex, kIndex)
TESSARY_WIRE_DEFINE_RECORD(MetadataConstraint, kConstraint)
TESSARY_WIRE_DEFINE_RECORD(TableReference, kTableReference)
TESSARY_WIRE_DEFINE_RECORD(ColumnPair, kColumnPair)
TESSARY_WIRE_DEFINE_RECORD(MetadataRelationship, kRelationship)
TESSARY_WIRE_DEFINE_RECORD(ConnectionIdentity, kIdentity)
TESSARY_WIRE_DEFINE_RECORD(ActivitySession, kSession)
TESSARY_WIRE_DEFINE_RECORD(ConnectionActivitySnapshot, kSnapshot)
TESSARY_WIRE_DEFINE_RECORD(CatalogObject, kCatalogObject)
TESSARY_WIRE_DEFINE_RECORD(CatalogObjects, kCatalogObjects)

void write_table_metadata_json(Writer& w, const TableMetadata& m) {
  // Writes exactly one object, so the writer must be at a place where a value may start. The three
  // plain members come first and identify the table; the six sections after them each bring their
  // own status.
  w.begin_object();
  w.key("source");
  w.string(source_name(m.source));
  w.key("schema");
  w.string(m.schema);
  w.key("table");
  w.string(m.table);
  w.key("indexes");
  // A section that could not be read still gets its key. With the reason "no access" this writes
  // {"status":"unavailable","reason":"no access"}, and the later sections are written as usual, so
  // one failed part does not cost the rest.
  write(w, m.indexes);
  w.key("ddl");
  write(w, m.ddl);
  w.key("objectKind");
  write(w, m.object_kind);
  w.key("columns");
  // An available section with no columns differs from an unavailable one: the first has an empty
  // `value`, the second a `reason`.
  write(w, m.columns);
  w.key("constraints");
  write(w, m.constraints);
  w.key("relationships");
  write(w, m.relationships);
  w.end_object();
}

// Takes the record by value, so a caller that moves it in gives up its copy and the list is freed
// once the call is over. No branch here produces an error; the `Result` wraps the finished text.
Result<std::string> write_catalog_objects(CatalogObjects objects) {
  std::string out = write_json(objects);
  return out;
}

}  // namespace tessary::wire
