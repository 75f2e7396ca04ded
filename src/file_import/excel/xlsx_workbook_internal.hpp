// The workbook under the XLSX reader (private to file_import's excel reader): the guarded archive,
// the base of the handlers of its XML parts, and the opened workbook with its sheets, shared
// strings and cell formats.
//
// The archive is read through a guarded libzip source that checks the deadline and the interrupt
// before every read and seek of the file. Parts are parsed by expat in 64 KiB pieces; a DOCTYPE
// stops the parser at once, so no entity is declared, expanded or fetched. The shared-string table
// is one text buffer with offsets (its memory follows its entry's bound); styles keep only the
// number format of each cell format.
#pragma once

#include <expat.h>
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_import/excel/xlsx.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace tessary::file_import::excel {

// The piece in which an archive entry is read and parsed.
inline constexpr std::size_t kPiece = 65536;

// The guarded byte source under libzip.
struct GuardedXlsxFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  const XlsxLimits* limits = nullptr;
  const XlsxInterruptCheck* check = nullptr;
  zip_error_t error;
  std::string guard_text;  // why the last read or seek was refused

  bool guard() {
    if (limits->deadline && runtime::steady_now() >= *limits->deadline) {
      guard_text = "XLSX import timed out.";
    } else if (*check) {
      if (auto e = (*check)()) guard_text = std::move(*e);
      else return true;
    } else {
      return true;
    }
    zip_error_set(&error, ZIP_ER_READ, EINTR);
    return false;
  }
};

// An element's or attribute's name without its namespace prefix.
std::string_view local_name(const XML_Char* name);
// The value of the attribute whose local name is `wanted`, or null.
const XML_Char* attribute(const XML_Char** atts, std::string_view wanted);
// A decimal attribute value (0 when absent or unreadable).
std::uint64_t attribute_number(const char* s);

// A handler of one XML part. `stop` ends the parse with a description (or quietly, when empty
// and `done` is set).
struct PartHandler {
  XML_Parser parser = nullptr;
  std::string part;  // the archive entry being parsed, named by the refusals of DTDs
  std::optional<std::string> failure;
  bool done = false;
  virtual ~PartHandler() = default;
  virtual void start(std::string_view name, const XML_Char** atts) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view) {}
  void stop(std::string why) {
    if (!failure) failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
  void finish() {
    done = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

struct ParserCloser {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// An opened workbook: the guarded archive, its sheets and the parts they point to.
class Workbook {
 public:
  struct Sheet {
    std::string name;
    std::string part;  // the archive entry of its XML, empty when the workbook names none
  };

  static Result<std::unique_ptr<Workbook>> open(const std::string& path, const XlsxLimits& limits,
                                                const XlsxInterruptCheck& check, std::string& failure_text);

  ~Workbook() {
    archive_.reset();
    if (file_.fd >= 0) ::close(file_.fd);
    zip_error_fini(&file_.error);
  }

  const std::vector<Sheet>& sheets() const { return sheets_; }
  bool date1904() const { return date1904_; }

  // Feeds the entry `part` through `h` until its end, a stop or a failure; the description of a
  // failure, or nothing.
  std::optional<std::string> parse(const std::string& part, PartHandler& h);

  // Shared strings and cell formats, read once before the first rows.
  std::optional<std::string> load_tables();
  std::optional<std::string_view> shared(std::uint64_t index) const {
    if (index + 1 >= offsets_.size()) return std::nullopt;
    return std::string_view(strings_).substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
  }
  // 0 ordinary, 1 date/time, 2 duration.
  int style_kind(std::uint64_t xf) const { return xf < xf_kinds_.size() ? xf_kinds_[xf] : 0; }

  // The guard's text when the archive was refused a read, else libzip's description.
  std::string describe(const std::string& zip_text) const {
    return file_.guard_text.empty() ? zip_text : file_.guard_text;
  }

 private:
  Workbook() { zip_error_init(&file_.error); }
  GuardedXlsxFile file_;
  std::unique_ptr<zip_t, ArchiveCloser> archive_;
  std::vector<Sheet> sheets_;
  bool date1904_ = false;
  std::string shared_part_ = "xl/sharedStrings.xml";
  std::string styles_part_ = "xl/styles.xml";
  std::string strings_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint8_t> xf_kinds_;
  bool tables_loaded_ = false;
};

}  // namespace tessary::file_import::excel
