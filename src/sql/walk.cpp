#include <variant>

#include "sql/walk.hpp"

namespace tessary::sql {
namespace {

struct Walker {
  Visitor& v;

  bool statement(Statement& s) {
    if (!v.statement(s)) return false;
    if (Query* q = s.query()) return query(*q);
    return typed_statement(s);
  }

#include "sql/walk_statements.inc"

  bool exprs(std::vector<Expr>& es) {
    for (auto& e : es) {
      if (!expr(e)) return false;
    }
    return true;
  }

  bool opt(Box<Expr>& e) { return !e || expr(*e); }

  bool order_by(std::vector<OrderByExpr>& items) {
    for (auto& o : items) {
      if (!expr(o.expr)) return false;
    }
    return true;
  }

  bool args(std::vector<FunctionArg>& as) {
    for (auto& a : as) {
      if (!expr(a.value)) return false;
    }
    return true;
  }

  bool window(WindowSpec& w) {
    if (!exprs(w.partition_by) || !order_by(w.order_by)) return false;
    if (w.frame) {
      if (!opt(w.frame->start.offset)) return false;
      if (w.frame->end && !opt(w.frame->end->offset)) return false;
    }
    return true;
  }

  bool name(ObjectName& n) {
    for (auto& p : n.parts) {
      if (!opt(p.dynamic)) return false;
    }
    return true;
  }

  bool function(Function& f) {
    if (!name(f.name) || !args(f.parameters) || !args(f.args)) return false;
    for (auto& c : f.clauses) {
      if (!order_by(c.order_by) || !opt(c.value)) return false;
    }
    if (f.subquery && !query(*f.subquery)) return false;
    if (!order_by(f.within_group) || !opt(f.filter)) return false;
    if (f.over && !f.over->named && !window(f.over->spec)) return false;
    return true;
  }

  bool expr(Expr& e) {
    if (!v.expr(e)) return false;
    if (!exprs(e.args)) return false;
    if (!name(e.name)) return false;
    if (e.query && !query(*e.query)) return false;
    if (e.func && !function(*e.func)) return false;
    v.leave_expr(e);
    return true;
  }

  bool into(Box<SelectInto>& in) {
    if (!in) return true;
    return exprs(in->targets) && expr(in->file);
  }

  bool query(Query& q) {
    if (!v.query(q)) return false;
    if (q.with) {
      for (auto& c : q.with->ctes) {
        if (c.expr && !expr(*c.expr)) return false;
        if (c.query && !query(*c.query)) return false;
      }
    }
    if (!set_expr(q.body)) return false;
    if (!order_by(q.order_by) || !opt(q.limit) || !exprs(q.limit_by) || !opt(q.offset)) {
      return false;
    }
    if (q.fetch && !opt(q.fetch->quantity)) return false;
    for (auto& l : q.locks) {
      for (auto& n : l.of) {
        if (!name(n)) return false;
      }
      if (!opt(l.wait_time)) return false;
    }
    if (!into(q.into)) return false;
    for (auto& s : q.settings) {
      if (!expr(s.value)) return false;
    }
    for (auto& p : q.pipes) {
      if (!select_items(p.items) || !exprs(p.group_by) || !order_by(p.order_by) ||
          !opt(p.expr) || !opt(p.offset)) {
        return false;
      }
    }
    return true;
  }

  bool set_expr(SetExpr& s) {
    switch (s.kind) {
      case SetExprKind::Select: return select(*s.select);
      case SetExprKind::Query: return query(*s.query);
      case SetExprKind::SetOperation:
        return set_expr(*s.set_operation.left) && set_expr(*s.set_operation.right);
      case SetExprKind::Values:
        for (auto& row : s.values.rows) {
          if (!exprs(row)) return false;
        }
        return true;
      case SetExprKind::Table: return name(s.table);
      case SetExprKind::Statement: return statement(*s.statement);
    }
    return true;
  }

  bool select_items(std::vector<SelectItem>& items) {
    for (auto& it : items) {
      if (it.kind == SelectItem::Expression && !expr(it.expr)) return false;
      if (it.kind == SelectItem::QualifiedWildcard && !name(it.qualifier)) return false;
      for (auto& r : it.options.replace) {
        if (!expr(r.expr)) return false;
      }
    }
    return true;
  }

  bool select(Select& s) {
    if (!v.select(s)) return false;
    if (s.top && !expr(s.top->quantity)) return false;
    if (!exprs(s.distinct_on) || !select_items(s.projection) || !into(s.into)) return false;
    for (auto& t : s.from) {
      if (!table_with_joins(t)) return false;
    }
    for (auto& lv : s.lateral_views) {
      if (!expr(lv.expr)) return false;
    }
    if (!opt(s.prewhere) || !opt(s.where) || !opt(s.start_with) || !opt(s.connect_by)) {
      return false;
    }
    if (!exprs(s.group_by.exprs) || !opt(s.having)) return false;
    for (auto& w : s.windows) {
      if (!window(w.spec)) return false;
    }
    return opt(s.qualify);
  }

  bool table_with_joins(TableWithJoins& t) {
    if (!table_factor(t.relation)) return false;
    for (auto& j : t.joins) {
      if (!table_factor(j.relation) || !opt(j.constraint.on)) return false;
    }
    return true;
  }

  bool aliased(std::vector<ExprWithAlias>& items) {
    for (auto& i : items) {
      if (!expr(i.expr)) return false;
    }
    return true;
  }

  bool table_factor(TableFactor& t) {
    if (!v.table_factor(t)) return false;
    if (t.source && !table_factor(*t.source)) return false;
    if (!name(t.name) || !args(t.args)) return false;
    if (t.time_travel && (!opt(t.time_travel->expr) || !args(t.time_travel->args))) return false;
    if (!exprs(t.hints)) return false;
    if (t.sample && (!exprs(t.sample->args) || !opt(t.sample->seed) || !opt(t.sample->offset))) {
      return false;
    }
    if (t.subquery && !query(*t.subquery)) return false;
    if (!opt(t.expr) || !exprs(t.unnest_args)) return false;
    if (t.nested && !table_with_joins(*t.nested)) return false;
    if (!aliased(t.pivot_aggregates) || !exprs(t.pivot_for) || !aliased(t.pivot_values)) {
      return false;
    }
    if (t.pivot_subquery && !query(*t.pivot_subquery)) return false;
    if (!aliased(t.unpivot_columns)) return false;
    if (t.match) {
      MatchRecognize& m = *t.match;
      if (!exprs(m.partition_by) || !order_by(m.order_by)) return false;
      for (auto& md : m.measures) {
        if (!expr(md.expr)) return false;
      }
      for (auto& md : m.define) {
        if (!expr(md.expr)) return false;
      }
    }
    return true;
  }
};

}  // namespace

bool walk(Statement& statement, Visitor& visitor) { return Walker{visitor}.statement(statement); }
bool walk(Query& query, Visitor& visitor) { return Walker{visitor}.query(query); }
bool walk(Expr& expr, Visitor& visitor) { return Walker{visitor}.expr(expr); }

}  // namespace tessary::sql
