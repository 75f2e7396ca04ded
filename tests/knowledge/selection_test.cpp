/*
 * Checks how a list of revision ids and versions becomes the knowledge for a run.
 * resolve_knowledge_selection loads the named revisions and, for a rerun, compares them with those
 * stored in the parent run. prepare_knowledge_context also requires that each one fits the live
 * connection's database and that metrics of the same name agree. prepare_latest_knowledge_context
 * takes no list and gathers the fitting revisions itself. Revisions are saved through the fixture,
 * while parent runs are written straight into the table.
 */
#include "fixture.hpp"

namespace {

std::vector<kn::RevisionRef> refs_of(const std::vector<kn::Revision>& revs) {
  std::vector<kn::RevisionRef> out;
  for (const auto& r : revs) out.push_back({r.id, r.version});
  return out;
}

}  // namespace

class KnowledgeSelection : public KnowledgeStore {
 protected:
  // A saved run whose evidence used `knowledge`.
  void save_run(const std::string& run_id, const std::vector<kn::Revision>& knowledge) {
    kn::SavedRun run;
    run.id = run_id;
    run.evidence.query_id = "q-" + run_id;
    run.evidence.knowledge = knowledge;
    std::string payload = kn::serialize_saved_run(run).value();
    ASSERT_EQ(exec("INSERT INTO saved_runs(id,query_id,payload,bytes) VALUES (?1,?2,?3,0)",
                   {run_id, "q-" + run_id, payload}),
              "");
  }

  std::string resolve_error(const std::vector<kn::RevisionRef>& refs,
                            std::optional<std::string> parent, kn::SelectionMode mode) {
    auto r = kn::resolve_knowledge_selection(*store_, refs, parent, mode);
    return r ? "" : r.error();
  }
};

TEST_F(KnowledgeSelection, LoadsNamedRevisionsInOrder) {
  using M = kn::SelectionMode;
  kn::Revision a = save(metric("A"));
  kn::Revision b = save(metric("B"));
  // `a2` shares its id with `a` and is version 2; version 1 stays stored and can still be named.
  kn::Revision a2 = save(metric("A"), a.id, 1);

  auto list =
      kn::resolve_knowledge_selection(*store_, {{b.id, 1}, {a.id, 1}}, std::nullopt, M::kManual);
  ASSERT_TRUE(list) << list.error();
  // The result follows the order of the request, not the order of saving, and gives version 1 of A
  // although version 2 exists.
  EXPECT_EQ(*list, (std::vector<kn::Revision>{b, a}));
  EXPECT_TRUE(kn::resolve_knowledge_selection(*store_, {}, std::nullopt, M::kManual)->empty());

  // None of the 33 ids exists, yet the reply is about the count, so the limit is checked before
  // any revision is looked up.
  std::vector<kn::RevisionRef> many(33, {a.id, 1});
  for (int i = 0; i < 33; ++i) many[i].id = "x" + std::to_string(i);
  EXPECT_EQ(resolve_error(many, std::nullopt, M::kManual),
            "Select at most 32 knowledge revisions.");
  // Versions 1 and 2 of A count as duplicates, because the id alone decides.
  EXPECT_EQ(resolve_error({{a.id, 1}, {b.id, 1}, {a2.id, 2}}, std::nullopt, M::kManual),
            "Duplicate knowledge selection.");
  EXPECT_EQ(resolve_error({{a.id, 7}}, std::nullopt, M::kManual), "Knowledge revision not found.");
  EXPECT_EQ(resolve_error({{a.id, 1}}, std::nullopt, M::kPinned),
            "Pinned/latest reruns require a saved parent run.");
  EXPECT_EQ(resolve_error({}, std::nullopt, M::kLatest),
            "Pinned/latest reruns require a saved parent run.");
  // A parent that does not exist is refused in every mode.
  EXPECT_EQ(resolve_error({}, std::string("no-such-run"), M::kManual), "Saved evidence not found.");
}

TEST_F(KnowledgeSelection, RerunsAgainstTheParentRun) {
  using M = kn::SelectionMode;
  kn::Revision a = save(metric("A"));
  kn::Revision b = save(metric("B"));
  kn::Revision c = save(metric("C"));
  save_run("run-1", {a, b});

  // The parent holds A then B; naming them in reverse is still the same selection.
  EXPECT_EQ(resolve_error({{b.id, 1}, {a.id, 1}}, "run-1", M::kPinned), "");
  EXPECT_EQ(resolve_error({{a.id, 1}, {b.id, 1}}, "run-1", M::kLatest), "");
  // Manual mode does not compare the selection with the parent's, so C is accepted although run-1
  // never used it.
  EXPECT_EQ(resolve_error({{c.id, 1}}, "run-1", M::kManual), "");

  const std::string differs =
      "Selected knowledge differs from the parent run. Choose custom context or reload the run.";
  // The three refusals cover a missing entry, a replaced one and an extra one. They concern which
  // ids are named, not their versions.
  EXPECT_EQ(resolve_error({{a.id, 1}}, "run-1", M::kPinned), differs);
  EXPECT_EQ(resolve_error({{a.id, 1}, {c.id, 1}}, "run-1", M::kPinned), differs);
  EXPECT_EQ(resolve_error({{a.id, 1}, {b.id, 1}, {c.id, 1}}, "run-1", M::kLatest), differs);

  // From here on the ids match the parent's and only versions differ. Pinned wants the parent's A
  // at version 1 and refuses 2; latest wants the current version 2 and refuses 1, the very
  // selection it accepted before this save.
  kn::Revision a2 = save(metric("A"), a.id, 1);
  EXPECT_EQ(resolve_error({{a.id, 2}, {b.id, 1}}, "run-1", M::kPinned),
            "Pinned knowledge must match the historical revisions.");
  EXPECT_EQ(
      resolve_error({{a.id, 1}, {b.id, 1}}, "run-1", M::kLatest),
      "Knowledge changed since you loaded the latest versions. Refresh and reload before running.");
  EXPECT_EQ(resolve_error({{a2.id, 2}, {b.id, 1}}, "run-1", M::kLatest), "");

  // A parent whose payload does not read is a storage failure.
  ASSERT_EQ(exec("INSERT INTO saved_runs(id,query_id,payload,bytes) VALUES "
                 "('bad','q-bad','{\"evidence\":{}}',0)"),
            "");
  // Even an empty manual selection reads the parent's payload, so the bad record surfaces here.
  EXPECT_EQ(resolve_error({}, std::string("bad"), M::kManual), kn::kStorageUnavailable);
}

