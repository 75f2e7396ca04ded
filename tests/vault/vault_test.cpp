#include "vault/vault.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <cstdlib>

#include "runtime/uuid.hpp"
#include "support/services.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_dir.hpp"

namespace vt = tessary::vault;
using tessary::testing::TempDir;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A native store in memory, with switches to make it fail.
struct FakeNative : tessary::vault::CredentialVault {
  std::map<std::string, std::string> items;
  bool fail_writes = false;
  int reads = 0;
  tessary::Result<void> write_secret(std::string_view id, std::string_view s) override {
    if (fail_writes) return tessary::fail("native write failed");
    items[std::string(id)] = std::string(s);
    return {};
  }
  tessary::Result<std::string> read_secret(std::string_view id) override {
    ++reads;
    auto it = items.find(std::string(id));
    if (it == items.end()) return tessary::fail("native missing");
    return it->second;
  }
  tessary::Result<void> delete_secret(std::string_view id) override {
    items.erase(std::string(id));
    return {};
  }
  vt::CredentialStorageStatus storage_status() override {
    return {"keychain", "Secret Service", true, "Native.", 0};
  }
};

// The test Secret Service: its bus is set before libsecret first connects.
std::string os_service_name() {
  static const std::string name = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS",
             tessary::testing::service_env("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    return "app.tessary.desktop.test-" + tessary::runtime::new_uuid_v4() + ".postgres";
  }();
  return name;
}

vt::OsVault os_vault() { return vt::OsVault(os_service_name(), "session"); }

}  // namespace

TEST(FileVault, StoresUnderTheHexNameWithOwnerOnlyModes) {
  TempDir dir;
  auto folder = dir / "home/.tessary/credentials";
  vt::FileVault v(folder);
  ASSERT_TRUE(v.write_secret("ai:1", "sk-secret"));
  EXPECT_EQ(tessary::testing::read_file(folder / "61693a31"), "sk-secret");
  EXPECT_EQ(mode_of(folder / "61693a31"), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir / "home/.tessary"), 0700u);
  // A rewrite replaces the file and leaves no temporary file behind.
  ASSERT_TRUE(v.write_secret("ai:1", "  two\n"));
  EXPECT_EQ(*v.read_secret("ai:1"), "  two\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  ASSERT_TRUE(v.delete_secret("ai:1"));
  EXPECT_TRUE(v.delete_secret("ai:1"));  // absent counts as deleted
  EXPECT_EQ(v.read_secret("ai:1").error(),
            "Saved password is unavailable in ~/.tessary. Enter the password once and save this "
            "connection again.");
}

TEST(FileVault, RefusesIdentifiersOutsideItsRule) {
  TempDir dir;
  vt::FileVault v(dir / "c");
  for (std::string id : {std::string("a.b"), std::string(), std::string(201, 'a'), std::string(128, 'a'),
                         std::string("a b"), std::string("../x")}) {
    EXPECT_EQ(v.write_secret(id, "x").error(), "Invalid credential identifier.") << id;
    EXPECT_EQ(v.read_secret(id).error(), "Invalid credential identifier.") << id;
    EXPECT_EQ(v.delete_secret(id).error(), "Invalid credential identifier.") << id;
  }
  // 127 characters make the longest hexadecimal name a Linux file name can hold: every operation
  // works on it, deleting it when nothing is stored included.
  const std::string longest(127, 'a');
  EXPECT_TRUE(v.delete_secret(longest));
  ASSERT_TRUE(v.write_secret(longest, "x"));
  EXPECT_EQ(*v.read_secret(longest), "x");
  EXPECT_TRUE(v.delete_secret(longest));
}

TEST(FileVault, UnreadableContentAndBrokenFolder) {
  TempDir dir;
  vt::FileVault v(dir / "c");
  std::filesystem::create_directories(dir / "c");
  tessary::testing::write_file(dir / "c" / vt::credential_file_name("bad"), "\xff\xfe");
  EXPECT_EQ(v.read_secret("bad").error(),
            "Saved password is unavailable in ~/.tessary. Enter the password once and save this "
            "connection again.");
  tessary::testing::write_file(dir / "blocker", "x");
  vt::FileVault blocked(dir / "blocker" / "c");
  EXPECT_EQ(blocked.write_secret("a", "x").error(), "Could not create ~/.tessary credential storage.");
}

