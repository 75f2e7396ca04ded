// The connection settings gate: one table of inputs and the first sentence each one breaks.
#include <gtest/gtest.h>

#include <filesystem>

#include "connection_transport/connection_transport.hpp"
#include "support/temp_dir.hpp"

namespace ct = tessary::connection_transport;
using tessary::wire::ConnectionInput;
using tessary::wire::EndpointMode;
using tessary::wire::ManagedProfile;
using tessary::wire::ManagedProvider;
using tessary::wire::Source;

namespace {

// Checks the connection settings gate by feeding it inputs that start from one passing baseline
// and change a few fields each. base gives that baseline, a remote PostgreSQL server with TLS on;
// managed and with derive variants from it by value, so no row can affect another. outcome turns
// the gate's result into a plain string and run compares a whole table of them. Some rows break
// two rules at once, so the tables also fix which sentence comes first when several apply. The
// local file test is the one that needs real files, because there the answer depends on what
// exists on disk.
ConnectionInput base(Source source = Source::kPostgres) {
  ConnectionInput in;
  in.source = source;
  in.host = "db.example.com";
  in.port = 5432;
  in.database = "app";
  in.user = "app";
  in.password = "pw";
  in.tls = true;
  return in;
}

// TLS stays on from base, so rows for a local proxy have to switch it off themselves. The defaults
// for port and source let a row name just the provider, mode and host when nothing else matters.
ConnectionInput managed(ManagedProvider p, EndpointMode m, std::string host, uint16_t port = 5432,
                        Source source = Source::kPostgres) {
  auto in = base(source);
  in.host = std::move(host);
  in.port = port;
  in.managed_profile = ManagedProfile{p, m};
  return in;
}

// Leaves private_key_path at its default. Rows about the key set it themselves, because a path
// that is present but empty is a case of its own.
ct::SshConfig ssh() {
  ct::SshConfig c;
  c.host = "bastion";
  c.port = 22;
  c.user = "me";
  return c;
}

// Takes the input by value and returns the edited copy, so a variant can be written inline inside
// a table. The callable runs before this returns, which is why callers may capture their
// parameters by reference.
template <class F>
ConnectionInput with(ConnectionInput in, F change) {
  change(in);
  return in;
}

// A success carries no message, so it is mapped to the same "ok" that kOk holds; a row can then
// expect success or a sentence through one string field.
std::string outcome(const ConnectionInput& in) {
  auto r = ct::validate_connection_input(in);
  return r ? "ok" : r.error();
}

// Sentences are compared in full, so a changed word or full stop in the gate has to be repeated
// here.
const std::string kOk = "ok";
const std::string kTls = "Verified TLS is required for non-loopback hosts.";
const std::string kRequired = "Host, port, database and user are required.";
const std::string kLength = "Connection field exceeds its length limit.";
const std::string kRedis = "Redis database must be a nonnegative numeric index.";
const std::string kNoFile = "No file exists at this path. Check the folder and file name, or use Browse.";
const std::string kDirectOnly =
    "This managed profile supports direct connections only. Supabase also supports its session "
    "pooler; Cloud SQL requires its local Auth Proxy.";
const std::string kEngine =
    "This managed profile does not support the selected database engine. Choose PostgreSQL, or "
    "MySQL where offered.";
const std::string kTransaction =
    "Transaction pooling is not supported by this preview. Tessary prepares queries to collect "
    "result types. Use a direct endpoint, or Supabase's session pooler on port 5432.";
const std::string kCloudSqlLocal =
    "The Cloud SQL Auth Proxy secures the remote connection. Use a local connection without TLS, "
    "CA certificate, SSH or client identity in Tessary.";
const std::string kNeon =
    "Neon pooled endpoints are not supported by this preview. Copy the direct hostname from Neon "
    "and keep verified TLS enabled.";

// One row: a label for the failure message, the input, and either kOk or the full sentence
// expected.
struct Case {
  std::string name;
  ConnectionInput input;
  std::string want;
};

// Uses EXPECT, not ASSERT, so one wrong row does not hide the rows after it. The label is streamed
// because a failure in any row reports the same source line.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << c.name;
}

}  // namespace