TEST_F(KnowledgeSelection, ContextIsBoundToTheRunsDatabase) {
  using M = kn::SelectionMode;
  save_connection("c-bob", "bob");
  save_connection("c-elsewhere", "bob", 6543);
  // The result is dereferenced without a check, so the connection must have been saved first.
  auto bound = [&](const std::string& id) {
    return *kn::check_knowledge_binding(*store_,
                                        kn::ScopeChoice{kn::ScopeChoice::Kind::kConnection, id});
  };
  kn::Definition draft_global = metric("Global");
  // Despite the variable's name this one is deprecated. It is still accepted when named, and the
  // latest context at the end includes it as well.
  draft_global.status = kn::Status::kDeprecated;
  kn::Revision g = save(draft_global);
  kn::Revision same_db = save(metric("Same DB", bound("c-bob")));
  kn::Revision other_db = save(metric("Other DB", bound("c-elsewhere")));
  kn::Revision unbound = save(metric("Revenue", std::nullopt));

  // Alice reaches the database that Bob's saved connection names.
  auto ctx = kn::prepare_knowledge_context(*store_, refs_of({g, same_db}), std::nullopt, M::kManual,
                                           live("alice"));
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(*ctx, (std::vector<kn::Revision>{g, same_db}));

  // One unfitting revision refuses the whole context, even though `g` alone would pass, and the
  // message names the definition at fault.
  auto refused = kn::prepare_knowledge_context(*store_, refs_of({g, unbound}), std::nullopt,
                                               M::kManual, live());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "\xE2\x80\x98Revenue\xE2\x80\x99 is not bound to this database. Choose its database or "
            "explicitly make "
            "it reusable in Knowledge before using it here.");
  // Only the port sets this database apart, 6543 against 5432, and that is enough to make it
  // another one.
  refused =
      kn::prepare_knowledge_context(*store_, refs_of({other_db}), std::nullopt, M::kManual, live());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("\xE2\x80\x98Other DB\xE2\x80\x99 is not bound", 0), 0u);

  // Where a named selection is refused, the latest context simply leaves out `other_db` and
  // `unbound`. Carol gets the revision bound through Bob's connection, since the user is not part
  // of the match.
  auto latest = kn::prepare_latest_knowledge_context(*store_, live("carol"));
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(*latest, (std::vector<kn::Revision>{same_db, g}));
}

TEST_F(KnowledgeSelection, SameNamedMetricsMustAgree) {
  using M = kn::SelectionMode;
  // The three spellings used here share the key "gross margin": letters are lowered, runs of
  // whitespace become one space, and the ends are trimmed.
  kn::Definition spaced = metric("Gross  Margin");
  spaced.status = kn::Status::kTrusted;
  spaced.owner = "Finance team";
  kn::Revision first = save(spaced);
  kn::Revision agreeing = save(metric(" gross margin"));
  kn::Definition other_text = metric("GROSS\tMARGIN");
  other_text.definition = "Revenue minus cost.";
  kn::Revision disagreeing = save(other_text);
  kn::Definition glossary = other_text;
  glossary.kind = kn::Kind::kGlossary;
  kn::Revision term = save(glossary);

  // `first` and `agreeing` differ in status and owner, which is no conflict. `term` has another
  // text under the same key but is a glossary entry, so it is not compared with the metrics.
  EXPECT_TRUE(kn::prepare_knowledge_context(*store_, refs_of({first, agreeing, term}), std::nullopt,
                                            M::kManual, live()));
  auto r = kn::prepare_knowledge_context(*store_, refs_of({term, first, disagreeing}), std::nullopt,
                                         M::kManual, live());
  ASSERT_FALSE(r);
  // The message shows the name as `first` spells it, with both spaces, and not the key used for
  // comparing.
  EXPECT_EQ(r.error(),
            "There are conflicting definitions of \xE2\x80\x98Gross  Margin\xE2\x80\x99 for this "
            "database. Choose the "
            "intended definition in Knowledge context, or revise/deprecate the duplicate, then ask "
            "again.");
  // The definition text is the same this time, so the added SQL alone makes the two metrics
  // conflict.
  kn::Definition with_sql = metric("gross margin");
  with_sql.sql = "SELECT 1";
  kn::Revision sql = save(with_sql);
  EXPECT_FALSE(kn::prepare_knowledge_context(*store_, refs_of({agreeing, sql}), std::nullopt,
                                             M::kManual, live()));
  // The ideographic space at the start and the no-break spaces in the middle count as whitespace
  // too.
  EXPECT_EQ(kn::metric_name_key("\xE3\x80\x80Gross\xC2\xA0\xC2\xA0MARGIN "), "gross margin");
}
