#include "sources/mongodb/mongodb_import.hpp"

#include "sources/mongodb/mongodb_library_internal.hpp"

#include <optional>
#include <string>
#include <vector>

#include "sources/json_array_walk.hpp"
#include "sources/mongodb/mongodb_bson.hpp"
#include "sources/mongodb/mongodb_client.hpp"
#include "sources/mongodb/mongodb_cursor.hpp"
#include "sources/mongodb/mongodb_operation.hpp"
#include "sources/mongodb/mongodb_rules.hpp"
#include "sources/mongodb/mongodb_source.hpp"
#include "sources/mongodb/mongodb_values.hpp"
#include "sources/text_helpers.hpp"
#include "wire/value.hpp"

namespace tessary::sources::mongodb {

std::optional<std::string> value_changed_in_bson(const wire::Value& v, const std::string& path) {
  if (v.is_object()) {
    if (v.members().size() == 1 && v.members()[0].value.is_string()) {
      const auto& [key, inner] = v.members()[0];
      const std::string text(inner.as_string());
      if (key == "$numberDecimal") {
        bson_decimal128_t dec;
        char back[BSON_DECIMAL128_STRING];
        const bool nan_given = text.find_first_of("nN") != std::string::npos;
        if (!nan_given && (!bson_decimal128_from_string(text.c_str(), &dec) ||
                           (bson_decimal128_to_string(&dec, back), std::string_view(back) == "NaN"))) {
          return "field " + path + ": a Decimal128 holds 34 significant digits, so the value would be stored as NaN.";
        }
        return std::nullopt;
      }
      if (key == "$numberDouble" && float_text_fault(text, false) == FloatTextFault::kUnderflow) {
        return "field " + path + ": a nonzero number too small for a double, which would be stored as 0.";
      }
    }
    for (const auto& m : v.members()) {
      if (auto why = value_changed_in_bson(m.value, path.empty() ? m.key : path + "." + m.key)) return why;
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      if (auto why = value_changed_in_bson(v.items()[i], path + "." + std::to_string(i))) return why;
    }
  } else if (v.is_number() && float_text_fault(v.number_text(), false) == FloatTextFault::kUnderflow) {
    return "field " + path + ": a nonzero number too small for a double, which would be stored as 0.";
  }
  return std::nullopt;
}

namespace {

constexpr std::string_view kTooLarge = "MongoDB import is limited to 4 MiB per reviewed batch.";
constexpr std::string_view kNotDocuments = "Choose a JSON array of documents using Extended JSON for BSON types.";
constexpr std::string_view kCount = "Import between 1 and 1000 documents per reviewed batch.";
constexpr std::string_view kInvalidBson = "Invalid BSON document.";
constexpr std::string_view kDocumentTooLarge = "An import document exceeds 1 MiB.";
constexpr std::string_view kOrdinaryCollection = "Choose an ordinary collection.";
constexpr std::string_view kRejected = "MongoDB rejected or could not acknowledge an insert.";
constexpr std::uint32_t kMaxDocumentBytes = 1048576;

constexpr ImportBatchWords kWords{
    .dialog_title = "Import MongoDB documents",
    .filter_name = "Extended JSON",
    .wrong_connection = "Choose a writable MongoDB connection.",
    .item = "document",
    .items = "documents",
    .verify = "the collection",
};

class MongoBatch final : public ImportBatch {
 public:
  std::vector<Bson> documents;
  std::uint64_t size() const override { return documents.size(); }
  std::vector<std::string> sample(std::size_t n) const override {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && i < documents.size(); ++i) out.push_back(canonical_json(*documents[i]).value_or(""));
    return out;
  }
};

bool has_nul_name(const wire::Value& v) {
  if (v.is_object()) {
    for (const auto& m : v.members()) {
      if (m.key.find('\0') != std::string::npos || has_nul_name(m.value)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& i : v.items()) {
      if (has_nul_name(i)) return true;
    }
  }
  return false;
}

Result<std::shared_ptr<const ImportBatch>> parse_mongo_import_batch(std::string_view text) {
  if (text.size() > kImportBatchMaxBytes) return fail(std::string(kTooLarge));
  auto unreadable = [] { return fail(std::string(kNotDocuments)); };
  // Element by element, so that only one document's tree is held at a time; the order of the
  // sentences stays that of a whole read: the form of the array first, then the count, then the
  // first document (in file order) that cannot be encoded.
  auto batch = std::make_shared<MongoBatch>();
  std::optional<std::string> encoding_failure;
  std::uint64_t count = 0;
  const bool read = sources::for_each_json_array_object(text, [&](wire::Value& parsed) {
    if (!parsed.is_object() || is_extended_json_wrapper(parsed)) return false;
    if (!normalise_json_integers(parsed, true)) return false;
    ++count;
    if (has_nul_name(parsed)) {
      if (!encoding_failure) encoding_failure = std::string(kInvalidBson);
      return true;
    }
    if (auto why = value_changed_in_bson(parsed, ""); why && !encoding_failure) {
      encoding_failure = "Document " + std::to_string(count) + ", " + *why;
      return true;
    }
    Bson doc = bson_from_json(wire::to_json(parsed));
    if (!doc) return false;
    if (doc.get()->len > kMaxDocumentBytes && !encoding_failure) encoding_failure = std::string(kDocumentTooLarge);
    if (count <= kImportBatchMaxItems) batch->documents.push_back(std::move(doc));
    return true;
  });
  if (!read) return unreadable();
  if (count < 1 || count > kImportBatchMaxItems) return fail(std::string(kCount));
  if (encoding_failure) return fail(std::move(*encoding_failure));
  return std::shared_ptr<const ImportBatch>(std::move(batch));
}

class MongoImportBatches final : public ImportBatchEngine {
 public:
  std::string_view command_family() const override { return "mongo"; }
  const ImportBatchWords& words() const override { return kWords; }
  bool takes_collection() const override { return true; }
  Result<void> check_collection(std::string_view name) const override { return check_import_collection(name); }
  Result<std::shared_ptr<const ImportBatch>> parse(std::string_view bytes) const override {
    return parse_mongo_import_batch(bytes);
  }
  Result<void> write(const ImportBatchWrite& w) const override { return insert_mongo_batch(w); }

 private:
  static Result<void> insert_mongo_batch(const ImportBatchWrite& w) {
    const auto& batch = static_cast<const MongoBatch&>(w.batch);
    auto connection = connect_mongodb(w.connection, w.interrupt);
    if (!connection) return fail(std::move(connection.error()));
    const std::string collection_name(w.collection);
    Database db(mongoc_client_get_database(connection->client(), w.connection.database.c_str()));
    Collection coll(mongoc_database_get_collection(db.get(), collection_name.c_str()));
    for (const Bson& doc : batch.documents) {
      if (auto same = w.same_connection(); !same) return fail(std::move(same.error()));
      bson_error_t e{};
      if (!mongo_insert_one(coll.get(), *doc, e)) return fail(std::string(kRejected));
      // An insert answered after the apply gave the write up is not counted: the outcome was
      // already told.
      if (w.interrupt->fired()) return fail(std::string(kRejected));
      w.acknowledged.fetch_add(1);
    }
    return {};
  }
};

}  // namespace

Result<void> check_import_collection(std::string_view name) {
  wire::Value query = wire::Value::object();
  query.add("collection", wire::Value::string(std::string(name)));
  query.add("filter", wire::Value::object());
  query.add("limit", wire::Value::number(static_cast<std::uint64_t>(1)));
  if (auto v = validate_mongo_read_query(wire::to_json(query)); !v) return fail(std::move(v.error()));
  if (name.starts_with("system.")) return fail(std::string(kOrdinaryCollection));
  return {};
}

std::shared_ptr<const ImportBatchEngine> mongodb_import_batches() {
  return std::make_shared<const MongoImportBatches>();
}

}  // namespace tessary::sources::mongodb
