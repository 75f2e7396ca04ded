// Prints syntax trees back to SQL: keywords upper-case, single spaces, identifiers quoted as
// written, literals re-escaped for the dialect.
#include <string>
#include <type_traits>
#include <variant>

#include "sql/sql.hpp"
#include "sql/text_util.hpp"

namespace tessary::sql {
namespace {

class Printer {
 public:
  explicit Printer(Dialect d) : dialect_(d), rules_(rules(d)) {}

  std::string out;

  void statement(const Statement& s) {
    if (const Query* q = s.query()) {
      query(*q);
    } else if (const OtherStatement* o = s.other()) {
      raw(o->tokens);
    } else {
      typed_statement(s);
    }
  }

  void raw(const RawTokens& toks) {
    for (std::size_t i = 0; i < toks.size(); ++i) {
      if (i) out += ' ';
      out += toks[i];
    }
  }

  void ident(const Ident& id) {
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

  void quoted(const std::string& v, char open, char close) {
    out += open;
    for (char c : v) {
      out += c;
      if (c == close) out += c;
    }
    out += close;
  }

  void name(const ObjectName& n) {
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

  void idents(const NodeList<Ident>& ids, const char* sep = ", ") {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += sep;
      ident(ids[i]);
    }
  }

  bool backslash_quote() const {
    return dialect_ == Dialect::BigQuery || dialect_ == Dialect::Databricks;
  }

  // Body of a quoted literal with backslash escapes (quote char `q`).
  void backslash_body(const std::string& v, char q) {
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

  void string_single(const std::string& v, char q = '\'') {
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

  void string_lit(const Expr& e) {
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
        return;
      case StringStyle::Dollar:
        out += "$" + e.extra().tag + "$" + v + "$" + e.extra().tag + "$";
        return;
      case StringStyle::Raw: {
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

  void exprs(const NodeList<Expr>& es, std::size_t from = 0) {
    for (std::size_t i = from; i < es.size(); ++i) {
      if (i > from) out += ", ";
      expr(es[i]);
    }
  }

  static bool starts_with_op_char(const std::string& s) {
    if (s.empty()) return false;
    return std::string_view("+-*/<>=~!@#%^&|`?").find(s[0]) != std::string_view::npos;
  }

  void expr(const Expr& e) {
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
        for (std::size_t i = 0; i < e.args.size(); ++i) {
          if (i) out += " " + e.text + " ";
          expr(e.args[i]);
        }
        return;
      case ExprKind::UnaryOp: {
        if (e.text == "(+)") {
          expr(e.args.at(0));
          out += "(+)";
          return;
        }
        out += e.text;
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
        if (e.text == "ISNULL" || e.text == "NOTNULL") {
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
        out += e.negated ? " NOT IN (" : " IN (";
        exprs(e.args, 1);
        out += ')';
        return;
      case ExprKind::InSubquery:
        expr(e.args.at(0));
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
        out += " " + e.text + " " + e.extra().text2 + "(";
        if (e.query) {
          query(*e.query);
        } else {
          expr(e.args.at(1));
        }
        out += ')';
        return;
      case ExprKind::Cast:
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
      case ExprKind::Extract:
        out += "EXTRACT(" + e.text + " FROM ";
        expr(e.args.at(0));
        out += ')';
        return;
      case ExprKind::Substring:
        out += (e.extra().text2.empty() ? std::string("SUBSTRING") : e.extra().text2) + "(";
        expr(e.args.at(0));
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
          if (i < e.extra().names.size() && !e.extra().names[i].value.empty()) {
            out += " AS ";
            ident(e.extra().names[i]);
          }
        }
        out += ')';
        return;
      case ExprKind::Map:
        out += "MAP {";
        for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
          if (i) out += ", ";
          expr(e.args[i]);
          out += ": ";
          expr(e.args[i + 1]);
        }
        out += '}';
        return;
      case ExprKind::Lambda:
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
        if (e.text == ":") {
          out += ':';
          expr(e.args.at(2));
        }
        out += ']';
        return;
      case ExprKind::FieldAccess:
        expr(e.args.at(0));
        out += '.';
        idents(e.idents, ".");
        return;
      case ExprKind::JsonPath:
        expr(e.args.at(0));
        out += ':';
        out += e.text;
        return;
    }
  }

  void function_arg(const FunctionArg& a) {
    if (a.name) {
      ident(*a.name);
      out += " " + a.name_op + " ";
    }
    expr(a.value);
  }

  void function_args(const NodeList<FunctionArg>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i) out += ", ";
      function_arg(args[i]);
    }
  }

  void function(const Function& f) {
    if (f.odbc) out += "{fn ";
    name(f.name);
    if (f.has_parameters) {
      out += '(';
      function_args(f.parameters);
      out += ')';
    }
    if (f.form != ArgsForm::None) {
      out += '(';
      if (f.form == ArgsForm::Subquery) {
        query(*f.subquery);
      } else {
        if (!f.quantifier.empty()) out += f.quantifier + " ";
        function_args(f.args);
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
      if (f.over->named) {
        ident(*f.over->named);
      } else {
        window_spec(f.over->spec);
      }
    }
    if (f.odbc) out += '}';
  }

  void window_spec(const WindowSpec& s) {
    out += '(';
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

  void bound(const WindowFrameBound& b) {
    if (b.offset) {
      expr(*b.offset);
      out += ' ';
    }
    out += b.kind;
  }

  void order_by(const NodeList<OrderByExpr>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      expr(items[i].expr);
      if (!items[i].direction.empty()) out += " " + items[i].direction;
      if (items[i].nulls == NullsOrder::First) out += " NULLS FIRST";
      if (items[i].nulls == NullsOrder::Last) out += " NULLS LAST";
    }
  }

  // ---- queries ----
  void query(const Query& q) {
    if (q.with) {
      out += "WITH ";
      if (q.with->recursive) out += "RECURSIVE ";
      for (std::size_t i = 0; i < q.with->ctes.size(); ++i) {
        const Cte& c = q.with->ctes[i];
        if (i) out += ", ";
        ident(c.alias.name);
        if (!c.alias.columns.empty()) {
          out += " (";
          idents(c.alias.columns);
          out += ')';
        }
        if (c.expr) {
          out.resize(out.size() - print_ident_size(c.alias.name));
          expr(*c.expr);
          out += " AS ";
          ident(c.alias.name);
          continue;
        }
        out += " AS ";
        if (!c.materialized.empty()) out += c.materialized + " ";
        out += '(';
        if (c.query) query(*c.query);
        out += ')';
      }
      out += ' ';
    }
    set_expr(q.body);
    if (q.order_by_all) out += " ORDER BY ALL";
    if (!q.order_by.empty()) {
      out += " ORDER BY ";
      order_by(q.order_by);
    }
    if (q.limit_comma) {
      out += " LIMIT ";
      if (q.offset) expr(*q.offset);
      out += ", ";
      if (q.limit) expr(*q.limit);
    } else if (q.limit_all) {
      out += " LIMIT ALL";
    } else if (q.limit) {
      out += " LIMIT ";
      expr(*q.limit);
    }
    if (!q.limit_by.empty()) {
      out += " BY ";
      exprs(q.limit_by);
    }
    if (q.offset && !q.limit_comma) {
      out += " OFFSET ";
      expr(*q.offset);
      if (!q.offset_rows.empty()) out += " " + q.offset_rows;
    }
    if (q.fetch) {
      out += " FETCH " + q.fetch->first;
      if (q.fetch->quantity) {
        out += ' ';
        expr(*q.fetch->quantity);
      }
      if (q.fetch->percent) out += " PERCENT";
      out += " " + q.fetch->rows;
      out += q.fetch->with_ties ? " WITH TIES" : " ONLY";
    }
    if (q.into && !q.into_after_locks) {
      out += ' ';
      into(*q.into);
    }
    for (const auto& l : q.locks) {
      if (l.strength == "LOCK IN SHARE MODE") {
        out += " LOCK IN SHARE MODE";
        continue;
      }
      out += " FOR " + l.strength;
      if (!l.of.empty()) {
        out += " OF ";
        for (std::size_t i = 0; i < l.of.size(); ++i) {
          if (i) out += ", ";
          name(l.of[i]);
        }
      }
      if (!l.wait.empty()) out += " " + l.wait;
      if (l.wait_time) {
        out += ' ';
        expr(*l.wait_time);
      }
    }
    if (q.into && q.into_after_locks) {
      out += ' ';
      into(*q.into);
    }
    if (q.for_clause) {
      out += " FOR " + q.for_clause->kind;
      if (!q.for_clause->options.empty()) {
        out += ' ';
        raw(q.for_clause->options);
      }
    }
    if (!q.settings.empty()) {
      out += " SETTINGS ";
      for (std::size_t i = 0; i < q.settings.size(); ++i) {
        if (i) out += ", ";
        ident(q.settings[i].name);
        out += " = ";
        expr(q.settings[i].value);
      }
    }
    if (q.format) {
      out += " FORMAT ";
      ident(*q.format);
    }
    for (const auto& p : q.pipes) pipe(p);
  }

  void pipe(const PipeOperator& p) {
    out += " |> " + p.kind;
    if (!p.items.empty()) {
      out += ' ';
      select_items(p.items);
    }
    if (!p.group_by.empty()) {
      out += " GROUP BY ";
      exprs(p.group_by);
    }
    if (!p.order_by.empty()) {
      out += ' ';
      order_by(p.order_by);
    }
    if (p.expr) {
      out += ' ';
      expr(*p.expr);
    }
    if (p.offset) {
      out += " OFFSET ";
      expr(*p.offset);
    }
    if (!p.names.empty()) {
      out += ' ';
      idents(p.names);
    }
  }

  void into(const SelectInto& in) {
    out += "INTO ";
    if (!in.file_kind.empty()) {
      out += in.file_kind + " ";
      expr(in.file);
      if (!in.file_options.empty()) {
        out += ' ';
        raw(in.file_options);
      }
      return;
    }
    if (!in.modifier.empty()) out += in.modifier + " ";
    if (in.table_keyword) out += "TABLE ";
    exprs(in.targets);
  }

  void set_expr(const SetExpr& s) {
    switch (s.kind) {
      case SetExprKind::Select: select(*s.select); return;
      case SetExprKind::Query:
        out += '(';
        query(*s.query);
        out += ')';
        return;
      case SetExprKind::SetOperation:
        set_expr(*s.set_operation.left);
        out += " " + s.set_operation.op;
        if (!s.set_operation.quantifier.empty()) out += " " + s.set_operation.quantifier;
        out += ' ';
        set_expr(*s.set_operation.right);
        return;
      case SetExprKind::Values:
        out += "VALUES ";
        for (std::size_t i = 0; i < s.values.rows.size(); ++i) {
          if (i) out += ", ";
          if (s.values.row_keyword) out += "ROW";
          out += '(';
          exprs(s.values.rows[i]);
          out += ')';
        }
        return;
      case SetExprKind::Table:
        out += "TABLE ";
        name(s.table);
        return;
      case SetExprKind::Statement: statement(*s.statement); return;
    }
  }

  void wildcard_options(const WildcardOptions& o) {
    if (!o.exclude_keyword.empty()) {
      out += " " + o.exclude_keyword + " (";
      idents(o.exclude);
      out += ')';
    }
    if (!o.replace.empty()) {
      out += " REPLACE (";
      for (std::size_t i = 0; i < o.replace.size(); ++i) {
        if (i) out += ", ";
        expr(o.replace[i].expr);
        out += " AS ";
        if (o.replace[i].alias) ident(*o.replace[i].alias);
      }
      out += ')';
    }
    if (!o.rename.empty()) {
      out += " RENAME (";
      for (std::size_t i = 0; i < o.rename.size(); ++i) {
        if (i) out += ", ";
        ident(o.rename[i].first);
        out += " AS ";
        ident(o.rename[i].second);
      }
      out += ')';
    }
  }

  void select_items(const NodeList<SelectItem>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      const SelectItem& it = items[i];
      switch (it.kind) {
        case SelectItem::Wildcard:
          out += '*';
          wildcard_options(it.wildcard().options);
          break;
        case SelectItem::QualifiedWildcard:
          name(it.wildcard().qualifier);
          out += ".*";
          wildcard_options(it.wildcard().options);
          break;
        case SelectItem::Expression:
          expr(it.expr);
          if (it.alias) {
            out += " AS ";
            ident(*it.alias);
          } else if (!it.aliases.empty()) {
            out += " AS (";
            idents(it.aliases);
            out += ')';
          }
          break;
      }
    }
  }

  std::size_t print_ident_size(const Ident& id) {
    Printer p(dialect_);
    p.ident(id);
    return p.out.size();
  }

  void from_list(const Select& s) {
    out += "FROM ";
    for (std::size_t i = 0; i < s.from.size(); ++i) {
      if (i) out += ", ";
      table_with_joins(s.from[i]);
    }
  }

  void select(const Select& s) {
    if (s.from_first) {
      from_list(s);
      if (!s.projection.empty()) out += ' ';
    }
    if (!s.from_first || !s.projection.empty()) select_head(s);
    select_tail(s);
  }

  void select_head(const Select& s) {
    out += "SELECT";
    for (const auto& h : s.hints) out += " " + h;
    if (!s.quantifier.empty()) out += " " + s.quantifier;
    for (const auto& m : s.modifiers) out += " " + m;
    if (s.distinct_on_present) {
      out += " ON (";
      exprs(s.distinct_on);
      out += ')';
    }
    if (s.top) {
      out += " TOP ";
      if (s.top->parenthesised) out += '(';
      expr(s.top->quantity);
      if (s.top->parenthesised) out += ')';
      if (s.top->percent) out += " PERCENT";
      if (s.top->with_ties) out += " WITH TIES";
    }
    if (!s.projection.empty()) {
      out += ' ';
      select_items(s.projection);
    }
    if (s.into) {
      out += ' ';
      into(*s.into);
    }
    if (!s.from.empty() && !s.from_first) {
      out += ' ';
      from_list(s);
    }
  }

  void select_tail(const Select& s) {
    for (const auto& lv : s.lateral_views) {
      out += lv.outer ? " LATERAL VIEW OUTER " : " LATERAL VIEW ";
      expr(lv.expr);
      out += ' ';
      name(lv.name);
      if (!lv.columns.empty()) {
        out += " AS ";
        idents(lv.columns);
      }
    }
    if (s.prewhere) {
      out += " PREWHERE ";
      expr(*s.prewhere);
    }
    if (s.where) {
      out += " WHERE ";
      expr(*s.where);
    }
    if (s.start_with) {
      out += " START WITH ";
      expr(*s.start_with);
    }
    if (s.connect_by) {
      out += s.connect_nocycle ? " CONNECT BY NOCYCLE " : " CONNECT BY ";
      expr(*s.connect_by);
    }
    if (s.group_by.present) {
      out += " GROUP BY ";
      if (s.group_by.all) {
        out += "ALL";
      } else {
        exprs(s.group_by.exprs);
      }
      for (const auto& m : s.group_by.modifiers) out += " " + m;
    }
    if (s.having) {
      out += " HAVING ";
      expr(*s.having);
    }
    if (!s.windows.empty()) {
      out += " WINDOW ";
      for (std::size_t i = 0; i < s.windows.size(); ++i) {
        if (i) out += ", ";
        ident(s.windows[i].name);
        out += " AS ";
        window_spec(s.windows[i].spec);
      }
    }
    if (s.qualify) {
      out += " QUALIFY ";
      expr(*s.qualify);
    }
  }

  void table_with_joins(const TableWithJoins& t) {
    table_factor(t.relation);
    for (const auto& j : t.joins) {
      out += " " + j.op + " ";
      table_factor(j.relation);
      if (j.constraint.kind == JoinConstraint::On) {
        out += " ON ";
        expr(*j.constraint.on);
      } else if (j.constraint.kind == JoinConstraint::Using) {
        out += " USING (";
        idents(j.constraint.using_columns);
        out += ')';
      }
    }
  }

  void alias(const std::optional<TableAlias>& a) {
    if (!a) return;
    out += dialect_ == Dialect::Oracle ? " " : " AS ";
    ident(a->name);
    if (!a->columns.empty()) {
      out += " (";
      idents(a->columns);
      out += ')';
    }
  }

  void sample(const TableSample& s) {
    out += " " + s.keyword;
    if (!s.method.empty()) out += " " + s.method;
    if (s.parenthesised) {
      out += " (";
      exprs(s.args);
      if (!s.unit.empty()) out += (s.unit == "%" ? "" : " ") + s.unit;
      out += ')';
    } else {
      out += ' ';
      exprs(s.args);
      if (!s.unit.empty()) out += (s.unit == "%" ? "" : " ") + s.unit;
    }
    if (s.offset) {
      out += " OFFSET ";
      expr(*s.offset);
    }
    if (s.seed) {
      out += " " + s.seed_keyword + " (";
      expr(*s.seed);
      out += ')';
    }
  }

  void expr_aliases(const NodeList<ExprWithAlias>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      expr(items[i].expr);
      if (items[i].alias) {
        out += " AS ";
        ident(*items[i].alias);
      }
    }
  }

  void table_factor(const TableFactor& t) {
    if (t.lateral) out += "LATERAL ";
    switch (t.kind) {
      case TableFactorKind::Table:
        if (t.only) out += "ONLY ";
        name(t.name);
        if (t.has_args) {
          out += '(';
          function_args(t.args);
          out += ')';
        }
        if (!t.partitions.empty()) {
          out += " PARTITION (";
          idents(t.partitions);
          out += ')';
        }
        if (t.time_travel) {
          out += " " + t.time_travel->kind;
          if (t.time_travel->expr) {
            out += ' ';
            expr(*t.time_travel->expr);
          } else {
            out += '(';
            function_args(t.time_travel->args);
            out += ')';
          }
        }
        if (t.with_ordinality) out += " WITH ORDINALITY";
        if (t.final) out += " FINAL";
        break;
      case TableFactorKind::Derived:
        out += '(';
        query(*t.subquery);
        out += ')';
        break;
      case TableFactorKind::TableFunction:
        out += "TABLE(";
        expr(*t.expr);
        out += ')';
        break;
      case TableFactorKind::Unnest:
        out += "UNNEST(";
        exprs(t.unnest_args);
        out += ')';
        if (t.with_ordinality) out += " WITH ORDINALITY";
        break;
      case TableFactorKind::NestedJoin:
        out += '(';
        table_with_joins(*t.nested);
        out += ')';
        break;
      case TableFactorKind::Pivot:
        table_factor(*t.source);
        out += " PIVOT (";
        expr_aliases(t.pivot_aggregates);
        out += " FOR ";
        if (t.pivot_for.size() == 1) {
          expr(t.pivot_for[0]);
        } else {
          out += '(';
          exprs(t.pivot_for);
          out += ')';
        }
        out += " IN (";
        if (t.pivot_any) {
          out += "ANY";
        } else if (t.pivot_subquery) {
          query(*t.pivot_subquery);
        } else {
          expr_aliases(t.pivot_values);
        }
        out += "))";
        break;
      case TableFactorKind::Unpivot:
        table_factor(*t.source);
        out += " UNPIVOT";
        if (!t.unpivot_nulls.empty()) out += " " + t.unpivot_nulls;
        out += " (";
        if (t.unpivot_value.size() == 1) {
          ident(t.unpivot_value[0]);
        } else {
          out += '(';
          idents(t.unpivot_value);
          out += ')';
        }
        out += " FOR ";
        ident(t.unpivot_name);
        out += " IN (";
        expr_aliases(t.unpivot_columns);
        out += "))";
        break;
      case TableFactorKind::MatchRecognize: {
        table_factor(*t.source);
        out += " MATCH_RECOGNIZE (";
        const MatchRecognize& m = *t.match;
        bool sp = false;
        auto gap = [&] {
          if (sp) out += ' ';
          sp = true;
        };
        if (!m.partition_by.empty()) {
          gap();
          out += "PARTITION BY ";
          exprs(m.partition_by);
        }
        if (!m.order_by.empty()) {
          gap();
          out += "ORDER BY ";
          order_by(m.order_by);
        }
        if (!m.measures.empty()) {
          gap();
          out += "MEASURES ";
          for (std::size_t i = 0; i < m.measures.size(); ++i) {
            if (i) out += ", ";
            expr(m.measures[i].expr);
            out += " AS ";
            ident(m.measures[i].alias);
          }
        }
        if (!m.rows_per_match.empty()) {
          gap();
          raw(m.rows_per_match);
        }
        if (!m.after_match.empty()) {
          gap();
          raw(m.after_match);
        }
        gap();
        out += "PATTERN (";
        raw(m.pattern);
        out += ')';
        if (!m.define.empty()) {
          out += " DEFINE ";
          for (std::size_t i = 0; i < m.define.size(); ++i) {
            if (i) out += ", ";
            ident(m.define[i].alias);
            out += " AS ";
            expr(m.define[i].expr);
          }
        }
        out += ')';
        break;
      }
    }
    if (t.sample && t.sample_before_alias) sample(*t.sample);
    alias(t.alias);
    if (t.kind == TableFactorKind::Unnest && t.with_offset) {
      out += " WITH OFFSET";
      if (t.offset_alias) {
        out += " AS ";
        ident(*t.offset_alias);
      }
    }
    if (t.sample && !t.sample_before_alias) sample(*t.sample);
    if (!t.hints.empty()) {
      out += " WITH (";
      exprs(t.hints);
      out += ')';
    }
    for (const auto& h : t.index_hints) {
      out += ' ';
      raw(h);
    }
  }

  // ---- statements beside queries: DML, CREATE TABLE / INDEX, ALTER TABLE, TRUNCATE, DROP ----

  void words(const std::vector<std::string>& ws) {
    for (const auto& w : ws) out += " " + w;
  }

  void raw_after(const RawTokens& toks) {
    if (toks.empty()) return;
    out += ' ';
    raw(toks);
  }

  void typed_statement(const Statement& s) {
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, Query> || std::is_same_v<T, OtherStatement>) {
            statement(s);
          } else {
            node_statement(node);
          }
        },
        s.node);
  }

