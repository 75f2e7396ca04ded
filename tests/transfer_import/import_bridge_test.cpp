// Transfer imports through tessary-bridge against the test PostgreSQL server and SQLite files:
// the open and start refusals, the writes and their failures with the record that caused them,
// cancel, a disconnect and the one-job rule, and what is left behind (no copy, no row).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "sources/postgres/fresh_database.hpp"
#include "sqlite/sqlite.hpp"
#include "transfer_import/import_bridge.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

using namespace tessary;
namespace tt = tessary::testing;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using tt::ImportBridge;
using tt::mappings;

namespace {

// The certificate is dereferenced without a check, so `in` must carry one.
Json pg_json(const wire::ConnectionInput& in, bool read_only = false) {
  return Json{{"source", "postgres"},     {"host", in.host},    {"port", in.port},
              {"database", in.database},  {"user", in.user},    {"password", in.password},
              {"tls", in.tls},            {"caCertificate", *in.ca_certificate},
              {"ssh", nullptr},           {"clientIdentity", nullptr},
              {"readOnly", read_only},    {"managedProfile", nullptr}};
}

// For SQLite the path of the file travels in "database"; host, port and user stay blank.
Json sqlite_json(const std::string& file) {
  return Json{{"source", "sqlite"}, {"host", ""},     {"port", 0},    {"database", file},
              {"user", ""},         {"password", ""}, {"tls", false}, {"readOnly", false}};
}

Json redis_json() {
  return Json{{"source", "redis"},  {"host", "127.0.0.1"}, {"port", tt::service_port("REDIS_PORT")},
              {"database", "0"},    {"user", ""},          {"password", tt::service_env("REDIS_PASSWORD")},
              {"tls", false},       {"caCertificate", nullptr}, {"ssh", nullptr},
              {"clientIdentity", nullptr}, {"readOnly", false}, {"managedProfile", nullptr}};
}

// Counts over a connection of its own, so rows of an import still in its transaction are not seen.
// The table name is spliced in unquoted, and the count comes back as text, such as "0".
std::string pg_count(const tt::FreshDatabase& db, const std::string& table) {
  auto c = tt::pg_connect(db.input());
  return tt::pg_scalar(*c, "SELECT count(*) FROM " + table);
}

}  // namespace

