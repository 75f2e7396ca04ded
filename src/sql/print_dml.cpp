// INSERT (with REPLACE), UPDATE, DELETE and MERGE.
#include <string>

#include "sql/printer_internal.hpp"

namespace tessary::sql::detail {

// Writes INSERT, UPDATE, DELETE and MERGE back as SQL text by appending to the printer's `out`.
// The short methods hold the clauses that the statements share, and each node_statement overload
// calls them in the order in which the clauses stand in SQL. Every one of the four ends with
// returning, which writes nothing for an empty list.
void Printer::returning(const NodeList<SelectItem>& items) {
  if (items.empty()) return;
  out += " RETURNING ";
  select_items(items);
}

// Leaves the word SET to the caller, because ON DUPLICATE KEY UPDATE takes the same list without
// it.
void Printer::assignments(const NodeList<Assignment>& as) {
  for (std::size_t i = 0; i < as.size(); ++i) {
    if (i) out += ", ";
    const Assignment& a = as[i];
    // The parentheses follow the flag and not the number of columns, so (a) = keeps them just as
    // (a, b) = does.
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

void Printer::tables(const NodeList<TableWithJoins>& ts) {
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (i) out += ", ";
    table_with_joins(ts[i]);
  }
}

void Printer::top_clause(const std::optional<Top>& t) {
  if (!t) return;
  out += " TOP ";
  if (t->parenthesised) out += '(';
  expr(t->quantity);
  if (t->parenthesised) out += ')';
  if (t->percent) out += " PERCENT";
  if (t->with_ties) out += " WITH TIES";
}

// The two are tested apart, so a LIMIT can stand without an ORDER BY.
void Printer::order_and_limit(const NodeList<OrderByExpr>& order, const Box<Expr>& limit) {
  if (!order.empty()) {
    out += " ORDER BY ";
    order_by(order);
  }
  if (limit) {
    out += " LIMIT ";
    expr(*limit);
  }
}

void Printer::node_statement(const Insert& s) {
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
  // At most one source of rows is printed: DEFAULT VALUES wins over a SET list, and that over a
  // query. Rows given with VALUES have no branch here and must come as the source query.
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
    // The kind holds the opening words and also picks the form: this one is followed by bare
    // assignments, any other by a target and a DO action.
    if (c.kind == "ON DUPLICATE KEY UPDATE") {
      out += ' ';
      assignments(c.assignments);
    } else {
      if (!c.target.empty()) {
        out += " (";
        order_by(c.target);
        out += ')';
        // This condition belongs to the target and is apart from the one after the assignments,
        // which limits the update: (a) WHERE a > 0 DO UPDATE SET b = 1 WHERE b < 5 has both.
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

void Printer::node_statement(const Update& s) {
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

void Printer::node_statement(const Delete& s) {
  out += "DELETE";
  words(s.modifiers);
  top_clause(s.top);
  // Targets are the names between DELETE and FROM, as in DELETE a, b FROM; with none, the tables
  // follow directly.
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

void Printer::node_statement(const Merge& s) {
  out += s.into ? "MERGE INTO " : "MERGE ";
  table_factor(s.target);
  out += " USING ";
  table_factor(s.source);
  out += " ON ";
  expr(s.on);
  // The order of the clauses must be kept, since the first one that applies to a row decides what
  // happens to it.
  for (const MergeClause& c : s.clauses) {
    out += " WHEN " + c.match;
    if (c.condition) {
      out += " AND ";
      expr(*c.condition);
    }
    out += " THEN " + c.action;
    // Only UPDATE and INSERT have a body; any other action is complete with the word after THEN.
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
      // Only VALUES is followed by a list; another form stands as it is, and the values are not
      // looked at.
      if (c.insert_form == "VALUES") {
        out += " (";
        exprs(c.values);
        out += ')';
      }
    }
  }
  returning(s.returning);
}

}  // namespace tessary::sql::detail
