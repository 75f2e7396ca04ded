// Opening a workbook: the guarded archive under libzip, the parse of one XML part through its
// handler, and workbook.xml with its relationships (the sheets in order, the parts they point to,
// the date system).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <unordered_map>

#include "file_import/excel/xlsx_workbook_internal.hpp"

namespace tessary::file_import::excel {

namespace {

// Serves libzip from a file descriptor behind a guard check, and streams single archive entries
// through expat into a PartHandler. Workbook::open ties these together: it builds the source over
// the workbook's own file_, opens the archive, parses the workbook part and then its
// relationships, and joins the two into the sheet list. The callback and later parses share file_,
// which holds the read position, the last error and the guard's text. The archive must therefore
// be set before parse is called and released before file_ goes away.
zip_int64_t guarded_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* g = static_cast<GuardedXlsxFile*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      g->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // A refusal has already stored the error and its text, so -1 is enough: libzip collects the
      // error through ZIP_SOURCE_ERROR, and describe prefers the text.
      if (!g->guard()) return -1;
      while (true) {
        const ssize_t got = ::pread(g->fd, data, len, static_cast<off_t>(g->offset));
        // A signal can interrupt pread before any byte arrives; the retry reads the same place
        // because offset moves only after a successful read.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          zip_error_set(&g->error, ZIP_ER_READ, errno);
          return -1;
        }
        g->offset += static_cast<std::uint64_t>(got);
        return got;
      }
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      if (len < sizeof(*st)) return -1;
      zip_stat_init(st);
      st->size = g->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&g->error, data, len);
    // Nothing is released here: the state belongs to the Workbook, whose destructor drops the
    // archive first and closes the descriptor afterwards.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      if (!g->guard()) return -1;
      // Resolves a request relative to the start, the current position or the end into an absolute
      // one. A target outside the file gives a negative result with the error set, and offset
      // stays unchanged.
      const zip_int64_t to = zip_source_seek_compute_offset(g->offset, g->size, data, len, &g->error);
      if (to < 0) return -1;
      g->offset = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(g->offset);
    case ZIP_SOURCE_SUPPORTS:
      // The -1 ends the variadic list. Seek and tell have to be announced because a zip's
      // directory sits at the end of the file.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&g->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The attribute whose qualified name is exactly `wanted` (relationship ids carry a prefix).
const XML_Char* attribute_suffix(const XML_Char** atts, std::string_view prefix_free) {
  for (int i = 0; atts[i]; i += 2) {
    std::string_view n(atts[i]);
    // With "id" wanted, "r:id" matches because the character before the suffix is a colon, while
    // "grid" does not.
    if (n == prefix_free || (n.size() > prefix_free.size() && n.ends_with(prefix_free) &&
                             n[n.size() - prefix_free.size() - 1] == ':'))
      return atts[i + 1];
  }
  return nullptr;
}

void XMLCALL on_start(void* u, const XML_Char* name, const XML_Char** atts) {
  static_cast<PartHandler*>(u)->start(local_name(name), atts);
}
void XMLCALL on_end(void* u, const XML_Char* name) { static_cast<PartHandler*>(u)->end(local_name(name)); }
void XMLCALL on_text(void* u, const XML_Char* s, int len) {
  static_cast<PartHandler*>(u)->text(std::string_view(s, static_cast<std::size_t>(len)));
}
void XMLCALL on_doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* h = static_cast<PartHandler*>(u);
  // Stopping here makes XML_Parse return an error, which parse reports with this text. Predefined
  // entities such as &amp; need no DOCTYPE and still work.
  h->stop("the part " + h->part + " declares a DOCTYPE, which is not allowed");
}
void XMLCALL on_entity(void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
  auto* h = static_cast<PartHandler*>(u);
  h->stop("the part " + h->part + " declares an entity, which is not allowed");
}

}  // namespace

std::string_view local_name(const XML_Char* name) {
  // The parser is created without namespace processing, so names arrive as written: "x:sheet"
  // becomes "sheet", and a name without a colon is returned whole. The view points into expat's
  // memory and is valid only during the callback.
  std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const XML_Char* attribute(const XML_Char** atts, std::string_view wanted) {
  for (int i = 0; atts[i]; i += 2)
    if (local_name(atts[i]) == wanted) return atts[i + 1];
  return nullptr;
}

std::uint64_t attribute_number(const char* s) {
  std::uint64_t v = 0;
  // Leading digits count and the rest is ignored, so "12a" gives 12. On no digits or overflow
  // from_chars leaves v at 0, which callers cannot tell from a real 0.
  if (s) std::from_chars(s, s + std::strlen(s), v);
  return v;
}

// Pass a fresh handler for each part, since failure and done are not reset here. The parser is
// freed on return, so h.parser must not be used afterwards.
std::optional<std::string> Workbook::parse(const std::string& part, PartHandler& h) {
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen(archive_.get(), part.c_str(), ZIP_FL_NOCASE));
  if (!entry) return describe("the part " + part + " could not be opened: " + zip_strerror(archive_.get()));
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserCloser> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return "the XML parser could not be created";
  h.parser = parser.get();
  h.part = part;
  XML_SetUserData(parser.get(), &h);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetEntityDeclHandler(parser.get(), on_entity);
  std::vector<char> buffer(kPiece);
  while (true) {
    const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0) return describe("the part " + part + " could not be read: " + zip_file_strerror(entry.get()));
    const bool last = got == 0;
    // The empty last read is passed on as the final piece, which lets expat report a document that
    // ends too early.
    const XML_Status st = XML_Parse(parser.get(), buffer.data(), static_cast<int>(got), last ? XML_TRUE : XML_FALSE);
    // The handler's own outcome is checked before the status: a stopped parser also returns an
    // error, so a deliberate stop or finish would otherwise be reported as an XML error.
    if (h.failure) return h.failure;
    if (h.done) return std::nullopt;
    if (st != XML_STATUS_OK)
      return "XML error in " + part + " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
             XML_ErrorString(XML_GetErrorCode(parser.get()));
    if (last) return std::nullopt;
  }
}