// Dialog answers are used up in order, so the sequence of the opens matters: an open that is
// refused before its dialog must have no answer queued for it, or the next dialog would take that
// answer.
TEST_F(ImportBridge, OpenRefusesAndDescribes) {
  tt::FreshDatabase db;
  db.exec("CREATE TABLE items (id int PRIMARY KEY, qty int NOT NULL, note varchar(3)); "
          "CREATE VIEW items_view AS SELECT id, note FROM items;");
  const std::string pg = connect(pg_json(db.input()));
  // The format is matched by case: "CSV" is refused here, while the "csv" that open() sends by
  // default is accepted below. No answer is queued, so the refusal has to come before any dialog.
  EXPECT_EQ(open(pg, "public", "items", "CSV")["err"], "Choose CSV or TSV for this import.");

  // A Redis target is refused without any file being asked for: its queued answer stays for
  // the next dialog, which is the PostgreSQL open below.
  answer(file("queued.csv", "id,qty\n1,2\n"));
  const std::string redis = connect(redis_json());
  // The dump is compared as text, and ordered_json keeps the order of the keys, so this pins their
  // order as well as their values.
  EXPECT_EQ(open(redis, "0", "keys")["ok"].dump(),
            R"({"token":"","headers":[],"sample":[],"sampleTruncated":false,"rowCount":"0","columns":[],"eligible":false,)"
            R"("reason":"Redis connections are not writable through native mapped import."})");
  // No new answer is given here. The headers id and qty show that queued.csv, left over from the
  // Redis open, was taken. The row count leaves out the header, so its one data line gives "1".
  Json used = open(pg, "public", "items");
  EXPECT_EQ(used["ok"]["headers"], Json::array({"id", "qty"})) << used.dump();
  EXPECT_EQ(used["ok"]["rowCount"], "1");
  // These are the columns of the table, not of the file: note is listed although queued.csv has no
  // such header. The last raw string uses the delimiter j because varying(3)" contains the )" that
  // would end a plain one.
  EXPECT_EQ(used["ok"]["columns"].dump(),
            R"([{"name":"id","dataType":"integer","nullable":false,"generated":false,"identity":false},)"
            R"({"name":"qty","dataType":"integer","nullable":false,"generated":false,"identity":false},)"
            R"j({"name":"note","dataType":"character varying(3)","nullable":true,"generated":false,"identity":false}])j");
  // Gives up the preview, so that the check for leftover copies at the end does not depend on one
  // that is still open.
  EXPECT_TRUE(bridge_->call("transfer_import_discard", {{"token", used["ok"]["token"]}}).contains("ok"));

  // The columns of a refused view are still described. Its id is nullable although the table's id
  // is a primary key, since the view column carries no NOT NULL of its own.
  EXPECT_EQ(open(pg, "public", "items_view")["ok"].dump(),
            R"({"token":"","headers":[],"sample":[],"sampleTruncated":false,"rowCount":"0","columns":[)"
            R"({"name":"id","dataType":"integer","nullable":true,"generated":false,"identity":false},)"
            R"j({"name":"note","dataType":"character varying(3)","nullable":true,"generated":false,"identity":false}],)j"
            R"("eligible":false,"reason":"view objects are read-only for native mapped import."})");
  EXPECT_EQ(open(pg, "public", "missing")["err"], "The selected PostgreSQL object was not found in the live database.");
  // A dismissed dialog is no error: the reply holds a null "ok" and no "err".
  answer(std::nullopt);
  EXPECT_TRUE(open(pg, "public", "items")["ok"].is_null());

  // Files refused at once or with the record that failed; none leaves a copy behind.
  fs::create_directories(dir_ / "folder");
  // The link points to a well-formed CSV file, so the refusal can only be about the link and not
  // about the content behind it.
  fs::create_symlink(file("target.csv", "id\n1\n"), dir_ / "link.csv");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The
  // bridge has to turn it down without waiting on it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.csv").c_str(), 0600), 0);
  for (const char* name : {"folder", "link.csv", "fifo.csv"}) {
    answer(dir_ / name);
    EXPECT_EQ(open(pg, "public", "items")["err"], "Select a local CSV or TSV file.") << name;
  }
  struct Case {
    std::string content;
    std::string error;
  };
  // Row numbers count the header as row 1, so the first data record is row 2. The long record is 8
  // * 1024 * 1024 = 8388608 letters and a line end. The byte C3 starts a two-byte UTF-8 sequence,
  // which the line end cannot complete. The repeated header is a fault of the header as a whole,
  // and its message names no row.
  const Case cases[] = {
      {"id,qty\n" + std::string(8388608, 'x') + "\n", "A CSV/TSV record exceeds the 8 MiB record limit. (row 2)"},
      {"id,qty\n1,\"2\n", "The file contains an unterminated quoted field. (row 2)"},
      {"id,qty\n1,\xC3\n", "CSV/TSV input must be valid UTF-8. (row 2)"},
      {"id,qty\n1,x\"y\n", "A quote must start a quoted field or be escaped inside one. (row 2)"},
      {"Name,name\n", "Source headers must be unique, ignoring case."},
  };
  for (const auto& c : cases) {
    answer(file("bad.csv", c.content));
    EXPECT_EQ(open(pg, "public", "items")["err"], c.error);
  }
  EXPECT_TRUE(no_copy_left());
}

