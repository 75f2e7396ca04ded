// Expressions: literals re-escaped for the dialect, operators, calls, windows and ORDER BY items.
#include <string>
#include <string_view>

#include "sql/printer_internal.hpp"
#include "sql/text_util.hpp"

namespace tessary::sql::detail {

// Writes an expression tree back as SQL text. The switch in expr picks the form by node kind,
// appends to `out` and calls itself for the operands in `args`, while string literals, calls and
// window specifications have methods of their own. What `args`, `text` and `text2` mean depends on
// the kind, so each case relies on the layout the node was built with. No parentheses are added
// for precedence: they are printed where the tree has a Nested node, so code that builds or
// rearranges a tree must put those in.
void Printer::string_lit(const Expr& e) {
  const std::string& v = e.text;
  switch (static_cast<StringStyle>(e.style)) {
    case StringStyle::Single: string_single(v); return;
    case StringStyle::Double: string_single(v, '"'); return;
    case StringStyle::National: out += 'N'; string_single(v); return;
    case StringStyle::Hex: out += 'X'; quoted(v, '\'', '\''); return;
    case StringStyle::Bit: out += 'B'; quoted(v, '\'', '\''); return;
    case StringStyle::Escape:
      out += "E'";
      backslash_body(v, '\'');
      out += '\'';
      return;
    case StringStyle::Unicode:
      out += "U&";
      string_single(v);
      if (!e.extra().text2.empty()) {
        out += " UESCAPE ";
        string_single(e.extra().text2);
      }
      return;
    case StringStyle::Dollar:
      // The body goes out without escaping, because only the tag between dollar signs ends it: tag
      // x and value it's give $x$it's$x$.
      out += "$" + e.extra().tag + "$" + v + "$" + e.extra().tag + "$";
      return;
    case StringStyle::Raw: {
      // A raw body is not escaped, so the kind of quote matters; the tag tells which one to use,
      // with the single quote when it holds no double one.
      char q = e.extra().tag.find('"') != std::string::npos ? '"' : '\'';
      out += 'r';
      out += q;
      out += v;
      out += q;
      return;
    }
    case StringStyle::RawTriple: {
      std::string q(3, e.extra().tag.find('"') != std::string::npos ? '"' : '\'');
      out += "r" + q + v + q;
      return;
    }
    case StringStyle::Triple: {
      std::string q(3, e.extra().tag.find('"') != std::string::npos ? '"' : '\'');
      out += q;
      backslash_body(v, q[0]);
      out += q;
      return;
    }
    case StringStyle::Bytes: {
      char qc = e.extra().tag.find('"') != std::string::npos ? '"' : '\'';
      // The tag holds prefix and quotes together. For rb followed by three double quotes, qc is
      // the double quote, the search finds three in a row, and the value goes out unescaped
      // between triple quotes. Without the rb prefix the body is escaped again.
      bool triple = e.extra().tag.find(std::string(3, qc)) != std::string::npos;
      std::string q = triple ? std::string(3, qc) : std::string(1, qc);
      if (e.extra().tag.starts_with("rb")) {
        out += "rb" + q + v + q;
      } else {
        out += "b" + q;
        backslash_body(v, qc);
        out += q;
      }
      return;
    }
    case StringStyle::QQuote: {
      char open = e.extra().tag.empty() ? '[' : e.extra().tag[0];
      // The four brackets close with their partner and any other character closes itself:
      // q'[it's]' but q'!it's!'. An empty tag falls back to the square bracket.
      char close = open == '[' ? ']' : open == '{' ? '}' : open == '(' ? ')'
                   : open == '<' ? '>' : open;
      out += "q'";
      out += open;
      out += v;
      out += close;
      out += '\'';
      return;
    }
  }
}

// `from` skips operands that the caller has already printed. The comma test compares with it and
// not with 0, so the first printed item never gets a comma; a start at or past the end prints
// nothing.
void Printer::exprs(const NodeList<Expr>& es, std::size_t from) {
  for (std::size_t i = from; i < es.size(); ++i) {
    if (i > from) out += ", ";
    expr(es[i]);
  }
}

// Tells whether a text would run into an operator written directly before it; an empty text would
// not.
bool Printer::starts_with_op_char(const std::string& s) {
  if (s.empty()) return false;
  return std::string_view("+-*/<>=~!@#%^&|`?").find(s[0]) != std::string_view::npos;
}

void Printer::expr(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Identifier:
    case ExprKind::CompoundIdentifier:
      idents(e.idents, ".");
      return;
    case ExprKind::Wildcard: out += '*'; return;
    case ExprKind::QualifiedWildcard:
      idents(e.idents, ".");
      out += ".*";
      return;
    case ExprKind::Number: out += e.text; return;
    case ExprKind::String: string_lit(e); return;
    case ExprKind::Boolean: out += e.text; return;
    case ExprKind::Null:
      // A null marked EMPTY prints nothing but keeps its place: between two other list items it
      // leaves only the commas, as in a, , b.
      if (e.extra().text2 != "EMPTY") out += "NULL";
      return;
    case ExprKind::Placeholder: out += e.text; return;
    case ExprKind::Default: out += "DEFAULT"; return;
    case ExprKind::TypedString:
      out += e.extra().type ? e.extra().type->text : std::string();
      out += ' ';
      expr(e.args.at(0));
      return;
    case ExprKind::Interval:
      out += "INTERVAL ";
      expr(e.args.at(0));
      if (!e.text.empty()) out += " " + e.text;
      return;
    case ExprKind::BinaryOp:
      // A chain of one operator can be a single node with many operands: a AND b AND c is AND with
      // three. The loop then prints it without going deeper for each operator.
      for (std::size_t i = 0; i < e.args.size(); ++i) {
        if (i) out += " " + e.text + " ";
        expr(e.args[i]);
      }
      return;
    case ExprKind::UnaryOp: {
      // This mark is the one unary operator that follows its operand.
      if (e.text == "(+)") {
        expr(e.args.at(0));
        out += "(+)";
        return;
      }
      out += e.text;
      // The operand is printed apart first, because the blank depends on its first character:
      // minus before -1 must give - -1, as two dashes would begin a comment. The inner printer
      // needs the same dialect so that literals in it are escaped alike. A word such as NOT always
      // gets the blank, while minus before a gives -a.
      Printer inner(dialect_);
      inner.expr(e.args.at(0));
      bool word = !e.text.empty() && is_ascii_alpha(e.text[0]);
      if (word || starts_with_op_char(inner.out)) out += ' ';
      out += inner.out;
      return;
    }
    case ExprKind::Nested:
      out += '(';
      expr(e.args.at(0));
      out += ')';
      return;
    case ExprKind::Tuple:
      out += e.text;
      out += '(';
      exprs(e.args);
      out += ')';
      return;
    case ExprKind::IsCheck:
      expr(e.args.at(0));
      // These stand after the operand without IS, and any NOT is part of the text, so `negated` is
      // not looked at. The usual form takes it from the flag: text NULL with `negated` set gives
      // IS NOT NULL.
      if (e.text == "ISNULL" || e.text == "NOTNULL" || e.text == "NOT NULL") {
        out += " " + e.text;
      } else {
        out += e.negated ? " IS NOT " : " IS ";
        out += e.text;
      }
      return;
    case ExprKind::IsDistinctFrom:
      expr(e.args.at(0));
      out += e.negated ? " IS NOT DISTINCT FROM " : " IS DISTINCT FROM ";
      expr(e.args.at(1));
      return;
    case ExprKind::Between:
      expr(e.args.at(0));
      out += e.negated ? " NOT BETWEEN " : " BETWEEN ";
      if (!e.text.empty()) out += e.text + " ";
      expr(e.args.at(1));
      out += " AND ";
      expr(e.args.at(2));
      return;
    case ExprKind::InList:
      expr(e.args.at(0));
      if (e.extra().text2 == "GLOBAL") out += " GLOBAL";
      // BARE means that the right side is one expression written without parentheses.
      if (e.text == "BARE") {
        out += e.negated ? " NOT IN " : " IN ";
        expr(e.args.at(1));
        return;
      }
      out += e.negated ? " NOT IN (" : " IN (";
      // Starts at 1 because args[0] is the tested value: operands a, 2, 3 give a IN (2, 3).
      exprs(e.args, 1);
      out += ')';
      return;
    case ExprKind::InSubquery:
      expr(e.args.at(0));
      if (e.extra().text2 == "GLOBAL") out += " GLOBAL";
      // Here the right side is a table and not a query. It is held as the first FROM item of a
      // query, and only that item is printed, without parentheses.
      if (e.text == "TABLE") {
        out += e.negated ? " NOT IN " : " IN ";
        table_factor(e.query->body.select->from.at(0).relation);
        return;
      }
      out += e.negated ? " NOT IN (" : " IN (";
      query(*e.query);
      out += ')';
      return;
    case ExprKind::InUnnest:
      expr(e.args.at(0));
      out += e.negated ? " NOT IN UNNEST(" : " IN UNNEST(";
      expr(e.args.at(1));
      out += ')';
      return;
    case ExprKind::Like:
      expr(e.args.at(0));
      out += e.negated ? " NOT " : " ";
      out += e.text + " ";
      expr(e.args.at(1));
      if (e.args.size() > 2) {
        out += " ESCAPE ";
        expr(e.args[2]);
      }
      return;
    case ExprKind::AnyAll:
      expr(e.args.at(0));
      // The comparison is in `text` and the word after it in `text2`, as in a = ANY(...). The
      // right side is a query if there is one, otherwise the second operand.
      out += " " + e.text + " " + e.extra().text2 + "(";
      if (e.query) {
        query(*e.query);
      } else {
        expr(e.args.at(1));
      }
      out += ')';
      return;
    case ExprKind::Cast:
      // The text tells how the cast was spelled: () puts the type in front like a function name,
      // :: puts it behind the operand, and anything else is the word before the parenthesis, such
      // as CAST.
      if (e.text == "()") {
        out += e.extra().type ? e.extra().type->text : std::string();
        out += '(';
        expr(e.args.at(0));
        out += ')';
        return;
      }
      if (e.text == "::") {
        expr(e.args.at(0));
        out += "::";
        out += e.extra().type ? e.extra().type->text : std::string();
        return;
      }
      out += e.text + "(";
      expr(e.args.at(0));
      out += " AS ";
      out += e.extra().type ? e.extra().type->text : std::string();
      if (e.args.size() > 1) {
        out += " FORMAT ";
        expr(e.args[1]);
      }
      out += ')';
      return;
    case ExprKind::Convert:
      out += "CONVERT(";
      // `text2` gives the order of the parts: type first and then all operands, value USING the
      // name in `text`, or else value first and then the type.
      if (e.extra().text2 == "TYPE_FIRST") {
        out += e.extra().type ? e.extra().type->text : std::string();
        out += ", ";
        exprs(e.args);
      } else if (e.extra().text2 == "USING") {
        expr(e.args.at(0));
        out += " USING " + e.text;
      } else {
        expr(e.args.at(0));
        out += ", ";
        out += e.extra().type ? e.extra().type->text : std::string();
      }
      out += ')';
      return;
    case ExprKind::Grouping:
      out += "GROUPING(";
      exprs(e.args);
      out += ')';
      return;
    case ExprKind::Columns:
      out += "COLUMNS(";
      if (e.text == "*") {
        out += '*';
        if (!e.extra().names.empty()) {
          out += " " + e.extra().text2 + " (";
          idents(e.extra().names);
          out += ')';
        }
      } else {
        expr(e.args.at(0));
      }
      out += ')';
      return;
    case ExprKind::Extract:
      out += "EXTRACT(" + e.text + " FROM ";
      expr(e.args.at(0));
      out += ')';
      return;
    case ExprKind::Substring:
      out += (e.extra().text2.empty() ? std::string("SUBSTRING") : e.extra().text2) + "(";
      expr(e.args.at(0));
      // With FOR alone the second operand is the length and not the start, so a and 3 give
      // SUBSTRING(a FOR 3).
      if (e.text == "FOR") {
        out += " FOR ";
        expr(e.args.at(1));
      } else {
        out += " FROM ";
        expr(e.args.at(1));
        if (e.args.size() > 2) {
          out += " FOR ";
          expr(e.args[2]);
        }
      }
      out += ')';
      return;
    case ExprKind::Trim:
      out += "TRIM(";
      if (!e.text.empty()) out += e.text + " ";
      // The operands are stored in the opposite order to the text: args[0] is the string to trim
      // and args[1] the characters to remove, so a and 'x' give TRIM('x' FROM a). FROM is written
      // even when nothing stands before it.
      if (e.args.size() > 1) {
        expr(e.args[1]);
        out += ' ';
      }
      out += "FROM ";
      expr(e.args.at(0));
      out += ')';
      return;
    case ExprKind::Position:
      out += "POSITION(";
      expr(e.args.at(0));
      out += " IN ";
      expr(e.args.at(1));
      out += ')';
      return;
    case ExprKind::Overlay:
      out += "OVERLAY(";
      expr(e.args.at(0));
      out += " PLACING ";
      expr(e.args.at(1));
      out += " FROM ";
      expr(e.args.at(2));
      if (e.args.size() > 3) {
        out += " FOR ";
        expr(e.args[3]);
      }
      out += ')';
      return;
    case ExprKind::AtTimeZone:
      expr(e.args.at(0));
      out += " AT TIME ZONE ";
      expr(e.args.at(1));
      return;
    case ExprKind::Collate:
      expr(e.args.at(0));
      out += " COLLATE ";
      name(e.extra().name);
      return;
    case ExprKind::Case: {
      out += "CASE";
      std::size_t i = 0;
      if (e.has_operand) {
        out += ' ';
        expr(e.args.at(i++));
      }
      // The operands lie in one flat list: the optional CASE operand, the WHEN and THEN pairs,
      // then the optional ELSE. With both options and two pairs there are six, so `i` starts at 1,
      // `end` is 5 and the loop runs at 1 and 3. Leaving ELSE out of `end` keeps it from being
      // read as part of a pair.
      std::size_t end = e.args.size() - (e.has_else ? 1 : 0);
      for (; i + 1 < end; i += 2) {
        out += " WHEN ";
        expr(e.args.at(i));
        out += " THEN ";
        expr(e.args.at(i + 1));
      }
      if (e.has_else) {
        out += " ELSE ";
        expr(e.args.back());
      }
      out += " END";
      return;
    }
    case ExprKind::Exists:
      out += e.negated ? "NOT EXISTS (" : "EXISTS (";
      query(*e.query);
      out += ')';
      return;
    case ExprKind::Subquery:
      out += '(';
      query(*e.query);
      out += ')';
      return;
    case ExprKind::Function: function(*e.func); return;
    case ExprKind::Array:
      if (e.query) {
        out += "ARRAY(";
        query(*e.query);
        out += ')';
        return;
      }
      if (e.extra().type) {
        out += e.extra().type->text;
      } else {
        out += e.text;
      }
      out += '[';
      exprs(e.args);
      out += ']';
      return;
    case ExprKind::Struct:
      if (e.text == "{}") {
        out += '{';
        for (std::size_t i = 0; i < e.args.size(); ++i) {
          if (i) out += ", ";
          if (i < e.extra().names.size()) ident(e.extra().names[i]);
          out += ": ";
          expr(e.args[i]);
        }
        out += '}';
        return;
      }
      out += e.extra().type ? e.extra().type->text : std::string("STRUCT");
      out += '(';
      for (std::size_t i = 0; i < e.args.size(); ++i) {
        if (i) out += ", ";
        expr(e.args[i]);
        // Names match the operands by index, so a field without a name has an empty entry or lies
        // past the end of the list: an empty name and b give STRUCT(1, 2 AS b).
        if (i < e.extra().names.size() && !e.extra().names[i].value.empty()) {
          out += " AS ";
          ident(e.extra().names[i]);
        }
      }
      out += ')';
      return;
    case ExprKind::Map:
      out += "MAP {";
      // Keys and values alternate, so `i` steps by two and four operands print as two pairs.
      for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
        if (i) out += ", ";
        expr(e.args[i]);
        out += ": ";
        expr(e.args[i + 1]);
      }
      out += '}';
      return;
    case ExprKind::Lambda:
      // Only a single parameter can go without parentheses, and the text () records that it has
      // them all the same: x ->, (x) ->, (x, y) -> and () -> are all possible.
      if (e.text == "()" || e.idents.size() != 1) {
        out += '(';
        idents(e.idents);
        out += ')';
      } else {
        ident(e.idents[0]);
      }
      out += " -> ";
      expr(e.args.at(0));
      return;
    case ExprKind::Subscript:
      expr(e.args.at(0));
      out += '[';
      expr(e.args.at(1));
      // A slice reads both bounds, so an open one must still be there as an operand that prints
      // nothing, such as a null marked EMPTY.
      if (e.text == ":") {
        out += ':';
        expr(e.args.at(2));
      }
      out += ']';
      return;
    case ExprKind::FieldAccess:
      expr(e.args.at(0));
      out += '.';
      // The field is either ready text or a list of identifiers; the list is used only when the
      // text is empty.
      if (!e.text.empty()) {
        out += e.text;
      } else {
        idents(e.idents, ".");
      }
      return;
    case ExprKind::JsonPath:
      expr(e.args.at(0));
      out += ':';
      out += e.text;
      return;
  }
}