TEST(FileVault, OversizedFifoAndLinkedEntriesAreRefusedWithoutBlocking) {
  TempDir dir;
  vt::FileVault v(dir / "c");
  ASSERT_TRUE(v.write_secret("ok", std::string(65536, 'k')));
  EXPECT_EQ(v.read_secret("ok")->size(), 65536u);
  EXPECT_EQ(v.write_secret("ok", std::string(65537, 'k')).error(),
            "Could not save local credentials. Check ~/.tessary permissions.");
  const std::string unavailable =
      "Saved password is unavailable in ~/.tessary. Enter the password once and save this "
      "connection again.";
  // 200 MB in an entry's place is refused without being read into memory.
  {
    std::ofstream big(dir / "c" / vt::credential_file_name("big"), std::ios::binary);
    std::string chunk(1 << 20, 'b');
    for (int i = 0; i < 200; ++i) big << chunk;
  }
  ASSERT_TRUE(tessary::testing::reset_peak_memory());
  const int64_t rss = tessary::testing::status_kib("VmRSS:");
  EXPECT_EQ(v.read_secret("big").error(), unavailable);
  EXPECT_LT(tessary::testing::peak_mib_since(rss), 16);
  // A FIFO would block every vault operation behind the lock; a link is not an entry.
  ASSERT_EQ(::mkfifo((dir / "c" / vt::credential_file_name("fifo")).c_str(), 0600), 0);
  EXPECT_EQ(v.read_secret("fifo").error(), unavailable);
  std::filesystem::create_symlink(dir / "c" / vt::credential_file_name("ok"),
                                  dir / "c" / vt::credential_file_name("link"));
  EXPECT_EQ(v.read_secret("link").error(), unavailable);
}