// One token is used for several refused starts in a row. Each gives a different reason, which
// shows that a refusal leaves the preview usable and that the next check is then reached.
TEST_F(ImportBridge, StartRefusesWhatChangedSincePreview) {
  tt::FreshDatabase db;
  db.exec("CREATE TABLE items (id int, qty int NOT NULL, note text)");
  const std::string pg = connect(pg_json(db.input()));
  const std::string csv = "id,qty,note\n1,2,a\n";
  const std::string token = open_file(pg, "items", csv);
  EXPECT_EQ(start(std::string(129, 't'), mappings({{0, "id"}}))["err"], "Invalid transfer import token.");
  EXPECT_EQ(start(token, mappings({{0, "id"}, {1, "qty"}}), nullptr, false)["err"],
            "Confirm the mapped import before starting it.");
  // id and note may be NULL and could be left out; qty is NOT NULL without a default, so leaving
  // out source column 1 is what stops this start.
  EXPECT_EQ(start(token, mappings({{0, "id"}, {2, "note"}}))["err"],
            "Target column \"qty\" is required and has no default; map a source column.");

  // Read-only on and off again: the same identifier now names another live connection.
  Json saved = bridge_->call("save_postgres_connection", {{"name", "imports"}, {"connectionId", pg}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // The loop ends with read-only off. The connection is writable again at the next start, so that
  // refusal is about the connection having been replaced and not about its mode.
  for (bool read_only : {true, false}) {
    Json r = bridge_->call("set_saved_connection_read_only", {{"savedId", saved["ok"]["id"]}, {"readOnly", read_only}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
  }
  EXPECT_EQ(start(token, mappings({{0, "id"}, {1, "qty"}}))["err"],
            "The connection changed after preview; choose the file again.");

  // A new preview through the same identifier works, so only the old token was tied to the earlier
  // connection.
  const std::string second = open_file(pg, "items", csv);
  // The new column may be NULL and needs no mapping. The mapping below would still be complete, so
  // the changed metadata alone is the reason for the refusal.
  db.exec("ALTER TABLE items ADD COLUMN extra int");
  EXPECT_EQ(start(second, mappings({{0, "id"}, {1, "qty"}}))["err"],
            "The target table metadata changed after preview; choose the file again.");
  // An unknown identifier in the form of a UUID and a word that is none get the same answer, from
  // status and from cancel.
  EXPECT_EQ(status("00000000-0000-4000-8000-000000000000")["err"], "Transfer import job not found.");
  EXPECT_EQ(bridge_->call("transfer_import_cancel", {{"jobId", "nope"}})["err"], "Transfer import job not found.");
  EXPECT_EQ(pg_count(db, "items"), "0");
}

// One import succeeds, then a row of failing ones shows that the good rows before the bad record
// are taken back too. The end covers how NULL and empty text are told apart.
TEST_F(ImportBridge, PostgresWritesAllOrNothing) {
  tt::FreshDatabase db;
  // made and serial are mapped by no import here; PostgreSQL fills them from the default and the
  // identity. The trigger on dropped returns NULL, which makes PostgreSQL skip the insert without
  // raising an error.
  db.exec(
      "CREATE TABLE items (id int PRIMARY KEY, qty int NOT NULL, note varchar(3), made timestamptz DEFAULT now(), "
      "serial int GENERATED ALWAYS AS IDENTITY);"
      "CREATE TABLE texts (id int, v text);"
      "CREATE TABLE dropped (id int);"
      "CREATE FUNCTION drop_first() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NULL; END $$;"
      "CREATE TRIGGER drop_first BEFORE INSERT ON dropped FOR EACH ROW EXECUTE FUNCTION drop_first();");
  const std::string pg = connect(pg_json(db.input()));
  const Json id_qty_note = mappings({{0, "id"}, {1, "qty"}, {2, "note"}});

  const std::string job = start_job(open_file(pg, "items", "id,qty,note\n1,10,a\n2,20,\"b,\"\n3,30,\n"), id_qty_note);
  EXPECT_EQ(wait_final(job).dump(), R"({"jobId":")" + job + R"(","status":"completed","rows":"3"})");
  auto c = tt::pg_connect(db.input());
  // The third row ends in "30:" and not "30:-": without a NULL token an empty field is stored as
  // empty text. The comma of the quoted "b," stays part of the value.
  EXPECT_EQ(tt::pg_scalar(*c, "SELECT string_agg(id || ':' || qty || ':' || coalesce(note, '-'), ' ' ORDER BY id) FROM items"),
            "1:10:a 2:20:b, 3:30:");
  // The cases below use the ids 1 and 2 again and expect an empty table afterwards, so the three
  // committed rows must go.
  db.exec("TRUNCATE items");

  struct Case {
    const char* table;
    std::string content;
    Json maps;
    std::string message;
    std::uint64_t error_row;
    Json null_token = nullptr;
  };
  // The count in a message is of the rows before the bad one, while the row number includes the
  // header: "three" is the third data row, so 2 rows were processed and row 4 failed. 22P02 is bad
  // input text for a type, 22001 a string too long, 23502 a NULL in a NOT NULL column and 23505 a
  // duplicate key. That last message names no row, but errorRow still does. The NUL case passes
  // its length, 5 + 4 + 6 = 15 bytes, because a plain C string would end at the NUL.
  const Case failures[] = {
      {"items", "id,qty,note\n1,1,a\n2,2,b\n3,three,c\n4,4,d\n", id_qty_note,
       "Import failed after processing 2 rows; all changes were rolled back. Row 4, column qty: PostgreSQL "
       "rejected the query (22P02). Check SQL syntax, permissions, read-only restrictions or the statement timeout.",
       4},
      // The column of a value past its type's length, and of a value the file leaves out of a NOT NULL one.
      {"items", "id,qty,note\n1,1,0123456789\n", id_qty_note,
       "Import failed after processing 0 rows; all changes were rolled back. Row 2, column note: PostgreSQL "
       "rejected the query (22001). Check SQL syntax, permissions, read-only restrictions or the statement timeout.",
       2},
      {"items", "id,qty,note\n1,1,a\n2,NULL,b\n", id_qty_note,
       "Import failed after processing 1 rows; all changes were rolled back. Row 3, column qty: PostgreSQL "
       "rejected the query (23502). Check SQL syntax, permissions, read-only restrictions or the statement timeout.",
       3, "NULL"},
      {"items", "id,qty,note\n1,1,a\n1,2,b\n", id_qty_note,
       "Import failed after processing 1 rows; all changes were rolled back. PostgreSQL rejected the query "
       "(23505). Check SQL syntax, permissions, read-only restrictions or the statement timeout.",
       3},
      {"dropped", "id\n1\n2\n", mappings({{0, "id"}}),
       "Import failed after processing 0 rows; all changes were rolled back. Row 2 affected 0 rows; expected "
       "exactly one inserted row.",
       2},
      {"texts", std::string("id,v\n1,a\n2,x\0y\n", 15), mappings({{0, "id"}, {1, "v"}}),
       "Import failed after processing 0 rows; all changes were rolled back. Column \"v\" contains a NUL "
       "character (U+0000), which PostgreSQL text cannot hold; nothing was sent.",
       3},
  };
  // Every case must leave its table empty, as later ones insert the same ids again.
  for (const auto& f : failures) {
    Json s = wait_final(start_job(open_file(pg, f.table, f.content), f.maps, f.null_token));
    EXPECT_EQ(s["status"], "failed") << f.message;
    // "rows" tells what remains in the table, so it is 0 after a rollback even where the message
    // speaks of rows processed.
    EXPECT_EQ(s["rows"], "0");
    EXPECT_EQ(s["message"], f.message);
    EXPECT_EQ(s["errorRow"], f.error_row) << f.message;
    EXPECT_EQ(pg_count(db, f.table), "0") << f.message;
  }

  // The NULL token: exactly that text is NULL; a case or blank of difference stays text.
  const std::string nulls = start_job(open_file(pg, "texts", "id,v\n1,NULL\n2,null\n3,NULL \n4,\n"),
                                      mappings({{0, "id"}, {1, "v"}}), "NULL");
  EXPECT_EQ(wait_final(nulls)["status"], "completed");
  // The brackets make the trailing blank of "NULL " visible. In SQL, joining text with NULL gives
  // NULL, so coalesce prints the bare word for row 1 alone. The empty field of row 4 stays empty
  // text even though a NULL token is set.
  EXPECT_EQ(tt::pg_scalar(*c, "SELECT string_agg(id || '=' || coalesce('[' || v || ']', 'NULL'), ' ' ORDER BY id) FROM texts"),
            "1=NULL 2=[null] 3=[NULL ] 4=[]");
  // A header-only file commits an empty transaction.
  EXPECT_EQ(wait_final(start_job(open_file(pg, "texts", "id,v\n"), mappings({{0, "id"}})))["rows"], "0");
  EXPECT_TRUE(no_copy_left());
}

// Many rows travel together; each row still passes or fails on its own: the failing record and
// its sentence, and the rows counted before it, are those of a row-by-row import, wherever in
// the file the row lies.
TEST_F(ImportBridge, PostgresManyRowsKeepEachRowsOutcome) {
  tt::FreshDatabase db;
  // The trigger on gappy skips the row with id 1800 and lets the others pass, so a single insert
  // deep in the file affects no row and raises no error.
  db.exec(
      "CREATE TABLE many (id int PRIMARY KEY, v text);"
      "CREATE FUNCTION drop_one() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.id = 1800 THEN RETURN NULL; END IF; RETURN NEW; END $$;"
      "CREATE TABLE gappy (id int PRIMARY KEY, v text);"
      "CREATE TRIGGER drop_one BEFORE INSERT ON gappy FOR EACH ROW EXECUTE FUNCTION drop_one();");
  const std::string pg = connect(pg_json(db.input()));
  const Json maps = mappings({{0, "id"}, {1, "v"}});
  // Writes the ids 1 to n, with the id at duplicate_at replaced by 5. rows(3000, 2500) has "5,row
  // 2500" as its 2500th data row, which clashes with the fifth. The default 0 matches no row,
  // since i starts at 1.
  auto rows = [](int n, int duplicate_at = 0) {
    std::string csv = "id,v\n";
    for (int i = 1; i <= n; ++i) csv += std::to_string(i == duplicate_at ? 5 : i) + ",row " + std::to_string(i) + "\n";
    return csv;
  };
  Json done = wait_final(start_job(open_file(pg, "many", rows(3000)), maps));
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["rows"], "3000");
  auto c = tt::pg_connect(db.input());
  // The ids 1 to 3000 add up to 3000 * 3001 / 2 = 4501500, so a lost or repeated row would show.
  // The filtered count checks that each text stayed with its own id.
  EXPECT_EQ(tt::pg_scalar(*c, "SELECT count(*) || ':' || sum(id) || ':' || count(*) FILTER (WHERE v = 'row ' || id) FROM many"),
            "3000:4501500:3000");
  // Frees the ids again, so that the clash at row 2500 is the first one the next import meets.
  db.exec("TRUNCATE many");

  struct Case {
    const char* table;
    std::string content;
    std::string message;
    std::uint64_t error_row;
    Json null_token = nullptr;
  };
  // The duplicate is data row 2500: 2499 rows come before it, and with the header it is row 2501.
  // The skipped id 1800 gives 1799 and 1801 in the same way.
  const Case failures[] = {
      {"many", rows(3000, 2500),
       "Import failed after processing 2499 rows; all changes were rolled back. PostgreSQL rejected the query "
       "(23505). Check SQL syntax, permissions, read-only restrictions or the statement timeout.",
       2501},
      {"gappy", rows(3000),
       "Import failed after processing 1799 rows; all changes were rolled back. Row 1801 affected 0 rows; expected "
       "exactly one inserted row.",
       1801},
  };
  for (const auto& f : failures) {
    Json s = wait_final(start_job(open_file(pg, f.table, f.content), maps));
    EXPECT_EQ(s["status"], "failed") << f.message;
    EXPECT_EQ(s["message"], f.message);
    EXPECT_EQ(s["errorRow"], f.error_row) << f.message;
    EXPECT_EQ(pg_count(db, f.table), "0") << f.message;
  }
}

// Both jobs are stopped in the middle of writing: one by a cancel, the other by closing its
// connection. The second token is previewed before the first job starts, and is first refused and
// then used.
TEST_F(ImportBridge, PostgresCancelDisconnectAndOneJobAtATime) {
  tt::FreshDatabase db;
  // The trigger sleeps 5 ms for each row, so 2000 rows take at least 10 seconds. That leaves time
  // to act while a job runs, and it is well above the 5 seconds allowed after the disconnect.
  db.exec(
      "CREATE TABLE slow (id int, v text);"
      "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.005); RETURN NEW; END $$;"
      "CREATE TRIGGER slow_row BEFORE INSERT ON slow FOR EACH ROW EXECUTE FUNCTION slow_row();");
  const std::string pg = connect(pg_json(db.input()));
  std::string csv = "id,v\n";
  for (int i = 1; i <= 2000; ++i) csv += std::to_string(i) + ",row " + std::to_string(i) + "\n";
  const Json maps = mappings({{0, "id"}, {1, "v"}});

  const std::string waiting = open_file(pg, "slow", csv);
  const std::string job = start_job(open_file(pg, "slow", csv), maps);
  // Makes sure that rows have been written when the cancel arrives; the lower bound of 10 in the
  // message check rests on this.
  wait_rows(job, 10);
  EXPECT_EQ(start(waiting, maps)["err"], "Another transfer import is already running.");
  ASSERT_TRUE(bridge_->call("transfer_import_cancel", {{"jobId", job}}).contains("ok"));
  Json cancelled = wait_final(job);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["rows"], "0");
  const std::string message = cancelled["message"];
  const std::string prefix = "Import cancelled after processing ";
  // This has to be an ASSERT: on a shorter message the substr below would throw. stoi then reads
  // the number and stops at the blank after it.
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  EXPECT_GE(std::stoi(message.substr(prefix.size())), 10) << message;
  EXPECT_TRUE(message.ends_with(" rows; all changes were rolled back.")) << message;
  // A cancel is not the fault of a record, so no row is named.
  EXPECT_FALSE(cancelled.contains("errorRow"));
  EXPECT_EQ(pg_count(db, "slow"), "0");

  // The token refused while that job ran works now; a disconnect ends it, never completed.
  const std::string second = start_job(waiting, maps);
  wait_rows(second, 10);
  // Taken before the call, so the measured time includes the disconnect itself.
  const auto disconnected = Clock::now();
  ASSERT_TRUE(bridge_->call("disconnect_postgres", {{"connectionId", pg}}).contains("ok"));
  Json ended = wait_final(second);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - disconnected);
  std::printf("a disconnect ended the import %lld ms later: %s\n", static_cast<long long>(took.count()),
              ended.dump().c_str());
  // Whether the job ends as failed or as cancelled is left open; what counts is that it did not
  // complete and kept no row. Its status can still be asked for after its connection is gone.
  EXPECT_NE(ended["status"], "completed");
  EXPECT_EQ(ended["rows"], "0");
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(pg_count(db, "slow"), "0");
  EXPECT_TRUE(no_copy_left());
}

// The target is one SQLite file that the test also opens itself, to set up tables, to count rows
// and to hold a lock against the import.
TEST_F(ImportBridge, SqliteTargets) {
  const std::string path = (dir_ / "target.sqlite").string();
  {
    // The block closes this handle before the bridge connects to the file.
    auto d = sqlite::Database::open(path, sqlite::open_flags::kReadWrite | sqlite::open_flags::kCreate);
    ASSERT_TRUE(d);
    // SQLite makes a primary key an alias of the row id when its declared type is INTEGER, in
    // whatever case. INT does not count, and such a key may even hold NULL. The v of mixed_key has
    // no declared type.
    ASSERT_TRUE(d->exec("CREATE TABLE lower_key (id integer primary key, v TEXT NOT NULL);"
                        "CREATE TABLE mixed_key (id InTeGeR PRIMARY KEY, v);"
                        "CREATE TABLE int_key (id INT PRIMARY KEY, v text);"
                        "CREATE TABLE uniq (id int, code text UNIQUE);"
                        "CREATE VIEW uniq_view AS SELECT code FROM uniq;"));
  }
  const std::string lite = connect(sqlite_json(path));
  // Opens the table with a file of headers alone and returns the described columns. The token is
  // discarded when there is one, so that these probes leave no preview open.
  auto columns_of = [&](const std::string& table) {
    answer(file("probe.csv", "id,v\n"));
    Json r = open(lite, "main", table);
    if (r["ok"].contains("token") && !r["ok"]["token"].get<std::string>().empty()) {
      bridge_->call("transfer_import_discard", {{"token", r["ok"]["token"]}});
    }
    return r["ok"]["columns"];
  };
  // The declared TEXT comes back in lower case, and the row id key is reported as an identity that
  // is not nullable.
  EXPECT_EQ(columns_of("lower_key").dump(),
            R"([{"name":"id","dataType":"integer","nullable":false,"generated":false,"identity":true},)"
            R"({"name":"v","dataType":"text","nullable":false,"generated":false,"identity":false}])");
  EXPECT_EQ(columns_of("mixed_key")[0]["identity"], true);
  EXPECT_EQ(columns_of("mixed_key")[1]["dataType"], "unknown");
  // The INT key is neither an identity nor NOT NULL, unlike the two INTEGER keys above.
  EXPECT_EQ(columns_of("int_key")[0].dump(),
            R"({"name":"id","dataType":"int","nullable":true,"generated":false,"identity":false})");
  Json temp = open(lite, "temp", "uniq");
  EXPECT_EQ(temp["ok"]["reason"], "SQLite native mapped import supports the main schema only.");
  EXPECT_EQ(temp["ok"]["columns"], Json::array());
  // Schema names are compared by case. "temp" gets a description with a reason, while "MAIN"
  // counts as an object that does not exist and gives an error.
  EXPECT_EQ(open(lite, "MAIN", "uniq")["err"], "The selected SQLite object was not found in the live database.");
  EXPECT_EQ(open(lite, "main", "uniq_view")["ok"]["reason"], "view objects are read-only for native mapped import.");

  const Json maps = mappings({{0, "id"}, {1, "code"}});
  Json unique = wait_final(start_job(open_file(lite, "uniq", "id,code\n1,a\n2,b\n3,a\n", "main"), maps));
  // 2067 is SQLite's extended code for a broken UNIQUE constraint. The second "a" is data row 3,
  // so 2 rows were processed and errorRow is 4. The job id differs between runs and is therefore
  // taken from the reply.
  EXPECT_EQ(unique.dump(),
            R"({"jobId":")" + unique["jobId"].get<std::string>() +
                R"(","status":"failed","rows":"0","message":"Import failed after processing 2 rows; all changes were )"
                R"(rolled back. SQLite rejected the import (2067). Check permissions, constraints or locks.","errorRow":4})");
  // Reads through a separate handle, so it sees committed rows and none of a transaction still
  // open in the bridge.
  auto count = [&] {
    auto d = sqlite::Database::open(path, sqlite::open_flags::kReadOnly);
    auto st = d->prepare("SELECT count(*) FROM uniq");
    (void)st->step();
    return st->column_int64(0);
  };
  EXPECT_EQ(count(), 0);
  // The NULL token "x" matches no field, so the empty code is kept as text. Both rows are stored,
  // and the counts below build on them.
  EXPECT_EQ(wait_final(start_job(open_file(lite, "uniq", "id,code\n1,a\n2,\n", "main"), maps, "x"))["rows"], "2");
  EXPECT_EQ(count(), 2);

  // Another writer holds the file: the import waits about two seconds for it, then gives up.
  const std::string token = open_file(lite, "uniq", "id,code\n9,z\n", "main");
  auto holder = sqlite::Database::open(path, sqlite::open_flags::kReadWrite);
  // BEGIN IMMEDIATE takes the write lock at once, without a write. The preview was made before it,
  // so the import is what runs into the lock.
  ASSERT_TRUE(holder && holder->exec("BEGIN IMMEDIATE"));
  const auto began = Clock::now();
  Json busy = wait_final(start_job(token, maps));
  const auto waited = Clock::now() - began;
  EXPECT_EQ(busy["status"], "failed");
  // 5 is SQLITE_BUSY. No row is named, because the lock and not a record stopped the import.
  EXPECT_EQ(busy["message"],
            "Import failed after processing 0 rows; all changes were rolled back. SQLite rejected the import (5). "
            "Check permissions, constraints or locks.");
  // The bound lies a little below two seconds to allow for timer slack; an import that gave up at
  // once would miss it by far.
  EXPECT_GE(waited, std::chrono::milliseconds(1800));
  (void)holder->exec("ROLLBACK");
  // Still the two rows from before: the waiting import did not write its row after the lock was
  // released.
  EXPECT_EQ(count(), 2);

  // A cancel that lands while a row's statement runs (a trigger that never ends by itself)
  // ends the import cancelled, the rows before it rolled back.
  {
    auto d = sqlite::Database::open(path, sqlite::open_flags::kReadWrite);
    // The recursive query has no end condition, so count(*) over it does not finish. The WHEN
    // clause limits this to rows whose v is 'slow': the first row goes in normally and the second
    // hangs inside its insert.
    ASSERT_TRUE(d && d->exec("CREATE TABLE slow (id int, v text);"
                             "CREATE TRIGGER slow_row BEFORE INSERT ON slow WHEN NEW.v = 'slow' BEGIN "
                             "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                             "SELECT x FROM c); END;"));
  }
  const std::string slow = start_job(open_file(lite, "slow", "id,v\n1,quick\n2,slow\n", "main"),
                                     mappings({{0, "id"}, {1, "v"}}));
  // One processed row means that the import is at or about to reach the second, which cannot
  // finish. Asking for 2 here would run into the time limit.
  wait_rows(slow, 1);
  ASSERT_TRUE(bridge_->call("transfer_import_cancel", {{"jobId", slow}}).contains("ok"));
  Json stopped = wait_final(slow);
  EXPECT_EQ(stopped["status"], "cancelled") << stopped.dump();
  // Here the count is exact, unlike in the PostgreSQL cancel: the second row cannot be completed,
  // so it is 1.
  EXPECT_EQ(stopped["message"], "Import cancelled after processing 1 rows; all changes were rolled back.");
  EXPECT_FALSE(stopped.contains("errorRow"));
  {
    auto d = sqlite::Database::open(path, sqlite::open_flags::kReadOnly);
    auto st = d->prepare("SELECT count(*) FROM slow");
    (void)st->step();
    EXPECT_EQ(st->column_int64(0), 0);
  }
  EXPECT_TRUE(no_copy_left());
}

