// The preview and import runs, publication of the snapshot, and the preview's reply.
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include "file_import/excel/xlsx.hpp"
#include "file_import/file_import.hpp"
#include "file_import/normalize.hpp"
#include "file_import/run_control.hpp"
#include "file_import/temporaries.hpp"
#include "runtime/uuid.hpp"
#include "saved_connections/saved_connections.hpp"
#include "sources/capabilities/file_staging.hpp"
#include "sources/connector.hpp"
#include "wire/writer.hpp"
#include "workspace/workspace.hpp"

namespace tessary::file_import {

namespace {

constexpr std::string_view kNotAvailableYet = "This command is not available yet.";
constexpr auto kPreviewLimit = std::chrono::seconds(15);
constexpr auto kImportLimit = std::chrono::seconds(60);

// The staging engine of the kind whose connections hold imported snapshots.
std::shared_ptr<const sources::FileStagingEngine> staging_engine() {
  for (const wire::Source kind : wire::every_source()) {
    auto c = sources::connector_for(kind);
    if (c->file_snapshots && c->file_staging) return c->file_staging;
  }
  return nullptr;
}

bool utf8_text(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                    : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The newest preview's committed database, kept so that the import of the same bytes with the
// same options and table takes it instead of reading the whole file a second time. One at a
// time: a later preview replaces it, the import that matches takes it, and it is removed when
// the process exits.
struct KeptPreview {
  std::unique_ptr<StagingDirectory> dir;
  std::filesystem::path database;
  wire::FileImportRequest options;  // what decides the staged table; path and fingerprint cleared
  std::string sha256;
  std::string table;
  sources::FileStagingResult result;
};

struct KeptSlot {
  std::mutex mutex;
  std::optional<KeptPreview> kept;
};

KeptSlot& kept_slot() {
  static auto* slot = new KeptSlot();  // never destroyed: runs may still use it at exit
  return *slot;
}

void remove_kept_preview() {
  std::optional<KeptPreview> gone;
  {
    std::lock_guard lock(kept_slot().mutex);
    gone = std::move(kept_slot().kept);
    kept_slot().kept.reset();
  }
}

wire::FileImportRequest staging_options(const wire::FileImportRequest& request) {
  wire::FileImportRequest o = request;
  o.path.clear();
  o.expected_sha256.reset();
  return o;
}

// Moves the preview's database out of its run's directory (which goes when the run ends) into a
// directory of its own. A failure only means nothing is kept.
void keep_preview(const std::filesystem::path& temp, const std::filesystem::path& database,
                  const wire::FileImportRequest& request, const StagedSourceFile& staged, const std::string& table,
                  const sources::FileStagingResult& result) {
  std::error_code ec;
  // A database with a log beside it was not closed cleanly: never kept.
  if (std::filesystem::exists(database.string() + ".wal", ec) || ec) return;
  // Not a run's staging directory: it outlives the preview until the import takes it.
  auto dir = StagingDirectory::create(temp, "tessary-preview-");
  if (!dir) return;
  KeptPreview k;
  k.database = (*dir)->path() / database.filename();
  std::filesystem::rename(database, k.database, ec);
  if (ec) return;
  k.dir = std::move(*dir);
  k.options = staging_options(request);
  k.sha256 = staged.source.sha256;
  k.table = table;
  k.result = result;
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(remove_kept_preview); });
  std::optional<KeptPreview> replaced;
  std::lock_guard lock(kept_slot().mutex);
  replaced = std::move(kept_slot().kept);
  kept_slot().kept = std::move(k);
}

// The kept preview's result when it staged exactly these bytes with these options into this
// table, its database then moved (or copied) to `database_path`; the kept preview is used once.
std::optional<sources::FileStagingResult> take_kept_preview(const wire::FileImportRequest& request,
                                                            const StagedSourceFile& staged, const std::string& table,
                                                            const std::filesystem::path& database_path) {
  std::optional<KeptPreview> k;
  {
    std::lock_guard lock(kept_slot().mutex);
    auto& kept = kept_slot().kept;
    if (!kept || kept->sha256 != staged.source.sha256 || kept->table != table ||
        kept->options != staging_options(request))
      return std::nullopt;
    k = std::move(kept);
    kept.reset();
  }
  std::error_code ec;
  std::filesystem::rename(k->database, database_path, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(k->database, database_path, ec);
    if (ec) {
      std::filesystem::remove(database_path, ec);
      return std::nullopt;
    }
  }
  return std::move(k->result);
}

}  // namespace

