/*
 * Turns two kinds of PostgreSQL catalogue text into values: a declared column type into one
 * canonical cast type, and a text[] literal into a vector of optional strings. The two functions
 * are independent and share no state. An unlisted type yields no value, while an array that cannot
 * be read is an error with one fixed sentence.
 */
#include "sources/postgres/postgres_edit_catalog.hpp"

namespace tessary::engines::postgres {

namespace {

struct TypeEntry {
  std::string_view declared;
  std::string_view canonical;
};

// In table order: the first entry that equals the type, or that begins it followed by "(", wins.
constexpr TypeEntry kTypes[] = {
    {"bool", "boolean"},
    {"boolean", "boolean"},
    {"int2", "smallint"},
    {"smallint", "smallint"},
    {"int4", "integer"},
    {"integer", "integer"},
    {"int8", "bigint"},
    {"bigint", "bigint"},
    {"float4", "real"},
    {"real", "real"},
    {"float8", "double precision"},
    {"double precision", "double precision"},
    {"numeric", "numeric"},
    {"decimal", "numeric"},
    {"date", "date"},
    {"time", "time"},
    {"time without time zone", "time"},
    {"time with time zone", "timetz"},
    {"timetz", "timetz"},
    {"timestamp", "timestamp"},
    {"timestamp without time zone", "timestamp"},
    {"timestamp with time zone", "timestamptz"},
    {"timestamptz", "timestamptz"},
    {"interval", "interval"},
    {"uuid", "uuid"},
    {"text", "text"},
    {"varchar", "text"},
    {"character varying", "text"},
    {"character", "text"},
    {"char", "text"},
    {"bpchar", "text"},
    {"name", "text"},
    {"bytea", "bytea"},
    {"json", "json"},
    {"jsonb", "jsonb"},
    {"xml", "xml"},
    {"inet", "inet"},
    {"cidr", "cidr"},
    {"macaddr", "macaddr"},
    {"money", "money"},
};

// Folds only A to Z, whatever the locale; other bytes pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_edit_type_name(std::string_view declared) {
  const std::string t = ascii_lower(declared);
  // Both zoned forms must be caught before the table: "timestamp(3) with time zone" would
  // otherwise match the entry "timestamp" at its "(" and lose its zone.
  if (t.starts_with("time(") && t.ends_with(") with time zone")) return "timetz";
  if (t.starts_with("timestamp(") && t.ends_with(") with time zone")) return "timestamptz";
  for (const auto& e : kTypes) {
    // "numeric(10,2)" matches "numeric", but "int4range" and "integer[]" match nothing, since the
    // byte after the name must be "(".
    if (t == e.declared || (t.size() > e.declared.size() && t.starts_with(e.declared) &&
                            t[e.declared.size()] == '(')) {
      return std::string(e.canonical);
    }
  }
  return std::nullopt;
}

Result<std::vector<std::optional<std::string>>> parse_edit_text_array(std::string_view text) {
  constexpr std::string_view kBad = "PostgreSQL returned an unreadable array.";
  // The size test comes first because front() and back() need a non-empty view.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return fail(std::string(kBad));
  std::vector<std::optional<std::string>> out;
  std::string_view body = text.substr(1, text.size() - 2);
  // Without this, "{}" would reach the loop and fail as an empty unquoted element.
  if (body.empty()) return out;
  std::size_t i = 0;
  while (true) {
    if (i < body.size() && body[i] == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < body.size()) {
        char c = body[i++];
        // The byte after a backslash is taken literally, so an escaped quote does not close the
        // value.
        if (c == '\\' && i < body.size()) {
          value += body[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return fail(std::string(kBad));
      // A quoted "NULL" stays a string; only the unquoted word becomes null.
      out.emplace_back(std::move(value));
    } else {
      std::size_t end = body.find(',', i);
      std::string_view raw = body.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      // Refuses {a,,b}, {a,} and nested arrays; an empty string must come quoted.
      if (raw.empty() || raw.find_first_of("{}\"\\") != std::string_view::npos) return fail(std::string(kBad));
      // Setting bit 0x20 folds ASCII case, so null and NULL both match.
      bool is_null = raw.size() == 4 && (raw[0] | 0x20) == 'n' && (raw[1] | 0x20) == 'u' &&
                     (raw[2] | 0x20) == 'l' && (raw[3] | 0x20) == 'l';
      if (is_null) out.emplace_back(std::nullopt);
      else out.emplace_back(std::string(raw));
      i += raw.size();
    }
    if (i == body.size()) break;
    if (body[i] != ',') return fail(std::string(kBad));
    ++i;
  }
  return out;
}

}  // namespace tessary::engines::postgres
