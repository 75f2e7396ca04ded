#include "batch_import/batch_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "connections/registry.hpp"
#include "platform/assets.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/race.hpp"
#include "runtime/uuid.hpp"
#include "sources/capabilities/import_batch.hpp"
#include "sources/capabilities/import_target.hpp"
#include "sources/connector.hpp"
#include "wire/value.hpp"

namespace tessary::batch_import {

namespace {

constexpr std::string_view kStorageUnavailable = "Import storage unavailable.";
constexpr std::string_view kTooManyReviews = "Too many prepared imports. Close an import review and retry.";
constexpr std::string_view kReviewUsed = "Import review was already used or expired.";
constexpr std::string_view kReviewExpired = "Import review expired. Select the file again.";
constexpr std::string_view kChangedSinceReview = "Connection changed. Select the file again.";
constexpr std::string_view kChangedWhileSelecting = "Connection changed while selecting the file.";
constexpr std::string_view kChanged = "Connection changed.";
constexpr std::string_view kSelectionInterrupted = "File selection was interrupted.";
constexpr std::string_view kNotLocal = "Choose a local JSON file.";
constexpr std::string_view kCannotOpen = "Could not open the selected file.";
constexpr std::string_view kCannotInspect = "Could not inspect file.";
constexpr std::string_view kNotRegular = "Choose a regular JSON file.";
constexpr std::string_view kCannotRead = "Could not read the selected file.";
constexpr std::string_view kCancelled = "Import cancelled.";
constexpr std::string_view kTimedOut = "Import timed out.";
constexpr std::string_view kInterrupted = "Import task interrupted.";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<const sources::ImportBatchEngine> engine_of_family(std::string_view family) {
  for (const wire::Source kind : wire::every_source()) {
    auto c = sources::connector_for(kind);
    if (c->import_batch && c->import_batch->command_family() == family) return c->import_batch;
  }
  return nullptr;
}

bool expired(const ReviewStore& store, const Review& r) { return store.now() - r.created >= kReviewLifetime; }

struct Chosen {
  std::string file_name;
  std::uint64_t bytes = 0;
  std::shared_ptr<const sources::ImportBatch> batch;
};

// The blocking step of the open command: dialog, file, parse.
Result<std::optional<Chosen>> pick_import_file(const sources::ImportBatchEngine& engine,
                                               const FileDialogFunction& dialog) {
  const auto& words = engine.words();
  platform::FileDialog d;
  d.title = std::string(words.dialog_title);
  d.filters.push_back({std::string(words.filter_name), {"json"}});
  std::optional<std::filesystem::path> path = dialog(d);
  if (!path) return std::optional<Chosen>();
  if (path->empty() || !path->is_absolute()) return fail(std::string(kNotLocal));
  auto bytes = read_chosen_file(*path, sources::kImportBatchMaxBytes + 1);
  if (!bytes) return fail(std::move(bytes.error()));
  auto batch = engine.parse(*bytes);
  if (!batch) return fail(std::move(batch.error()));
  Chosen out;
  out.file_name = platform::utf8_lossy(path->filename().string());
  out.bytes = bytes->size();
  out.batch = std::move(*batch);
  return std::optional<Chosen>(std::move(out));
}

// The review's answer (the summary of a document or key import): token, file name, the collection
// when the engine takes one, the count, the bytes read and the sample.
std::string write_import_summary(const std::string& token, const Chosen& chosen,
                                 const std::optional<std::string>& collection) {
  wire::Value v = wire::Value::object();
  v.add("token", wire::Value::string(token));
  v.add("fileName", wire::Value::string(chosen.file_name));
  if (collection) v.add("collection", wire::Value::string(*collection));
  v.add("documents", wire::Value::number(chosen.batch->size()));
  v.add("bytes", wire::Value::number(chosen.bytes));
  wire::Value sample = wire::Value::array();
  for (auto& line : chosen.batch->sample(kSampleItems)) sample.push_back(wire::Value::string(std::move(line)));
  v.add("sample", std::move(sample));
  return wire::to_json(v);
}

// The apply's answer once the write was reached.
struct ImportBatchResult {
  std::uint64_t inserted = 0;
  std::uint64_t total = 0;
  bool complete = false;
  std::string message;
};

std::string write_import_batch_result(const ImportBatchResult& r) {
  wire::Value v = wire::Value::object();
  v.add("inserted", wire::Value::number(r.inserted));
  v.add("total", wire::Value::number(r.total));
  v.add("complete", wire::Value::boolean(r.complete));
  v.add("message", wire::Value::string(r.message));
  return wire::to_json(v);
}

std::string partial_message(const sources::ImportBatchWords& w, std::string_view reason, std::uint64_t inserted,
                            std::uint64_t total) {
  std::string out(reason);
  out += ' ';
  out += std::to_string(inserted) + " of " + std::to_string(total) + " inserts were acknowledged. ";
  out += "Earlier inserts remain. The next " + std::string(w.item) + " may also have been inserted; verify " +
         std::string(w.verify) + " before retrying. No " + std::string(w.items) + " were automatically retried.";
  return out;
}

}  // namespace

Result<std::string> read_chosen_file(const std::filesystem::path& path, std::uint64_t limit) {
  // Opened without following a link and without blocking, then judged by the open file itself,
  // so that a link, a FIFO or a folder is refused at once and no name swap slips one in.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return fail(std::string(errno == ELOOP ? kNotRegular : kCannotOpen));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(std::string(kCannotInspect));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegular));
  std::string out;
  const std::uint64_t expect = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit);
  out.reserve(static_cast<std::size_t>(expect));
  char chunk[65536];
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - out.size()));
    const ssize_t n = ::read(f.fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kCannotRead));
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::optional<std::string>> import_open(connections::ConnectionRegistry& registry, ReviewStore& store,
                                               std::string_view family, std::string_view connection_id,
                                               std::optional<std::string_view> collection,
                                               const FileDialogFunction& dialog) {
  auto engine = engine_of_family(family);
  if (!engine) return fail("This command is not available yet.");
  // Only an engine that takes a collection sees one; the text is kept as sent.
  std::optional<std::string> target;
  if (engine->takes_collection()) {
    target = std::string(collection ? *collection : std::string_view());
    if (auto c = engine->check_collection(*target); !c) return fail(std::move(c.error()));
  }
  auto live = registry.get_live_connection(connection_id);
  if (!live) return fail(std::move(live.error()));
  const auto& input = (*live)->input;
  if (sources::connector_for(input.source)->import_batch != engine || input.read_only) {
    return fail(std::string(engine->words().wrong_connection));
  }

  auto picked = runtime::race([engine, dialog]() { return pick_import_file(*engine, dialog); }, nullptr,
                              runtime::SteadyTime::max());
  if (picked.threw || !picked.value) return fail(std::string(kSelectionInterrupted));
  if (!*picked.value) return fail(std::move(picked.value->error()));
  if (!**picked.value) return std::optional<std::string>();
  Chosen chosen = std::move(***picked.value);

  auto again = registry.get_live_connection(connection_id);
  if (!again) return fail(std::move(again.error()));
  if (again->get() != live->get()) return fail(std::string(kChangedWhileSelecting));

  auto review = std::make_shared<Review>();
  review->connection_id = std::string(connection_id);
  if (target) review->collection = *target;
  review->batch = chosen.batch;
  review->connection = *live;
  review->engine = engine;
  const std::string token = runtime::new_uuid_v4();
  std::string summary = write_import_summary(token, chosen, target);
  {
    auto map = store.reviews.lock();
    if (!map) return fail(std::string(kStorageUnavailable));
    const auto now = store.now();
    std::erase_if(**map, [&](const auto& entry) { return now - entry.second->created >= kReviewLifetime; });
    if ((*map)->size() >= kMaxReviews) return fail(std::string(kTooManyReviews));
    review->created = now;
    (*map)->emplace(token, std::move(review));
  }
  return std::optional<std::string>(std::move(summary));
}

