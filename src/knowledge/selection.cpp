// The knowledge selection of a run: loading the named revisions, the rerun checks against the
// parent run, and the checks against the run's database.
#include "knowledge/knowledge.hpp"
#include "runtime/race.hpp"
#include "sqlite/sqlite.hpp"

namespace tessary::knowledge {

namespace {

// Turns the revision references of a run into loaded revisions and refuses the run when they do
// not fit. Control passes through three layers: loading by id and version, comparing with the
// parent run for a rerun, then checking against the live database. The first refusal ends the
// chain and its sentence goes back to the caller. A separate path starts from the newest revisions
// and filters them by database. The last functions hand the save and list work to run_blocking
// with arguments they own.
Result<std::vector<Revision>> refuse(std::string_view sentence) {
  return fail(std::string(sentence));
}

// A definition without a binding is usable nowhere. A global one fits any key, and the rest need
// an exact match.
bool usable_on(const Definition& d, std::string_view database_key) {
  if (!d.binding) return false;
  if (d.binding->kind == Binding::Kind::kGlobal) return true;
  return d.binding->database_key == database_key;
}

}  // namespace

// Timestamps count, so the same content saved again is a different object. The cheap comparisons
// come first and the full document last.
bool knowledge_object_eq(const Revision& a, const Revision& b) {
  return a.version == b.version && a.created_at == b.created_at && a.updated_at == b.updated_at &&
         a.id == b.id && a.content_hash == b.content_hash && definition_eq(a.document, b.document);
}

// Looks in one direction only: a selection of A against a reference of A and B reports no change.
// Callers that need equal sets must compare them separately.
bool any_knowledge_object_changed(const std::vector<Revision>& selection,
                                  const std::vector<Revision>& reference) {
  for (const auto& s : selection) {
    bool found = false;
    for (const auto& r : reference) {
      if (knowledge_object_eq(s, r)) {
        found = true;
        break;
      }
    }
    if (!found) return true;
  }
  return false;
}

// Results keep the order of the references, and an empty list gives an empty result. One
// unreadable revision fails the whole load.
Result<std::vector<Revision>> load_knowledge_revisions(workspace::WorkspaceStore& store,
                                                       const std::vector<RevisionRef>& refs) {
  if (refs.size() > kMaxSelection) return refuse(kTooManySelected);
  return workspace::with_connection(
      store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<std::vector<Revision>> {
        std::vector<Revision> out;
        out.reserve(refs.size());
        for (std::size_t i = 0; i < refs.size(); ++i) {
          for (std::size_t j = 0; j < i; ++j) {
            // Compares ids alone, so versions 1 and 2 of the same object cannot be selected
            // together.
            if (refs[j].id == refs[i].id) return refuse(kDuplicateSelection);
          }
          auto rev = load_knowledge_revision(db, refs[i].id, refs[i].version);
          if (!rev) return fail(std::move(rev.error()));
          out.push_back(std::move(*rev));
        }
        return out;
      });
}

Result<std::vector<Revision>> resolve_knowledge_selection(
    workspace::WorkspaceStore& store, const std::vector<RevisionRef>& refs,
    const std::optional<std::string>& parent_run_id, SelectionMode mode) {
  auto selected = load_knowledge_revisions(store, refs);
  if (!selected) return selected;
  // Without a parent only a manual selection makes sense, since the other modes compare against
  // one.
  if (!parent_run_id) {
    if (mode == SelectionMode::kManual) return selected;
    return refuse(kRerunNeedsParent);
  }
  // Read even in manual mode, so that a rerun of a deleted run is refused.
  auto parent_run = load_saved_run(store, *parent_run_id);
  if (!parent_run) return fail(std::move(parent_run.error()));
  // Points into parent_run, which has to stay alive for the checks below.
  const std::vector<Revision>* parent = &parent_run->evidence.knowledge;
  if (mode == SelectionMode::kManual) return selected;

  // Selected ids are already unique, so equal sizes plus each selected id being found in the
  // parent prove that both hold the same set of objects.
  if (selected->size() != parent->size()) return refuse(kDiffersFromParent);
  for (const auto& s : *selected) {
    bool found = false;
    for (const auto& p : *parent) found = found || p.id == s.id;
    if (!found) return refuse(kDiffersFromParent);
  }
  // Pinned mode demands the very revisions of the parent. Otherwise the versions may differ from
  // the parent's, but each must be the newest one of its object.
  if (mode == SelectionMode::kPinned) {
    if (any_knowledge_object_changed(*selected, *parent)) return refuse(kPinnedMismatch);
  } else {
    auto latest = list_latest_knowledge(store, "");
    if (!latest) return fail(std::move(latest.error()));
    if (any_knowledge_object_changed(*selected, *latest)) return refuse(kLatestChanged);
  }
  return selected;
}

// Adds the checks that need the live connection to the selection rules. One unusable revision
// refuses the run rather than being left out.
Result<std::vector<Revision>> prepare_knowledge_context(
    workspace::WorkspaceStore& store, const std::vector<RevisionRef>& refs,
    const std::optional<std::string>& parent_run_id, SelectionMode mode,
    const wire::ConnectionInput& live) {
  auto list = resolve_knowledge_selection(store, refs, parent_run_id, mode);
  if (!list) return list;
  auto key = database_key_of(live);
  if (!key) return fail(std::move(key.error()));

  for (const auto& r : *list) {
    if (!usable_on(r.document, *key)) {
      return fail("\u2018" + r.document.name +
                  "\u2019 is not bound to this database. Choose its database or explicitly make it "
                  "reusable in Knowledge before using it here.");
    }
  }

  // Compares each pair of metrics once. Two objects may share a name key if definition, references
  // and SQL all agree; a difference in any of them is a conflict, because the run would have two
  // meanings for one name.
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Definition& a = (*list)[i].document;
    if (a.kind != Kind::kMetric) continue;
    const std::string key_a = metric_name_key(a.name);
    for (std::size_t j = i + 1; j < list->size(); ++j) {
      const Definition& b = (*list)[j].document;
      if (b.kind != Kind::kMetric || metric_name_key(b.name) != key_a) continue;
      if (a.definition != b.definition || a.references != b.references || a.sql != b.sql) {
        return fail(
            "There are conflicting definitions of \u2018" + a.name +
            "\u2019 for this database. Choose the intended definition in Knowledge context, or "
            "revise/deprecate the duplicate, then ask again.");
      }
    }
  }
  return list;
}

