// The rules of a saved table view, its JSON and the decoding of a stored row.
#include <unordered_set>

#include "knowledge/knowledge.hpp"
#include "table_browse/table_browse.hpp"
#include "table_views/table_views.hpp"
#include "wire/codec.hpp"
#include "wire/writer.hpp"

namespace tessary::table_views {

namespace {

// Cap for each of the selected, hidden and pinned column lists.
constexpr std::size_t kMaxListNames = 256;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The limit counts bytes, not characters, and an empty string fails.
bool bytes_within(std::string_view s, std::size_t max) { return !s.empty() && s.size() <= max && !has_nul(s); }

// Decodes one scalar at `i` (0 bytes when the text is not UTF-8 there).
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  // Goes through unsigned char, since a plain char may be signed and bytes from 0x80 up would then
  // shift and compare as negative numbers.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte's high bits give the length: 0xCF >> 5 is 6, so two bytes. A continuation byte
  // such as 0xA3 matches no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // Refuses a sequence cut off by the end of the text, which also keeps the loop below from
  // reading past it.
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For CE A3 the lead byte leaves 0x0E, and (0x0E << 6) |
    // 0x23 is 0x3A3, the capital sigma.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  out = cp;
  return n;
}

// Letters that have case, as far as the final-sigma rule needs to tell: Latin, Greek, Cyrillic,
// Armenian and their extensions.
bool is_cased(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // The multiplication and division signs lie inside the Latin range tested next, so they must be
  // ruled out first.
  if (c == 0xD7 || c == 0xF7) return false;
  // 0x37E and 0x387 are Greek punctuation inside the Greek block, hence the two exceptions.
  return (c >= 0xC0 && c <= 0x24F) || (c >= 0x370 && c <= 0x3FF && c != 0x37E && c != 0x387) ||
         (c >= 0x400 && c <= 0x58F) || (c >= 0x1E00 && c <= 0x1FFF);
}

// Marks and apostrophes that a word may carry between its letters.
bool is_case_ignorable(char32_t c) {
  // The sigma scans step over these in both directions. In "ΑΣ.Β" the full stop is skipped and Β
  // found, so the sigma does not count as ending a word.
  return (c >= 0x300 && c <= 0x36F) || c == '\'' || c == 0x2019 || c == 0xB7 || c == 0x2E;
}

// Shared by the single-view and the list output, so both give a view the same keys in the same
// order.
std::string write_view(const SavedTableView& v) {
  std::string out;
  wire::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string(v.id);
  w.key("name");
  w.string(v.name);
  w.key("binding");
  wire::write(w, v.binding);
  w.key("state");
  wire::write(w, v.state);
  w.key("version");
  w.i64(v.version);
  w.key("createdAt");
  w.i64(v.created_at);
  w.key("updatedAt");
  w.i64(v.updated_at);
  w.end_object();
  return out;
}

}  // namespace