  void returning(const NodeList<SelectItem>& items) {
    if (items.empty()) return;
    out += " RETURNING ";
    select_items(items);
  }

  void assignments(const NodeList<Assignment>& as) {
    for (std::size_t i = 0; i < as.size(); ++i) {
      if (i) out += ", ";
      const Assignment& a = as[i];
      if (a.parenthesised) out += '(';
      for (std::size_t j = 0; j < a.columns.size(); ++j) {
        if (j) out += ", ";
        name(a.columns[j]);
      }
      if (a.parenthesised) out += ')';
      out += " = ";
      expr(a.value);
    }
  }

  void tables(const NodeList<TableWithJoins>& ts) {
    for (std::size_t i = 0; i < ts.size(); ++i) {
      if (i) out += ", ";
      table_with_joins(ts[i]);
    }
  }

  void top_clause(const std::optional<Top>& t) {
    if (!t) return;
    out += " TOP ";
    if (t->parenthesised) out += '(';
    expr(t->quantity);
    if (t->parenthesised) out += ')';
    if (t->percent) out += " PERCENT";
    if (t->with_ties) out += " WITH TIES";
  }

  void order_and_limit(const NodeList<OrderByExpr>& order, const Box<Expr>& limit) {
    if (!order.empty()) {
      out += " ORDER BY ";
      order_by(order);
    }
    if (limit) {
      out += " LIMIT ";
      expr(*limit);
    }
  }