// A 32 MiB file of 10,000 rows and 8 columns: the bridge holds one record at a time.
TEST_F(ImportBridge, ALargeFileCostsLittleMemory) {
  tt::FreshDatabase db;
  db.exec("CREATE TABLE wide (c1 text, c2 text, c3 text, c4 text, c5 text, c6 text, c7 text, c8 text)");
  const std::string pg = connect(pg_json(db.input()));
  std::string csv = "c1,c2,c3,c4,c5,c6,c7,c8\n";
  // The header is 24 bytes, so (33554432 - 24) / 10000 = 3355 bytes are left for a row. Less 8
  // separators and divided by 8 that gives 418 letters a field. A row is then 8 * 418 + 8 = 3352
  // bytes, and the file 33520024.
  const std::size_t field = ((33554432 - csv.size()) / 10000 - 8) / 8;  // 7 commas and a line end a row
  for (int row = 0; row < 10000; ++row) {
    for (int c = 0; c < 8; ++c) csv += std::string(field, static_cast<char>('a' + c)) + (c < 7 ? "," : "\n");
  }
  // Rounding down loses less than 8 bytes a row, which gives this lower bound for the size.
  ASSERT_GT(csv.size(), 33554432u - 10000u * 8u);
  // The text is held by the test process, so it does not count towards the memory measured in the
  // bridge.
  const fs::path big = file("big.csv", csv);
  const std::string status_file = "/proc/" + std::to_string(bridge_->pid()) + "/status";
  // Reads one figure from the bridge's status file under Linux /proc. stol skips the blanks after
  // the key and stops before the unit, so the result is in KiB; -1 means that no line starts with
  // the key.
  auto kib = [&](const char* key) {
    std::ifstream in(status_file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
    }
    return -1L;
  };
  { std::ofstream(("/proc/" + std::to_string(bridge_->pid()) + "/clear_refs").c_str()) << "5"; }
  // Writing 5 to clear_refs has just reset the peak resident size to the current one. The VmHWM
  // read at the end therefore covers the open and the import, but not the start of the bridge.
  const long before = kib("VmRSS:");
  answer(big);
  Json opened = open(pg, "public", "wide");
  ASSERT_EQ(opened["ok"]["rowCount"], "10000") << opened.dump().substr(0, 300);
  // Built by hand because mappings() takes a fixed list, while the names c1 to c8 are made in the
  // loop.
  Json maps = Json::array();
  for (int c = 0; c < 8; ++c) maps.push_back({{"sourceIndex", c}, {"targetColumn", "c" + std::to_string(c + 1)}});
  Json done = wait_final(start_job(opened["ok"]["token"], maps));
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["rows"], "10000");
  const long peak = kib("VmHWM:");
  std::printf("bridge: %ld KiB before, peak %ld KiB during the import\n", before, peak);
  // The limit is on the growth since `before`, 48 * 1024 = 49152 KiB, and not on the total size of
  // the process.
  EXPECT_LT(peak - before, 48L * 1024);
  EXPECT_EQ(pg_count(db, "wide"), "10000");
  EXPECT_TRUE(no_copy_left());
}