// Rules that do not belong to one kind of source: TLS, required fields, lengths, SSH and client
// identity.
TEST(Validation, CommonRules) {
  // Switches TLS off so that the host spelling alone decides between kOk and kTls.
  auto plain = [](std::string host) {
    return with(base(), [&](auto& i) { i.tls = false, i.host = host; });
  };
  run({
      {"localhost without TLS", plain("localhost"), kOk},
      {"127.0.0.1 without TLS", plain("127.0.0.1"), kOk},
      {"::1 without TLS", plain("::1"), kOk},
      {"upper-case loopback name", plain("LOCALHOST"), kTls},
      {"other 127/8 address", plain("127.0.0.2"), kTls},
      {"bracketed ::1", plain("[::1]"), kTls},
      {"trailing dot", plain("localhost."), kTls},
      {"remote with TLS", base(), kOk},
      {"MySQL without database", with(base(Source::kMysql), [](auto& i) { i.database = ""; }), kOk},
      {"PostgreSQL without database", with(base(), [](auto& i) { i.database = ""; }), kRequired},
      {"port 0", with(base(Source::kSqlserver), [](auto& i) { i.port = 0; }), kRequired},
      {"empty user", with(base(Source::kClickhouse), [](auto& i) { i.user = ""; }), kRequired},
      {"253-byte host", with(base(), [](auto& i) { i.host = std::string(253, 'h'); }), kOk},
      {"254-byte host", with(base(), [](auto& i) { i.host = std::string(254, 'h'); }), kLength},
      {"129-byte user", with(base(), [](auto& i) { i.user = std::string(129, 'u'); }), kLength},
      {"4097-byte password", with(base(), [](auto& i) { i.password = std::string(4097, 'p'); }),
       kLength},
      {"64 KiB CA", with(base(), [](auto& i) { i.ca_certificate = std::string(65536, 'c'); }), kOk},
      {"64 KiB + 1 CA", with(base(), [](auto& i) { i.ca_certificate = std::string(65537, 'c'); }),
       "CA certificate exceeds 64 KiB."},
      {"host with a space, no SSH", with(base(), [](auto& i) { i.host = "db host"; }), kOk},
      {"host with a space, SSH", with(base(), [](auto& i) { i.host = "db host", i.ssh = ssh(); }),
       "Database host contains unsupported characters."},
      {"SSH user of 129 bytes", with(base(), [](auto& i) {
         // The config has to be assigned before a field is reached through the arrow.
         i.ssh = ssh();
         i.ssh->user = std::string(129, 'u');
       }),
       "SSH user is empty, too long, or contains unsupported characters."},
      {"SSH key path empty", with(base(), [](auto& i) {
         // Present but empty is an error here, whereas a key path that was never set is not what
         // this row tests.
         i.ssh = ssh();
         i.ssh->private_key_path = "";
       }),
       "SSH private key path is required when the option is enabled."},
      {"SSH key path with spaces", with(base(), [](auto& i) {
         // Spaces are refused in the database host of a tunnel but accepted in the key path, since
         // folder names may contain them.
         i.ssh = ssh();
         i.ssh->private_key_path = "/home/me/my keys/id";
       }),
       kOk},
      {"SSH on Oracle", with(base(Source::kOracle), [](auto& i) { i.ssh = ssh(); }),
       "SSH tunnels are not supported for this connection type."},
      {"SSH on Elasticsearch before its own check",
       with(base(Source::kElasticsearch), [](auto& i) { i.ssh = ssh(); }),
       "SSH tunnels are not supported for this connection type."},
      {"client identity on MySQL",
       with(base(Source::kMysql), [](auto& i) { i.client_identity = {{"/id.p12", ""}}; }),
       "Client TLS identity is only supported for PostgreSQL connections."},
      {"client identity without TLS on loopback", with(base(), [](auto& i) {
         // The loopback host keeps the TLS rule for remote hosts out of the way, so the identity's
         // own need for TLS is what answers.
         i.host = "localhost", i.tls = false, i.client_identity = {{"/id.p12", ""}};
       }),
       "A client TLS identity requires verified TLS."},
      {"client identity with empty path",
       with(base(), [](auto& i) { i.client_identity = {{"", ""}}; }),
       "Client certificate path is required when the option is enabled."},
      {"client identity password over 4096 bytes",
       with(base(), [](auto& i) { i.client_identity = {{"/id.p12", std::string(4097, 'p')}}; }),
       "Client certificate password exceeds 4096 bytes."},
  });
}

