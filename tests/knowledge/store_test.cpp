/*
 * Runs the versioned store of knowledge definitions against a workspace database. A save names an
 * object and the version it was based on; it is stored as a new row with the next version only if
 * that base is still the latest. The tests follow this path through saving, loading and listing,
 * then press on its limits, its lock and concurrent callers. The binding test covers the related
 * step of turning a scope choice into the key of a database.
 */
#include <atomic>
#include <thread>

#include "fixture.hpp"
#include "support/uuid_form.hpp"

using tessary::runtime::test_clock::set_wall_ms;

TEST_F(KnowledgeStore, SavesVersionsUnderAnOptimisticCheck) {
  // The clock is set before each save because the revision takes its timestamps from it; fixed
  // values let the test compare them exactly.
  set_wall_ms(1000);
  kn::Revision first = save(metric("Revenue"));
  EXPECT_TRUE(tessary::testing::is_lower_v4_uuid(first.id))
      << first.id;
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(first.created_at, 1000);
  EXPECT_EQ(first.updated_at, 1000);
  EXPECT_EQ(first.content_hash, kn::definition_content_hash(first.document).value());

  set_wall_ms(2000);
  kn::Definition changed = metric("Revenue");
  changed.status = kn::Status::kTrusted;
  // Base 1 gives version 2. The creation time is carried over from version 1, and only the update
  // time follows the clock.
  kn::Revision second = save(changed, first.id, 1);
  EXPECT_EQ(second.version, 2u);
  EXPECT_EQ(second.created_at, 1000);
  EXPECT_EQ(second.updated_at, 2000);

  // A second save from the same base is refused and stores nothing.
  auto stale = kn::save_knowledge_revision(*store_, first.id, 1, changed);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kn::kStale);
  // Each version is a row of its own, so two accepted saves leave two rows and the refused one
  // adds none.
  EXPECT_EQ(rows(), 2);

  // The table itself refuses updates, even by direct SQL, so a stored version cannot be rewritten.
  // The helper returns the database's error text, or an empty text on success.
  EXPECT_EQ(exec("UPDATE knowledge_revisions SET payload='{}'"), "Immutable knowledge revision");

  // The stored payload is the revision's compact text, read back whole and unchanged.
  auto guard = store_->connection().lock();
  auto loaded = kn::load_knowledge_revision(**guard, first.id, 2);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, second);
  auto missing = kn::load_knowledge_revision(**guard, first.id, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kn::kRevisionNotFound);
  guard.reset();
}

TEST_F(KnowledgeStore, RefusalsBeforeAnythingIsWritten) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  struct Case {
    const char* what;
    std::optional<std::string> id;
    uint32_t base;
    kn::Definition document;
    std::string_view error;
  };
  kn::Definition bad = metric("");
  // The order of the checks shows where a case breaks two rules. Base 5000 would need version
  // 5001, and it gets the version limit error both without an id, where a new object must start at
  // one, and with an unknown id, where base 1 is stale.
  const Case cases[] = {
      {"invalid definition", std::nullopt, 0, bad, kn::kRequiredTexts},
      {"base 5000", std::nullopt, 5000, metric("R"), kn::kVersionLimit},
      {"base 5000 of an unknown id", upper, 5000, metric("R"), kn::kVersionLimit},
      {"new object above 0", std::nullopt, 3, metric("R"), kn::kNewMustStartAtOne},
      {"id that is no UUID", std::string("abc"), 0, metric("R"), kn::kInvalidId},
      {"unknown id above 0", upper, 1, metric("R"), kn::kStale},
  };
  for (const auto& c : cases) {
    auto r = kn::save_knowledge_revision(*store_, c.id, c.base, c.document);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_EQ(rows(), 0);

  // A caller's UUID is kept as written; another spelling is another object.
  EXPECT_EQ(save(metric("R"), upper).id, upper);
  std::string lower = upper;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Version 1 shows that a new object was started: ids are compared exactly, without folding case.
  EXPECT_EQ(save(metric("R"), lower).version, 1u);
  EXPECT_EQ(save(metric("R"), "{" + lower + "}").id, "{" + lower + "}");
}