Result<std::string> import_apply(const std::shared_ptr<connections::ConnectionRegistry>& registry,
                                 ReviewStore& store, std::string_view token, std::string_view query_id) {
  std::shared_ptr<const Review> review;
  {
    auto map = store.reviews.lock();
    if (!map) return fail(std::string(kStorageUnavailable));
    auto it = (*map)->find(token);
    if (it == (*map)->end()) return fail(std::string(kReviewUsed));
    review = std::move(it->second);
    (*map)->erase(it);
  }
  if (expired(store, *review)) return fail(std::string(kReviewExpired));
  auto tracked = registry->begin_tracked_query(review->connection_id, query_id);
  if (!tracked) return fail(std::move(tracked.error()));
  if (tracked->connection->input.read_only) return fail(std::string(sources::kImportReadOnlyConnection));
  if (tracked->connection.get() != review->connection.get()) return fail(std::string(kChangedSinceReview));

  const auto& words = review->engine->words();
  const std::uint64_t total = review->batch->size();
  auto acknowledged = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::string> reason;
  if (connections::ConnectionRegistry::is_cancel_requested(tracked->watcher)) {
    reason = std::string(kCancelled);
  } else {
    auto interrupt = std::make_shared<runtime::Interrupt>();
    const auto deadline = runtime::deadline_after(kApplyTimeLimit);
    auto step = [review, registry, acknowledged, interrupt, deadline]() -> Result<void> {
      sources::ImportBatchWrite write{
          .connection = review->connection->input,
          .collection = review->collection,
          .batch = *review->batch,
          .same_connection = [&]() -> Result<void> {
            auto now = registry->get_live_connection(review->connection_id);
            if (!now) return fail(std::move(now.error()));
            if (now->get() != review->connection.get()) return fail(std::string(kChanged));
            return {};
          },
          .acknowledged = *acknowledged,
          .interrupt = interrupt,
          .deadline = deadline,
      };
      return review->engine->write(write);
    };
    auto outcome = runtime::race(std::move(step), &tracked->watcher, deadline, [interrupt] { interrupt->fire(); });
    switch (outcome.end) {
      case runtime::RaceEnd::kCancelled: reason = std::string(kCancelled); break;
      case runtime::RaceEnd::kTimedOut: reason = std::string(kTimedOut); break;
      case runtime::RaceEnd::kFinished:
        if (outcome.threw || !outcome.value) reason = std::string(kInterrupted);
        else if (!*outcome.value) reason = std::move(outcome.value->error());
        break;
    }
  }
  const std::uint64_t inserted = acknowledged->load();
  if (!reason) {
    return write_import_batch_result(
        {inserted, total, true, "Inserted " + std::to_string(inserted) + " " + std::string(words.items) + "."});
  }
  return write_import_batch_result({inserted, total, false, partial_message(words, *reason, inserted, total)});
}

Result<void> import_discard(ReviewStore& store, std::string_view token) {
  auto map = store.reviews.lock();
  if (!map) return fail(std::string(kStorageUnavailable));
  if (auto it = (*map)->find(token); it != (*map)->end()) (*map)->erase(it);
  return {};
}

}  // namespace tessary::batch_import
