// Redis connections through tessary-bridge against the test Redis server: connecting directly,
// over TLS and through the loopback sshd, bounded reads as the server sees them (MONITOR),
// the key-space description, cancellation and the answers of the other frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "runtime/uuid.hpp"
#include "sources/redis/redis_client.hpp"
#include "sources/redis/redis_monitor.hpp"
#include "sources/redis/redis_service.hpp"
#include "support/engine_bridge.hpp"
#include "support/round_trip.hpp"
#include "support/services.hpp"
#include "wire/connection.hpp"

using namespace tessary;
using namespace std::chrono_literals;
using tessary::sources::redis::RedisConnection;
using tessary::testing::redis::Monitor;
using tessary::testing::service_env;
using tessary::testing::service_port;
using Json = nlohmann::ordered_json;

namespace {

// Established TCP connections to a loopback port, from the kernel's table (IPv4): a server that
// pauses every client cannot be asked for its own list.
int established_to(int port) {
  // The count covers connections from any process in the same network namespace, so callers
  // compare it with an earlier count and do not rely on the number itself. If the table cannot be
  // opened, the loops do not run and the result is 0.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles and is skipped.
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    char local[64] = {}, remote[64] = {};
    // Addresses, ports and the state are hexadecimal; port 6380, for instance, is written 18EC.
    // The width 63 leaves room for the closing zero in the 64-byte buffers. State 1 is an
    // established connection. Matching the remote port counts the client's end alone, since a
    // loopback connection has a line for both of its ends.
    if (std::sscanf(line.c_str(), " %*d: %63[0-9A-Fa-f]:%x %63[0-9A-Fa-f]:%x %x", local, &local_port,
                    remote, &remote_port, &state) == 5 &&
        state == 1 && remote_port == static_cast<unsigned>(port)) {
      ++count;
    }
  }
  return count;
}

// Database indexes of these tests; nothing else here writes to them.
constexpr int kReadsDb = 4;
// The number appears again as the text "5" in the expected rows of DescribesTheKeySpace, and
// kPatternsDb as "6". Changing either constant means changing those literals too. That test also
// requires both databases to be empty at its start.
constexpr int kEmptyDb = 5;
constexpr int kPatternsDb = 6;
constexpr int kCancelDb = 7;
// The round-trip test empties this database with FLUSHDB before and after its work, so nothing
// else may keep keys in it.
constexpr int kRoundTripDb = 8;

// The database is passed as text because the connection input takes it in that form; the plain
// case below sends "+3" and must reach database 3.
Json redis_json(int port, bool tls, const std::string& database,
                const std::string& password = service_env("REDIS_PASSWORD"),
                const std::string& host = "127.0.0.1") {
  return Json{{"source", "redis"},     {"host", host},
              {"port", port},          {"database", database},
              {"user", ""},            {"password", password},
              {"tls", tls},            {"caCertificate", nullptr},
              {"ssh", nullptr},        {"clientIdentity", nullptr},
              {"readOnly", false},     {"managedProfile", nullptr}};
}

Json ssh_json() {
  return Json{{"host", service_env("SSH_HOST")},
              {"port", service_port("SSH_PORT")},
              {"user", service_env("SSH_USER")},
              {"privateKeyPath", service_env("SSH_KEY")},
              {"knownHostsPath", service_env("SSH_KNOWN_HOSTS")}};
}

using tessary::testing::redis::admin;

// One sentence covers a certificate that is not trusted and a port where nothing listens, and the
// tests below expect it for both.
const std::string kUnreachable =
    "Redis could not be reached. Check the host and port, that the server is running, and TLS "
    "settings.";

}  // namespace