  void node_statement(const Insert& s) {
    out += s.verb;
    words(s.modifiers);
    if (s.into) out += " INTO";
    if (s.table_keyword) out += " TABLE";
    out += ' ';
    name(s.table);
    if (s.alias) {
      out += " AS ";
      ident(*s.alias);
    }
    if (!s.columns.empty()) {
      out += " (";
      idents(s.columns);
      out += ')';
    }
    if (!s.overriding.empty()) out += " " + s.overriding;
    if (!s.column_matching.empty()) out += " " + s.column_matching;
    if (s.default_values) {
      out += " DEFAULT VALUES";
    } else if (!s.set.empty()) {
      out += " SET ";
      assignments(s.set);
    } else if (s.source) {
      out += ' ';
      query(*s.source);
    }
    if (s.on_conflict) {
      const OnConflict& c = *s.on_conflict;
      out += " " + c.kind;
      if (c.kind == "ON DUPLICATE KEY UPDATE") {
        out += ' ';
        assignments(c.assignments);
      } else {
        if (!c.target.empty()) {
          out += " (";
          order_by(c.target);
          out += ')';
          if (c.target_where) {
            out += " WHERE ";
            expr(*c.target_where);
          }
        } else if (c.constraint) {
          out += " ON CONSTRAINT ";
          name(*c.constraint);
        }
        if (c.do_nothing) {
          out += " DO NOTHING";
        } else {
          out += " DO UPDATE SET ";
          assignments(c.assignments);
          if (c.where) {
            out += " WHERE ";
            expr(*c.where);
          }
        }
      }
    }
    returning(s.returning);
  }

