// Queries: WITH, set operations, SELECT with its clauses, FROM, joins and table factors.
#include <string>

#include "sql/printer_internal.hpp"

namespace tessary::sql::detail {

// Clauses are appended to out in a fixed textual order, and each optional clause brings its own
// leading space, so an absent one leaves no gap. Nested queries come back here through the WITH
// list, set_expr and table_factor, and the parentheses around them are written at the place that
// makes the call.
void Printer::query(const Query& q) {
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
        // An entry with an expr prints the other way round, as expression AS name, so the name
        // already written is cut off the end of out and written again after AS. The cut must match
        // the printed form: a one-letter name in quotes takes three characters, not one.
        out.resize(out.size() - print_ident_size(c.alias.name));
        expr(*c.expr);
        out += " AS ";
        ident(c.alias.name);
        continue;
      }
      out += " AS ";
      // The stored words belong between AS and the opening parenthesis, hence the trailing space
      // instead of a leading one.
      if (!c.materialized.empty()) out += c.materialized + " ";
      out += '(';
      if (c.query) query(*c.query);
      out += ')';
      raw_after(c.search_cycle);
    }
    out += ' ';
  }
  set_expr(q.body);
  if (q.order_by_all) out += " ORDER BY ALL";
  if (!q.order_by.empty()) {
    out += " ORDER BY ";
    order_by(q.order_by);
  }
  // This per-group limit is independent of q.limit and comes before it, so both can appear: LIMIT
  // 2 BY a LIMIT 10.
  if (q.limit_by_count) {
    out += " LIMIT ";
    expr(*q.limit_by_count);
    if (q.limit_by_offset) {
      out += " OFFSET ";
      expr(*q.limit_by_offset);
    }
    out += " BY ";
    exprs(q.limit_by);
  }
  // The comma form puts the offset before the count: offset 5 and limit 10 give LIMIT 5, 10. The
  // OFFSET clause further down is suppressed for this form, or the offset would be printed twice.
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
  if (q.offset && !q.limit_comma) {
    out += " OFFSET ";
    expr(*q.offset);
    if (!q.offset_rows.empty()) out += " " + q.offset_rows;
  }
  if (q.fetch) {
    out += " FETCH " + q.fetch->first;
    // The quantity is optional, so the clause can print with no number at all, as in FETCH FIRST
    // ROW ONLY.
    if (q.fetch->quantity) {
      out += ' ';
      expr(*q.fetch->quantity);
    }
    if (q.fetch->percent) out += " PERCENT";
    out += " " + q.fetch->rows;
    out += q.fetch->with_ties ? " WITH TIES" : " ONLY";
  }
  // INTO can stand on either side of the locking clauses. This test and the one after the loop are
  // opposites on into_after_locks, so the clause is printed once.
  if (q.into && !q.into_after_locks) {
    out += ' ';
    into(*q.into);
  }
  for (const auto& l : q.locks) {
    // This strength is a complete clause in itself. Putting FOR in front, as for the other
    // strengths, would give invalid SQL, and the of and wait fields are not read for it.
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
  // A pipe operator works on the result of everything before it, so the pipes must follow the last
  // ordinary clause.
  for (const auto& p : q.pipes) pipe(p);
}