namespace redis_bridge {

class RedisBridge : public tessary::testing::EngineBridge {
 protected:
  // An id that is not found gives a null value. Asking that for ["status"] yields null again, so
  // the comparison in the test fails without an exception.
  Json history(const std::string& id) {
    const Json all = bridge_->call("query_history");
    for (const auto& row : all["ok"]) {
      if (row["id"] == id) return row;
    }
    return Json();
  }
  // A CA bundle of the system roots and the test CA, for SSL_CERT_FILE.
  std::string trust_bundle() {
    // The line feed between the two parts keeps the PEM markers on lines of their own, even if the
    // system file does not end with one. The stream is closed when the function returns, so the
    // file is complete before the caller hands its path to the bridge.
    auto path = dir_.path() / "trust.pem";
    std::ofstream out(path);
    out << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << "\n"
        << std::ifstream(service_env("TEST_CA_CERT")).rdbuf();
    return path.string();
  }
};

}  // namespace redis_bridge

using redis_bridge::RedisBridge;

TEST_F(RedisBridge, ConnectsPlainOverTlsAndThroughSsh) {
  // The key exists in database 3 alone, so reading it back through the bridge proves that the
  // database was selected, not just that the login worked.
  RedisConnection db3 = admin(3);
  const std::string key = "tessary-test:" + runtime::new_uuid_v4();
  ASSERT_TRUE(db3.command({"SET", key, "in-three"}));
  const std::string get = R"({"command":"GET","args":[")" + key + "\"]}";
  const int plain = service_port("REDIS_PORT");
  const int tls = service_port("REDIS_TLS_PORT");

  // Without the test CA in trust, TLS is refused.
  EXPECT_EQ(connect(redis_json(tls, true, "3"))["err"], kUnreachable);

  // The variable belongs to the environment of the bridge process, so the bridge is started anew
  // with it. The refusal above had to be tested before this point, while the test CA was not yet
  // trusted.
  start({{"SSL_CERT_FILE", trust_bundle()}});
  struct Case {
    const char* name;
    Json input;
  } cases[] = {
      {"plain", redis_json(plain, false, "+3")},
      {"tls by address", redis_json(tls, true, "3")},
      {"tls by name", redis_json(tls, true, "3", service_env("REDIS_PASSWORD"), "localhost")},
      {"ssh", redis_json(plain, false, "3")},
      {"ssh and tls", redis_json(tls, true, "3", service_env("REDIS_PASSWORD"), "localhost")},
  };
  // The tunnel settings are added by index, to the rows "ssh" and "ssh and tls". A row inserted
  // before them shifts these numbers.
  cases[3].input["ssh"] = ssh_json();
  cases[4].input["ssh"] = ssh_json();
  for (const auto& c : cases) {
    std::string id = connect_ok(c.input);
    ASSERT_FALSE(id.empty()) << c.name;
    Json r = read(id, get);
    ASSERT_TRUE(r.contains("ok")) << c.name << ": " << r.dump();
    EXPECT_EQ(r["ok"]["rows"].dump(), R"([["in-three"]])") << c.name;
    // Redis connections are closed with the same frame as PostgreSQL ones, whatever its name says.
    bridge_->call("disconnect_postgres", {{"connectionId", id}});
  }
  ASSERT_TRUE(db3.command({"DEL", key}));
}

TEST_F(RedisBridge, RefusedConnections) {
  const int plain = service_port("REDIS_PORT");
  // The random part makes the password unique, so finding it in the output at the end of the test
  // cannot be a coincidence.
  const std::string wrong = "wrong-" + runtime::new_uuid_v4();
  EXPECT_EQ(connect(redis_json(plain, false, "0", wrong))["err"],
            "Redis login denied. Check username/password and ACL permissions.");

  // The block has the PEM markers but no usable certificate, and TLS is off. The answer must still
  // be that private CAs belong in system trust, so a bundle is turned down as such.
  Json ca = redis_json(plain, false, "0");
  ca["caCertificate"] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(connect(ca)["err"],
            "Redis private CA certificates must be installed in system trust for this connector.");

  // A port that was just free.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The structure is zeroed, so the port is 0 and bind lets the kernel pick a free one. The socket
  // never listens and is closed before the attempt, so a connection to that port should be
  // refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The port comes from the kernel in network byte order and has to be converted before it goes
  // into the JSON.
  EXPECT_EQ(connect(redis_json(ntohs(a.sin_port), false, "0"))["err"], kUnreachable);

  // Through SSH, the tunnel's own account of its failure is the answer, with TLS too.
  for (bool tls : {false, true}) {
    // The tunnel is the first step that can fail here, since its user does not exist. The answer
    // must be the SSH sentence and not kUnreachable, although no Redis server was reached either.
    Json via = redis_json(service_port(tls ? "REDIS_TLS_PORT" : "REDIS_PORT"), tls, "0");
    via["ssh"] = ssh_json();
    via["ssh"]["user"] = "nobody-" + runtime::new_uuid_v4().substr(0, 8);
    EXPECT_EQ(connect(via)["err"],
              "SSH public-key authentication failed. Use an SSH agent or a usable private key.")
        << tls;
  }

  // The wrong password appears nowhere the user or a log could see it.
  std::string everything = bridge_->call("query_history").dump();
  // The order matters: the history is asked while the bridge still runs, and its standard error is
  // read after finish(), when the process can write no more to it.
  for (const auto& line : bridge_->lines()) everything += line.dump();
  EXPECT_EQ(bridge_->finish(), 0);
  everything += bridge_->stderr_text();
  EXPECT_EQ(everything.find(wrong), std::string::npos);
}

