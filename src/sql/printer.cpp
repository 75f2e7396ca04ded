// Prints syntax trees back to SQL: keywords upper-case, single spaces, identifiers quoted as
// written, literals re-escaped for the dialect. Here: the entry points, names and their quoting,
// and the statement dispatcher; each statement family prints in a file of its own (listed in
// printer_internal.hpp).
#include <string>
#include <type_traits>
#include <variant>

#include "sql/printer_internal.hpp"

namespace tessary::sql::detail {

// Queries and statements kept as plain tokens are dealt with here; the remaining node types go
// through typed_statement, which picks a node_statement overload.
void Printer::statement(const Statement& s) {
  if (const Query* q = s.query()) {
    query(*q);
  } else if (const OtherStatement* o = s.other()) {
    raw(o->tokens);
  } else {
    typed_statement(s);
  }
}

void Printer::raw(const RawTokens& toks) {
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (i) out += ' ';
    out += toks[i];
  }
}

// The quote character stored with the name selects the quoting, and 0 means the value is written
// bare with no escaping. A name a]b held with '[' prints as [a]]b].
void Printer::ident(const Ident& id) {
  switch (id.quote) {
    case 0: out += id.value; return;
    case '[': quoted(id.value, '[', ']'); return;
    case '\'': string_single(id.value); return;
    default:
      if (rules_.backslash_in_names) {
        out += id.quote;
        backslash_body(id.value, id.quote);
        out += id.quote;
      } else {
        quoted(id.value, id.quote, id.quote);
      }
      return;
  }
}

// Only the closing character is doubled. An opening bracket inside the name stays single: a[b
// becomes [a[b].
void Printer::quoted(const std::string& v, char open, char close) {
  out += open;
  for (char c : v) {
    out += c;
    if (c == close) out += c;
  }
  out += close;
}

// Each part is quoted separately, so a dot inside a quoted part stays distinct from the
// separators. A dynamic part prints as a call, with its word unquoted and the expression in
// parentheses.
void Printer::name(const ObjectName& n) {
  for (std::size_t i = 0; i < n.parts.size(); ++i) {
    if (i) out += '.';
    const NamePart& p = n.parts[i];
    if (p.dynamic) {
      out += p.ident.value;
      out += '(';
      expr(*p.dynamic);
      out += ')';
    } else {
      ident(p.ident);
    }
  }
}

void Printer::idents(const NodeList<Ident>& ids, const char* sep) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += sep;
    ident(ids[i]);
  }
}

// Tells which dialects write a quote inside a literal as backslash and quote instead of doubling
// it.
bool Printer::backslash_quote() const {
  return dialect_ == Dialect::BigQuery || dialect_ == Dialect::Databricks;
}

// Body of a quoted literal with backslash escapes (quote char `q`).
void Printer::backslash_body(const std::string& v, char q) {
  // The caller writes the surrounding quotes. Line breaks, tabs and NUL become two-character
  // escapes, so the literal stays on one line.
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c == q) out += '\\';
        out += c;
    }
  }
}

// There are three schemes. For the value a'\b, backslash quoting gives 'a\'\\b', backslash escapes
// with doubled quotes give 'a''\\b', and a dialect without backslash escapes gives 'a''\b'.
void Printer::string_single(const std::string& v, char q) {
  out += q;
  if (rules_.backslash_escapes && backslash_quote()) {
    backslash_body(v, q);
  } else {
    for (char c : v) {
      if (c == q) {
        out += q;
        out += q;
      } else if (c == '\\' && rules_.backslash_escapes) {
        out += "\\\\";
      } else if (c == '\0' && rules_.backslash_escapes) {
        out += "\\0";
      } else {
        out += c;
      }
    }
  }
  out += q;
}

void Printer::words(const std::vector<std::string>& ws) {
  for (const auto& w : ws) out += " " + w;
}

void Printer::raw_after(const RawTokens& toks) {
  // Returning early avoids a stray space when there are no tokens.
  if (toks.empty()) return;
  out += ' ';
  raw(toks);
}

void Printer::typed_statement(const Statement& s) {
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        // Query and OtherStatement have no node_statement overload, so the compile-time branch is
        // required; they go back to statement. A new node type needs an overload before this
        // compiles.
        if constexpr (std::is_same_v<T, Query> || std::is_same_v<T, OtherStatement>) {
          statement(s);
        } else {
          node_statement(node);
        }
      },
      s.node);
}

}  // namespace tessary::sql::detail

namespace tessary::sql {

using detail::Printer;

std::string print(const Statement& statement, Dialect dialect) {
  Printer p(dialect);
  p.statement(statement);
  // A member is not moved implicitly on return, so std::move saves copying the whole text.
  return std::move(p.out);
}

std::string print(const Query& query, Dialect dialect) {
  Printer p(dialect);
  p.query(query);
  return std::move(p.out);
}

std::string print(const Expr& expr, Dialect dialect) {
  Printer p(dialect);
  p.expr(expr);
  return std::move(p.out);
}

std::string print(const TableFactor& factor, Dialect dialect) {
  Printer p(dialect);
  p.table_factor(factor);
  return std::move(p.out);
}

std::string print(const Constraint& constraint, Dialect dialect) {
  Printer p(dialect);
  p.constraint(constraint);
  return std::move(p.out);
}

std::string print(const AlterTableOperation& operation, Dialect dialect) {
  Printer p(dialect);
  p.alter_operation(operation);
  return std::move(p.out);
}

// No dialect is passed, so Generic rules apply to escaping, while the quote characters still come
// from the name itself.
std::string print(const ObjectName& name) {
  Printer p(Dialect::Generic);
  p.name(name);
  return std::move(p.out);
}

std::string print(const Ident& ident) {
  Printer p(Dialect::Generic);
  p.ident(ident);
  return std::move(p.out);
}

}  // namespace tessary::sql

