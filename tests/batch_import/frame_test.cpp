// The engine-neutral frame of reviewed import batches in process, with a test engine registered in
// this binary: the review store (its limit, its lifetime on a fake clock, one use, discard), the
// identity of the live connection, the apply's race (cancel, the time limit on a sped-up clock,
// the running query it is), the outcome sentences, and the bounded read of the chosen file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "batch_import/batch_import.hpp"
#include "connections/registry.hpp"
#include "runtime/clock.hpp"
#include "runtime/uuid.hpp"
#include "sources/capabilities/import_batch.hpp"
#include "sources/connector.hpp"
#include "support/registrar_test_access.hpp"
#include "support/temp_dir.hpp"

using namespace tessary;
using namespace std::chrono_literals;
namespace tt = tessary::testing;
using Json = nlohmann::ordered_json;
using wire::Source;

namespace {

constexpr sources::ImportBatchWords kWords{
    .dialog_title = "Import test items",
    .filter_name = "Test items",
    .wrong_connection = "Choose a writable test connection.",
    .item = "item",
    .items = "items",
    .verify = "the items",
};

// Items are the file's lines; the write acknowledges them one by one and, when `block_at` is set,
// waits at that item until the apply gives the write up.
class LineBatch final : public sources::ImportBatch {
 public:
  std::vector<std::string> lines;
  std::uint64_t size() const override { return lines.size(); }
  std::vector<std::string> sample(std::size_t n) const override {
    return {lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(n, lines.size()))};
  }
};

struct TestEngine final : sources::ImportBatchEngine {
  std::string_view command_family() const override { return "test"; }
  const sources::ImportBatchWords& words() const override { return kWords; }
  Result<std::shared_ptr<const sources::ImportBatch>> parse(std::string_view bytes) const override {
    if (bytes.empty()) return fail("Empty test file.");
    auto b = std::make_shared<LineBatch>();
    std::size_t start = 0;
    while (start < bytes.size()) {
      const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
      b->lines.emplace_back(bytes.substr(start, end - start));
      start = end + 1;
    }
    return std::shared_ptr<const sources::ImportBatch>(b);
  }
  Result<void> write(const sources::ImportBatchWrite& w) const override {
    const auto& batch = static_cast<const LineBatch&>(w.batch);
    for (std::size_t i = 0; i < batch.lines.size(); ++i) {
      if (auto same = w.same_connection(); !same) return fail(same.error());
      if (block_at && i == *block_at) {
        {
          std::lock_guard lock(mu);
          blocked = true;
        }
        cv.notify_all();
        while (!w.interrupt->fired()) std::this_thread::sleep_for(1ms);
        return fail("Abandoned.");
      }
      if (batch.lines[i] == "refuse") return fail("Test write refused.");
      w.acknowledged.fetch_add(1);
    }
    return {};
  }
  std::optional<std::size_t> block_at;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable bool blocked = false;
  void wait_blocked() const {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return blocked; });
  }
};

class BatchFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    sources::Connector c;
    c.import_batch = engine_;
    sources::RegistrarTestAccess::register_connector(Source::kSqlite, std::move(c));  // the test engine's one line
    registry_ = connections::ConnectionRegistry::create(nullptr);
    connection_id_ = runtime::new_uuid_v4();
    reconnect();
    now_ = runtime::steady_now();
    store_ = std::make_shared<batch_import::ReviewStore>([this] { return now_; });
    file_ = dir_.path() / "items.json";
    std::ofstream(file_) << "a\nb\nc\nd";
  }
  void TearDown() override { runtime::test_clock::set_speed(1); }
  void reconnect(bool read_only = false, Source kind = Source::kSqlite) {
    wire::ConnectionInput in;
    in.source = kind;
    in.database = "/tmp/test.db";
    in.read_only = read_only;
    auto r = registry_->insert_live_connection(
        connection_id_, std::make_shared<const connections::LiveConnection>(connections::LiveConnection{in}));
    ASSERT_TRUE(r) << r.error();
  }
  Result<std::optional<std::string>> open(std::optional<std::filesystem::path> answer) {
    return batch_import::import_open(*registry_, *store_, "test", connection_id_, std::nullopt,
                                     [answer](const platform::FileDialog& d) {
                                       EXPECT_EQ(d.title, "Import test items");
                                       return answer;
                                     });
  }
  std::string token() {
    auto r = open(file_);
    EXPECT_TRUE(r && *r) << (r ? "cancelled" : r.error());
    return r && *r ? Json::parse(**r)["token"].get<std::string>() : "";
  }
  Result<std::string> apply(const std::string& token, std::string query = "") {
    if (query.empty()) query = runtime::new_uuid_v4();
    return batch_import::import_apply(registry_, *store_, token, query);
  }
  std::string partial(const std::string& reason, int inserted, int total) {
    return reason + " " + std::to_string(inserted) + " of " + std::to_string(total) +
           " inserts were acknowledged. Earlier inserts remain. The next item may also have been inserted; verify "
           "the items before retrying. No items were automatically retried.";
  }

  std::shared_ptr<TestEngine> engine_ = std::make_shared<TestEngine>();
  tt::TempDir dir_;
  std::filesystem::path file_;
  std::shared_ptr<connections::ConnectionRegistry> registry_;
  std::string connection_id_;
  runtime::SteadyTime now_;
  std::shared_ptr<batch_import::ReviewStore> store_;
};