void Printer::function_arg(const FunctionArg& a) {
  if (a.variadic) out += "VARIADIC ";
  if (a.name) {
    ident(*a.name);
    out += " " + a.name_op + " ";
  }
  expr(a.value);
}

void Printer::function_args(const NodeList<FunctionArg>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    function_arg(args[i]);
  }
}

// An ODBC call opens its brace here and closes it at the end of call_suffix, so the two methods
// must be called as a pair.
void Printer::function(const Function& f) {
  if (f.odbc) out += "{fn ";
  if (f.method) {
    // receiver.name(rest): the receiver is the first argument.
    expr(f.args.at(0).value);
    out += '.';
    name(f.name);
    out += '(';
    // Starts after the receiver, and so does the comma test. The parentheses stand even if the
    // receiver is the only argument, as in a.f().
    for (std::size_t i = 1; i < f.args.size(); ++i) {
      if (i > 1) out += ", ";
      function_arg(f.args[i]);
    }
    out += ')';
  } else {
    call_name_and_args(f);
  }
  call_suffix(f);
}

void Printer::call_name_and_args(const Function& f) {
  name(f.name);
  // Parameters are a list of their own before the arguments, as in f(0.5)(x).
  if (f.has_parameters) {
    out += '(';
    function_args(f.parameters);
    out += ')';
  }
  // None means a call without parentheses, such as CURRENT_DATE; an empty argument list in another
  // form still prints f().
  if (f.form != ArgsForm::None) {
    out += '(';
    if (f.form == ArgsForm::Subquery) {
      query(*f.subquery);
    } else {
      if (!f.quantifier.empty()) out += f.quantifier + " ";
      function_args(f.args);
      // These clauses belong inside the parentheses, after the last argument and without a comma,
      // as in f(a ORDER BY b).
      for (const auto& c : f.clauses) {
        out += " " + c.kind;
        if (!c.order_by.empty()) {
          out += ' ';
          order_by(c.order_by);
        }
        if (c.value) {
          out += ' ';
          expr(*c.value);
        }
      }
    }
    out += ')';
  }
}