  void node_statement(const Update& s) {
    out += "UPDATE";
    words(s.modifiers);
    top_clause(s.top);
    out += ' ';
    tables(s.tables);
    out += " SET ";
    assignments(s.assignments);
    if (!s.from.empty()) {
      out += " FROM ";
      tables(s.from);
    }
    if (s.where) {
      out += " WHERE ";
      expr(*s.where);
    }
    order_and_limit(s.order_by, s.limit);
    returning(s.returning);
  }

  void node_statement(const Delete& s) {
    out += "DELETE";
    words(s.modifiers);
    top_clause(s.top);
    for (std::size_t i = 0; i < s.targets.size(); ++i) {
      out += i ? ", " : " ";
      name(s.targets[i]);
    }
    if (s.from_keyword) out += " FROM";
    out += ' ';
    tables(s.from);
    if (!s.using_tables.empty()) {
      out += " USING ";
      tables(s.using_tables);
    }
    if (s.where) {
      out += " WHERE ";
      expr(*s.where);
    }
    order_and_limit(s.order_by, s.limit);
    returning(s.returning);
  }

  void node_statement(const Merge& s) {
    out += s.into ? "MERGE INTO " : "MERGE ";
    table_factor(s.target);
    out += " USING ";
    table_factor(s.source);
    out += " ON ";
    expr(s.on);
    for (const MergeClause& c : s.clauses) {
      out += " WHEN " + c.match;
      if (c.condition) {
        out += " AND ";
        expr(*c.condition);
      }
      out += " THEN " + c.action;
      if (c.action == "UPDATE") {
        out += " SET ";
        assignments(c.assignments);
        if (c.update_where) {
          out += " WHERE ";
          expr(*c.update_where);
        }
      } else if (c.action == "INSERT") {
        if (!c.columns.empty()) {
          out += " (";
          idents(c.columns);
          out += ')';
        }
        out += " " + c.insert_form;
        if (c.insert_form == "VALUES") {
          out += " (";
          exprs(c.values);
          out += ')';
        }
      }
    }
    returning(s.returning);
  }