// Builds the key that the store compares to refuse duplicate names and sorts listings by. Names
// that differ only in letter case get the same key. The key is stored with the row, so a change to
// this mapping would leave existing rows with keys that no longer match new ones.
std::string table_view_name_key(std::string_view name) {
  std::string lower = knowledge::lower_case(name);
  // Full lower-casing maps every capital sigma to σ; one that ends a word becomes ς. The input's
  // scalars decide (the lower-cased text has the same scalars in the same order, apart from the
  // one two-character mapping, which is not a letter that can border a sigma differently).
  std::vector<char32_t> scalars;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    std::size_t n = decode(name, i, c);
    if (n == 0) return lower;  // not UTF-8: lower_case kept it byte for byte
    scalars.push_back(c);
    i += n;
  }
  bool any_sigma = false;
  for (char32_t c : scalars) any_sigma = any_sigma || c == 0x3A3;
  // Without a capital sigma the plain lower-casing is already right, and the rebuild below is
  // skipped.
  if (!any_sigma) return lower;
  std::string out;
  for (std::size_t k = 0; k < scalars.size(); ++k) {
    char32_t c = scalars[k];
    std::string piece;
    {
      std::string one;
      // Encodes the scalar back to UTF-8 so that it can be lower-cased alone. The continuation
      // bytes are filled from the last one forward: 0x3A3 gives 0xA3, then the remaining 0x0E
      // gives the lead byte 0xCE.
      if (c < 0x80) one.push_back(static_cast<char>(c));
      else {
        char buf[4];
        std::size_t n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        for (std::size_t j = n; j-- > 1;) {
          buf[j] = static_cast<char>(0x80 | (c & 0x3F));
          c >>= 6;
        }
        buf[0] = static_cast<char>((n == 2 ? 0xC0 : n == 3 ? 0xE0 : 0xF0) | c);
        one.assign(buf, n);
      }
      piece = knowledge::lower_case(one);
    }
    // Reads the scalar from the vector again, because the encoding loop has shifted c; for a sigma
    // it now holds 0x0E.
    if (scalars[k] == 0x3A3) {
      bool before = false;
      // The nearest scalar that is not ignorable decides. Reaching the start of the name without
      // one leaves before false.
      for (std::size_t j = k; j-- > 0;) {
        if (is_case_ignorable(scalars[j])) continue;
        before = is_cased(scalars[j]);
        break;
      }
      bool after = false;
      for (std::size_t j = k + 1; j < scalars.size(); ++j) {
        if (is_case_ignorable(scalars[j])) continue;
        after = is_cased(scalars[j]);
        break;
      }
      // Both conditions are needed: the last sigma of "ΟΔΟΣ" becomes ς, while a sigma standing
      // alone has no letter before it and stays σ.
      if (before && !after) piece = "\xCF\x82";  // ς
    }
    out += piece;
  }
  return out;
}

Result<void> validate_table_view_name(std::string_view name) {
  // 100 characters take at most 400 bytes in UTF-8, so a longer name is refused without counting.
  // A missing count fails the same way as a bad length.
  auto chars = name.size() > 400 ? std::nullopt : workspace::scalar_count(name);
  if (!chars || *chars < 1 || *chars > 100 || workspace::has_control(name)) {
    return fail("Give the table view a name of 1–100 characters without control characters.");
  }
  return {};
}

Result<void> validate_table_view_binding(const wire::TableViewBinding& b) {
  // The limits are in bytes. The source is not checked here; it is compared with the saved
  // connection in the store.
  if (!bytes_within(b.saved_connection_id, 128)) return fail("Invalid table view saved connection.");
  if (!bytes_within(b.database, 16384)) return fail("Invalid table view database.");
  if (!bytes_within(b.table, 1024)) return fail("Invalid table view table.");
  return {};
}

Result<void> check_view_column_list(const std::vector<std::string>& names, std::string_view label) {
  const std::string l(label);
  if (names.size() > kMaxListNames) return fail("Too many table view " + l + " columns.");
  // Holds views into names, so the list must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> seen;
  for (const auto& n : names) {
    // The same shortcut as for view names: 256 characters of at most four bytes make 1024 bytes.
    auto chars = n.size() > 1024 ? std::nullopt : workspace::scalar_count(n);
    if (n.empty() || !chars || *chars > 256 || has_nul(n)) return fail("Invalid table view " + l + " column.");
    // Names are compared byte by byte, so "Id" and "id" count as two columns.
    if (!seen.insert(n).second) return fail("Duplicate table view " + l + " column.");
  }
  return {};
}

Result<std::string> encode_table_view_state(const wire::TableViewState& state) {
  // The rules of a table browse come first, so a saved state is one that a browse would accept.
  // The checks after it add the limits that belong to saved views.
  if (auto v = table_browse::validate_browse_lists(state.columns, state.filters, state.sort); !v) {
    return fail(v.error());
  }
  if (auto v = check_view_column_list(state.columns, "selected"); !v) return fail(v.error());
  if (auto v = check_view_column_list(state.hidden_columns, "hidden"); !v) return fail(v.error());
  if (auto v = check_view_column_list(state.pinned_columns, "pinned"); !v) return fail(v.error());
  std::unordered_set<std::string_view> sorted;
  for (const auto& s : state.sort) {
    // Sorting twice by one column is refused even when the two entries differ in direction.
    if (!sorted.insert(s.column).second) return fail("Duplicate table view sort column.");
  }
  std::string json = wire::write_json(state);
  // Measured on the finished JSON, which is the text that gets stored. The decoder applies the
  // same limit to a stored row.
  if (json.size() > kMaxStateBytes) return fail("Table view settings exceed their 384 KiB limit.");
  return json;
}