// Rules that depend on the kind of source, where a shared field such as database takes on another
// meaning.
TEST(Validation, KindRules) {
  // The user is cleared and valid indexes still pass, so Redis is exempt from the required user
  // that other kinds have.
  auto redis = [](std::string db) {
    return with(base(Source::kRedis), [&](auto& i) { i.database = db, i.user = ""; });
  };
  // The Oracle service name travels in the database field.
  auto oracle = [](std::string host, std::string service) {
    return with(base(Source::kOracle), [&](auto& i) { i.host = host, i.database = service; });
  };
  // One sentence covers both fields, so a bad host and a bad service name cannot be told apart by
  // the message.
  const std::string kOracle =
      "Enter an Oracle hostname and service name, without a connection URI or options.";
  // The Redis index must fit 32 unsigned bits: 4294967295 is 2^32 - 1 and passes, one more fails,
  // and a leading plus is allowed if digits follow. The row with an empty index also has an empty
  // host, yet the index sentence is the one reported. The Trino and DynamoDB rows pass base
  // unchanged: it satisfies the common rules, so the sentence that comes back is from the kind's
  // own check.
  run({
      {"Redis 0", redis("0"), kOk},
      {"Redis +15", redis("+15"), kOk},
      {"Redis 4294967295", redis("4294967295"), kOk},
      {"Redis empty", with(redis(""), [](auto& i) { i.host = ""; }), kRedis},
      {"Redis -1", redis("-1"), kRedis},
      {"Redis 4294967296", redis("4294967296"), kRedis},
      {"Redis db0", redis("db0"), kRedis},
      {"Redis lone +", redis("+"), kRedis},
      {"Redis 1.5", redis("1.5"), kRedis},
      {"MongoDB without login", with(base(Source::kMongodb), [](auto& i) {
         // Both are cleared together. The next row clears the user alone and keeps the password
         // from base, and that half of a login is refused.
         i.user = "", i.password = "";
       }),
       kOk},
      {"MongoDB password without user",
       with(base(Source::kMongodb), [](auto& i) { i.user = ""; }),
       "Enter the username for this password, or leave both empty for an unauthenticated local "
       "server."},
      {"Oracle plain", oracle("db-1.example.com", "ORCL_1.svc"), kOk},
      {"Oracle service with $ and #", oracle("db", "SYS$USERS#1"), kOk},
      {"Oracle URI in host", oracle("db/ORCL", "ORCL"), kOracle},
      {"Oracle option in service", oracle("db", "ORCL?x=1"), kOracle},
      {"Oracle non-ASCII service", oracle("db", "s\u00e9rvice"), kOracle},
      {"Trino hands its settings to its own check", base(Source::kTrino), "Enter a Trino catalog and schema."},
      {"DynamoDB hands its settings to its own check", base(Source::kDynamodb),
       "DynamoDB JSON must be valid and must not repeat object keys."},
  });
}

