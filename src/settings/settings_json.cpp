// The stored JSON form of the settings document.
#include "settings/settings.hpp"
#include "wire/errors.hpp"
#include "wire/record.hpp"
#include "wire/value.hpp"

namespace tessary::wire {

using RetiredCredential = std::pair<std::string, std::string>;

// A retired credential is a two-element array: provider name, then credential identifier.
template <>
struct Codec<RetiredCredential> {
  // Fills `out` in place, so after a failure it may hold a provider name without its identifier. A
  // caller must drop it unless the status is good.
  static Status read(const Value& v, RetiredCredential& out) {
    if (!v.is_array()) return fail(invalid_type(v, "a tuple of size 2"));
    // The length is checked before items 0 and 1 are indexed: `["openai"]` fails here with length
    // 1.
    if (v.items().size() != 2) return fail(invalid_length(v.items().size(), "a tuple of size 2"));
    if (auto s = Codec<std::string>::read(v.items()[0], out.first); !s) return s;
    return Codec<std::string>::read(v.items()[1], out.second);
  }
  // Must mirror `read`: name first, identifier second, as in `["openai","id-1"]`. Both are plain
  // strings, so swapped positions would still read without an error.
  static void write(Writer& w, const RetiredCredential& in) {
    w.begin_array();
    w.string(in.first);
    w.string(in.second);
    w.end_array();
  }
};

// Declared ahead of the field tables because the records nest: Document holds StoredProfile
// entries, and each of those holds a Profile.
TESSARY_WIRE_RECORD(settings::Profile);
TESSARY_WIRE_RECORD(settings::StoredProfile);
TESSARY_WIRE_RECORD(settings::Document);

namespace {

constexpr FieldDesc kProfileFields[] = {
    field<&settings::Profile::provider>("provider"),
    field<&settings::Profile::model>("model"),
    field<&settings::Profile::base_url>("baseUrl", Presence::kNullable, WhenAbsent::kNull),
};
// Refusing applies to this inner object only. An extra key inside "profile" fails the whole
// document, while the same key beside "profile" is skipped by the next record.
constexpr RecordDesc kProfile{"Profile", kProfileFields, UnknownKeys::kRefuse, Forms::kObjectOnly};

constexpr FieldDesc kStoredProfileFields[] = {
    field<&settings::StoredProfile::profile>("profile"),
    field<&settings::StoredProfile::credential_id>("credentialId", Presence::kNullable,
                                                   WhenAbsent::kNull),
};
// A skipped key has no place in the struct, so a load followed by a save drops it from the stored
// text.
constexpr RecordDesc kStoredProfile{"StoredProfile", kStoredProfileFields, UnknownKeys::kSkip,
                                    Forms::kObjectOnly};

// The order of these entries is the order of the written keys; moving one changes the stored text.
constexpr FieldDesc kDocumentFields[] = {
    field<&settings::Document::retired_credentials>("retiredCredentials", Presence::kDefaulted),
    field<&settings::Document::preferences>("preferences"),
    field<&settings::Document::active_provider>("activeProvider"),
    field<&settings::Document::profiles>("profiles"),
};
constexpr RecordDesc kDocument{"Document", kDocumentFields, UnknownKeys::kSkip,
                               Forms::kObjectOnly};

}  // namespace

TESSARY_WIRE_DEFINE_RECORD(settings::Profile, kProfile)
TESSARY_WIRE_DEFINE_RECORD(settings::StoredProfile, kStoredProfile)
TESSARY_WIRE_DEFINE_RECORD(settings::Document, kDocument)

}  // namespace tessary::wire

namespace tessary::settings {

// Each failure, from broken JSON to a wrong field, ends in the same sentence, so the details from
// the wire layer do not reach the caller. The text is parsed once, and both the shape check and
// the typed read use that one value.
Result<Document> read_settings_document(std::string_view text) {
  auto parsed = wire::parse_json(text);
  if (!parsed) return fail(std::string(kInvalidSavedSettings));
  // The stored preferences are an object; the array form of the command argument is not theirs.
  const wire::Value* prefs = parsed->is_object() ? parsed->find("preferences") : nullptr;
  // A missing "preferences" key or a non-object document passes this test with a null pointer and
  // is left to the typed read below.
  if (prefs && !prefs->is_object()) return fail(std::string(kInvalidSavedSettings));
  auto doc = wire::read<Document>(*parsed);
  if (!doc) return fail(std::string(kInvalidSavedSettings));
  return doc;
}

std::string write_settings_document(const Document& doc) { return wire::write_json(doc); }

}  // namespace tessary::settings