TEST_F(RedisBridge, ReadsAsTheServerSeesThem) {
  RedisConnection db = admin(kReadsDb);
  const std::string p = "tessary-test:" + runtime::new_uuid_v4() + ":";
  std::vector<std::string> keys;
  // 150 keys are more than the 100 a bare SCAN asks for, so the first page should leave a cursor
  // other than "0". The vector also collects the later keys, for the clean-up at the end.
  for (int i = 0; i < 150; ++i) keys.push_back(p + "k" + std::to_string(i));
  std::vector<std::string> mset{"MSET"};
  for (const auto& k : keys) mset.insert(mset.end(), {k, "v"});
  ASSERT_TRUE(db.command(mset));
  keys.push_back(p + "z");
  ASSERT_TRUE(db.command({"ZADD", keys.back(), "1", "low", "3", "high", "2", "mid"}));
  keys.push_back(p + "list");
  std::vector<std::string> rpush{"RPUSH", keys.back()};
  // The list has 1200 elements, more than the 1000 that are asked for below, so a full answer of
  // 1000 rows cannot be mistaken for the whole list.
  for (int i = 0; i < 1200; ++i) rpush.push_back(std::to_string(i));
  ASSERT_TRUE(db.command(rpush));

  // The monitor is opened before the bridge connects, so that it is already watching when the
  // commands arrive.
  Monitor monitor;
  std::string id = connect_ok(redis_json(service_port("REDIS_PORT"), false, std::to_string(kReadsDb)));

  Json scan = read(id, R"({"command":"SCAN"})");
  ASSERT_TRUE(scan.contains("ok")) << scan.dump();
  // The user gave no arguments; the cursor 0 and COUNT 100 were added on the way. MONITOR shows
  // the command as the server received it.
  EXPECT_TRUE(monitor.saw(R"("SCAN" "0" "COUNT" "100")"));
  EXPECT_EQ(scan["ok"]["columns"][3]["name"], "next_cursor");
  ASSERT_FALSE(scan["ok"]["rows"].empty());
  // The cursor for the next page is the fourth cell of a row. Any value but "0" means that the
  // scan is not finished, and the result is then marked as truncated.
  EXPECT_NE(scan["ok"]["rows"][0][3], "0");
  EXPECT_EQ(scan["ok"]["truncated"], true);
  for (const auto& row : scan["ok"]["rows"]) {
    // SCAN promises no order, so k0 may lie on a later page. Its cells are checked just when it is
    // there.
    if (row[0] == p + "k0") {
      EXPECT_EQ(row[1], "string");
      EXPECT_EQ(row[2], "-1");  // no expiry
    }
  }

  // The command's name is typed in lower case and reaches the server in upper case, while the
  // argument "withscores" arrives as typed. The members were added with scores 1, 3 and 2, so REV
  // must sort them as high, mid, low.
  Json z = read(id, R"({"command":"zrange","args":[")" + p + R"(z","0","9","REV","withscores"]})");
  ASSERT_TRUE(z.contains("ok")) << z.dump();
  EXPECT_EQ(z["ok"]["rows"].dump(), R"([["high","3"],["mid","2"],["low","1"]])");
  EXPECT_TRUE(monitor.saw(R"("ZRANGE" ")" + p + R"(z" "0" "9" "REV" "withscores")"));

  // Both ends of LRANGE are included, so 0 to 999 is 1000 elements. Truncated is false although
  // the list is longer, because the range that was asked for came back whole.
  Json range = read(id, R"({"command":"LRANGE","args":[")" + p + R"(list","0","999"]})");
  ASSERT_TRUE(range.contains("ok")) << range.dump().substr(0, 300);
  EXPECT_EQ(range["ok"]["rows"].size(), 1000u);
  EXPECT_EQ(range["ok"]["truncated"], false);

  // A key name that is not UTF-8 fails the listing of its page.
  keys.push_back(p + "\xFF");
  // The byte FF occurs in no valid UTF-8 text, so this name cannot be passed on as a JSON string.
  ASSERT_TRUE(db.command({"SET", keys.back(), "v"}));
  std::string cursor = "0";
  bool failed = false;
  // The page that holds the bad name is not known beforehand, so the loop follows the cursor until
  // a page fails. The bound of 100 pages keeps it from running on if the cursor never returns to
  // "0".
  for (int page = 0; page < 100 && !failed; ++page) {
    Json r = read(id, R"({"command":"SCAN","args":[")" + cursor + R"(","MATCH",")" + p + R"(*"]})");
    if (r.contains("err")) {
      EXPECT_EQ(r["err"],
                "Redis command failed. Check host, selected database, key type, ACL permissions "
                "and TLS trust.");
      failed = true;
      break;
    }
    cursor = r["ok"]["rows"].empty() ? "0" : r["ok"]["rows"][0][3].get<std::string>();
    if (cursor == "0") break;
  }
  EXPECT_TRUE(failed);

  // The id is chosen here and not in the helper, so that the history row of the refused command
  // can be found. A refused command is still recorded, with the status "blocked".
  auto blocked_id = runtime::new_uuid_v4();
  Json eval = read(id, R"({"command":"EVAL","args":["return 1","0"]})", blocked_id);
  EXPECT_EQ(eval["err"],
            "Use a supported Redis read command with bounded arguments. Scripts, blocking commands, "
            "administration and writes are not supported.");
  EXPECT_EQ(history(blocked_id)["status"], "blocked");

  for (const auto& k : keys) ASSERT_TRUE(db.command({"DEL", k}));
}