// One routine serves the different operators: kind supplies the leading keywords and whichever
// fields are filled follow in a fixed order. Kind LIMIT with expr 10 and offset 5 prints as |>
// LIMIT 10 OFFSET 5.
void Printer::pipe(const PipeOperator& p) {
  out += " |> " + p.kind;
  if (!p.items.empty()) {
    out += ' ';
    select_items(p.items);
  }
  if (!p.group_by.empty()) {
    out += " GROUP BY ";
    exprs(p.group_by);
  }
  // Unlike GROUP BY above, no ORDER BY is written here, so those words have to come from kind.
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

void Printer::into(const SelectInto& in) {
  out += "INTO ";
  // A non-empty file_kind selects the file form, which returns early; modifier, TABLE and targets
  // are read just for the other form.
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

void Printer::set_expr(const SetExpr& s) {
  switch (s.kind) {
    case SetExprKind::Select: select(*s.select); return;
    case SetExprKind::Query:
      out += '(';
      query(*s.query);
      out += ')';
      return;
    case SetExprKind::SetOperation:
      // Neither operand gets parentheses here. Grouping lives in the tree as SetExprKind::Query
      // nodes, which write their own: a UNION (b EXCEPT c) needs its right operand to be such a
      // node, because a bare set operation would print as a flat chain.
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

// Each part starts with a space because the caller has just written the star, and the parentheses
// are kept even around a single column.
void Printer::wildcard_options(const WildcardOptions& o) {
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

void Printer::select_items(const NodeList<SelectItem>& items) {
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
        // A single alias takes precedence; the parenthesised list, as in f(x) AS (a, b), is used
        // when there is none.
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

// Measures by printing into a scratch Printer of the same dialect, so quotes and escaped
// characters are counted exactly as ident writes them and this printer's out is untouched.
std::size_t Printer::print_ident_size(const Ident& id) {
  Printer p(dialect_);
  p.ident(id);
  return p.out.size();
}

// Writes no leading space, since with from_first this text opens the SELECT; select_head adds the
// space when FROM comes later.
void Printer::from_list(const Select& s) {
  out += "FROM ";
  for (std::size_t i = 0; i < s.from.size(); ++i) {
    if (i) out += ", ";
    table_with_joins(s.from[i]);
  }
}

// With from_first, table t and projection a give FROM t SELECT a, and an empty projection gives
// FROM t with no SELECT at all. The tail clauses come last in both orders.
void Printer::select(const Select& s) {
  if (s.from_first) {
    from_list(s);
    if (!s.projection.empty()) out += ' ';
  }
  if (!s.from_first || !s.projection.empty()) select_head(s);
  select_tail(s);
}

void Printer::select_head(const Select& s) {
  out += "SELECT";
  // Hints go directly after SELECT, the position where engines that support them look for them.
  for (const auto& h : s.hints) out += " " + h;
  if (!s.quantifier.empty()) out += " " + s.quantifier;
  for (const auto& m : s.modifiers) out += " " + m;
  // DISTINCT itself is not written here; it has to be among the words already printed from
  // quantifier or modifiers.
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
  // An empty projection prints nothing, giving SELECT FROM t, a form PostgreSQL accepts.
  if (!s.projection.empty()) {
    out += ' ';
    select_items(s.projection);
  }
  if (s.into) {
    out += ' ';
    into(*s.into);
  }
  // With from_first the list already stands before SELECT and must not be printed again.
  if (!s.from.empty() && !s.from_first) {
    out += ' ';
    from_list(s);
  }
}

// Every clause opens with a space, so the tail can follow either SELECT or FROM. The sequence is
// part of the grammar: moving WHERE after GROUP BY, for example, would give text that parsers
// reject.
void Printer::select_tail(const Select& s) {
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
  // The flag decides whether the clause prints, not the expression list, since GROUP BY ALL has no
  // expressions to list.
  if (s.group_by.present) {
    out += " GROUP BY ";
    if (!s.group_by.quantifier.empty()) out += s.group_by.quantifier + " ";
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

// Joins print as a flat chain after the first relation. A join that needs different grouping has
// to be a NestedJoin factor, which brings its own parentheses.
void Printer::table_with_joins(const TableWithJoins& t) {
  table_factor(t.relation);
  for (const auto& j : t.joins) {
    out += " " + j.op + " ";
    // Such a join takes a list of expressions where others take a table, so its relation and
    // constraint are not read.
    if (!j.array_items.empty()) {
      expr_aliases(j.array_items);
      continue;
    }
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

void Printer::alias(const std::optional<TableAlias>& a) {
  if (!a) return;
  // Oracle rejects AS before a table alias, so the name follows after a space alone.
  out += dialect_ == Dialect::Oracle ? " " : " AS ";
  // PostgreSQL's AS (a int, ...) has column definitions and no name.
  const bool named = !a->name.value.empty() || a->name.quote != 0;
  if (named) ident(a->name);
  if (!a->columns.empty()) {
    if (named) out += ' ';
    out += '(';
    for (std::size_t i = 0; i < a->columns.size(); ++i) {
      if (i) out += ", ";
      ident(a->columns[i]);
      // There may be fewer types than columns, or none; the index test guards the access. Columns
      // a and b with the one type int print as (a int, b).
      if (i < a->column_types.size()) out += " " + a->column_types[i].text;
    }
    out += ')';
  }
}

void Printer::sample(const TableSample& s) {
  out += " " + s.keyword;
  if (!s.method.empty()) out += " " + s.method;
  if (s.parenthesised) {
    out += " (";
    exprs(s.args);
    // A percent sign attaches to the number while a word is set apart: 10% but 10 ROWS.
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

void Printer::expr_aliases(const NodeList<ExprWithAlias>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    expr(items[i].expr);
    if (items[i].alias) {
      out += " AS ";
      ident(*items[i].alias);
    }
  }
}

// The switch writes the core of the factor, and the sampling, alias and hints after it are common
// to the kinds. PIVOT, UNPIVOT and MATCH_RECOGNIZE first print their source by recursion,
// including the source's own alias, so t AS a PIVOT (...) AS p carries two aliases, the second
// naming the result.
void Printer::table_factor(const TableFactor& t) {
  if (t.lateral) out += "LATERAL ";
  switch (t.kind) {
    case TableFactorKind::Table:
      if (t.only) out += "ONLY ";
      name(t.name);
      if (t.star) out += '*';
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
      // Two shapes are possible: an expression set off by a space, or arguments in parentheses
      // attached directly to the keyword.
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
      // This must come before the alias, whose column list can also name the ordinality column.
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
    case TableFactorKind::RowsFrom:
      out += "ROWS FROM (";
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
      // One column stands bare, while several need parentheses of their own: FOR a IN against FOR
      // (a, b) IN.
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
      // The first parenthesis closes the IN list, the second the PIVOT body.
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
      // Puts a space between clauses but none before the first, whichever optional clause that is.
      // PATTERN is unconditional, so DEFINE after it can simply write its own space.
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
  // The sample stands on one side of the alias or the other, as sample_before_alias says; the
  // matching test below handles the other side.
  if (t.sample && t.sample_before_alias) sample(*t.sample);
  alias(t.alias);
  // WITH OFFSET follows the alias, unlike WITH ORDINALITY: UNNEST(x) AS v WITH OFFSET AS i.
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

}  // namespace tessary::sql::detail
