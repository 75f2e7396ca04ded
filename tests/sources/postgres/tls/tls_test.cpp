// The PostgreSQL TLS settings: bundle and identity checks, the private files, and a real
// verified connection to the test PostgreSQL server with a client certificate.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "sources/postgres/tls/postgres_tls.hpp"
#include "sources/postgres/tls/tls_fixtures.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

namespace pt = tessary::postgres_tls;
namespace fs = std::filesystem;
using tessary::testing::cert_pem;
using tessary::testing::make_cert;
using tessary::testing::p12_bytes;
using tessary::testing::service_env;
using tessary::testing::TempDir;
using tessary::testing::write_file;
using tessary::wire::ManagedProfile;
using tessary::wire::ManagedProvider;
using tessary::wire::EndpointMode;

namespace {

const std::string kCount = "CA bundle must contain 1\u2013128 PEM certificates.";
const std::string kInvalid = "Invalid PEM CA certificate.";
const std::string kSize = "PEM CA certificate bundle exceeds 64 KiB.";

// The static is filled at the first call, and later calls in the process return the same text.
// Tests depend on that: they put ca_pem() into a bundle and afterwards look for the same bytes in
// the file that was written.
const std::string& ca_pem() {
  static std::string pem = cert_pem(make_cert("Bundle CA", nullptr, true));
  return pem;
}

// The host db.example is not contacted. Where a test does connect, connect_with takes the host as
// its own argument and the port and login from the service environment.
pt::ConnectionInput postgres(bool tls, std::optional<std::string> bundle) {
  pt::ConnectionInput in;
  in.host = "db.example";
  in.port = 5432;
  in.database = "app";
  in.user = "app";
  in.tls = tls;
  in.ca_certificate = std::move(bundle);
  return in;
}

pt::ConnectionInput supabase(std::optional<std::string> bundle) {
  auto in = postgres(true, std::move(bundle));
  in.managed_profile = ManagedProfile{ManagedProvider::kSupabase, EndpointMode::kDirect};
  return in;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An absent key and an empty value both come back as "", so a check that the result is not empty
// also proves that the parameter is present.
std::string param(const pt::PostgresTlsConnector& c, const std::string& key) {
  for (const auto& [k, v] : c.libpq_params()) {
    if (k == key) return v;
  }
  return "";
}

// Success becomes the text "ok", so one table column can hold either outcome and r.error() is not
// touched on a result that has no error.
std::string error_of(const tessary::Result<pt::PostgresTlsConnector>& r) {
  return r ? std::string("ok") : r.error();
}

}  // namespace

TEST(CaBundle, SizeCountAndFormOnBothBuilders) {
  // Newlines after the last block bring the bundle to the limit itself. With a PEM text of 500
  // bytes, for example, 65036 newlines are added and the total is 65536, which is 64 × 1024.
  std::string exact = ca_pem() + std::string(65536 - ca_pem().size(), '\n');
  // The one extra byte is white space, so the expected size error shows that the limit applies to
  // the text as given, before any trimming.
  std::string over = exact + " ";
  std::string key_block = tessary::testing::key_pem(make_cert("k", nullptr, false));
  // The builders differ in two rows: load_ca_bundle accepts text before the first block and
  // answers a bundle without any marker with the count sentence, while build_postgres_tls calls
  // both invalid. Copies of one certificate are counted singly, so 128 pass and 129 do not. For
  // 128 copies to fit in 65536 bytes, ca_pem() can be at most 512 bytes long.
  struct Case {
    std::string name;
    std::string bundle;
    std::string system_want;    // load_ca_bundle
    std::string supabase_want;  // build_postgres_tls
  } cases[] = {
      {"exactly 64 KiB", exact, "ok", "ok"},
      {"one byte over, trailing white space", over, kSize, kSize},
      {"128 certificates", repeat(ca_pem(), 128), "ok", "ok"},
      {"129 certificates", repeat(ca_pem(), 129), kCount, kCount},
      {"129th then garbage", repeat(ca_pem(), 129) + "junk", kCount, kCount},
      {"comment before the first block", "# my CA\n" + ca_pem(), "ok", kInvalid},
      {"blank lines between blocks", ca_pem() + "\n\n \t\n" + ca_pem(), "ok", "ok"},
      {"private key block", ca_pem() + key_block, kInvalid, kInvalid},
      {"no certificate marker at all", "not a certificate", kCount, kInvalid},
      {"unterminated block", "-----BEGIN CERTIFICATE-----\nMIIB", kInvalid, kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(pt::load_ca_bundle(postgres(true, c.bundle))), c.system_want) << c.name;
    // The bundle is checked with TLS off too, although it would not be used then. A bad bundle is
    // therefore reported before the user turns TLS on.
    EXPECT_EQ(error_of(pt::load_ca_bundle(postgres(false, c.bundle))), c.system_want)
        << c.name << " (tls off)";
    EXPECT_EQ(error_of(pt::build_postgres_tls(supabase(c.bundle))), c.supabase_want) << c.name;
  }
}

TEST(CaBundle, BlankBundleIsNoBundleAndTlsOffWritesNothing) {
  // Absent, empty and blank must behave alike. The last value ends in U+3000, the ideographic
  // space, so trimming ASCII white space alone would leave a character behind and the bundle would
  // be refused.
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" \n\u3000")}) {
    auto c = pt::load_ca_bundle(postgres(true, blank));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(param(*c, "sslmode"), "verify-full");
    EXPECT_TRUE(c->folder().empty());  // the system trust file is used as it is
    EXPECT_FALSE(param(*c, "sslrootcert").empty());
  }
  // A good bundle with TLS off is accepted but has no effect: no folder is made, and the connector
  // does not claim to be verified.
  auto off = pt::load_ca_bundle(postgres(false, ca_pem()));
  ASSERT_TRUE(off);
  EXPECT_EQ(param(*off, "sslmode"), "disable");
  EXPECT_TRUE(off->folder().empty());
  EXPECT_FALSE(off->verified());
}

