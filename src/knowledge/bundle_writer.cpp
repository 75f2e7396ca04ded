// Writing a knowledge bundle as block-style YAML whose every scalar reads back unchanged, by this
// reader and by YAML 1.1 and 1.2 readers alike.
#include <cstdint>
#include <string>

#include "knowledge/knowledge.hpp"
#include "knowledge/text.hpp"

namespace tessary::knowledge {

namespace {

// What a YAML reader takes as a character of the text (c-printable), tab and line breaks apart.
bool printable(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c == 0x85) return false;
  if (c >= 0xA0 && c <= 0xD7FF) return c != 0x2028 && c != 0x2029;
  if (c >= 0xE000 && c <= 0xFFFD) return c != 0xFEFF;
  return c >= 0x10000 && c <= 0x10FFFF;
}

bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether some YAML reader resolves the plain scalar to anything but a string: the null and
// boolean words (YAML 1.1's yes, no, on, off, y, n included) in any letter case, the merge and
// value keys, and everything shaped like a number or a date. The number shape is wider than any
// resolver's (decimal, 0x, 0o, 0b, underscores, sexagesimal, exponents, .inf and .nan): a text
// that merely looks numeric is quoted too, which costs nothing.
bool resolves_to_other_type(std::string_view t) {
  for (std::string_view w : {"~", "null", "true", "false", "yes", "no", "on", "off", "y", "n"}) {
    if (ascii_ieq(t, w)) return true;
  }
  if (t == "<<" || t == "=") return true;
  // A date: four digits and a dash begin every YAML 1.1 timestamp.
  if (t.size() >= 5 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) &&
      t[4] == '-')
    return true;
  std::string_view u = t;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
  if (u.empty() || !(is_digit(u[0]) || u[0] == '.')) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    if (is_alnum(c) || c == '_' || c == '.' || c == ':') continue;
    // One signed exponent, with only digits after it.
    if ((c == '+' || c == '-') && i > 0 && (u[i - 1] == 'e' || u[i - 1] == 'E')) {
      if (i + 1 >= u.size()) return true;
      for (std::size_t k = i + 1; k < u.size(); ++k) {
        if (!is_digit(u[k])) return false;
      }
      return true;
    }
    return false;
  }
  return true;
}

// Text that can stand as a plain scalar after "key: " and read back as the same string.
bool plain_safe(std::string_view t) {
  if (t.empty()) return false;
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(t.front()) != std::string_view::npos) return false;
  if (t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = 0;
    std::size_t n = decode_utf8(t, i, c);
    if (n == 0 || !printable(c)) return false;
    if (c == ':' && i + 1 < t.size() && t[i + 1] == ' ') return false;
    if (c == '#' && i > 0 && t[i - 1] == ' ') return false;
    i += n;
  }
  return !resolves_to_other_type(t);
}

enum class Style { kPlain, kFolded, kLiteral, kSingle, kDouble };

Result<Style> choose_style(std::string_view t) {
  bool line_feed = false, literal_ok = true, single_ok = true;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = 0;
    std::size_t n = decode_utf8(t, i, c);
    if (n == 0) return fail(std::string(kStorageUnavailable));
    i += n;
    ++chars;
    if (c == '\n') {
      line_feed = true;
      single_ok = false;
    } else if (c == '\t') {
      single_ok = false;
    } else if (!printable(c)) {
      literal_ok = single_ok = false;
    }
  }
  if (line_feed && literal_ok) return Style::kLiteral;
  if (plain_safe(t)) return chars > 80 ? Style::kFolded : Style::kPlain;
  return single_ok ? Style::kSingle : Style::kDouble;
}

void append_hex(std::string& out, char32_t c, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(c >> (4 * k)) & 0xF]);
}