  void node_statement(const Truncate& s) {
    out += "TRUNCATE";
    if (s.table_keyword) out += " TABLE";
    if (s.if_exists) out += " IF EXISTS";
    if (s.only) out += " ONLY";
    for (std::size_t i = 0; i < s.tables.size(); ++i) {
      out += i ? ", " : " ";
      name(s.tables[i]);
    }
    raw_after(s.options);
  }

  void key_columns(const NodeList<OrderByExpr>& cols) {
    out += '(';
    order_by(cols);
    out += ')';
  }

  void constraint(const Constraint& c) {
    std::size_t start = out.size();
    auto sep = [&] {
      if (out.size() > start) out += ' ';
    };
    if (c.name) {
      out += "CONSTRAINT ";
      ident(*c.name);
    }
    switch (c.kind) {
      case ConstraintKind::PrimaryKey:
        sep();
        out += "PRIMARY KEY";
        break;
      case ConstraintKind::Unique: sep(); out += "UNIQUE"; break;
      case ConstraintKind::Check: sep(); out += "CHECK"; break;
      case ConstraintKind::ForeignKey:
        if (!c.fk_columns.empty()) {
          sep();
          out += "FOREIGN KEY";
        }
        break;
      case ConstraintKind::NotNull: sep(); out += "NOT NULL"; break;
      case ConstraintKind::Null: sep(); out += "NULL"; break;
      case ConstraintKind::Default: sep(); out += "DEFAULT"; break;
      case ConstraintKind::Generated: break;
      case ConstraintKind::Collate: sep(); out += "COLLATE"; break;
      case ConstraintKind::Other: break;
    }
    if (!c.head.empty()) {
      sep();
      raw(c.head);
    }
    switch (c.kind) {
      case ConstraintKind::PrimaryKey:
      case ConstraintKind::Unique:
        if (!c.columns.empty()) {
          out += ' ';
          key_columns(c.columns);
        }
        break;
      case ConstraintKind::Check:
        out += " (";
        expr(*c.expr);
        out += ')';
        break;
      case ConstraintKind::ForeignKey:
        if (!c.fk_columns.empty()) {
          out += " (";
          idents(c.fk_columns);
          out += ')';
        }
        sep();
        out += "REFERENCES ";
        name(c.ref_table);
        if (!c.ref_columns.empty()) {
          out += " (";
          idents(c.ref_columns);
          out += ')';
        }
        break;
      case ConstraintKind::Default:
        out += ' ';
        expr(*c.expr);
        break;
      case ConstraintKind::Generated:
        sep();
        out += "AS";
        if (c.identity) {
          out += " IDENTITY";
        } else {
          out += " (";
          expr(*c.expr);
          out += ')';
        }
        break;
      case ConstraintKind::Collate:
        out += ' ';
        name(c.collation);
        break;
      default: break;
    }
    raw_after(c.tail);
    if (!c.enforced.empty()) out += " " + c.enforced;
  }

