/*
 * Turns the HTTP bodies of ClickHouse and Trino into typed records. Constant tables map JSON keys
 * to struct members, TESSARY_WIRE_DEFINE_RECORD ties each table to its type, and read_json does
 * the reading for both entry points under the same parse options. A Trino update count goes
 * through the RawJson codec instead, which keeps text rather than a number.
 */
#include "wire/engine_responses.hpp"

#include "wire/record.hpp"

namespace tessary::wire {

namespace {

constexpr FieldDesc kMetaFields[] = {
    field<&CompactMeta::name>("name"),
    field<&CompactMeta::type>("type"),
};
constexpr RecordDesc kMeta{"CompactMeta", kMetaFields, UnknownKeys::kSkip};

constexpr FieldDesc kCompactFields[] = {
    field<&CompactResponse::meta>("meta"),
    field<&CompactResponse::data>("data"),
    field<&CompactResponse::rows>("rows"),
};
constexpr RecordDesc kCompact{"CompactResponse", kCompactFields, UnknownKeys::kSkip};

constexpr FieldDesc kColumnFields[] = {
    field<&ColumnMetadata::name>("name"),
    field<&ColumnMetadata::type>("type"),
    field<&ColumnMetadata::type_signature>("typeSignature"),
};
constexpr RecordDesc kColumn{"ColumnMetadata", kColumnFields, UnknownKeys::kSkip};

constexpr FieldDesc kErrorFields[] = {field<&QueryError::error_name>("errorName")};
constexpr RecordDesc kError{"QueryError", kErrorFields, UnknownKeys::kSkip};

// Presence::kDefaulted is what lets nextUri be missing while an explicit null still fails; the
// other optional members, such as columns, carry no such mark.
constexpr FieldDesc kPageFields[] = {
    field<&Page::id>("id"),
    field<&Page::next_uri>("nextUri", Presence::kDefaulted),
    field<&Page::columns>("columns"),
    field<&Page::data>("data"),
    field<&Page::error>("error"),
    field<&Page::warnings>("warnings"),
    field<&Page::update_type>("updateType"),
    field<&Page::update_count>("updateCount"),
};
constexpr RecordDesc kPage{"Page", kPageFields, UnknownKeys::kSkip};

// Server documents: a repeat inside content the reader skips is not the reader's concern.
constexpr ParseOptions kServerDocument{.refuse_duplicate_keys = false};

}  // namespace

TESSARY_WIRE_DEFINE_RECORD(CompactMeta, kMeta)
TESSARY_WIRE_DEFINE_RECORD(CompactResponse, kCompact)
TESSARY_WIRE_DEFINE_RECORD(ColumnMetadata, kColumn)
TESSARY_WIRE_DEFINE_RECORD(QueryError, kError)
TESSARY_WIRE_DEFINE_RECORD(Page, kPage)

Status Codec<RawJson>::read(const Value& v, RawJson& out) {
  out.text = to_json(v);
  return {};
}

// The text goes out raw, with no quoting or escaping, so it must already be one complete JSON
// value.
void Codec<RawJson>::write(Writer& w, const RawJson& in) { w.raw(in.text); }

// The options lift only the parser's general duplicate check: a second `rows` still refuses the
// document, while a key repeated inside a skipped object does not.
Result<CompactResponse> read_compact_response(std::string_view body) {
  return read_json<CompactResponse>(body, kServerDocument);
}

Result<Page> read_trino_page(std::string_view body) { return read_json<Page>(body, kServerDocument); }

}  // namespace tessary::wire
