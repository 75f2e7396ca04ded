// The normaliser: dispatch by format, the worksheet and JSON row writers, the derived request.
#include "file_import/normalize.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file_import/excel/xlsx.hpp"
#include "file_import/json_records.hpp"
#include "file_import/snapshot_writer.hpp"
#include "runtime/uuid.hpp"

namespace tessary::file_import {

namespace {

// Brings a staged file into the form the staging engine reads. Worksheets and JSON are rewritten
// as quoted CSV next to the staged file and handed to the engine under a derived CSV request,
// while other formats go to it directly. In both rewriters a missing value becomes an unquoted
// marker that the derived request names as its null token. A worksheet is written in one pass;
// JSON takes two, the first to learn the columns and the second to write the rows. The hook kept
// here is process-wide and runs between those two passes.
std::function<void(const std::filesystem::path&)>& json_pass_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

// Used for testing and comparing names only; the cells and keys themselves are written with their
// surrounding blanks.
std::string_view trim_white(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds A to Z only, so names that differ in the case of an accented letter stay distinct.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The normalised staging file: `prefix` + 6 random characters in `dir`, created exclusively.
struct NormalizedFile {
  // The descriptor serves the writer and the path serves the engine, which opens the same file by
  // name.
  FileDescriptor fd;
  std::filesystem::path path;
};
Result<NormalizedFile> create_normalized(const std::filesystem::path& dir, std::string_view prefix) {
  std::string templ = (dir / (std::string(prefix) + "XXXXXX")).string();
  // mkostemp replaces the X characters in place, so it needs a writable buffer ending in a null
  // byte; the path is built from that buffer afterwards.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  // The message is empty because both callers replace it with a sentence naming their own format.
  if (fd.get() < 0) return fail(std::string());
  return NormalizedFile{std::move(fd), std::filesystem::path(name.data())};
}

// One record: fields joined by ",", a present one quoted with its quotes doubled, a missing one as
// the marker, then a line feed.
template <class Field>
Result<void> write_normalized_csv_record(BoundedSnapshotWriter& w, const std::vector<Field>& fields,
                                         std::string_view null_marker) {
  auto put = [&](std::string_view piece) -> Result<void> {
    if (auto e = w.write(piece); e != SnapshotWriteError::kNone) return fail(snapshot_write_error_message(e));
    return {};
  };
  bool first = true;
  for (const auto& f : fields) {
    if (!first) {
      if (auto r = put(","); !r) return r;
    }
    first = false;
    // A missing value is written as the bare marker and an empty string as two quotes, so the two
    // stay distinguishable in the file. The fields `x`, missing and empty become `"x",marker,""`.
    const std::optional<std::string>& value = f;
    if (!value) {
      if (auto r = put(null_marker); !r) return r;
      continue;
    }
    if (auto r = put("\""); !r) return r;
    std::string_view rest = *value;
    // Copies up to and including each quote, then adds a second one: `a"b` is written as `a"`, `"`
    // and `b`. As present values are always quoted, commas and line feeds inside them need no
    // treatment.
    while (!rest.empty()) {
      const auto q = rest.find('"');
      if (q == std::string_view::npos) {
        if (auto r = put(rest); !r) return r;
        break;
      }
      if (auto r = put(rest.substr(0, q + 1)); !r) return r;
      if (auto r = put("\""); !r) return r;
      rest.remove_prefix(q + 1);
    }
    if (auto r = put("\""); !r) return r;
  }
  return put("\n");
}

Result<void> finish_output(BoundedSnapshotWriter& w) {
  // Both rewriters call this before staging, so a failure reported at the end of the output stops
  // the run before the engine is given the file.
  if (auto e = w.finish(); e != SnapshotWriteError::kNone) return fail(snapshot_write_error_message(e));
  return {};
}

// The request DuckDB stages the normalised file under.
wire::FileImportRequest derived_request(const wire::FileImportRequest& r, const std::string& marker) {
  // Starts from a copy so that the remaining choices of the request carry over. The header is
  // always on because both rewriters write a names row first, even for a worksheet without one.
  // Types stay text unless inference was asked for.
  wire::FileImportRequest d = r;
  d.format = "csv";
  d.delimiter = ",";
  d.header = true;
  d.infer_types = r.infer_types.value_or(false);
  d.null_token = marker;
  return d;
}

// That warning speaks of CSV, a format the user did not choose. The match is on the opening words,
// so it depends on the engine's wording.
void drop_inferred_warnings(std::vector<std::string>& warnings) {
  std::erase_if(warnings, [](const std::string& w) { return w.starts_with("CSV types were inferred"); });
}

Result<sources::FileStagingResult> stage_normalized(const sources::FileStagingEngine& engine,
                                                    const wire::FileImportRequest& request,
                                                    const StagedSourceFile& staged, const NormalizedFile& normalized,
                                                    const std::string& marker,
                                                    const std::filesystem::path& database_path,
                                                    runtime::SteadyTime deadline, const std::atomic<bool>& cancelled,
                                                    const std::string& table) {
  // Only the path of the source is exchanged; its other details still describe the chosen file.
  // Both copies are locals that live until stage() returns.
  const wire::FileImportRequest derived = derived_request(request, marker);
  sources::StagedSource source = staged.source;
  source.path = normalized.path;
  return engine.stage(sources::FileStagingRequest{derived, source, database_path, staged.source.path.parent_path(),
                                                  deadline, cancelled, table});
}

Result<sources::FileStagingResult> normalize_worksheet(const sources::FileStagingEngine& engine,
                                                       const wire::FileImportRequest& request,
                                                       const StagedSourceFile& staged,
                                                       const std::filesystem::path& database_path,
                                                       runtime::SteadyTime deadline, const std::atomic<bool>& cancelled,
                                                       const std::string& table) {
  const auto dir = staged.source.path.parent_path();
  // The directory is needed for the normalised file and again as the engine's staging directory.
  if (dir.empty()) return fail("The staged XLSX directory is unavailable.");
  if (!request.sheet) return fail("Choose an XLSX worksheet before previewing the file.");
  // Resolved from the original request and source, then used both for writing and in the derived
  // request, so the two agree.
  const std::string marker = sources::resolve_null_token(request, staged.source);
  auto out = create_normalized(dir, "tessary-xlsx-");
  if (!out) return fail("Tessary could not create a normalized XLSX staging file.");
  BoundedSnapshotWriter writer(out->fd.get(), cancelled, deadline);

  const bool header = request.header.value_or(true);
  // Stays empty until the first row arrives, which serves as the first-row test in the sink and as
  // the empty-worksheet test after the read.
  std::optional<std::size_t> width;
  auto sink = [&](excel::XlsxRow& row) -> std::optional<std::string> {
    if (auto d = sources::check_import_deadline(cancelled, deadline); !d) return d.error();
    if (!width) {
      width = row.size();
      if (header) {
        std::unordered_set<std::string> names;
        for (const auto& cell : row) {
          if (!cell || trim_white(*cell).empty()) return "The selected XLSX worksheet has an empty header cell.";
          // Names are compared trimmed and in lower case, so " Name" and "name" count as
          // duplicates.
          if (!names.insert(ascii_lower(trim_white(*cell))).second)
            return "The selected XLSX worksheet has duplicate header names.";
        }
        if (auto w = write_normalized_csv_record(writer, row, marker); !w) return w.error();
        // A header row is finished here and must not reach the data write below.
        return std::nullopt;
      }
      std::vector<std::optional<std::string>> names;
      // Without a header, names are generated from 1: three cells give column_1, column_2 and
      // column_3. Control then falls through, so this first row is also written as data.
      for (std::size_t i = 1; i <= row.size(); ++i) names.emplace_back("column_" + std::to_string(i));
      if (auto w = write_normalized_csv_record(writer, names, marker); !w) return w.error();
    } else if (row.size() != *width) {
      // The CSV needs the same number of fields on each line, so a row of another width ends the
      // read instead of being padded or cut.
      return "The selected XLSX worksheet changed width between rows.";
    }
    if (auto w = write_normalized_csv_record(writer, row, marker); !w) return w.error();
    return std::nullopt;
  };
  // Gives the reader the same stop test as the sink, with the sentence to report as its result.
  auto check = [&]() -> std::optional<std::string> {
    if (auto d = sources::check_import_deadline(cancelled, deadline); !d) return d.error();
    return std::nullopt;
  };
  auto summary = excel::read_xlsx_worksheet(staged.source.path.string(), *request.sheet,
                                            excel::standard_xlsx_limits(deadline), check, sink);
  if (!summary) return fail(summary.error());
  if (!width) return fail("The selected XLSX worksheet is empty.");
  if (auto f = finish_output(writer); !f) return fail(f.error());
  auto result = stage_normalized(engine, request, staged, *out, marker, database_path, deadline, cancelled, table);
  if (!result) return result;
  drop_inferred_warnings(result->warnings);
  // The reader's notes come after the warnings the engine returned.
  for (const auto& note : summary->notes) result->warnings.push_back(note);
  return result;
}

Result<sources::FileStagingResult> normalize_json(const sources::FileStagingEngine& engine,
                                                  const wire::FileImportRequest& request,
                                                  const StagedSourceFile& staged,
                                                  const std::filesystem::path& database_path,
                                                  runtime::SteadyTime deadline, const std::atomic<bool>& cancelled,
                                                  const std::string& table) {
  // The header line must name all columns, yet a key may first appear in the last record, hence
  // the two passes. For {"a":1} and {"b":2} the output is the header "a","b", then "1",marker,
  // then marker,"2".
  const auto dir = staged.source.path.parent_path();
  if (dir.empty()) return fail("The staged JSON directory is unavailable.");
  // Each pass opens the file anew because read_json_records starts at the descriptor's current
  // offset, which the first pass leaves at the end.
  auto reopen = [&]() -> Result<FileDescriptor> {
    FileDescriptor fd(::open(staged.source.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail("The staged JSON file could not be reopened.");
    return fd;
  };
  const JsonStopCheck stop = [&] { return cancelled.load() || runtime::steady_now() >= deadline; };
  JsonReadSummary first;
  {
    auto in = reopen();
    if (!in) return fail(in.error());
    // Without a sink this pass keeps only the columns and counts, not the records.
    auto r = read_json_records(in->get(), kFileJsonLimits, stop, nullptr);
    if (!r) return fail(r.error());
    first = std::move(*r);
  }
  if (auto d = sources::check_import_deadline(cancelled, deadline); !d) return fail(d.error());
  // Reached for an empty array and for records that are all empty objects.
  if (first.columns.empty()) return fail("JSON input does not contain any object columns.");
  std::unordered_set<std::string> folded;
  for (const auto& c : first.columns) {
    if (trim_white(c).empty()) return fail("JSON object keys cannot be empty column names.");
    // The reader treats keys as distinct when their bytes differ, but "ID" and "id " would clash
    // as column names, so they are refused before any output is written.
    if (!folded.insert(ascii_lower(trim_white(c))).second)
      return fail("JSON object keys collide as case-insensitive column names.");
  }
  std::string hex = runtime::new_uuid_v4();
  std::erase(hex, '-');
  // A fresh UUID in each run makes it very unlikely that the data holds the same text; the sink
  // still compares each value with it.
  const std::string marker = "__TESSARY_JSON_NULL_" + hex + "__";
  std::unordered_map<std::string, std::size_t> position;
  // Maps a key to its place in the header, since records may list their keys in any order.
  for (std::size_t i = 0; i < first.columns.size(); ++i) position.emplace(first.columns[i], i);

  auto out = create_normalized(dir, "tessary-json-");
  if (!out) return fail("Tessary could not create a normalized JSON staging file.");
  BoundedSnapshotWriter writer(out->fd.get(), cancelled, deadline);
  {
    std::vector<std::optional<std::string>> header(first.columns.begin(), first.columns.end());
    if (auto w = write_normalized_csv_record(writer, header, marker); !w) return fail(w.error());
  }
  if (auto& hook = json_pass_hook()) hook(staged.source.path);
  std::vector<std::optional<std::string>> row;
  auto sink = [&](JsonRecordPairs& record) -> std::optional<std::string> {
    if (auto d = sources::check_import_deadline(cancelled, deadline); !d) return d.error();
    // Resets each cell to missing, so a key absent from this record is written like an explicit
    // null and nothing remains from the previous row.
    row.assign(first.columns.size(), std::nullopt);
    for (auto& [key, value] : record) {
      auto it = position.find(key);
      // The first pass saw every key of the file, so an unknown one means the content differs
      // between the passes.
      if (it == position.end()) return "JSON columns changed while it was being read.";
      // A real value equal to the marker could be taken for a null, so the run ends instead.
      if (value && *value == marker) return "JSON data contains the generated NULL token; import cannot preserve NULLs safely.";
      row[it->second] = std::move(value);
    }
    if (auto w = write_normalized_csv_record(writer, row, marker); !w) return w.error();
    return std::nullopt;
  };
  JsonReadSummary second;
  {
    auto in = reopen();
    if (!in) return fail(in.error());
    auto r = read_json_records(in->get(), kFileJsonLimits, stop, sink);
    if (!r) return fail(r.error());
    second = std::move(*r);
  }
  if (auto d = sources::check_import_deadline(cancelled, deadline); !d) return fail(d.error());
  // The sink catches keys that are new; this comparison also catches vanished or reordered columns
  // and a different number of records.
  if (second.columns != first.columns || second.rows != first.rows)
    return fail("The staged JSON file changed while it was being normalized.");
  if (auto f = finish_output(writer); !f) return fail(f.error());
  auto result = stage_normalized(engine, request, staged, *out, marker, database_path, deadline, cancelled, table);
  if (!result) return result;
  drop_inferred_warnings(result->warnings);
  // Placed ahead of the engine's own warnings, with the wording chosen by whether type inference
  // was requested.
  result->warnings.insert(result->warnings.begin(),
                          request.infer_types.value_or(false)
                              ? "JSON column types were inferred from the values; nested objects and arrays use compact JSON text."
                              : "JSON values are imported as text; nested objects and arrays use compact JSON.");
  return result;
}

}  // namespace

// Replaces the current hook; an empty function switches it off, because normalize_json tests it
// before the call.
void set_json_pass_hook(std::function<void(const std::filesystem::path&)> hook) { json_pass_hook() = std::move(hook); }

Result<sources::FileStagingResult> normalize_file_for_snapshot(const sources::FileStagingEngine& engine,
                                                               const wire::FileImportRequest& request,
                                                               const StagedSourceFile& staged,
                                                               const std::filesystem::path& database_path,
                                                               runtime::SteadyTime deadline,
                                                               const std::atomic<bool>& cancelled,
                                                               const std::string& table) {
  // Formats are matched exactly as spelled here; anything else reaches the engine with its request
  // and source unchanged.
  if (request.format == "xlsx")
    return normalize_worksheet(engine, request, staged, database_path, deadline, cancelled, table);
  if (request.format == "json" || request.format == "jsonl")
    return normalize_json(engine, request, staged, database_path, deadline, cancelled, table);
  return engine.stage(sources::FileStagingRequest{request, staged.source, database_path,
                                                  staged.source.path.parent_path(), deadline, cancelled, table});
}

}  // namespace tessary::file_import
