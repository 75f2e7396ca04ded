// Knowledge import and export: a bundle checked whole before the lock, written in one
// transaction; an export that import accepts again.
#include <unordered_set>

#include "knowledge/knowledge.hpp"
#include "runtime/race.hpp"
#include "sqlite/sqlite.hpp"

namespace tessary::knowledge {

namespace {

template <class T>
Result<T> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 32 digits, or the hyphenated 8-4-4-4-12 form.
bool plain_or_hyphenated(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!hex_digit(c)) return false;
    }
    return true;
  }
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex_digit(s[i])) return false;
  }
  return true;
}

bool hyphenated(std::string_view s) { return s.size() == 36 && plain_or_hyphenated(s); }

// The per-object checks (b) to (g), apart from the definition's own.
bool object_checks_pass(const Revision& r, std::unordered_set<std::string_view>& seen) {
  if (!is_bundle_uuid(r.id)) return false;
  if (r.version < 1 || r.version > kMaxVersion) return false;
  if (r.created_at < 0 || r.updated_at < r.created_at) return false;
  return seen.insert(r.id).second;
}

}  // namespace

bool is_bundle_uuid(std::string_view id) {
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') return hyphenated(id.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (id.size() == kUrn.size() + 36 && id.substr(0, kUrn.size()) == kUrn)
    return hyphenated(id.substr(kUrn.size()));
  return plain_or_hyphenated(id);
}

Result<std::uint64_t> import_knowledge_yaml(workspace::WorkspaceStore& store, std::string_view yaml,
                                            bool accept_trusted) {
  using Out = Result<std::uint64_t>;
  // Everything up to the lock touches no storage, so a refused bundle never waits for or blocks
  // other work.
  if (yaml.size() > kMaxBundleBytes) return refuse<std::uint64_t>(kImportTooLarge);
  auto bundle = read_knowledge_bundle(yaml);
  if (!bundle) return refuse<std::uint64_t>(kInvalidYaml);
  if (bundle->format_version != 1 || bundle->objects.empty() ||
      bundle->objects.size() > kMaxBundleObjects)
    return refuse<std::uint64_t>(kImportCount);

  std::unordered_set<std::string_view> seen;
  for (const Revision& r : bundle->objects) {
    if (auto ok = validate_knowledge_definition(r.document); !ok) return fail(std::move(ok.error()));
    if (!object_checks_pass(r, seen)) return refuse<std::uint64_t>(kInvalidObject);
    auto hash = definition_content_hash(r.document);
    if (!hash) return fail(std::move(hash.error()));
    if (*hash != r.content_hash) return refuse<std::uint64_t>(kInvalidObject);
    if (!accept_trusted && r.document.status == Status::kTrusted)
      return refuse<std::uint64_t>(kAcceptTrusted);
  }

  return workspace::with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Out {
    // Rolled back on every early return, before the lock is released.
    auto tx = sqlite::Transaction::begin(db, sqlite::Transaction::Mode::kDeferred);
    if (!tx) return refuse<std::uint64_t>(kStorageUnavailable);
    // The totals are read once: under the lock and inside the transaction they change only by
    // this import's own rows, which are added to them as they are written.
    auto usage = knowledge_storage_totals(db);
    if (!usage) return fail(std::move(usage.error()));
    std::uint64_t count = 0;
    for (const Revision& r : bundle->objects) {
      auto latest = latest_knowledge_version(db, r.id);
      if (!latest) return fail(std::move(latest.error()));
      if (*latest && r.version <= **latest) {
        auto stored = load_knowledge_revision(db, r.id, r.version);
        if (!stored) return fail(std::move(stored.error()));
        if (knowledge_object_eq(*stored, r)) continue;
        return refuse<std::uint64_t>(kImportConflict);
      }
      if (*latest) {
        auto newest = load_knowledge_revision(db, r.id, **latest);
        if (!newest) return fail(std::move(newest.error()));
        if (newest->created_at != r.created_at) return refuse<std::uint64_t>(kImportCreatedAt);
        if (r.version != **latest + 1) return refuse<std::uint64_t>(kImportSkipsVersion);
      }
      std::string payload;
      try {
        payload = serialize_revision(r);
      } catch (...) {
        return refuse<std::uint64_t>(kStorageUnavailable);
      }
      const auto bytes = static_cast<std::int64_t>(payload.size());
      if (auto fits = check_knowledge_room(*usage, bytes); !fits) return fail(std::move(fits.error()));
      auto ins = db.prepare("INSERT INTO knowledge_revisions(id,version,payload) VALUES (?1,?2,?3)");
      if (!ins || !ins->bind_all(r.id, static_cast<std::int64_t>(r.version), payload) || !ins->run())
        return refuse<std::uint64_t>(kStorageUnavailable);
      usage->revisions += 1;
      usage->bytes += bytes;
      ++count;
    }
    if (!tx->commit()) return refuse<std::uint64_t>(kStorageUnavailable);
    return count;
  });
}

Result<std::string> export_knowledge_yaml(workspace::WorkspaceStore& store,
                                          const std::optional<std::string>& id) {
  auto latest = list_latest_knowledge(store, "");
  if (!latest) return fail(std::move(latest.error()));
  Bundle bundle;
  for (auto& r : *latest) {
    if (!id || r.id == *id) bundle.objects.push_back(std::move(r));
  }
  if (bundle.objects.empty()) return refuse<std::string>(kNothingToExport);
  if (bundle.objects.size() > kMaxBundleObjects) return refuse<std::string>(kExportTooMany);
  auto text = write_knowledge_bundle(bundle);
  if (!text) return refuse<std::string>(kStorageUnavailable);
  if (text->size() > kMaxBundleBytes) return refuse<std::string>(kExportTooLarge);
  // Within 1 MiB a bundle can still pass the reader's event or node budgets (forty enumerations
  // of a hundred values each do); such an export could never be imported again, so it is refused
  // here. One object always fits.
  if (auto again = read_knowledge_bundle(*text); !again) return refuse<std::string>(kExportOverBudget);
  return std::move(*text);
}

Result<std::uint64_t> knowledge_import(const workspace::StoreRef& store, std::string yaml,
                                       bool accept_trusted) {
  return runtime::run_blocking("Knowledge", [store, yaml = std::move(yaml), accept_trusted] {
    return import_knowledge_yaml(*store, yaml, accept_trusted);
  });
}

Result<std::string> knowledge_export(const workspace::StoreRef& store, std::optional<std::string> id) {
  return runtime::run_blocking("Knowledge", [store, id = std::move(id)] {
    return export_knowledge_yaml(*store, id);
  });
}

}  // namespace tessary::knowledge