// Here revisions that do not fit the database are left out without an error. The key is computed
// first, so a failure there costs no storage read.
Result<std::vector<Revision>> prepare_latest_knowledge_context(workspace::WorkspaceStore& store,
                                                               const wire::ConnectionInput& live) {
  auto key = database_key_of(live);
  if (!key) return fail(std::move(key.error()));
  auto latest = list_latest_knowledge(store, "");
  if (!latest) return latest;
  std::vector<Revision> out;
  for (auto& r : *latest) {
    if (usable_on(r.document, *key)) out.push_back(std::move(r));
  }
  return out;
}

Result<Revision> knowledge_save(const workspace::StoreRef& store, std::optional<std::string> id,
                                std::uint32_t base_version, Definition document,
                                std::optional<ScopeChoice> scope_choice) {
  // The lambda owns its arguments and holds its own store handle, so it does not depend on the
  // caller's variables. It is mutable because the binding is written into its copy of the
  // document.
  return runtime::run_blocking(
      "Knowledge",
      [store, id = std::move(id), base_version, document = std::move(document),
       scope_choice = std::move(scope_choice)]() mutable -> Result<Revision> {
        // The chosen scope is resolved before the definition is checked, and replaces whatever
        // binding the document carried.
        if (scope_choice) {
          auto binding = check_knowledge_binding(*store, *scope_choice);
          if (!binding) return fail(std::move(binding.error()));
          document.binding = std::move(*binding);
        }
        return save_knowledge_revision(*store, id, base_version, document);
      });
}

Result<std::vector<Revision>> knowledge_list(const workspace::StoreRef& store, std::string query) {
  return runtime::run_blocking("Knowledge", [store, query = std::move(query)] {
    return list_latest_knowledge(*store, query);
  });
}

Result<std::vector<Revision>> knowledge_list_for_live(const workspace::StoreRef& store,
                                                      wire::ConnectionInput live) {
  return runtime::run_blocking("Knowledge", [store, live = std::move(live)] {
    return prepare_latest_knowledge_context(*store, live);
  });
}

}  // namespace tessary::knowledge