  void column_def(const ColumnDef& c) {
    ident(c.name);
    if (c.type) out += " " + c.type->text;
    for (const Constraint& o : c.options) {
      out += ' ';
      constraint(o);
    }
  }

  void node_statement(const CreateTable& s) {
    out += "CREATE";
    if (s.or_replace) out += " OR REPLACE";
    if (!s.modifier.empty()) out += " " + s.modifier;
    out += " TABLE";
    if (s.if_not_exists) out += " IF NOT EXISTS";
    out += ' ';
    name(s.name);
    if (s.has_elements) {
      out += " (";
      bool first = true;
      for (const ColumnDef& c : s.columns) {
        if (!first) out += ", ";
        first = false;
        column_def(c);
      }
      for (const Constraint& c : s.constraints) {
        if (!first) out += ", ";
        first = false;
        constraint(c);
      }
      out += ')';
    }
    raw_after(s.options);
    if (s.as_query) {
      out += " AS ";
      query(*s.as_query);
    }
  }

  void node_statement(const CreateIndex& s) {
    out += s.unique ? "CREATE UNIQUE" : "CREATE";
    if (!s.modifier.empty()) out += " " + s.modifier;
    out += " INDEX";
    if (s.concurrently) out += " CONCURRENTLY";
    if (s.if_not_exists) out += " IF NOT EXISTS";
    if (s.name) {
      out += ' ';
      name(*s.name);
    }
    out += s.only ? " ON ONLY " : " ON ";
    name(s.table);
    if (!s.using_method.empty()) out += " USING " + s.using_method;
    out += ' ';
    key_columns(s.columns);
    if (!s.include.empty()) {
      out += " INCLUDE (";
      idents(s.include);
      out += ')';
    }
    raw_after(s.options);
    if (s.where) {
      out += " WHERE ";
      expr(*s.where);
    }
  }

