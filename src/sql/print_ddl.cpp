// TRUNCATE, CREATE TABLE with its columns and constraints, CREATE INDEX, ALTER TABLE and DROP.
#include <string>

#include "sql/printer_internal.hpp"

namespace tessary::sql::detail {

// Turns parsed table, index and drop statements back into SQL text by appending to the printer's
// `out`. Each node_statement overload writes its clauses in a fixed order, and the parts that the
// tree keeps as raw tokens go out through raw and raw_after. CREATE TABLE and ALTER TABLE both go
// down to column_def and constraint, so a column or constraint reads the same in either statement.
// Optional keywords carry their own space, so a skipped one leaves no double blank.
void Printer::node_statement(const Truncate& s) {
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

// Takes ORDER BY items and not bare names, so a key part can be an expression or carry a
// direction, as in (a DESC, b). The parentheses are written even for an empty list, so a caller
// that can have none must test first, as constraint does.
void Printer::key_columns(const NodeList<OrderByExpr>& cols) {
  out += '(';
  order_by(cols);
  out += ')';
}

void Printer::constraint(const Constraint& c) {
  // `out` already holds the statement so far, so the start is remembered to tell whether this
  // constraint has written anything yet. The caller has put the blank or comma before it: an
  // unnamed check begins directly with CHECK, while a named one needs the blank in CONSTRAINT c
  // CHECK.
  std::size_t start = out.size();
  auto sep = [&] {
    if (out.size() > start) out += ' ';
  };
  if (c.name) {
    out += "CONSTRAINT ";
    ident(*c.name);
  }
  // The kind is switched on twice because the raw head stands between the keyword and its body. A
  // new kind needs a look at both switches.
  switch (c.kind) {
    case ConstraintKind::PrimaryKey:
      sep();
      out += "PRIMARY KEY";
      break;
    case ConstraintKind::Unique: sep(); out += "UNIQUE"; break;
    case ConstraintKind::Check: sep(); out += "CHECK"; break;
    case ConstraintKind::ForeignKey:
      // A reference without columns of its own is the form written on a column, which begins with
      // REFERENCES in the second switch.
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
      // A key written on a column has no list of its own and ends after the keyword.
      if (!c.columns.empty()) {
        out += ' ';
        key_columns(c.columns);
      }
      break;
    case ConstraintKind::Check:
      // The expression is dereferenced without a test, so a check must have one; the same goes for
      // DEFAULT and for a generated column that is no identity.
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
      // Uses sep because an unnamed column reference may have written nothing so far.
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

void Printer::column_def(const ColumnDef& c) {
  ident(c.name);
  // A column can stand without a type; its options then follow the name directly.
  if (c.type) out += " " + c.type->text;
  for (const Constraint& o : c.options) {
    out += ' ';
    constraint(o);
  }
}

void Printer::node_statement(const CreateTable& s) {
  out += "CREATE";
  if (s.or_replace) out += " OR REPLACE";
  if (!s.modifier.empty()) out += " " + s.modifier;
  out += " TABLE";
  if (s.if_not_exists) out += " IF NOT EXISTS";
  out += ' ';
  name(s.name);
  // The flag and not the lists decides on the parentheses, so a table that has none, as in CREATE
  // TABLE t AS with a query, differs from one with an empty list.
  if (s.has_elements) {
    out += " (";
    // One flag spans both loops, so the comma also falls between the last column and the first
    // constraint. With columns a and b and one check the order is a, b, CHECK, and with no columns
    // the check gets no comma.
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

void Printer::node_statement(const CreateIndex& s) {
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

// Writes a single action; the comma or blank before it comes from the ALTER TABLE loop.
void Printer::alter_operation(const AlterTableOperation& o) {
  switch (o.kind) {
    case AlterKind::AddColumn:
      out += o.column_keyword ? "ADD COLUMN " : "ADD ";
      // The same if_exists flag means IF NOT EXISTS for an added column and IF EXISTS for a
      // dropped one.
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
      // Without a recognised action the rest of the operation is in the raw tokens, and type and
      // expression are not looked at.
      if (o.action.empty()) {
        raw_after(o.tokens);
        return;
      }
      out += " " + o.action;
      if (o.type) out += " " + o.type->text;
      if (o.expr) {
        // Only SET DEFAULT takes its expression directly, as in SET DEFAULT 0. After any other
        // action it is introduced by USING and follows the type, if there is one.
        out += o.action == "SET DEFAULT" ? " " : " USING ";
        expr(*o.expr);
      }
      return;
    case AlterKind::Other: raw(o.tokens); return;
  }
}

void Printer::node_statement(const AlterTable& s) {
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

void Printer::node_statement(const Drop& s) {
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

// Only the object type is a field of its own here; whatever follows it is kept as raw tokens.
void Printer::node_statement(const DropOther& s) {
  out += "DROP " + s.object_type;
  raw_after(s.tokens);
}

}  // namespace tessary::sql::detail