TEST(SupabaseTls, RefusedWithoutVerifiedTlsOrWithAnIdentity) {
  // This input breaks two rules at once, TLS off and an identity present. The expected sentence is
  // the one about TLS, which fixes the order of the two checks.
  auto off = supabase(std::nullopt);
  off.tls = false;
  off.client_identity = pt::ClientIdentityInput{"/x.p12", ""};
  EXPECT_EQ(error_of(pt::build_postgres_tls(off)), "Supabase connections require verified TLS.");
  // TLS is on here, but there is no managed profile. build_postgres_tls refuses such an input with
  // the same sentence as TLS off.
  auto other = postgres(true, std::nullopt);
  EXPECT_EQ(error_of(pt::build_postgres_tls(other)), "Supabase connections require verified TLS.");
  auto with_identity = supabase(std::nullopt);
  with_identity.client_identity = pt::ClientIdentityInput{"/x.p12", ""};
  EXPECT_EQ(error_of(pt::build_postgres_tls(with_identity)),
            "Supabase connections do not support PKCS#12 client certificates.");
  auto ok = pt::postgres_tls_for(supabase(ca_pem()));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(param(*ok, "ssl_max_protocol_version"), "TLSv1.3");
}

TEST(ClientIdentity, FileAndPasswordRules) {
  TempDir dir;
  auto ca = make_cert("Client CA", nullptr, true);
  auto leaf = make_cert("client", &ca, false);
  write_file(dir / "good.p12", p12_bytes(leaf, "secret"));
  // The size 1048576 is 1024 × 1024, the largest file allowed. It must get past the size rule and
  // fail later with the loading sentence, while one byte more gets the size sentence.
  write_file(dir / "exact.bin", std::string(1048576, 'x'));
  write_file(dir / "big.bin", std::string(1048577, 'x'));
  ::mkfifo((dir / "fifo").c_str(), 0600);
  fs::create_directory(dir / "folder");
  // The link points to a regular file and is expected to load like its target, so the regular-file
  // rule applies to what the path leads to.
  fs::create_symlink(dir / "good.p12", dir / "link.p12");

  const std::string loaded = "Client certificate identity could not be loaded.";
  // The FIFO has no writer, and a plain blocking open for reading would wait for one. The loader
  // must refuse it without waiting, or this test would hang.
  const std::string regular = "Client certificate must be a regular file no larger than 1 MiB.";
  // The rows also fix the order of the checks. A password of 4097 bytes with a missing file gives
  // the password sentence, so the length is judged before the file. A password of 4096 bytes
  // passes that rule and then fails as a wrong password.
  struct Case {
    std::string path;
    std::string password;
    std::string want;
  } cases[] = {
      {(dir / "good.p12").string(), "secret", "ok"},
      {(dir / "link.p12").string(), "secret", "ok"},
      {(dir / "good.p12").string(), "wrong", loaded},
      {(dir / "good.p12").string(), "", loaded},
      {(dir / "exact.bin").string(), "", loaded},  // read in full, then not a PKCS#12 file
      {(dir / "big.bin").string(), "", regular},
      {(dir / "folder").string(), "", regular},
      {(dir / "fifo").string(), "", regular},
      {(dir / "missing.p12").string(), "", "Client certificate file could not be read."},
      {"", "", "Client certificate path is required when the option is enabled."},
      {"/a\x01", "", "Client certificate path is empty, too long, or contains unsupported characters."},
      {(dir / "missing.p12").string(), std::string(4097, 'p'),
       "Client certificate password exceeds 4096 bytes."},
      {(dir / "good.p12").string(), std::string(4096, 'p'), loaded},
  };
  for (const auto& c : cases) {
    auto r = pt::load_client_identity({c.path, c.password});
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.path;
    if (r) {
      EXPECT_NE(r->private_key_pem.find("PRIVATE KEY"), std::string::npos);
      EXPECT_NE(r->certificate_chain_pem.find("BEGIN CERTIFICATE"), std::string::npos);
    }
  }
  // The identity itself is good, with the right password, so TLS being off is the one reason left
  // for the refusal. A CA bundle is treated differently: with TLS off it is accepted and ignored.
  auto in = postgres(false, std::nullopt);
  in.client_identity = pt::ClientIdentityInput{(dir / "good.p12").string(), "secret"};
  EXPECT_EQ(error_of(pt::load_ca_bundle(in)), "A client TLS identity requires verified TLS.");
}