void append_double_quoted(std::string& out, std::string_view t) {
  out.push_back('"');
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = 0;
    std::size_t n = decode_utf8(t, i, c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (printable(c)) {
          out.append(t.substr(i, n));
        } else if (c <= 0xFF) {
          out += "\\x";
          append_hex(out, c, 2);
        } else if (c <= 0xFFFF) {
          out += "\\u";
          append_hex(out, c, 4);
        } else {
          out += "\\U";
          append_hex(out, c, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
}

void append_single_quoted(std::string& out, std::string_view t) {
  out.push_back('\'');
  for (char c : t) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

// `|` with a chomping indicator that keeps exactly the text's final line breaks, and an explicit
// indentation when the first line would otherwise mislead the reader's guess.
void append_literal(std::string& out, std::string_view t, int indent) {
  std::size_t trailing = 0;
  while (trailing < t.size() && t[t.size() - 1 - trailing] == '\n') ++trailing;
  std::string_view body = t.substr(0, t.size() - trailing);
  out += " |";
  if (body.empty() || body[0] == ' ' || body[0] == '\t' || body[0] == '\n') out += "2";
  if (body.empty() || trailing >= 2) {
    out += "+";
  } else if (trailing == 0) {
    out += "-";
  }
  out += "\n";
  if (!body.empty()) {
    std::size_t from = 0;
    for (;;) {
      std::size_t end = body.find('\n', from);
      std::string_view line = body.substr(from, end == std::string_view::npos ? end : end - from);
      if (!line.empty()) out.append(static_cast<std::size_t>(indent), ' ').append(line);
      out += "\n";
      if (end == std::string_view::npos) break;
      from = end + 1;
    }
    if (trailing >= 2) out.append(trailing - 1, '\n');
  } else {
    out.append(trailing, '\n');
  }
}

// `>-` with the text broken at single spaces that stand between two other characters, so that
// every break folds back into exactly that one space. Lines stay within 80 bytes where a break
// allows; a longer run without one stays whole.
void append_folded(std::string& out, std::string_view t, int indent) {
  constexpr std::size_t kWidth = 80;
  auto breakable = [&](std::size_t i) { return t[i] == ' ' && t[i - 1] != ' ' && t[i + 1] != ' '; };
  out += " >-\n";
  std::size_t start = 0;
  for (;;) {
    std::size_t cut = std::string_view::npos;
    if (t.size() - start > kWidth) {
      for (std::size_t i = start + 1; i + 1 < t.size(); ++i) {
        if (!breakable(i)) continue;
        if (i - start > kWidth && cut != std::string_view::npos) break;
        cut = i;
        if (i - start > kWidth) break;
      }
    }
    out.append(static_cast<std::size_t>(indent), ' ');
    if (cut == std::string_view::npos) {
      out.append(t.substr(start));
      out += "\n";
      return;
    }
    out.append(t.substr(start, cut - start));
    out += "\n";
    start = cut + 1;
  }
}

class Writer {
 public:
  std::string out;

  // "key:" at `col`, or "- key:" when the key opens a sequence entry.
  void key(int col, std::string_view k, bool opens_entry = false) {
    if (opens_entry) {
      out.append(static_cast<std::size_t>(col - 2), ' ');
      out += "- ";
    } else {
      out.append(static_cast<std::size_t>(col), ' ');
    }
    out += k;
    out += ':';
  }

  Result<void> text(int col, std::string_view k, std::string_view t, bool opens_entry = false) {
    key(col, k, opens_entry);
    auto style = choose_style(t);
    if (!style) return fail(std::move(style.error()));
    switch (*style) {
      case Style::kPlain:
        out += ' ';
        out.append(t);
        out += '\n';
        break;
      case Style::kFolded:
        append_folded(out, t, col + 2);
        break;
      case Style::kLiteral:
        append_literal(out, t, col + 2);
        break;
      case Style::kSingle:
        out += ' ';
        append_single_quoted(out, t);
        out += '\n';
        break;
      case Style::kDouble:
        out += ' ';
        append_double_quoted(out, t);
        out += '\n';
        break;
    }
    return {};
  }

  Result<void> optional_text(int col, std::string_view k, const std::optional<std::string>& t) {
    if (t) return text(col, k, *t);
    key(col, k);
    out += " null\n";
    return {};
  }

  void integer(int col, std::string_view k, std::int64_t v) {
    key(col, k);
    out += ' ';
    out += std::to_string(v);
    out += '\n';
  }

  void word(int col, std::string_view k, std::string_view w) {
    key(col, k);
    out += ' ';
    out.append(w);
    out += '\n';
  }

  Result<void> definition(int col, const Definition& d) {
    word(col, "kind", wire::enum_name(d.kind));
    if (auto ok = text(col, "name", d.name); !ok) return ok;
    if (auto ok = text(col, "definition", d.definition); !ok) return ok;
    if (auto ok = text(col, "scope", d.scope); !ok) return ok;
    if (d.binding) {
      key(col, "binding");
      out += '\n';
      const bool connection = d.binding->kind == Binding::Kind::kConnection;
      word(col + 2, "kind", connection ? "connection" : "global");
      if (connection) {
        if (auto ok = text(col + 2, "connectionId", d.binding->connection_id); !ok) return ok;
        if (auto ok = text(col + 2, "databaseKey", d.binding->database_key); !ok) return ok;
      }
    }
    word(col, "status", wire::enum_name(d.status));
    if (auto ok = text(col, "source", d.source); !ok) return ok;
    if (auto ok = optional_text(col, "owner", d.owner); !ok) return ok;
    key(col, "references");
    if (d.references.empty()) out += " []";
    out += '\n';
    for (const auto& r : d.references) {
      if (auto ok = text(col + 2, "schema", r.schema, true); !ok) return ok;
      if (auto ok = text(col + 2, "table", r.table); !ok) return ok;
      if (auto ok = optional_text(col + 2, "column", r.column); !ok) return ok;
    }
    key(col, "values");
    if (d.values.empty()) out += " []";
    out += '\n';
    for (const auto& v : d.values) {
      if (auto ok = text(col + 2, "value", v.value, true); !ok) return ok;
      if (auto ok = text(col + 2, "meaning", v.meaning); !ok) return ok;
    }
    return optional_text(col, "sql", d.sql);
  }
};

}  // namespace

Result<std::string> write_knowledge_bundle(const Bundle& bundle) {
  Writer w;
  w.integer(0, "formatVersion", bundle.format_version);
  w.key(0, "objects");
  if (bundle.objects.empty()) w.out += " []";
  w.out += '\n';
  for (const auto& r : bundle.objects) {
    if (auto ok = w.text(2, "id", r.id, true); !ok) return fail(std::move(ok.error()));
    w.integer(2, "version", r.version);
    w.integer(2, "createdAt", r.created_at);
    w.integer(2, "updatedAt", r.updated_at);
    if (auto ok = w.text(2, "contentHash", r.content_hash); !ok) return fail(std::move(ok.error()));
    w.key(2, "document");
    w.out += '\n';
    if (auto ok = w.definition(4, r.document); !ok) return fail(std::move(ok.error()));
  }
  return std::move(w.out);
}

}  // namespace tessary::knowledge
