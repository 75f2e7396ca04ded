/*
 * Records imported data files as saved connections, and looks up by path whether a file is a known
 * snapshot and what metadata it has. Paths pass through the same canonical text on writing and on
 * lookup, so that text is the key that joins the two. A save checks its input, builds or updates
 * the connection record, then writes the connection row and its snapshot row in one transaction.
 * The source kind given to such connections comes from a process-wide reader, which has to be set
 * before a save can succeed.
 */
#include <array>
#include <limits>
#include <mutex>

#include "wire/connection.hpp"
#include "wire/source.hpp"
#include "workspace/workspace.hpp"

namespace tessary::workspace {

namespace {

std::string storage_unavailable() { return std::string(kStorageUnavailable); }

// Replaces every malformed UTF-8 sequence by U+FFFD, one per maximal invalid prefix.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte, 0xc0 and
    // 0xc1, or 0xf5 and above.
    size_t len = b < 0x80 ? 1 : (b >= 0xc2 && b <= 0xdf) ? 2 : (b >= 0xe0 && b <= 0xef) ? 3
               : (b >= 0xf0 && b <= 0xf4)                 ? 4
                                                          : 0;
    // A sequence cut off by the end of the input fails here, so the loop below does not index past
    // the string.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xbf;
      // Four lead bytes narrow the range of the second byte: 0xe0 and 0xf0 to refuse overlong
      // forms, 0xed to refuse surrogates, 0xf4 to stay within U+10FFFF.
      if (k == 1) {
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
      }
      ok = c >= lo && c <= hi;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      // Skip the lead byte and the valid continuation bytes that followed it.
      size_t k = 1;
      while (len > 1 && k < len && i + k < s.size() &&
             (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80)
        ++k;
      // For e2 82 41 the scan stops at k = 2, so one U+FFFD replaces two bytes and the 41 is read
      // afresh as a letter.
      i += (len > 1 && k < len) ? k : 1;
    }
  }
  return out;
}

constexpr std::string_view kNameRule = "Give the saved connection a name of 1–100 characters.";
constexpr std::string_view kUnsupportedFormat = "Unsupported file format.";
constexpr std::string_view kNotFound = "Saved connection not found.";
constexpr std::string_view kInvalidConnection = "Saved connection metadata is invalid.";
constexpr std::string_view kNotImported = "Only imported file connections can be refreshed.";
constexpr std::string_view kVersionMoved =
    "This file connection changed while refresh was running; refresh it again.";
constexpr std::string_view kConnectionLimit =
    "Saved connection limit reached (100). Forget an unused connection first.";
constexpr std::string_view kSnapshotNotSaved =
    "Snapshot metadata could not be saved; the new snapshot was not activated.";
constexpr std::string_view kInvalidMetadata =
    "File snapshot metadata is invalid; data was preserved.";

std::unexpected<std::string> error(std::string_view s) { return fail(std::string(s)); }

// The smaller operations run on the connection the caller already holds.
Result<int64_t> count_saved_connections(sqlite::Database& db) {
  auto st = db.prepare("SELECT count(*) FROM connections");
  if (!st) return fail(storage_unavailable());
  auto row = st->step();
  // count(*) yields a row even for an empty table, so a missing row is treated as a storage
  // failure and not as zero.
  if (!row || !*row) return fail(storage_unavailable());
  return st->column_int64(0);
}

bool deactivate_file_snapshots(sqlite::Database& db, std::string_view saved_id) {
  // Rows are kept and lose only their active mark, so lookups by path still find earlier
  // snapshots. Matching no row is not an error in SQL.
  auto st = db.prepare("UPDATE file_snapshots SET active=0 WHERE saved_id=?1");
  return st && st->bind(1, saved_id) && st->run();
}

// The mutex guards the reader against being replaced while another thread copies it.
struct SnapshotKindReader {
  std::mutex mutex;
  std::function<std::optional<wire::Source>()> reader;
};

SnapshotKindReader& snapshot_kind_reader() {
  // Created on first use and deliberately not destroyed, so it stays valid for code that runs
  // during static destruction.
  static auto* r = new SnapshotKindReader;
  return *r;
}