void cancel_file_import() { cancel_active_file_import(); }

Result<std::vector<std::string>> run_sheet_listing(const std::string& path) {
  wire::FileImportRequest request;
  request.path = path;
  request.format = "xlsx";
  if (auto f = open_regular_file(path); !f) return fail("Choose an existing local XLSX file using an absolute path.");
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("Could not create an import staging directory.");
  auto dir = StagingDirectory::create(temp);
  if (!dir) return fail(dir.error());
  auto run = FileImportRun::begin();
  if (!run) return fail(run.error());
  const auto deadline = runtime::deadline_after(kPreviewLimit);
  const auto& cancelled = (*run)->cancelled();
  auto staged = stage_selected_file(request, (*dir)->path(), deadline, cancelled);
  if (!staged) return fail(staged.error());
  auto check = [&]() -> std::optional<std::string> {
    if (auto d = sources::check_import_deadline(cancelled, deadline); !d) return d.error();
    return std::nullopt;
  };
  auto info = excel::inspect_xlsx_workbook(staged->source.path.string(), excel::standard_xlsx_limits(deadline), check);
  if (!info) return fail(info.error());
  std::vector<std::string> names;
  for (auto& [name, position] : info->sheets) names.push_back(std::move(name));
  return names;
}

Result<wire::FilePreview> run_file_preview(const wire::FileImportRequest& request) {
  if (auto v = validate_file_import_request(request, false); !v) return fail(v.error());
  auto engine = staging_engine();
  if (!engine) return fail(std::string(kNotAvailableYet));
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("Could not create an import staging directory.");
  auto dir = StagingDirectory::create(temp);
  if (!dir) return fail(dir.error());
  // Declared after the directory: the run ends (slot, then lock) before the directory goes.
  auto run = FileImportRun::begin();
  if (!run) return fail(run.error());
  const auto deadline = runtime::deadline_after(kPreviewLimit);
  const auto& cancelled = (*run)->cancelled();
  auto staged = stage_selected_file(request, (*dir)->path(), deadline, cancelled);
  if (!staged) return fail(staged.error());
  if (auto u = check_staged_csv_utf8(*staged, request.format, deadline, cancelled); !u) return fail(u.error());
  const std::string table = snapshot_table_name(staged->origin_name);
  const std::filesystem::path database =
      (*dir)->path() / ("preview" + std::string(engine->database_extension()));
  auto result = normalize_file_for_snapshot(*engine, request, *staged, database, deadline, cancelled, table);
  if (!result) return fail(result.error());
  keep_preview(temp, database, request, *staged, table, *result);
  wire::FilePreview p;
  p.table = table;
  p.sha256 = staged->source.sha256;
  p.origin_name = staged->origin_name;
  p.format = request.format;
  p.columns = std::move(result->columns);
  p.rows = std::move(result->rows);
  p.row_count = std::move(result->row_count);
  p.source_bytes = staged->source.source_bytes;
  p.warnings = std::move(result->warnings);
  return p;
}