TEST_F(BatchFrame, ReviewAndOutcomeRecords) {
  auto r = open(file_);
  ASSERT_TRUE(r && *r);
  Json summary = Json::parse(**r);
  EXPECT_EQ(summary["token"].get<std::string>().size(), 36u);
  summary.erase("token");
  EXPECT_EQ(summary.dump(), R"({"fileName":"items.json","documents":4,"bytes":7,"sample":["a","b","c"]})");
  auto applied = apply(Json::parse(**r)["token"]);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, R"({"inserted":4,"total":4,"complete":true,"message":"Inserted 4 items."})");

  // The engine's refusal stops the batch: the earlier writes are counted and said to remain.
  std::ofstream(file_) << "a\nrefuse\nc";
  applied = apply(token());
  ASSERT_TRUE(applied);
  EXPECT_EQ(Json::parse(*applied)["message"], partial("Test write refused.", 1, 3));
  EXPECT_EQ(Json::parse(*applied)["complete"], false);
}

TEST_F(BatchFrame, StoreHoldsEightReviewsForTenMinutesOnce) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.push_back(token());
  EXPECT_EQ(open(file_).error(), "Too many prepared imports. Close an import review and retry.");
  // A cancelled dialog stores nothing and is no failure.
  auto cancelled = open(std::nullopt);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);

  // Discarding twice succeeds; the slot is free again.
  EXPECT_TRUE(batch_import::import_discard(*store_, tokens[7]));
  EXPECT_TRUE(batch_import::import_discard(*store_, tokens[7]));
  EXPECT_EQ(apply(tokens[7]).error(), "Import review was already used or expired.");
  tokens[7] = token();

  // At 600 seconds a review is expired and used up; the next open purges the others.
  now_ += 599s;
  EXPECT_TRUE(apply(tokens[0]));
  now_ += 1s;
  EXPECT_EQ(apply(tokens[1]).error(), "Import review expired. Select the file again.");
  EXPECT_EQ(apply(tokens[1]).error(), "Import review was already used or expired.");
  for (int i = 0; i < 8; ++i) token();
  EXPECT_EQ(open(file_).error(), "Too many prepared imports. Close an import review and retry.");

  store_->reviews.poison();
  EXPECT_EQ(open(file_).error(), "Import storage unavailable.");
  EXPECT_EQ(apply(tokens[2]).error(), "Import storage unavailable.");
  EXPECT_EQ(batch_import::import_discard(*store_, tokens[2]).error(), "Import storage unavailable.");
}

TEST_F(BatchFrame, RefusesOtherConnectionsAndReplacedOnes) {
  reconnect(true);
  EXPECT_EQ(open(file_).error(), "Choose a writable test connection.");
  reconnect(false, Source::kDuckdb);
  EXPECT_EQ(open(file_).error(), "Choose a writable test connection.");
  reconnect();
  EXPECT_EQ(batch_import::import_open(*registry_, *store_, "test", runtime::new_uuid_v4(), std::nullopt,
                                      [](const platform::FileDialog&) { return std::optional<std::filesystem::path>(); })
                .error(),
            "Connect a database before saving it.");

  // Replaced while the dialog was open.
  auto r = batch_import::import_open(*registry_, *store_, "test", connection_id_, std::nullopt,
                                     [this](const platform::FileDialog&) {
                                       reconnect();
                                       return std::optional(file_);
                                     });
  EXPECT_EQ(r.error(), "Connection changed while selecting the file.");

  // Replaced (equal settings, another object) between review and apply; then read-only.
  std::string t = token();
  reconnect();
  EXPECT_EQ(apply(t).error(), "Connection changed. Select the file again.");
  t = token();
  reconnect(true);
  EXPECT_EQ(apply(t).error(),
            "This connection is read-only. Turn off Read-only in its connection settings before making changes.");
}

TEST_F(BatchFrame, ApplyIsARunningQueryThatCancelsAndTimesOut) {
  engine_->block_at = 2;
  std::string t = token();
  const std::string query = runtime::new_uuid_v4();
  std::optional<Result<std::string>> out;
  std::thread applying([&] { out = apply(t, query); });
  engine_->wait_blocked();
  // While it runs, the query is registered: its id cannot be taken, and the cancel finds it.
  EXPECT_EQ(registry_->begin_tracked_query(connection_id_, query).error(),
            "Query concurrency limit reached or duplicate query ID.");
  auto cancelled = registry_->cancel_tracked_query(query);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  applying.join();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, Json({{"inserted", 2}, {"total", 4}, {"complete", false},
                         {"message", partial("Import cancelled.", 2, 4)}})
                       .dump());
  EXPECT_FALSE(*registry_->cancel_tracked_query(query));

  // The 120 seconds, on a clock a thousand times faster.
  engine_->blocked = false;
  t = token();
  runtime::test_clock::set_speed(1000);
  auto timed = apply(t);
  runtime::test_clock::set_speed(1);
  ASSERT_TRUE(timed);
  EXPECT_EQ(Json::parse(*timed)["message"], partial("Import timed out.", 2, 4));
}

TEST_F(BatchFrame, ReadsTheChosenFileBoundedAndOnlyRegularFiles) {
  const auto big = dir_.path() / "big.json";
  std::ofstream(big) << std::string(5 << 20, 'x');
  auto bytes = batch_import::read_chosen_file(big, 4194305);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 4194305u);

  std::filesystem::create_symlink(file_, dir_.path() / "link.json");
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_.path() / "folder.json");
  for (const char* name : {"link.json", "fifo.json", "folder.json"}) {
    EXPECT_EQ(batch_import::read_chosen_file(dir_.path() / name, 10).error(), "Choose a regular JSON file.") << name;
  }
  EXPECT_EQ(batch_import::read_chosen_file(dir_.path() / "none.json", 10).error(), "Could not open the selected file.");
  auto refused = open(std::filesystem::path("items.json"));
  EXPECT_EQ(refused.error(), "Choose a local JSON file.");
  std::ofstream(file_, std::ios::trunc).flush();
  EXPECT_EQ(open(file_).error(), "Empty test file.");
}

}  // namespace