// Copies the reader under the lock and calls it after the lock is released. A slow reader then
// blocks nobody, and one that calls the setter does not deadlock. With no reader set the result is
// empty, which the save reports as an unsupported format.
std::optional<wire::Source> file_snapshot_kind() {
  std::function<std::optional<wire::Source>()> reader;
  {
    SnapshotKindReader& r = snapshot_kind_reader();
    std::lock_guard lock(r.mutex);
    reader = r.reader;
  }
  return reader ? reader() : std::nullopt;
}

}  // namespace

// Takes effect for later lookups; a thread that has already copied the previous reader may still
// call it after this returns. An empty function puts back the state with no reader.
void set_file_snapshot_kind_reader(std::function<std::optional<wire::Source>()> reader) {
  SnapshotKindReader& r = snapshot_kind_reader();
  std::lock_guard lock(r.mutex);
  r.reader = std::move(reader);
}

Result<std::string> snapshot_path_text(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolves symbolic links and relative parts, so different spellings of one file give one text.
  // The file has to exist: for a deleted snapshot this fails before the database is asked.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(std::string(kSnapshotPathUnavailable));
  return lossy_utf8(canonical.native());
}

Result<bool> is_file_snapshot_path(WorkspaceStore& store, const std::filesystem::path& path) {
  auto text = snapshot_path_text(path);
  if (!text) return std::unexpected(text.error());
  return with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Result<bool> {
    // The active mark is not looked at, so a snapshot replaced by a refresh still counts. EXISTS
    // returns one row with 0 or 1, hence a missing row is a failure.
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM file_snapshots WHERE path=?1)");
    if (!st || !st->bind(1, *text)) return fail(storage_unavailable());
    auto row = st->step();
    if (!row || !*row) return fail(storage_unavailable());
    return st->column_int64(0) != 0;
  });
}

Result<std::optional<wire::FileImportMetadata>> load_file_snapshot_metadata(
    WorkspaceStore& store, const std::filesystem::path& path) {
  auto text = snapshot_path_text(path);
  if (!text) return std::unexpected(text.error());
  using Out = Result<std::optional<wire::FileImportMetadata>>;
  return with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Out {
    auto st = db.prepare(
        "SELECT metadata FROM file_snapshots WHERE path=?1 ORDER BY created_at DESC LIMIT 1");
    if (!st || !st->bind(1, *text)) return fail(storage_unavailable());
    auto row = st->step();
    if (!row) return fail(storage_unavailable());
    // An unknown path is a normal, empty answer; metadata that is present but unreadable is an
    // error.
    if (!*row) return std::optional<wire::FileImportMetadata>();
    auto metadata = wire::read_file_import_metadata(st->column_text(0));
    if (!metadata) return error(kInvalidMetadata);
    return std::optional<wire::FileImportMetadata>(std::move(*metadata));
  });
}