// Sources that are a file on disk, where the database field holds the path.
TEST(Validation, LocalFiles) {
  tessary::testing::TempDir dir;
  // The file is empty and still accepted, so the gate looks at the path and the file's type, not
  // at its contents.
  tessary::testing::write_file(dir / "app.sqlite", "");
  std::filesystem::create_symlink(dir / "app.sqlite", dir / "link.sqlite");
  // The target is never created. Making the link succeeds anyway, and following it later finds
  // nothing, which must read as a missing file.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling.sqlite");
  auto file = [](Source s, std::string path) {
    return with(base(s), [&](auto& i) {
      // On a network kind port 0 and an empty host and user would break the required fields rule;
      // a file kind has to pass with all of them blank.
      i.database = path, i.password = "", i.host = "", i.user = "", i.port = 0, i.tls = false;
    });
  };
  // An absolute path, which the length rows below can pad at the front.
  std::string good = (dir / "app.sqlite").string();
  // Repeated leading slashes lengthen a path without changing the file it names: with a 40-byte
  // path, 260 slashes make exactly 300 bytes and the file is still found. At 4096 bytes the path
  // passes the length rule and fails at the lookup; at 4097 the length rule answers first.
  // /dev/null exists but is no regular file, so it gets the missing file sentence. The NUL row
  // gives its length explicitly, as the constructor would otherwise stop at the NUL, and its part
  // before the NUL names a real file that must not be accepted.
  run({
      {"SQLite file", file(Source::kSqlite, good), kOk},
      {"DuckDB file through a link", file(Source::kDuckdb, (dir / "link.sqlite").string()), kOk},
      {"SQLite with a password, even on a bad path",
       with(file(Source::kSqlite, "relative.db"), [](auto& i) { i.password = "x"; }),
       "Local database file connections do not use passwords."},
      {"relative path", file(Source::kSqlite, "data/app.sqlite"),
       "Enter the full path to the database file, starting with /, or use Browse."},
      {"folder", file(Source::kSqlite, dir.path().string()),
       "This path is a folder. Choose the database file inside it."},
      {"missing file", file(Source::kSqlite, (dir / "missing.sqlite").string()), kNoFile},
      {"dangling link", file(Source::kDuckdb, (dir / "dangling.sqlite").string()), kNoFile},
      {"device", file(Source::kSqlite, "/dev/null"), kNoFile},
      {"NUL inside the path", file(Source::kSqlite, good + std::string("\0x", 2)), kNoFile},
      // A file path is bound by PATH_MAX, not by the 128-byte database-name limit.
      {"300-byte path", file(Source::kSqlite, std::string(300 - good.size(), '/') + good), kOk},
      {"4,096-byte path", file(Source::kDuckdb, std::string(4096 - good.size(), '/') + good), kNoFile},
      {"4,097-byte path", file(Source::kDuckdb, std::string(4097 - good.size(), '/') + good), kLength},
      {"1 MB path", file(Source::kSqlite, "/" + std::string(1 << 20, 'p')), kLength},
      {"SSH on SQLite", with(file(Source::kSqlite, good), [](auto& i) { i.ssh = ssh(); }),
       "SSH tunnels are not supported for this connection type."},
  });
}