TEST_F(KnowledgeStore, VersionAndStorageLimits) {
  // An object whose latest is 4,999 takes version 5,000 and no more.
  const std::string id = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
  // The row is written directly, which saves making 4,998 earlier versions. Its creation time 5
  // must reappear in version 5,000.
  kn::Revision old{id, 4999, 5, 6, kn::definition_content_hash(metric("R")).value(), metric("R")};
  ASSERT_EQ(exec("INSERT INTO knowledge_revisions VALUES (?1,4999,?2)",
                 {id, kn::serialize_revision(old)}),
            "");
  kn::Revision last = save(metric("R"), id, 4999);
  EXPECT_EQ(last.version, 5000u);
  EXPECT_EQ(last.created_at, 5);
  auto over = kn::save_knowledge_revision(*store_, id, 5000, metric("R"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kn::kVersionLimit);

  // 4,999 rows still admit one; 5,000 admit none.
  ASSERT_EQ(exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4997) "
                 "INSERT INTO knowledge_revisions SELECT 'filler'||i,1,'{}' FROM n"),
            "");
  // Two rows of the object above plus 4,997 fillers make 4,999. The limit counts revisions across
  // all objects, not per object.
  ASSERT_EQ(rows(), 4999);
  save(metric("R"));
  // A new object at base 0 is far from its own version limit, so only the total can refuse it.
  auto full = kn::save_knowledge_revision(*store_, std::nullopt, 0, metric("R"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(),
            "Knowledge storage limit reached (5,000 revisions / 32 MiB); export your workspace "
            "before continuing.");
  EXPECT_EQ(rows(), 5000);
}