TEST_F(RedisBridge, DescribesTheKeySpace) {
  RedisConnection empty = admin(kEmptyDb);
  // The test stops when the database holds keys and does not empty it, so data that is not its own
  // is not deleted.
  ASSERT_EQ(empty.command({"DBSIZE"})->integer, 0) << "database " << kEmptyDb << " must be empty";
  std::string id = connect_ok(redis_json(service_port("REDIS_PORT"), false, std::to_string(kEmptyDb)));
  Json r = bridge_->call("describe_postgres", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // Even without keys the description has one table named "keys" with four columns. They are the
  // columns of a SCAN result, which has next_cursor in the fourth place.
  const std::string four = R"([["5","keys","key","text","YES"],["5","keys","type","text","YES"],)"
                           R"(["5","keys","ttl","text","YES"],["5","keys","next_cursor","text","YES"]])";
  EXPECT_EQ(r["ok"]["rows"].dump(), four);

  RedisConnection db = admin(kPatternsDb);
  ASSERT_EQ(db.command({"DBSIZE"})->integer, 0) << "database " << kPatternsDb << " must be empty";
  const std::vector<std::string> keys = {"user:1", "user:2", "user:10",
                                         "session:3f2504e0-4f89-11d3-9a0c-0305e82c3301",
                                         "cache:deadbeef", "h:1"};
  // The bound i + 1 < size leaves out the last key, h:1, which is written as a hash in the next
  // step.
  for (size_t i = 0; i + 1 < keys.size(); ++i) ASSERT_TRUE(db.command({"SET", keys[i], "v"}));
  ASSERT_TRUE(db.command({"HSET", "h:1", "name", "ada", "email", "a@b"}));
  std::string patterned = connect_ok(redis_json(service_port("REDIS_PORT"), false, std::to_string(kPatternsDb)));
  Json d = bridge_->call("describe_postgres", {{"connectionId", patterned}, {"queryId", runtime::new_uuid_v4()}});
  // The keys are deleted before the description is checked, so a failed check does not leave the
  // database filled for the next run, which requires it to be empty.
  for (const auto& k : keys) ASSERT_TRUE(db.command({"DEL", k}));
  ASSERT_TRUE(d.contains("ok")) << d.dump();
  const std::string text = d["ok"]["rows"].dump();
  // Numbers and UUIDs at the end of a name become a star: user:1, user:2 and user:10 share the one
  // row user:*. The ending "deadbeef" is neither, so that key keeps its full name.
  for (std::string want : {R"(["6","user:*","value","string","YES"])",
                           R"(["6","session:*","value","string","YES"])",
                           R"(["6","cache:deadbeef","value","string","YES"])"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
  // The fields of the hash come from the plain HSCAN on this server (it has no NOVALUES).
  EXPECT_TRUE(text.find(R"(["6","h:*","name","hash field","YES"])") != std::string::npos &&
              text.find(R"(["6","h:*","email","hash field","YES"])") != std::string::npos)
      << text;
  // A plain HSCAN returns the values together with the field names. Names belong in the
  // description, values do not, so "ada" must not appear.
  EXPECT_EQ(text.find("\"ada\""), std::string::npos);
}

TEST_F(RedisBridge, CancelDuringAPausedServerDropsTheConnection) {
  RedisConnection db = admin(kCancelDb);
  std::string id = connect_ok(redis_json(service_port("REDIS_PORT"), false, std::to_string(kCancelDb)));
  // Redis gives later connections higher ids. Every connection made after this one, the bridge's
  // included, can therefore be recognised by comparing numbers.
  auto before = db.command({"CLIENT", "ID"});
  ASSERT_TRUE(before);
  // Taken before the read is sent. The wait below looks for a count above this one, which shows
  // the new connection even though the paused server answers no one.
  const int baseline = established_to(static_cast<int>(service_port("REDIS_PORT")));
  ASSERT_TRUE(db.command({"CLIENT", "PAUSE", "8000", "ALL"}));
  // The pause lasts 8 seconds and began just before this moment. An answer within 7 seconds of it
  // must therefore have come while the server was still silent.
  const auto paused_at = std::chrono::steady_clock::now();
  auto query = runtime::new_uuid_v4();
  // send() does not wait for the answer, which leaves the test free to cancel the query. The
  // answer is fetched with reply() under the number kept here.
  int call = bridge_->send("execute_read_query",
                           {{"connectionId", id}, {"queryId", query}, {"sql", R"({"command":"DBSIZE"})"}});
  // The read has reached the paused server once a client connection beyond the admin's exists.
  const int port = static_cast<int>(service_port("REDIS_PORT"));
  for (auto give_up = std::chrono::steady_clock::now() + 60s;
       established_to(port) <= baseline && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(20ms);
  }
  // If the wait ran out without a new connection, the test ends here; a cancel sent earlier than
  // the read would prove nothing about a paused server.
  ASSERT_GT(established_to(port), baseline);
  EXPECT_TRUE(bridge_->call("cancel_read_query", {{"queryId", query}})["ok"].is_null());
  Json r = bridge_->reply(call);
  EXPECT_EQ(r["err"], "Query cancelled. No changes were kept.");
  // Answered while the server was still paused.
  EXPECT_LT(std::chrono::steady_clock::now() - paused_at, 7s);
  EXPECT_EQ(history(query)["status"], "cancelled");

  // Once the pause ends, no connection newer than the admin's is left.
  bool gone = false;
  // The admin connection is paused as well, so the first CLIENT LIST is answered when the pause is
  // over. The loop then allows the server time to notice the dropped connection.
  for (auto give_up = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < give_up;) {
    auto list = db.command({"CLIENT", "LIST"});
    ASSERT_TRUE(list);
    int newer = 0;
    // The search steps from one "id=" to the next and reads the number behind it. Adding 3 moves
    // past the match, as the same one would otherwise be found again.
    for (size_t pos = 0; (pos = list->text.find("id=", pos)) != std::string::npos; pos += 3) {
      if (std::stoll(list->text.substr(pos + 3)) > before->integer) ++newer;
    }
    if (newer == 0) {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(RedisBridge, FramesWithoutRedisSupportAnswerTheirRefusals) {
  std::string id = connect_ok(redis_json(service_port("REDIS_PORT"), false, "0"));
  Json session = bridge_->call("query_session_open", {{"connectionId", id}, {"ownerId", runtime::new_uuid_v4()}});
  EXPECT_EQ(session["err"], "Persistent Query sessions are not supported for Redis connections yet.");
  // Browsing and metadata work from the captured description.
  ASSERT_TRUE(bridge_->call("describe_postgres", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}})
                  .contains("ok"));
  // For Redis the schema is the number of the database, as text, and the table is one of the names
  // from the description. Browsing is refused even for a table that the description contains.
  Json browse = bridge_->call(
      "browse_table", {{"request", {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()},
                                    {"schema", "0"}, {"table", "keys"}, {"columns", Json::array()},
                                    {"filters", Json::array()}, {"sort", Json::array()},
                                    {"limit", 50}, {"offset", 0}, {"count", false}}}});
  EXPECT_EQ(browse["err"],
            "Server-backed browsing is not supported for Redis; use the SQL preview instead.");
  Json meta = bridge_->call("table_metadata", {{"request", {{"connectionId", id},
                                                            {"queryId", runtime::new_uuid_v4()},
                                                            {"schema", "0"}, {"table", "keys"}}}});
  ASSERT_TRUE(meta.contains("ok")) << meta.dump();
  EXPECT_EQ(meta["ok"]["source"], "redis");
  const std::string text = meta["ok"].dump();
  size_t unavailable = 0;
  // The answer is searched as text, so the sentence is counted wherever it stands in the
  // structure. Moving on by one position after a match is enough to avoid finding it twice.
  for (size_t pos = 0; (pos = text.find("Authoritative table metadata is unavailable for Redis in this adapter.", pos)) != std::string::npos; ++pos) {
    ++unavailable;
  }
  EXPECT_EQ(unavailable, 6u) << text;
}

TEST_F(RedisBridge, InspectThenEditThroughTheManualClient) {
  RedisConnection db = admin(kReadsDb);
  const std::string key = "tessary-test:" + runtime::new_uuid_v4();
  ASSERT_TRUE(db.command({"SET", key, "before"}));
  std::string id = connect_ok(redis_json(service_port("REDIS_PORT"), false, std::to_string(kReadsDb)));
  Json inspected = read(id, R"({"operation":"inspectKey","key":")" + key + "\"}");
  ASSERT_TRUE(inspected.contains("ok")) << inspected.dump();
  // The cell holds JSON as text, which is why the value is wrapped in an object. The fourth cell
  // is the snapshot that a later edit has to present.
  EXPECT_EQ(inspected["ok"]["rows"][0][1], R"({"text":"before"})");
  const std::string snapshot = inspected["ok"]["rows"][0][3];
  // The same edit with the same snapshot is sent three times below. Only the mode and the state of
  // the key decide what happens to it.
  const std::string edit = R"({"operation":"editKey","key":")" + key +
                           R"(","command":"set","args":["after"],"snapshot":")" + snapshot + "\"}";
  auto manual = [&](const std::string& mode) {
    return bridge_->call("execute_manual_query", {{"connectionId", id},
                                                  {"queryId", runtime::new_uuid_v4()},
                                                  {"sql", edit},
                                                  {"mode", mode}});
  };
  // The preview is refused and must leave the key untouched. The commit that follows proves it,
  // since it succeeds with the snapshot taken before.
  Json rollback = manual("rollback");
  EXPECT_NE(rollback.dump().find("Redis edits apply directly and cannot be rolled back in preview."),
            std::string::npos)
      << rollback.dump();
  Json committed = manual("commit");
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  // The reply is JSON within JSON, so the cell contains the quotes around OK, and they are escaped
  // once more in the dump.
  EXPECT_EQ(committed["ok"]["rows"].dump(), R"([["\"OK\""]])");
  EXPECT_EQ(db.command({"GET", key})->text, "after");
  // The snapshot describes the value "before", but the key now holds "after". An outdated snapshot
  // must stop the edit, so that a change made in between is not overwritten.
  Json again = manual("commit");
  EXPECT_NE(again.dump().find("Key contents or expiry changed. Reload before editing."),
            std::string::npos)
      << again.dump();
  ASSERT_TRUE(db.command({"DEL", key}));
}