Result<wire::SavedConnection> run_file_import(workspace::WorkspaceStore& store,
                                              const wire::FileImportRequest& request, std::string_view name,
                                              const std::optional<std::string>& saved_id) {
  if (auto v = validate_file_import_request(request, true); !v) return fail(v.error());
  auto engine = staging_engine();
  if (!engine) return fail(std::string(kNotAvailableYet));
  const std::filesystem::path snapshot_dir = store.snapshot_dir();
  auto dir = StagingDirectory::create(snapshot_dir);
  if (!dir) return fail(dir.error());
  auto run = FileImportRun::begin();
  if (!run) return fail(run.error());
  const auto deadline = runtime::deadline_after(kImportLimit);
  const auto& cancelled = (*run)->cancelled();
  auto staged = stage_selected_file(request, (*dir)->path(), deadline, cancelled);
  if (!staged) return fail(staged.error());
  if (auto u = check_staged_csv_utf8(*staged, request.format, deadline, cancelled); !u) return fail(u.error());

  // A refresh keeps the connection's table and takes the next version.
  std::uint64_t version = 1;
  std::string table;
  std::optional<wire::SavedConnection> refreshed;
  if (saved_id) {
    if (auto all = saved_connections::list_saved_connection_configs(store)) {
      for (auto& c : *all)
        if (c.id == *saved_id) refreshed = std::move(c);
    }
  }
  if (refreshed && refreshed->file_import) {
    const std::uint64_t v = refreshed->file_import->version;
    version = v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
    table = refreshed->file_import->table.value_or("data");
  } else {
    table = snapshot_table_name(staged->origin_name);
  }
  const std::string snapshot_id = runtime::new_uuid_v4();
  const std::string extension(engine->database_extension());
  const std::filesystem::path final_path =
      snapshot_dir / ("snapshot-" + snapshot_id + "-v" + std::to_string(version) + extension);
  if (!final_path.is_absolute()) return fail("Snapshot path must be absolute.");
  // Checked before the rename, so that no published file is ever left without its record.
  if (!utf8_text(final_path.string())) return fail("Snapshot path is not valid UTF-8.");
  const std::filesystem::path temp_path =
      (*dir)->path() / (".snapshot-" + snapshot_id + extension + ".tmp");

  // The preview of these bytes with these options already staged this table: its database
  // serves the import as it is.
  auto kept = take_kept_preview(request, *staged, table, temp_path);
  auto result = kept ? Result<sources::FileStagingResult>(std::move(*kept))
                     : normalize_file_for_snapshot(*engine, request, *staged, temp_path, deadline, cancelled, table);
  if (!result) return fail(result.error());

  if (auto d = sources::check_import_deadline(cancelled, deadline); !d) return fail(d.error());
  // Recorded before the rename, the record going once the connection is saved: a kill between
  // the two leaves a snapshot that no connection names, which the next start removes.
  constexpr std::string_view kNotPublished = "Tessary could not publish the local snapshot atomically.";
  auto published = TemporaryRecord::begin(TemporaryRecord::Kind::kSnapshot, final_path);
  if (!published || (*published && !(*published)->identify(temp_path))) return fail(std::string(kNotPublished));
  std::error_code ec;
  std::filesystem::rename(temp_path, final_path, ec);
  if (ec) return fail(std::string(kNotPublished));
  auto unpublish = [&final_path] {
    std::error_code ignored;
    std::filesystem::remove(final_path, ignored);
  };
  if (auto d = sources::check_import_deadline(cancelled, deadline); !d) {
    unpublish();
    return fail(d.error());
  }
  wire::FileImportMetadata m;
  m.format = request.format;
  m.origin_name = staged->origin_name;
  m.source_sha256 = staged->source.sha256;
  m.snapshot_id = snapshot_id;
  m.version = version;
  m.imported_at = std::max<std::int64_t>(0, runtime::wall_now_ms());
  m.row_count = result->row_count;
  m.source_bytes = staged->source.source_bytes;
  m.delimiter = request.delimiter;
  m.header = request.header;
  m.infer_types = request.infer_types;
  m.null_token = request.null_token;
  m.column_types = request.column_types;
  m.sheet = request.sheet;
  m.table = table;
  auto saved = workspace::save_file_connection(store, name, m, final_path, saved_id);
  if (!saved) {
    unpublish();
    return fail(saved.error());
  }
  return saved;
}

std::string preview_to_json(const wire::FilePreview& preview) { return wire::write_json(preview); }

}  // namespace tessary::file_import