TEST(PrivateFiles, CreatedPrivateAndRemoved) {
  TempDir dir;
  auto ca = make_cert("Client CA", nullptr, true);
  write_file(dir / "id.p12", p12_bytes(make_cert("client", &ca, false), "pw"));
  // With a client identity the connector has a private folder of its own, which holds the roots as
  // well as the certificate and key. A bundle without an identity uses the shared roots file, and
  // folder() is then empty.
  auto in = postgres(true, ca_pem());
  in.client_identity = pt::ClientIdentityInput{(dir / "id.p12").string(), "pw"};
  // Declared outside the block, because the path is needed after the connector is destroyed, when
  // the folder must be gone.
  std::string folder;
  {
    auto c = pt::load_ca_bundle(in);
    ASSERT_TRUE(c) << c.error();
    folder = c->folder();
    ASSERT_FALSE(folder.empty());
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask 0777 drops the file type bits of st_mode and leaves the permissions. 0700 lets the
    // owner alone enter, and the files inside are 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* key : {"sslrootcert", "sslcert", "sslkey"}) {
      std::string path = param(*c, key);
      ASSERT_EQ(fs::path(path).parent_path(), fs::path(folder)) << key;
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << key;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
    }
    // The combined roots hold the system store and the private CA.
    std::string roots = tessary::testing::read_file(param(*c, "sslrootcert"));
    EXPECT_NE(roots.find(ca_pem()), std::string::npos);
    EXPECT_GT(roots.size(), ca_pem().size());
    // At the end of the block `moved` is destroyed first and the moved-from connector after it.
    // The folder must pass to the new owner, and the check behind the block expects it to be
    // removed by then.
    pt::PostgresTlsConnector moved = std::move(*c);
    EXPECT_EQ(moved.folder(), folder);
  }
  EXPECT_FALSE(fs::exists(folder));
}