// The hard values of tests/support/round_trip_values.json through the guided key edits, read back
// by redis-cli byte for byte: each text as a string (SET, then SET again through the snapshot of
// its inspection, found only when that snapshot is of the bytes stored), a hash field's value, a
// list element and a set member; integers by INCRBY; doubles as sorted-set scores, the same
// double. An argument past 4,096 bytes, an integer past 64 bits and a score no double holds but
// as infinity or 0 are refused, and nothing is stored.
TEST_F(RedisBridge, HardValuesRoundTripThroughGuidedEdits) {
  namespace tt = tessary::testing;
  constexpr int kDb = kRoundTripDb;
  RedisConnection db = admin(kDb);
  // The keys have fixed names, rt:1 and so on. One left from an earlier run would spoil the
  // checks: INCRBY would add to the old number, and EXISTS would answer 1 after a refused edit.
  ASSERT_TRUE(db.command({"FLUSHDB"}));
  const std::string id = connect_ok(redis_json(service_port("REDIS_PORT"), false, std::to_string(kDb)));
  const wire::ConnectionInput in = tt::redis::service_input(kDb);
  // The values are read back with another client, so an error that the bridge makes both when
  // writing and when reading cannot hide. --raw prints the bytes without quotes or escapes.
  auto cli = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"-h", in.host, "-p", std::to_string(in.port), "--no-auth-warning", "-a", in.password,
                                    "-n", std::to_string(kDb), "--raw"};
    all.insert(all.end(), args.begin(), args.end());
    std::string out = tt::run_client("redis-cli", all);
    // Just one line feed is removed. A value that itself ends with a line feed keeps its own.
    if (!out.empty() && out.back() == '\n') out.pop_back();  // the line feed redis-cli ends its answer with
    return out;
  };
  auto edit = [&](const std::string& key, const std::string& command, const std::vector<std::string>& args,
                  const std::string& snapshot = "") {
    Json op{{"operation", "editKey"}, {"key", key}, {"command", command}, {"args", args}};
    // An edit without a snapshot has no such key in its JSON at all, which is the unguarded form;
    // an empty text is not sent in its place.
    if (!snapshot.empty()) op["snapshot"] = snapshot;
    return bridge_->call("execute_manual_query",
                         {{"connectionId", id}, {"queryId", runtime::new_uuid_v4()}, {"sql", op.dump()}, {"mode", "commit"}});
  };
  const std::string kBounded =
      "Use a supported single-key Redis edit with bounded arguments. Scripts, administration, blocking commands and "
      "multi-key edits are unavailable.";
  int n = 0;
  for (const char* kind : {"text", "integer", "real", "decimal", "date", "json"}) {
    for (const auto& v : tt::round_trip_values(kind)) {
      // Each value gets a new key, so a refused value can be checked by the key's absence, and
      // INCRBY starts from nothing and gives the value itself.
      const std::string key = "rt:" + std::to_string(++n);
      const std::string where = std::string(kind) + ", " + v.name;
      if (std::string(kind) == "integer") {
        Json r = edit(key, "INCRBY", {v.text});
        if (!v.fits) {
          EXPECT_EQ(r["err"], kBounded) << where;
          EXPECT_EQ(cli({"EXISTS", key}), "0") << where;
        } else {
          EXPECT_TRUE(r.contains("ok")) << where << ": " << r.dump().substr(0, 300);
          EXPECT_EQ(cli({"GET", key}), v.text) << where;
        }
        continue;
      }
      if (std::string(kind) == "real") {
        Json r = edit(key, "ZADD", {v.text, "m"});
        if (!v.fits) {
          EXPECT_EQ(r["err"], kBounded) << where;
          EXPECT_EQ(cli({"EXISTS", key}), "0") << where;
          continue;
        }
        EXPECT_TRUE(r.contains("ok")) << where << ": " << r.dump().substr(0, 300);
        // The score is compared as a number, because the server may write the same double
        // differently, for example 100 for 1e2.
        const std::string score = cli({"ZSCORE", key, "m"});
        // (A sorted set keeps -0 as 0, its own equal score.)
        EXPECT_EQ(std::strtod(score.c_str(), nullptr), std::strtod(v.text.c_str(), nullptr)) << where << ": " << score;
        continue;
      }
      // Every other value is a text.
      Json set = edit(key, "SET", {v.text});
      // The length is counted in bytes: a text of 4096 is still accepted, one of 4097 is not. A
      // longer one must leave no key behind.
      if (v.text.size() > 4096) {
        EXPECT_EQ(set["err"], Json(R"({"operation":"editKey","key":"","command":"SET","args":[""]})").size() + v.text.size() > 65536
                                  ? "Query exceeds 64 KiB."
                                  : kBounded)
            << where;
        EXPECT_EQ(cli({"EXISTS", key}), "0") << where;
        continue;
      }
      ASSERT_TRUE(set.contains("ok")) << where << ": " << set.dump().substr(0, 300);
      std::string got = cli({"GET", key});
      // EXPECT_TRUE is used with a message of its own, so a failure prints the first 80 bytes and
      // not two texts of up to 4096.
      EXPECT_TRUE(got == v.text) << where << ": " << got.substr(0, 80);
      Json inspected = read(id, Json{{"operation", "inspectKey"}, {"key", key}}.dump());
      ASSERT_TRUE(inspected.contains("ok")) << where << ": " << inspected.dump().substr(0, 300);
      // The changed text has to differ and still be within the limit. A text of 4095 bytes grows
      // to 4096, while one of 4096 loses its first byte and has 4095.
      const std::string changed = v.text.size() < 4096 ? v.text + "!" : v.text.substr(1);
      // The edit goes through just if the snapshot matches the stored bytes, so its success also
      // shows that the inspection saw the value unaltered.
      Json guarded = edit(key, "SET", {changed}, inspected["ok"]["rows"][0][3].get<std::string>());
      EXPECT_TRUE(guarded.contains("ok")) << where << ": " << guarded.dump().substr(0, 300);
      got = cli({"GET", key});
      EXPECT_TRUE(got == changed) << where << ": " << got.substr(0, 80);
      // The hash, list and set get keys of their own, such as rt:5:h, because the key itself holds
      // a string and Redis refuses commands of another type on it.
      EXPECT_TRUE(edit(key + ":h", "HSET", {"f", v.text}).contains("ok")) << where;
      got = cli({"HGET", key + ":h", "f"});
      EXPECT_TRUE(got == v.text) << where << ": " << got.substr(0, 80);
      EXPECT_TRUE(edit(key + ":l", "RPUSH", {v.text}).contains("ok")) << where;
      got = cli({"LINDEX", key + ":l", "0"});
      EXPECT_TRUE(got == v.text) << where << ": " << got.substr(0, 80);
      EXPECT_TRUE(edit(key + ":s", "SADD", {v.text}).contains("ok")) << where;
      // The set has this one member, so the whole output of SMEMBERS is the value and no order has
      // to be considered.
      got = cli({"SMEMBERS", key + ":s"});
      EXPECT_TRUE(got == v.text) << where << ": " << got.substr(0, 80);
    }
  }
  ASSERT_TRUE(db.command({"FLUSHDB"}));
}