TEST(FileVault, AbandonedTemporaryFilesAreRemovedAtStartUp) {
  TempDir dir;
  const auto folder = dir / "c";
  std::filesystem::create_directories(folder);
  tessary::testing::write_file(folder / ".0b2f.tmp", "secret-left-by-a-killed-write");
  tessary::testing::write_file(folder / ".keep", "not ours");
  // A live writer's temporary file: its lock is held.
  tessary::testing::write_file(folder / ".live.tmp", "being written");
  int live = ::open((folder / ".live.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  ASSERT_TRUE(vt::FileVault(folder).write_secret("a", "x"));

  auto vault = vt::build_credential_vault(true, folder, "tessary-test");
  EXPECT_FALSE(std::filesystem::exists(folder / ".0b2f.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder / ".live.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder / ".keep"));
  EXPECT_EQ(vault->read_secret("a").value(), "x");
  ::close(live);
}

TEST(FileVault, StatusCountsItsOwnFiles) {
  TempDir dir;
  vt::FileVault v(dir / "c");
  EXPECT_EQ(v.storage_status().legacy_file_count, 0u);  // folder missing
  ASSERT_TRUE(v.write_secret("one", "1"));
  auto s = v.storage_status();
  EXPECT_EQ(s.backend, "file");
  EXPECT_EQ(s.label, "Local file (~/.tessary/credentials)");
  EXPECT_FALSE(s.encrypted_at_rest);
  EXPECT_EQ(s.legacy_file_count, 1u);
}

TEST(LegacyFiles, StatusCountsRegularFilesOnly) {
  TempDir dir;
  auto folder = dir / "c";
  auto files = std::make_shared<vt::FileVault>(folder);
  vt::OsVaultWithLegacyFiles v(std::make_shared<FakeNative>(), files);
  EXPECT_EQ(v.storage_status().detail, "Native.");
  ASSERT_TRUE(files->write_secret("a", "1"));
  EXPECT_EQ(v.storage_status().detail,
            "Native. 1 legacy local credential in ~/.tessary/credentials will migrate "
            "automatically when next accessed.");
  ASSERT_TRUE(files->write_secret("b", "2"));
  ASSERT_TRUE(files->write_secret("c", "3"));
  tessary::testing::write_file(folder / ".leftover.tmp", "x");
  std::filesystem::create_directory(folder / "sub");
  std::filesystem::create_symlink(folder / "61", folder / "link");
  auto s = v.storage_status();
  EXPECT_EQ(s.legacy_file_count, 3u);
  EXPECT_EQ(s.detail,
            "Native. 3 legacy local credentials in ~/.tessary/credentials will migrate "
            "automatically when next accessed.");
}

TEST(LegacyFiles, NativeEntryWinsAndWritesOrDeletesRemoveTheFile) {
  TempDir dir;
  auto files = std::make_shared<vt::FileVault>(dir / "c");
  auto native = std::make_shared<FakeNative>();
  vt::OsVaultWithLegacyFiles v(native, files);
  native->items["id"] = "native";
  ASSERT_TRUE(files->write_secret("id", "file"));
  EXPECT_EQ(*v.read_secret("id"), "native");
  EXPECT_TRUE(files->read_secret("id"));  // left alone
  ASSERT_TRUE(v.write_secret("id", "new"));
  EXPECT_FALSE(files->read_secret("id"));
  // A failed migration still answers with the file and keeps it for the next try.
  ASSERT_TRUE(files->write_secret("old", "legacy"));
  native->fail_writes = true;
  EXPECT_EQ(*v.read_secret("old"), "legacy");
  EXPECT_TRUE(files->read_secret("old"));
  // Neither side holding it: the native store's sentence.
  EXPECT_EQ(v.read_secret("none").error(), "native missing");
  ASSERT_TRUE(v.delete_secret("old"));
  EXPECT_FALSE(files->read_secret("old"));
}

TEST(SessionCache, ReadsOnceAndForgetsOnWriteOrDelete) {
  auto native = std::make_shared<FakeNative>();
  vt::SessionCredentialCache cache(native);
  native->items["k"] = "v1";
  EXPECT_EQ(*cache.read_secret("k"), "v1");
  EXPECT_EQ(*cache.read_secret("k"), "v1");
  EXPECT_EQ(native->reads, 1);
  ASSERT_TRUE(cache.write_secret("k", "v2"));
  EXPECT_EQ(*cache.read_secret("k"), "v2");
  EXPECT_EQ(native->reads, 2);
  ASSERT_TRUE(cache.delete_secret("k"));
  EXPECT_EQ(cache.read_secret("k").error(), "native missing");
}

TEST(OsVault, RoundTripsThroughTheSecretService) {
  auto v = os_vault();
  std::string id = "ai:" + tessary::runtime::new_uuid_v4();
  EXPECT_EQ(v.read_secret(id).error(),
            "The saved password is missing. Edit this connection and enter its password to "
            "restore it.");
  EXPECT_TRUE(v.delete_secret(id));  // absent counts as deleted
  ASSERT_TRUE(v.write_secret(id, "pässwörd 🔑")) << "Secret Service";
  EXPECT_EQ(*v.read_secret(id), "pässwörd 🔑");
  ASSERT_TRUE(v.write_secret(id, "second"));
  EXPECT_EQ(*v.read_secret(id), "second");
  ASSERT_TRUE(v.delete_secret(id));
  EXPECT_FALSE(v.read_secret(id));
  // Identifiers the file rule refuses go to the native store unchanged.
  ASSERT_TRUE(v.write_secret("a.b c", "x"));
  EXPECT_EQ(*v.read_secret("a.b c"), "x");
  EXPECT_TRUE(v.delete_secret("a.b c"));
  EXPECT_EQ(v.storage_status().label, "Secret Service");
}

TEST(OsVault, SecretLimitIs1280Utf16Units) {
  auto v = os_vault();
  std::string id = tessary::runtime::new_uuid_v4();
  EXPECT_TRUE(v.write_secret(id, std::string(1280, 'a')));
  EXPECT_EQ(v.write_secret(id, std::string(1281, 'a')).error(),
            "Credential vault could not save the password. The connection was not saved; "
            "session-only access remains available.");
  std::string emoji;
  for (int i = 0; i < 641; ++i) emoji += "🔑";  // two units each
  EXPECT_FALSE(v.write_secret(id, emoji));
  EXPECT_TRUE(v.delete_secret(id));
}

TEST(OsVault, LegacyOnlySecretMovesIntoTheSecretService) {
  TempDir dir;
  auto files = std::make_shared<vt::FileVault>(dir / "c");
  auto native = std::make_shared<vt::OsVault>(os_vault());
  vt::SessionCredentialCache vault(std::make_shared<vt::OsVaultWithLegacyFiles>(native, files));
  std::string id = tessary::runtime::new_uuid_v4();
  ASSERT_TRUE(files->write_secret(id, "from-file"));
  EXPECT_EQ(vault.storage_status().legacy_file_count, 1u);
  EXPECT_EQ(*vault.read_secret(id), "from-file");
  EXPECT_FALSE(std::filesystem::exists(dir / "c" / vt::credential_file_name(id)));
  EXPECT_EQ(*native->read_secret(id), "from-file");
  EXPECT_EQ(vault.storage_status().legacy_file_count, 0u);
  // The next read is the session map's: it answers even after the native entry is gone.
  ASSERT_TRUE(native->delete_secret(id));
  EXPECT_EQ(*vault.read_secret(id), "from-file");
}

TEST(BuildVault, ChoosesTheBackendAndCreatesNothing) {
  TempDir dir;
  auto file = vt::build_credential_vault(true, dir / "c", "svc.postgres");
  EXPECT_EQ(file->storage_status().backend, "file");
  auto os = vt::build_credential_vault(false, dir / "c", "svc.postgres");
  EXPECT_EQ(os->storage_status().backend, "keychain");
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
}