  void alter_operation(const AlterTableOperation& o) {
    switch (o.kind) {
      case AlterKind::AddColumn:
        out += o.column_keyword ? "ADD COLUMN " : "ADD ";
        if (o.if_exists) out += "IF NOT EXISTS ";
        column_def(*o.column);
        return;
      case AlterKind::AddConstraint:
        out += "ADD ";
        constraint(*o.constraint);
        return;
      case AlterKind::DropColumn:
        out += o.column_keyword ? "DROP COLUMN " : "DROP ";
        if (o.if_exists) out += "IF EXISTS ";
        ident(o.name);
        raw_after(o.tokens);
        return;
      case AlterKind::DropConstraint:
        out += "DROP CONSTRAINT ";
        if (o.if_exists) out += "IF EXISTS ";
        ident(o.name);
        raw_after(o.tokens);
        return;
      case AlterKind::Drop:
        out += "DROP ";
        raw(o.tokens);
        return;
      case AlterKind::RenameColumn:
        out += o.column_keyword ? "RENAME COLUMN " : "RENAME ";
        ident(o.name);
        out += " TO ";
        ident(o.new_name);
        return;
      case AlterKind::RenameConstraint:
        out += "RENAME CONSTRAINT ";
        ident(o.name);
        out += " TO ";
        ident(o.new_name);
        return;
      case AlterKind::RenameTable:
        out += "RENAME TO ";
        name(o.new_table);
        return;
      case AlterKind::AlterColumn:
        out += o.column_keyword ? "ALTER COLUMN " : "ALTER ";
        ident(o.name);
        if (o.action.empty()) {
          raw_after(o.tokens);
          return;
        }
        out += " " + o.action;
        if (o.type) out += " " + o.type->text;
        if (o.expr) {
          out += o.action == "SET DEFAULT" ? " " : " USING ";
          expr(*o.expr);
        }
        return;
      case AlterKind::Other: raw(o.tokens); return;
    }
  }

  void node_statement(const AlterTable& s) {
    out += "ALTER TABLE ";
    if (s.if_exists) out += "IF EXISTS ";
    if (s.only) out += "ONLY ";
    name(s.name);
    if (s.on_cluster) {
      out += " ON CLUSTER ";
      ident(*s.on_cluster);
    }
    for (std::size_t i = 0; i < s.operations.size(); ++i) {
      out += i ? ", " : " ";
      alter_operation(s.operations[i]);
    }
  }

  void node_statement(const Drop& s) {
    out += "DROP ";
    if (s.temporary) out += "TEMPORARY ";
    out += s.object_type;
    if (s.if_exists) out += " IF EXISTS";
    for (std::size_t i = 0; i < s.names.size(); ++i) {
      out += i ? ", " : " ";
      name(s.names[i]);
    }
    raw_after(s.options);
  }

  void node_statement(const DropOther& s) {
    out += "DROP " + s.object_type;
    raw_after(s.tokens);
  }

 private:
  Dialect dialect_;
  const DialectRules& rules_;
};

}  // namespace

std::string print(const Statement& statement, Dialect dialect) {
  Printer p(dialect);
  p.statement(statement);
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