namespace {

// workbook.xml: the sheets in order and the date system.
struct WorkbookHandler : PartHandler {
  struct Entry {
    std::string name, rel;
  };
  std::vector<Entry> sheets;
  bool date1904 = false;
  void start(std::string_view name, const XML_Char** atts) override {
    if (name == "sheet") {
      const char* n = attribute(atts, "name");
      const char* id = attribute_suffix(atts, "id");
      if (!n) return stop("a sheet of the workbook has no name");
      // The strings are copied because expat's attribute memory does not outlast the callback. A
      // missing id becomes an empty rel, which open looks up like any other.
      sheets.push_back({n, id ? id : ""});
    } else if (name == "workbookPr") {
      if (const char* d = attribute(atts, "date1904")) date1904 = std::string_view(d) == "1" || std::string_view(d) == "true";
    }
  }
  void end(std::string_view) override {}
};

// A relationships part: id to target, and the targets of given types.
struct RelationshipsHandler : PartHandler {
  std::unordered_map<std::string, std::string> targets;
  std::string shared_strings, styles;
  void start(std::string_view name, const XML_Char** atts) override {
    if (name != "Relationship") return;
    const char* id = attribute(atts, "Id");
    const char* target = attribute(atts, "Target");
    const char* type = attribute(atts, "Type");
    if (!id || !target) return;
    // A repeated Id keeps the last target.
    targets[id] = target;
    const std::string_view t = type ? type : "";
    // Only the end of the type URI is compared, so the differing prefixes of the transitional and
    // strict forms are both accepted.
    if (t.ends_with("/sharedStrings")) shared_strings = target;
    if (t.ends_with("/styles")) styles = target;
  }
  void end(std::string_view) override {}
};

// A relationship target as an archive entry name; targets are relative to xl/ unless absolute.
std::string part_of(std::string_view target) {
  if (target.starts_with("/")) return std::string(target.substr(1));
  // "styles.xml" becomes "xl/styles.xml", "/xl/styles.xml" loses only its slash, and
  // "../custom/a.xml" becomes "custom/a.xml". The first "../" already reaches the archive root, so
  // further ones are just removed.
  std::string out = "xl/";
  while (target.starts_with("../")) {
    target.remove_prefix(3);
    out.clear();
  }
  return out + std::string(target);
}

}  // namespace

Result<std::unique_ptr<Workbook>> Workbook::open(const std::string& path, const XlsxLimits& limits,
                                                 const XlsxInterruptCheck& check, std::string& failure_text) {
  std::unique_ptr<Workbook> wb(new Workbook());
  // Only the addresses are kept, and the guard reads through them on later parses too, so limits
  // and check must outlive the workbook.
  wb->file_.limits = &limits;
  wb->file_.check = &check;
  wb->file_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (wb->file_.fd < 0) return fail("The selected XLSX file could not be opened by the reader.");
  struct stat st {};
  if (::fstat(wb->file_.fd, &st) != 0) return fail("The selected XLSX file could not be opened by the reader.");
  wb->file_.size = static_cast<std::uint64_t>(st.st_size);
  zip_error_t error;
  zip_error_init(&error);
  // libzip keeps the address of file_. It stays valid when the unique_ptr is moved to the caller,
  // because the Workbook itself does not move.
  zip_source_t* source = zip_source_function_create(guarded_callback, &wb->file_, &error);
  if (!source) {
    failure_text = zip_error_strerror(&error);
    zip_error_fini(&error);
    // Failures from libzip or a part leave the result's message empty and put the detail in
    // failure_text; the two file-opening failures above do the reverse.
    return fail(std::string());
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // A successful open takes over the source, but a failed one leaves it with the caller, so it
    // is freed only on this path.
    zip_source_free(source);
    failure_text = wb->describe(zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(std::string());
  }
  zip_error_fini(&error);
  wb->archive_.reset(archive);

  WorkbookHandler book;
  if (auto e = wb->parse("xl/workbook.xml", book)) {
    failure_text = *e;
    return fail(std::string());
  }
  RelationshipsHandler rels;
  // The relationships are optional: without them the default table parts stay in place and the
  // sheets get no part.
  if (zip_name_locate(archive, "xl/_rels/workbook.xml.rels", ZIP_FL_NOCASE) >= 0) {
    if (auto e = wb->parse("xl/_rels/workbook.xml.rels", rels)) {
      failure_text = *e;
      return fail(std::string());
    }
  }
  if (!rels.shared_strings.empty()) wb->shared_part_ = part_of(rels.shared_strings);
  if (!rels.styles.empty()) wb->styles_part_ = part_of(rels.styles);
  for (auto& s : book.sheets) {
    auto it = rels.targets.find(s.rel);
    // A sheet whose relationship is not found keeps its place in the order with an empty part, so
    // the positions still match the workbook.
    wb->sheets_.push_back({std::move(s.name), it == rels.targets.end() ? std::string() : part_of(it->second)});
  }
  wb->date1904_ = book.date1904;
  return wb;
}

}  // namespace tessary::file_import::excel