TEST_F(KnowledgeStore, PayloadBytesLimit) {
  // The filler text consists of NUL bytes. SQLite's length() of a text stops at the first NUL, so
  // the limit holds here only if bytes are counted, not characters.
  const int64_t mib32 = 32 * 1024 * 1024;
  // Room for a payload of a few hundred bytes, then none.
  ASSERT_EQ(exec("INSERT INTO knowledge_revisions VALUES ('big',1,CAST(zeroblob(" +
                 std::to_string(mib32 - 2000) + ") AS TEXT))"),
            "");
  EXPECT_EQ(save(metric("R")).version, 1u);
  // The first filler left 2,000 bytes free and the saved payload used some of them. These 2,000
  // more pass the limit with only three rows stored, so the row limit plays no part.
  ASSERT_EQ(exec("INSERT INTO knowledge_revisions VALUES ('big',2,CAST(zeroblob(2000) AS TEXT))"),
            "");
  auto r = kn::save_knowledge_revision(*store_, std::nullopt, 0, metric("R"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kn::kStorageLimit);
}

TEST_F(KnowledgeStore, SearchOverLatestDefinitionsText) {
  // The literals are split because a hex escape takes in every hex digit after it: the C of COLE
  // and the final e would otherwise become part of the escape.
  kn::Revision school =
      save(metric("\xC3\x89"
                  "COLE Stra\xC3\x9F"
                  "e"));  // ÉCOLE Straße
  kn::Definition quoted = metric("Say \"hi\"");
  quoted.kind = kn::Kind::kGlossary;
  kn::Revision say = save(quoted);
  kn::Revision sigma = save(metric("\xCE\xA3\xCE\xA5\xCE\x9D"));  // ΣΥΝ
  save(metric("\xC3\x89"
              "COLE v2"),
       school.id, 1);

  // Returns the names of the matches in list order. It uses EXPECT because ASSERT needs a function
  // returning void, so the result is tested again before it is read.
  auto ids = [&](std::string_view search) {
    auto r = kn::list_latest_knowledge(*store_, search);
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    if (r)
      for (auto& rev : *r) out.push_back(rev.document.name);
    return out;
  };
  using V = std::vector<std::string>;
  // Newest first; only the latest revision of each object.
  EXPECT_EQ(ids(""), (V{"\xC3\x89"
                        "COLE v2",
                        "\xCE\xA3\xCE\xA5\xCE\x9D", "Say \"hi\""}));
  // The search runs over the stored JSON text, keys included, so "name" matches all three objects.
  EXPECT_EQ(ids("name").size(), 3u);
  EXPECT_EQ(ids("\xC3\xA9"
                "cole"),
            (V{"\xC3\x89"
               "COLE v2"}));  // école
  EXPECT_EQ(ids("\xC3\x89"
                "COLE V2"),
            (V{"\xC3\x89"
               "COLE v2"}));
  EXPECT_EQ(ids("\xCF\x83\xCF\x85\xCE\xBD"), (V{"\xCE\xA3\xCE\xA5\xCE\x9D"}));  // συν
  // The kind is part of the searched text, and the search is lowered before it is compared.
  EXPECT_EQ(ids("GLOSSARY"), (V{"Say \"hi\""}));
  EXPECT_TRUE(ids("say \"hi").empty());
  // In JSON the quote is stored with a backslash before it, so only a search that includes the
  // backslash matches.
  EXPECT_EQ(ids("say \\\"hi"), (V{"Say \"hi\""}));
  EXPECT_TRUE(ids("stra\xC3\x9F"
                  "e")
                  .empty());  // only in the older revision
  (void)say;
  (void)sigma;

  EXPECT_TRUE(kn::list_latest_knowledge(*store_, std::string(512, 'x')));
  // Both texts are 513 bytes long. The second has only 171 characters of three bytes each, which
  // shows that the limit counts bytes.
  for (const std::string& s : {std::string(513, 'x'), [] {
                                 std::string t;
                                 for (int i = 0; i < 171; ++i) t += "\xE2\x82\xAC";
                                 return t;
                               }()}) {
    auto r = kn::list_latest_knowledge(*store_, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Search exceeds 512 bytes.");
  }

  // One unreadable payload fails the whole list.
  ASSERT_EQ(exec("INSERT INTO knowledge_revisions VALUES ('broken',1,'{\"id\":1}')"), "");
  auto broken = kn::list_latest_knowledge(*store_, "");
  ASSERT_FALSE(broken);
  // The refusal names the damaged object, so that it can be found; nothing is deleted.
  EXPECT_EQ(broken.error(), std::string(kn::kStorageUnavailable) + " Damaged record: broken.");
}

TEST_F(KnowledgeStore, LowerCaseMapsAllScripts) {
  EXPECT_EQ(
      kn::lower_case("ABC \xC3\x80\xC3\x9E \xCE\xA9 \xD0\x96 \xC4\xB0 \xE1\xBA\x9E "
                     "\xF0\x90\x90\x80 \xE2\x82\xAC"),
      "abc \xC3\xA0\xC3\xBE \xCF\x89 \xD0\xB6 i\xCC\x87 \xC3\x9F \xF0\x90\x90\xA8 \xE2\x82\xAC");
}

TEST_F(KnowledgeStore, ScopeChoiceAndDatabaseKey) {
  // The literal holds the derivation fixed; if it changed, keys already kept in bindings would no
  // longer match.
  EXPECT_EQ(
      kn::compute_database_key(tessary::wire::Source::kPostgres, "db", 5432, "sales", std::nullopt)
          .value(),
      "87931a5c6bb9272183eb416c2d9b9577f390adfb94c282e214810b74a227bdd7");
  save_connection("c-alice", "alice");
  save_connection("c-bob", "bob");
  save_connection("c-other-port", "alice", 5433);

  auto bind = [&](const std::string& id) {
    return kn::check_knowledge_binding(*store_,
                                       kn::ScopeChoice{kn::ScopeChoice::Kind::kConnection, id});
  };
  auto alice = bind("c-alice");
  ASSERT_TRUE(alice) << alice.error();
  EXPECT_EQ(alice->kind, kn::Binding::Kind::kConnection);
  EXPECT_EQ(alice->connection_id, "c-alice");
  EXPECT_EQ(alice->database_key, kn::database_key_of(live("anyone")).value());
  // The user is not part of the key, so two accounts on one database share it, while another port
  // gives another key.
  EXPECT_EQ(bind("c-bob")->database_key, alice->database_key);
  EXPECT_NE(bind("c-other-port")->database_key, alice->database_key);

  auto missing = bind("c-gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Choose an existing saved database for this definition.");
  auto chosen =
      kn::check_knowledge_binding(*store_, kn::ScopeChoice{kn::ScopeChoice::Kind::kGlobal, {}});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, global());

  ASSERT_EQ(exec("INSERT INTO connections(id,config) VALUES ('bad','{}')"), "");
  // The connection asked for is intact, yet the check fails, because one damaged record among the
  // saved connections is enough to refuse it.
  auto invalid = bind("c-alice");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(),
            "Saved connection metadata is invalid; data was preserved. Damaged record: bad.");
}

TEST_F(KnowledgeStore, PoisonedLockGivesTheStorageSentence) {
  // Throwing while the guard is alive unwinds through its destructor, which leaves the lock
  // poisoned for the save below.
  try {
    auto guard = store_->connection().lock();
    throw 1;
  } catch (int) {
  }
  auto r = kn::save_knowledge_revision(*store_, std::nullopt, 0, metric("R"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kn::kStorageUnavailable);
}

// Comparing the base with the latest version and inserting must be one step under the lock.
// Otherwise two threads could both see version 1 as the latest and both go on to store.
TEST_F(KnowledgeStore, ConcurrentSavesFromOneBaseStoreOnce) {
  kn::Revision first = save(metric("R"));
  std::atomic<int> stored{0}, stale{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = kn::save_knowledge_revision(*store_, first.id, 1, metric("R"));
      if (r) {
        ++stored;
      } else if (r.error() == kn::kStale) {
        ++stale;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored, 1);
  // One stored and seven stale account for all eight threads; a failure of another kind would be
  // counted in neither and break the sum.
  EXPECT_EQ(stale, 7);
  EXPECT_EQ(rows(), 2);
}