// The combined trust file is made once per trust set and shared; a changed system trust file
// (replaced, as update-ca-certificates does) or another bundle makes a new one.
TEST(PrivateFiles, CombinedRootsSharedPerTrustSetAndRenewedWithTheSystemFile) {
  TempDir dir;
  fs::create_directory(dir / "runtime", dir.path());
  // The permissions are set explicitly to 0700, because a runtime folder open to others would test
  // a different path: the last part of this test shows that a folder with wide permissions is
  // passed over.
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  const std::string system_a = cert_pem(make_cert("System A", nullptr, true));
  const std::string system_b = cert_pem(make_cert("System B", nullptr, true));
  const std::string other_ca = cert_pem(make_cert("Other CA", nullptr, true));
  write_file(dir / "roots.pem", system_a);
  // The user's runtime folder and system trust file of this test alone.
  std::map<std::string, std::optional<std::string>> kept;
  // The values are copied into strings before setenv, since a pointer from getenv may not stay
  // valid after the environment changes. An unset variable is kept as nullopt, so that it is unset
  // again at the end and not left as an empty string.
  for (const char* var : {"SSL_CERT_FILE", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(var);
    kept[var] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("SSL_CERT_FILE", (dir / "roots.pem").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);

  // The order of the loads matters. The first three see System A, then the file is replaced, and
  // `renewed` sees System B with the same private CA as `first`.
  auto first = pt::load_ca_bundle(postgres(true, ca_pem()));
  auto second = pt::load_ca_bundle(postgres(true, ca_pem()));
  auto other = pt::load_ca_bundle(postgres(true, other_ca));
  write_file(dir / "roots.new", system_b);
  // The rename puts a new file in place in one step, so a reader finds either the old roots or the
  // new ones, not a half-written file.
  fs::rename(dir / "roots.new", dir / "roots.pem");
  auto renewed = pt::load_ca_bundle(postgres(true, ca_pem()));
  ASSERT_TRUE(first && second && other && renewed);

  const std::string path = param(*first, "sslrootcert");
  const fs::path folder = fs::path(path).parent_path();
  EXPECT_EQ(folder.parent_path(), dir / "runtime");
  EXPECT_EQ(param(*second, "sslrootcert"), path);
  EXPECT_TRUE(first->folder().empty());  // nothing of its own to remove
  // The content is compared exactly: the system roots come first and the private CA follows.
  // narrow_roots() names a second file that holds the private CA alone.
  EXPECT_EQ(tessary::testing::read_file(path), system_a + ca_pem());
  EXPECT_EQ(tessary::testing::read_file(first->narrow_roots()), ca_pem());
  EXPECT_EQ(tessary::testing::read_file(param(*other, "sslrootcert")), system_a + other_ca);
  EXPECT_EQ(tessary::testing::read_file(param(*renewed, "sslrootcert")), system_b + ca_pem());
  EXPECT_EQ(tessary::testing::read_file(path), system_a + ca_pem());  // never rewritten in place

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().extension(), ".crt") << entry.path();  // no temporary left behind
  }

  // A clean-up of temporary folders during a long session: the files are written again.
  fs::remove_all(folder);
  // The folder is gone although earlier connectors are still alive, so the load must not rely on
  // having made the file before.
  auto again = pt::load_ca_bundle(postgres(true, other_ca));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(tessary::testing::read_file(param(*again, "sslrootcert")), system_b + other_ca);
  EXPECT_EQ(tessary::testing::read_file(again->narrow_roots()), other_ca);

  // A folder of that name that is not the user's alone is never used.
  fs::remove_all(folder);
  fs::create_directory(folder);
  // Set separately because the umask can take bits away from a directory as it is created. The
  // result is 0777, which lets other users write in it.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  auto elsewhere = pt::load_ca_bundle(postgres(true, ca_pem()));
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_NE(fs::path(param(*elsewhere, "sslrootcert")).parent_path(), folder);
  EXPECT_EQ(tessary::testing::read_file(param(*elsewhere, "sslrootcert")), system_b + ca_pem());
  EXPECT_TRUE(fs::is_empty(folder));
  // The replacement folder was just shown to differ from `folder`, so it is removed by its own
  // path.
  fs::remove_all(fs::path(param(*elsewhere, "sslrootcert")).parent_path());

  for (const auto& [var, value] : kept) {
    if (value) {
      ::setenv(var.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(var.c_str());
    }
  }
}

namespace {

// The caller owns the connection and must call PQfinish on it, also when connecting failed: libpq
// returns an object that holds the error text.
PGconn* connect_with(const pt::PostgresTlsConnector& tls, const std::string& host) {
  std::vector<std::string> keys = {"host", "port", "user", "password", "dbname", "connect_timeout"};
  std::vector<std::string> values = {host, service_env("PG_PORT"), service_env("PG_USER"),
                                     service_env("PG_PASSWORD"), service_env("PG_DATABASE"), "10"};
  for (const auto& [k, v] : tls.libpq_params()) {
    keys.push_back(k);
    values.push_back(v);
  }
  // The pointers refer to the strings in `keys` and `values`, so they are taken once both vectors
  // are complete. A later push_back could move the strings and leave the pointers dangling.
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(values[i].c_str());
  }
  // libpq finds the end of the arrays by a null keyword, not by a count. The final 0 in the call
  // means that dbname is a plain name and is not expanded as a connection string.
  k.push_back(nullptr);
  v.push_back(nullptr);
  return PQconnectdbParams(k.data(), v.data(), 0);
}

}  // namespace