// Without saved_id this creates a connection; with it, the call refreshes that connection and
// keeps its id. Checks that need no database come first, and nothing is written until all checks
// have passed.
Result<wire::SavedConnection> save_file_connection(WorkspaceStore& store, std::string_view name,
                                                   const wire::FileImportMetadata& metadata,
                                                   const std::filesystem::path& snapshot_path,
                                                   const std::optional<std::string>& saved_id) {
  // The limit applies to the name as given, before trimming: 98 letters with three spaces around
  // them count as 101 and are refused.
  auto chars = scalar_count(name);
  std::string_view trimmed = trim_unicode(name);
  if (!chars || *chars > 100 || trimmed.empty()) return error(kNameRule);
  static constexpr std::array<std::string_view, 5> kFormats = {"csv", "json", "jsonl", "xlsx",
                                                               "parquet"};
  if (std::find(kFormats.begin(), kFormats.end(), metadata.format) == kFormats.end())
    return error(kUnsupportedFormat);
  auto path = snapshot_path_text(snapshot_path);
  if (!path) return std::unexpected(path.error());
  // Read before the database connection is taken, so the reader does not run while it is held.
  const std::optional<wire::Source> kind = file_snapshot_kind();
  if (!kind) return error(kUnsupportedFormat);

  using Out = Result<wire::SavedConnection>;
  return with_connection(store, kStorageUnavailable, [&](sqlite::Database& db) -> Out {
    wire::SavedConnection rec;
    if (saved_id) {
      auto st = db.prepare("SELECT config FROM connections WHERE id=?1");
      if (!st || !st->bind(1, *saved_id)) return fail(storage_unavailable());
      auto row = st->step();
      if (!row) return fail(storage_unavailable());
      if (!*row) return error(kNotFound);
      auto stored = wire::read_saved_connection(st->column_text(0));
      if (!stored) return error(kInvalidConnection);
      if (stored->source != *kind) {
        return error("Only " + std::string(wire::source_display_name(*kind)) + " file connections can be refreshed.");
      }
      if (!stored->file_import) return error(kNotImported);
      uint64_t old_version = stored->file_import->version;
      // The new metadata must be exactly one version ahead. If version 3 was stored when a refresh
      // began, it brings 4; should another refresh have stored 4 meanwhile, 5 is expected and the
      // late one is refused. At the largest value the version stays put instead of wrapping to 0.
      uint64_t next = old_version == std::numeric_limits<uint64_t>::max() ? old_version
                                                                          : old_version + 1;
      if (metadata.version != next) return error(kVersionMoved);
      // Starts from the stored record, so fields not set below, such as the id, creation time and
      // favorite mark, survive a refresh. Server and login details are cleared because the record
      // points at a file.
      rec = std::move(*stored);
      rec.host.clear();
      rec.user.clear();
      rec.port = 0;
      rec.read_only = true;
      rec.ssh.reset();
      rec.client_identity.reset();
      rec.credential_format.reset();
    } else {
      auto count = count_saved_connections(db);
      if (!count) return std::unexpected(count.error());
      // Only a new connection counts against the limit: with 99 stored one more fits, with 100 it
      // is refused, while a refresh still works.
      if (*count >= 100) return error(kConnectionLimit);
      rec.id = random_uuid();
      rec.source = *kind;
      rec.port = 0;
      rec.tls = false;
      rec.read_only = true;
      rec.created_at = now_ms();
      rec.favorite = false;
      rec.restore_on_startup = true;
    }
    rec.name = std::string(trimmed);
    rec.database = *path;
    rec.file_import = metadata;
    std::string config = wire::write_saved_connection(rec);
    std::string metadata_json = wire::write_file_import_metadata(metadata);

    // The connection row and the snapshot row must change together; otherwise a connection could
    // name a file that has no active snapshot.
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return fail(storage_unavailable());
    if (saved_id) {
      auto st = db.prepare("UPDATE connections SET config=?2 WHERE id=?1");
      if (!st || !st->bind_all(rec.id, config) || !st->run()) return fail(storage_unavailable());
      // Has to come before the insert below: run afterwards, it would clear the mark of the new
      // snapshot too.
      if (!deactivate_file_snapshots(db, rec.id)) return fail(storage_unavailable());
    } else {
      auto st = db.prepare("INSERT INTO connections(id,config) VALUES (?1,?2)");
      if (!st || !st->bind_all(rec.id, config) || !st->run()) return fail(storage_unavailable());
    }
    // The table holds snapshot_id and path unique, so a refresh needs a new file and a new id.
    // Reusing either fails here, and the rollback leaves the previous snapshot active.
    auto snap = db.prepare(
        "INSERT INTO file_snapshots(snapshot_id,saved_id,path,metadata,active,created_at) VALUES "
        "(?1,?2,?3,?4,1,?5)");
    if (!snap || !snap->bind_all(metadata.snapshot_id, rec.id, *path, metadata_json, now_ms()) ||
        !snap->run())
      return error(kSnapshotNotSaved);  // the transaction rolls back as it goes
    if (!tx->commit()) return fail(storage_unavailable());
    return rec;
  });
}

}  // namespace tessary::workspace