// Writes what follows the closing parenthesis, in the order SQL expects: WITHIN GROUP, FILTER,
// null treatment, OVER.
void Printer::call_suffix(const Function& f) {
  if (f.has_within_group) {
    out += " WITHIN GROUP (ORDER BY ";
    order_by(f.within_group);
    out += ')';
  }
  if (f.filter) {
    out += " FILTER (WHERE ";
    expr(*f.filter);
    out += ')';
  }
  if (!f.null_treatment.empty()) out += " " + f.null_treatment;
  if (f.over) {
    out += " OVER ";
    // A named window is used as it is, without parentheses, as in OVER w. A window that extends
    // another has that name as the base of its specification, inside the parentheses.
    if (f.over->named) {
      ident(*f.over->named);
    } else {
      window_spec(f.over->spec);
    }
  }
  if (f.odbc) out += '}';
}

void Printer::window_spec(const WindowSpec& s) {
  out += '(';
  // Each part is optional, so gap writes the blank before every part but the first; with none of
  // them the result is ().
  bool sp = false;
  auto gap = [&] {
    if (sp) out += ' ';
    sp = true;
  };
  if (s.base) {
    gap();
    ident(*s.base);
  }
  if (!s.partition_by.empty()) {
    gap();
    out += "PARTITION BY ";
    exprs(s.partition_by);
  }
  if (!s.order_by.empty()) {
    gap();
    out += "ORDER BY ";
    order_by(s.order_by);
  }
  if (s.frame) {
    gap();
    out += s.frame->units + " ";
    // Without an end bound the short form is printed, as in ROWS UNBOUNDED PRECEDING; with one,
    // BETWEEN and AND are needed around the start.
    if (s.frame->end) {
      out += "BETWEEN ";
      bound(s.frame->start);
      out += " AND ";
      bound(*s.frame->end);
    } else {
      bound(s.frame->start);
    }
    if (!s.frame->exclude.empty()) out += " EXCLUDE " + s.frame->exclude;
  }
  out += ')';
}

void Printer::bound(const WindowFrameBound& b) {
  // An offset stands before the kind, as in 5 PRECEDING; a bound such as CURRENT ROW has none.
  if (b.offset) {
    expr(*b.offset);
    out += ' ';
  }
  out += b.kind;
}

// Also prints index keys, conflict targets and WITHIN GROUP lists, so a change here shows in those
// too. Words before the list, such as ORDER BY, are left to the caller.
void Printer::order_by(const NodeList<OrderByExpr>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    expr(items[i].expr);
    if (!items[i].opclass.empty()) out += " " + items[i].opclass;
    if (!items[i].using_op.empty()) out += " USING " + items[i].using_op;
    if (!items[i].direction.empty()) out += " " + items[i].direction;
    // Any other value prints nothing, which leaves the place of nulls to the database's default.
    if (items[i].nulls == NullsOrder::First) out += " NULLS FIRST";
    if (items[i].nulls == NullsOrder::Last) out += " NULLS LAST";
  }
}

}  // namespace tessary::sql::detail