// Combinations of provider, endpoint mode, engine, host and port. An input passes when all five
// agree, and the sentence otherwise tells which one to change.
TEST(Validation, ManagedProfiles) {
  using P = ManagedProvider;
  using M = EndpointMode;
  // One host for several rows, so that provider, mode and port alone explain their different
  // results.
  const std::string pooler = "aws-0-eu-central-1.pooler.supabase.com";
  // With the pooler host, Session on 5432 passes, 6543 is named a transaction pooler, 6000 is sent
  // back to 5432, and Direct on 5432 is told to use Session. Under RDS the same host passes, so
  // these checks belong to the Supabase profile. The Neon check goes by host name instead: it also
  // fires under RDS, and it ignores upper case and trailing dots. Unknown hosts and loopback are
  // accepted for a Supabase session, because nothing in the name contradicts the chosen mode.
  run({
      {"Neon on MySQL", managed(P::kNeon, M::kDirect, "x", 3306, Source::kMysql), kEngine},
      {"Supabase on MariaDB", managed(P::kSupabase, M::kSession, "x", 3306, Source::kMariadb),
       kEngine},
      {"RDS on MySQL", managed(P::kRds, M::kDirect, "db.rds.amazonaws.com", 3306, Source::kMysql),
       kOk},
      {"RDS session", managed(P::kRds, M::kSession, "db.rds.amazonaws.com"), kDirectOnly},
      {"Aurora transaction", managed(P::kAurora, M::kTransaction, "x"), kTransaction},
      {"Supabase proxy", managed(P::kSupabase, M::kProxy, "x"), kDirectOnly},
      {"direct endpoint without TLS",
       with(managed(P::kNeon, M::kDirect, "localhost"), [](auto& i) { i.tls = false; }),
       "Managed direct and session endpoints require verified TLS, including loopback test "
       "endpoints."},
      {"Cloud SQL direct", managed(P::kCloudSql, M::kDirect, "127.0.0.1"),
       "Cloud SQL preview requires an already-running local Cloud SQL Auth Proxy. Choose Proxy and "
       "enter its loopback host and port."},
      {"Cloud SQL proxy on a remote host",
       with(managed(P::kCloudSql, M::kProxy, "10.0.0.1"), [](auto& i) { i.tls = false; }),
       "Cloud SQL Auth Proxy must listen on localhost, 127.0.0.1 or ::1. Tessary does not start or "
       "authenticate the proxy."},
      {"Cloud SQL proxy, blank CA", with(managed(P::kCloudSql, M::kProxy, "127.0.0.1"), [](auto& i) {
         // A certificate field of nothing but whitespace counts as empty, so a stray newline does
         // not block the proxy.
         i.tls = false, i.ca_certificate = "  \r\n ";
       }),
       kOk},
      {"Cloud SQL proxy, real CA", with(managed(P::kCloudSql, M::kProxy, "127.0.0.1"), [](auto& i) {
         // The first line of a certificate is enough to be refused: the rule asks whether the
         // field has text, not whether it parses.
         i.tls = false, i.ca_certificate = "-----BEGIN CERTIFICATE-----";
       }),
       kCloudSqlLocal},
      {"Cloud SQL proxy with TLS", managed(P::kCloudSql, M::kProxy, "::1"), kCloudSqlLocal},
      {"Supabase session pooler 5432", managed(P::kSupabase, M::kSession, pooler), kOk},
      {"Supabase pooler 6543", managed(P::kSupabase, M::kSession, pooler, 6543),
       "Supabase port 6543 is a transaction pooler, which this preview does not support. Use the "
       "session pooler on 5432 or a direct endpoint."},
      {"Supabase pooler direct on 5432", managed(P::kSupabase, M::kDirect, pooler),
       "This Supabase pooler endpoint on port 5432 requires Session mode."},
      {"Supabase session pooler on 6000", managed(P::kSupabase, M::kSession, pooler, 6000),
       "Supabase session pooling uses port 5432. Use the session endpoint from your project's "
       "connection settings."},
      {"RDS on a Supabase pooler host", managed(P::kRds, M::kDirect, pooler), kOk},
      {"Supabase session on a direct host",
       managed(P::kSupabase, M::kSession, "db.abcdefgh.supabase.co"),
       "This is a Supabase direct endpoint. Choose Direct mode, or enter the session pooler "
       "hostname on port 5432."},
      {"Supabase session on a custom host", managed(P::kSupabase, M::kSession, "pg.example.com"),
       kOk},
      {"Supabase session on loopback", managed(P::kSupabase, M::kSession, "localhost"), kOk},
      {"Neon pooled host", managed(P::kNeon, M::kDirect, "ep-cool-123-pooler.eu-central-1.aws.neon.tech"),
       kNeon},
      {"Neon pooled host under RDS, upper case, trailing dot",
       managed(P::kRds, M::kDirect, "EP-COOL-123-POOLER.us-east-2.aws.NEON.TECH.."), kNeon},
      {"Neon direct host", managed(P::kNeon, M::kDirect, "ep-cool-123.eu-central-1.aws.neon.tech"),
       kOk},
      {"Supabase identity", with(managed(P::kSupabase, M::kDirect, "db.x.supabase.co"), [](auto& i) {
         // The engine is PostgreSQL and TLS is on, so the general identity rules are met and the
         // provider's own refusal is what remains.
         i.client_identity = {{"/id.p12", ""}};
       }),
       "Supabase connections do not support PKCS#12 client certificates."},
  });
  // The mark is a label ending in "-pooler", and it counts in the last label too, with no dot
  // after it.
  EXPECT_TRUE(ct::is_pooler_host("a.b-pooler"));
  // Without the hyphen the word is an ordinary name.
  EXPECT_FALSE(ct::is_pooler_host("pooler.example"));
  // The label goes on after the word, so finding "-pooler" somewhere in the host is not enough.
  EXPECT_FALSE(ct::is_pooler_host("-poolerx.example"));
}
