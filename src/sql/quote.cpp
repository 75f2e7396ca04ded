/*
 * Turns raw names and text values into quoted SQL tokens and builds parameter placeholders, all by
 * dialect. A Form describes one way of quoting; identifier_form and literal_form choose it, and
 * write_quoted applies it in a single pass over the bytes. The two functions returning a Result
 * run check_text first and stop at its error, while the bytes variants go straight to quoting.
 * There is no shared state, so calls are independent of each other.
 */
#include "sql/quote.hpp"

#include "sql/text_util.hpp"

namespace tessary::sql {

namespace {

// How one quoted form escapes its body.
enum class Escape : std::uint8_t {
  Double,     // the closing character doubled
  Backslash,  // backslash before the closing character and before a backslash
};

// The defaults describe a double-quoted identifier with the closing character doubled. The prefix
// is a view and does not own its text, so it must point to storage that outlives the Form, such as
// a string literal.
struct Form {
  std::string_view prefix;  // written before the opening character (N, E)
  char open = '"';
  char close = '"';
  Escape escape = Escape::Double;
  bool double_backslash = false;  // Escape::Double forms that also double backslashes
  bool escape_line_breaks = false;
};

// NUL or invalid UTF-8 cannot be carried into SQL text faithfully by every engine (and a NUL
// would end the text for a C client), so both are refused before any quoting.
Result<void> check_text(std::string_view text, bool is_name) {
  for (std::size_t k = 0; k < text.size();) {
    std::size_t len = 0;
    char32_t cp = decode_utf8(text, k, len);
    // A zero length signals a decoding failure. It has to be tested before cp is used, and
    // returning here also keeps the loop from standing still at k.
    if (len == 0) {
      return fail(is_name ? "An SQL name must be valid UTF-8."
                          : "An SQL text value must be valid UTF-8.");
    }
    if (cp == 0) {
      return fail(is_name ? "An SQL name cannot contain a NUL character."
                          : "An SQL text value cannot contain a NUL character.");
    }
    k += len;
  }
  return {};
}

std::string write_quoted(const Form& f, std::string_view body) {
  std::string out;
  out.reserve(body.size() + f.prefix.size() + 8);
  out += f.prefix;
  out += f.open;
  for (char c : body) {
    if (f.escape == Escape::Backslash) {
      // The backslash must be escaped along with the closing character, or one at the end of the
      // body would swallow the closing quote.
      if (c == '\\' || c == f.close) {
        out += '\\';
        out += c;
      } else if (f.escape_line_breaks && c == '\n') {
        out += "\\n";
      } else if (f.escape_line_breaks && c == '\r') {
        out += "\\r";
      } else {
        out += c;
      }
    } else {
      out += c;
      // With doubling, it's becomes 'it''s'; when double_backslash is set, a\b also becomes a\\b.
      if (c == f.close || (f.double_backslash && c == '\\')) out += c;
    }
  }
  out += f.close;
  return out;
}

Form enclosed(char open, char close, Escape escape = Escape::Double) {
  Form f;
  f.open = open;
  f.close = close;
  f.escape = escape;
  return f;
}

// Names and literals have separate rules: MySQL, for instance, doubles backslashes in literals but
// not inside backticks.
Form identifier_form(Dialect d) {
  switch (d) {
    case Dialect::Generic:
    case Dialect::PostgreSql:
    case Dialect::Sqlite:
    case Dialect::DuckDb:
    case Dialect::Oracle:
    case Dialect::Snowflake:
    case Dialect::Redshift:
    case Dialect::Trino:
      return Form{};
    case Dialect::MySql:
    case Dialect::Databricks:
      return enclosed('`', '`');
    case Dialect::BigQuery: {
      Form f = enclosed('`', '`', Escape::Backslash);
      f.escape_line_breaks = true;
      return f;
    }
    case Dialect::SqlServer:
      return enclosed('[', ']');
    case Dialect::ClickHouse:
      return enclosed('"', '"', Escape::Backslash);
  }
  return Form{};
}

Form literal_form(Dialect d, std::string_view text) {
  Form single = enclosed('\'', '\'');
  switch (d) {
    case Dialect::Generic:
    case Dialect::Sqlite:
    case Dialect::DuckDb:
    case Dialect::Oracle:
    case Dialect::Trino:
      return single;
    case Dialect::PostgreSql:
      // The E prefix is used just when a backslash occurs, because it makes backslash an escape
      // character and so requires doubling: C:\x becomes E'C:\\x'. Written this way, the value
      // does not depend on the server's standard_conforming_strings setting.
      if (text.find('\\') != std::string_view::npos) {
        single.prefix = "E";
        single.double_backslash = true;
      }
      return single;
    case Dialect::SqlServer:
      // N marks a Unicode literal; without it SQL Server may replace characters missing from the
      // database's code page.
      single.prefix = "N";
      return single;
    case Dialect::MySql:
    case Dialect::Snowflake:
    case Dialect::Redshift:
      single.double_backslash = true;
      return single;
    case Dialect::ClickHouse:
    case Dialect::Databricks:
      single.escape = Escape::Backslash;
      return single;
    case Dialect::BigQuery:
      single.escape = Escape::Backslash;
      // BigQuery does not allow a raw line break in a single-quoted string, so it is written as an
      // escape.
      single.escape_line_breaks = true;
      return single;
  }
  return single;
}

}  // namespace

Result<std::string> quote_identifier(Dialect dialect, std::string_view name) {
  if (auto ok = check_text(name, true); !ok) return std::unexpected(ok.error());
  return write_quoted(identifier_form(dialect), name);
}

Result<std::string> quote_literal(Dialect dialect, std::string_view text) {
  if (auto ok = check_text(text, false); !ok) return std::unexpected(ok.error());
  // The text is passed twice because the choice of form can depend on its content.
  return write_quoted(literal_form(dialect, text), text);
}

// Quotes like quote_identifier but without the UTF-8 and NUL check, so it has no error to report
// and such bytes pass through.
std::string quote_identifier_bytes(Dialect dialect, std::string_view name) {
  return write_quoted(identifier_form(dialect), name);
}

std::string quote_literal_bytes(Dialect dialect, std::string_view bytes) {
  return write_quoted(literal_form(dialect, bytes), bytes);
}

// The number n is used as given, so 1 yields $1, :1 or @P1. Where the result is a bare question
// mark, n is ignored and values bind by order of appearance.
std::string parameter_placeholder(Dialect dialect, std::size_t n) {
  switch (dialect) {
    case Dialect::PostgreSql:
    case Dialect::DuckDb:
      return "$" + std::to_string(n);
    case Dialect::Oracle:
      return ":" + std::to_string(n);
    case Dialect::SqlServer:
      return "@P" + std::to_string(n);
    case Dialect::Generic:
    case Dialect::MySql:
    case Dialect::Sqlite:
    case Dialect::ClickHouse:
    case Dialect::Snowflake:
    case Dialect::BigQuery:
    case Dialect::Redshift:
    case Dialect::Databricks:
    case Dialect::Trino:
      return "?";
  }
  return "?";
}

}  // namespace tessary::sql