// Reads columns by position, so the SELECT must list them in the order of kViewColumns in the
// store. Each failure carries the index of the column it is blamed on.
std::expected<SavedTableView, RowDecodeError> read_saved_table_view_row(const sqlite::Statement& row) {
  auto error = [](std::string message, int column) {
    return std::unexpected(RowDecodeError{std::move(message), column});
  };
  auto text = [&](int col) -> std::optional<std::string> {
    // Tests the stored type first, so a number in a text column is an error instead of being
    // converted.
    if (row.column_type(col) != sqlite::Type::kText) return std::nullopt;
    return row.column_text(col);
  };
  auto integer = [&](int col) -> std::optional<std::int64_t> {
    if (row.column_type(col) != sqlite::Type::kInteger) return std::nullopt;
    return row.column_int64(col);
  };
  if (row.column_count() < 10) return error("The saved table view row is incomplete.", 0);
  SavedTableView v;
  // The state is decoded before the other columns, so a row with both bad settings and a bad id
  // reports column 7.
  auto state_text = text(7);
  if (!state_text) return error("The saved table view settings are not text.", 7);
  // Bounded before parsing: an oversized value is never decoded.
  if (state_text->size() > kMaxStateBytes) return error("Saved table view settings exceed their limit.", 7);
  auto state = wire::read_json<wire::TableViewState>(*state_text);
  if (!state) return error(state.error(), 7);
  // Run only for its checks and the text is discarded: a stored state must meet the same rules as
  // one being saved.
  if (auto encoded = encode_table_view_state(*state); !encoded) return error(encoded.error(), 7);
  v.state = std::move(*state);

  auto id = text(0);
  if (!id) return error("The saved table view id is not text.", 0);
  auto name = text(1);
  if (!name) return error("The saved table view name is not text.", 1);
  auto saved = text(2);
  if (!saved) return error("The saved table view connection is not text.", 2);
  auto source_text = text(3);
  if (!source_text) return error("The saved table view source is not text.", 3);
  // Stored as the JSON string of the kind, quotes included.
  if (source_text->size() < 2 || source_text->front() != '"' || source_text->back() != '"') {
    return error("The saved table view source is invalid.", 3);
  }
  auto source = workspace::source_from_json_text(*source_text);
  if (!source) return error("The saved table view source is invalid.", 3);
  auto database = text(4);
  if (!database) return error("The saved table view database is not text.", 4);
  auto table = text(5);
  if (!table) return error("The saved table view table is not text.", 5);
  auto version = integer(6);
  if (!version) return error("The saved table view version is not an integer.", 6);
  auto created = integer(8);
  if (!created) return error("The saved table view creation time is not an integer.", 8);
  auto updated = integer(9);
  if (!updated) return error("The saved table view update time is not an integer.", 9);
  v.binding = wire::TableViewBinding{std::move(*saved), *source, std::move(*database), std::move(*table)};
  // A binding fault is reported on column 2, even when the database or table name caused it.
  if (auto b = validate_table_view_binding(v.binding); !b) return error(b.error(), 2);
  if (auto n = validate_table_view_name(*name); !n) return error(n.error(), 1);
  // Versions start at 1. A bad version is reported on column 0 together with a bad id.
  if (!bytes_within(*id, 128) || *version < 1) return error("Invalid saved table view identity or version.", 0);
  v.id = std::move(*id);
  v.name = std::move(*name);
  v.version = *version;
  v.created_at = *created;
  v.updated_at = *updated;
  return v;
}

std::string saved_table_view_json(const SavedTableView& view) { return write_view(view); }

std::string saved_table_views_json(const std::vector<SavedTableView>& views) {
  std::string out = "[";
  for (std::size_t i = 0; i < views.size(); ++i) {
    // A comma goes before every view but the first, so an empty list gives "[]".
    if (i) out.push_back(',');
    out += write_view(views[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace tessary::table_views