TEST(PostgresServer, VerifiedConnectionWithClientCertificateLeavesNoFiles) {
  auto test_ca = tessary::testing::load_pki(service_env("TEST_CA_CERT"), service_env("TEST_CA_KEY"));
  ASSERT_TRUE(test_ca.cert && test_ca.key);
  TempDir dir;
  // The leaf is signed by the test CA, and its name tessary-client is what the server reports back
  // further down.
  write_file(dir / "client.p12", p12_bytes(make_cert("tessary-client", &test_ca, false), "pw"));

  auto in = postgres(true, tessary::testing::read_file(service_env("TEST_CA_CERT")));
  in.host = service_env("PG_HOST");
  in.client_identity = pt::ClientIdentityInput{(dir / "client.p12").string(), "pw"};
  auto tls = pt::load_ca_bundle(in);
  ASSERT_TRUE(tls) << tls.error();
  // The path is copied first so that it can be checked after remove_files(). libpq has read the
  // files by the time the connection is up, so the open session goes on without them.
  std::string folder = tls->folder();
  PGconn* conn = connect_with(*tls, in.host);
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  tls->remove_files();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(PQsslInUse(conn), 1);
  // The row of pg_stat_ssl for this session gives the subject of the client certificate as the
  // server saw it. Without a certificate the field is NULL, PQgetvalue returns "", and the
  // comparison fails.
  PGresult* res = PQexec(conn, "SELECT client_dn FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  EXPECT_STREQ(PQgetvalue(res, 0, 0), "/CN=tessary-client");
  PQclear(res);
  PQfinish(conn);

  // Without the private CA the server's certificate is not trusted.
  auto system_only = pt::load_ca_bundle(postgres(true, std::nullopt));
  ASSERT_TRUE(system_only);
  // The host is the same as before and no bundle is given, so the trust file is what differs on
  // the server side of the check. The failed connection still has to be finished.
  conn = connect_with(*system_only, in.host);
  EXPECT_NE(PQstatus(conn), CONNECTION_OK);
  PQfinish(conn);
}
